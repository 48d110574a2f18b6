#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// Byte encodings: hexadecimal and base64 texts of bytes, and the decoding of data that
// comes from outside.
namespace vesparol_common::encoding {

// Starts libsodium once for the whole process; false when it cannot start.
bool sodium_ready();

// Each byte as two lower-case hexadecimal digits, in order.
std::string hex(std::span<const unsigned char> bytes);
std::string hex(std::string_view bytes);

// Standard base64 with padding ("+/8=").
std::string base64(std::string_view bytes);

// Decodes base64 in the URL-safe alphabet ("-" and "_") written without padding, as JSON Web
// Tokens carry their segments. Anything else (a "=", a character outside the alphabet, a
// length no encoder produces, stray bits in the last character) gives nullopt.
std::optional<std::string> base64_url_decode(std::string_view encoded);

}  // namespace vesparol_common::encoding
