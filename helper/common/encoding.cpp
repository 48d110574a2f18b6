#include "common/encoding.hpp"

#include <sodium.h>

namespace vesparol_common::encoding {

std::optional<std::string> base64_url_decode(std::string_view encoded) {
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
