/*
 * Builds session tokens for tests by joining a fixed header, an encoded payload and a signature
 * text that is taken as given, not computed. The overloads narrow down from a user and expiry to
 * JSON to raw text.
 */
#include "testkit/tokens.hpp"

#include <fmt/format.h>
#include <sodium.h>

namespace vesparol_testkit {

namespace json = vesparol_common::json;

namespace {
constexpr std::string_view kHeader = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";  // {"alg":"HS256","typ":"JWT"}
}

std::string base64url(std::string_view bytes) {
    constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The length includes the terminating NUL: "abc" needs 5 bytes for "YWJj". The resize below
    // cuts it off.
    std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      kVariant);
    out.resize(out.find('\0'));
    return out;
}

// Only the payload is encoded here, as kHeader already is. A payload of "{}" with signature "sig"
// ends in ".e30.sig".
std::string session_token_with_payload_text(std::string_view payload, std::string_view signature) {
    return fmt::format("{}.{}.{}", kHeader, base64url(payload), signature);
}

std::string session_token(const json::Json& payload, std::string_view signature) {
    return session_token_with_payload_text(json::compact(payload), signature);
}

// exp is stored as a JSON number and not checked, so a past time makes an expired token.
std::string session_token_for(std::string_view user, std::uint64_t exp, std::string_view signature) {
    json::Json payload = json::Json::object();
    payload["id"] = user;
    payload["type"] = "auth";
    payload["exp"] = exp;
    return session_token(payload, signature);
}

}  // namespace vesparol_testkit
