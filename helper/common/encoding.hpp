#pragma once

#include <optional>
#include <string>
#include <string_view>

// Byte encodings of data that comes from outside.
namespace vesparol_common::encoding {

// Decodes base64 in the URL-safe alphabet ("-" and "_") written without padding, as JSON Web
// Tokens carry their segments. Anything else (a "=", a character outside the alphabet, a
// length no encoder produces, stray bits in the last character) gives nullopt.
std::optional<std::string> base64_url_decode(std::string_view encoded);

}  // namespace vesparol_common::encoding
