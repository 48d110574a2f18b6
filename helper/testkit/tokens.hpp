#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"

// Backend session tokens as the workspace issues them: "header.payload.signature", the
// payload base64url-encoded JSON that carries "exp" and the user's record id.
namespace vesparol_testkit {

// Base64url without padding.
std::string base64url(std::string_view bytes);
// "{header}.{base64url(payload)}.{signature}"; `payload` is any JSON (or not JSON at all,
// for tests of broken tokens, through the text overload).
std::string session_token(const vesparol_common::json::Json& payload, std::string_view signature = "sig");
std::string session_token_with_payload_text(std::string_view payload, std::string_view signature = "sig");
// A well-formed token for `user` that runs out at `exp` (seconds since the epoch).
std::string session_token_for(std::string_view user, std::uint64_t exp, std::string_view signature = "sig");

}  // namespace vesparol_testkit
