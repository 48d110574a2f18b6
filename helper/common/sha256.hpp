#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// SHA-256 digests as 64 lower-case hexadecimal digits, the form published checksum lists and
// pinned values use. A file is read through a fixed buffer, so a large download is never held
// in memory to be checked.
namespace vesparol_common::sha256 {

std::string hex(std::string_view bytes);

// The digest of a file's bytes; the error is the system's text of why it could not be read.
std::expected<std::string, std::string> file_hex(const std::filesystem::path& path);

// True when `hex_digest` is the same digest as `expected_hex`, the latter in either case.
bool same_digest(std::string_view hex_digest, std::string_view expected_hex);

}  // namespace vesparol_common::sha256
