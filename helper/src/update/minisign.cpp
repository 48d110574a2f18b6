/*
 * Turns the text forms of a minisign public key and signature into fixed-size fields and checks a
 * message held in memory against them. Both decoders split their text with the shared line helper,
 * decode base64 strictly and check the decoded length before copying fields from fixed offsets.
 * The check takes the two decoded values, refuses on the first test that fails and hands back that
 * reason as text. Nothing is kept between calls.
 */
#include "src/update/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "common/text.hpp"
#include "src/lib.hpp"
#include "src/update/internal.hpp"

namespace vesparol_helper::update::minisign {

namespace {

// Strict standard base64 (with padding), no white space inside.
std::expected<std::vector<unsigned char>, std::string> from_base64(std::string_view text) {
    // Four characters yield at most three bytes, and the spare three keep the buffer large enough
    // and never empty: 56 characters give 14 * 3 + 3 = 45 bytes of room for a 42-byte key.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // With an end pointer given, libsodium stops at the first character it cannot read and still
    // reports success, so the end must also be compared with the end of the text, or trailing
    // rubbish would pass.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected(std::string("not base64"));
    out.resize(length);
    return out;
}

}  // namespace

std::expected<PublicKey, std::string> PublicKey::decode(std::string_view text) {
    std::string last;
    for (std::string_view line : detail::lines_of(text)) {
        std::string trimmed = vesparol_common::text::trim(line);
        if (!trimmed.empty()) last = std::move(trimmed);
    }
    if (last.empty()) return std::unexpected(std::string("the key is empty"));
    auto bytes = from_base64(last);
    if (!bytes) return std::unexpected(std::string("the key is not base64"));
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key; the copies below
    // rely on this length.
    if (bytes->size() != 42) return std::unexpected(std::string("the key is not 42 bytes long"));
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected(std::string("the key is not an Ed25519 key"));
    PublicKey key;
    std::copy_n(bytes->begin() + 2, key.id.size(), key.id.begin());
    std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

std::expected<Signature, std::string> Signature::decode(std::string_view text) {
    auto lines = detail::lines_of(text);
    if (lines.size() < 4) return std::unexpected(std::string("the signature has fewer than four lines"));
    if (!lines[0].starts_with("untrusted comment: "))
        return std::unexpected(std::string("the signature does not begin with an untrusted comment"));

    // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    auto bin = from_base64(lines[1]);
    if (!bin || bin->size() != 74) return std::unexpected(std::string("the signature line is not readable"));
    Signature signature;
    if ((*bin)[0] == 'E' && (*bin)[1] == 'D') {
        signature.prehashed = true;
    } else if ((*bin)[0] == 'E' && (*bin)[1] == 'd') {
        signature.prehashed = false;
    } else {
        return std::unexpected(std::string("the signature's algorithm is unknown"));
    }
    std::copy_n(bin->begin() + 2, signature.key_id.size(), signature.key_id.begin());
    std::copy_n(bin->begin() + 10, signature.signature.size(), signature.signature.begin());

    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!lines[2].starts_with(kTrusted))
        return std::unexpected(std::string("the signature has no trusted comment"));
    // Kept byte for byte, without trimming, because the global signature covers these exact bytes.
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));

    auto global = from_base64(lines[3]);
    if (!global || global->size() != 64) return std::unexpected(std::string("the global signature is not readable"));
    std::copy(global->begin(), global->end(), signature.global_signature.begin());
    return signature;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view message) {
    if (!sodium_ready()) return std::unexpected(std::string("the crypto library cannot start"));
    if (!signature.prehashed) return std::unexpected(std::string("legacy signatures are not accepted"));
    if (signature.key_id != key.id) return std::unexpected(std::string("the signature was made with another key"));

    unsigned char digest[crypto_generichash_BYTES_MAX];
    static_assert(crypto_generichash_BYTES_MAX == 64);
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    if (crypto_sign_verify_detached(signature.signature.data(), digest, sizeof digest, key.key.data()) != 0)
        return std::unexpected(std::string("the signature does not match the file"));

    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // prefix. This ties the comment to a signature that has already matched the message.
    std::vector<unsigned char> covered(signature.signature.begin(), signature.signature.end());
    covered.insert(covered.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), covered.data(), covered.size(),
                                    key.key.data()) != 0)
        return std::unexpected(std::string("the trusted comment is not signed"));
    return {};
}

}  // namespace vesparol_helper::update::minisign
