#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

// Minisign signatures as the release files carry them, checked with libsodium (Ed25519,
// BLAKE2b). Only prehashed signatures ("ED": the signature covers the BLAKE2b-512 of the
// file) are accepted; legacy ones ("Ed", over the raw file) decode but never verify.
namespace vesparol_helper::update::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId id{};
    std::array<unsigned char, 32> key{};

    // The standard text form: an "untrusted comment:" line, then the key in base64. The
    // last non-empty line, trimmed, is read as the key, so the bare base64 line reads too.
    static std::expected<PublicKey, std::string> decode(std::string_view text);
};

struct Signature {
    bool prehashed = false;  // "ED"; false for the legacy "Ed"
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: ", as written
    std::array<unsigned char, 64> global_signature{};  // over signature + trusted comment

    // The four-line form: "untrusted comment: ...", the signature in base64, "trusted
    // comment: ...", the global signature in base64. Lines may end in CR LF.
    static std::expected<Signature, std::string> decode(std::string_view text);
};

// Checks, in order: a prehashed signature, made by this key (key id), over `message`, and
// the global signature over the signature and the trusted comment. The error names the
// first check that failed.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view message);

}  // namespace vesparol_helper::update::minisign
