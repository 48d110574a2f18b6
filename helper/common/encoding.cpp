/*
 * Turns bytes into hexadecimal or base64 text and strictly decodes unpadded URL-safe base64, with
 * libsodium doing the base64 work. sodium_ready starts that library and remembers the result.
 */
#include "common/encoding.hpp"

#include <sodium.h>

namespace vesparol_common::encoding {

bool sodium_ready() {
    // sodium_init gives 0 on the first start, 1 when already started and -1 on failure, so both 0
    // and 1 count as ready.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // The high half goes first: 0xaf becomes "af".
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0f]);
    }
    return out;
}

std::string hex(std::string_view bytes) {
    return hex(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string base64(std::string_view bytes) {
    // The length counts a terminating NUL: one byte needs 5 characters, of which 4 remain.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::optional<std::string> base64_url_decode(std::string_view encoded) {
    // Room for the full groups plus a rest: 7 characters get 3 + 3 = 6 bytes and decode to 5.
    std::string out(encoded.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), encoded.data(), encoded.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return std::nullopt;
    // The decoder stops at the first character it does not take; the whole text must be taken.
    if (end != encoded.data() + encoded.size()) return std::nullopt;
    out.resize(length);
    return out;
}

}  // namespace vesparol_common::encoding
