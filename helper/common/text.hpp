#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text as the helper handles it: UTF-8 bytes that may come from outside and so may be
// invalid. Lengths are counted in the unit each function names.
namespace vesparol_common::text {

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Decodes one scalar value at `pos`; on success advances `pos` past it. Invalid or
// truncated sequences give nullopt and leave `pos` alone.
std::optional<char32_t> decode_at(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

bool valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view s);

// The pieces between separators, empty ones kept: "a,,b" gives "a", "", "b" and "" gives one
// empty piece. The pieces point into `s`.
std::vector<std::string_view> split(std::string_view s, char separator);

// Trims Unicode White_Space from both ends (or one end). Bytes that are not valid UTF-8
// are never taken for white space.
std::string trim(std::string_view s);
std::string trim_start(std::string_view s);
std::string trim_end(std::string_view s);
// The same trims as views into `s`, for texts too long to copy twice.
std::string_view trimmed(std::string_view s);
std::string_view trimmed_end(std::string_view s);

// Counts and cuts by Unicode scalar values (the input is taken lossily).
std::size_t char_count(std::string_view s);
std::string take_chars(std::string_view s, std::size_t n);

// The first `bytes` bytes, less the start of a character they would split (continuation
// bytes are backed over; the input is not otherwise checked).
std::string take_bytes(std::string_view s, std::size_t bytes);

// Counts and cuts by UTF-16 code units, never splitting a scalar value (one outside the
// Basic Multilingual Plane counts two units). Invalid bytes count, and come out, as U+FFFD;
// valid input is read only as far as the cut and never copied whole.
std::size_t utf16_length(std::string_view s);
// The longest run of whole characters from the start within `units`.
std::string take_utf16(std::string_view s, std::size_t units);
// The longest run of whole characters at the end within `units`: a text within the limit
// comes back whole, and a two-unit character that would pass the limit is left out whole.
std::string take_utf16_tail(std::string_view s, std::size_t units);

// The quoted form used inside messages: double quotes around the text, with quotes,
// backslashes and control characters escaped by a backslash ("a \"b\"\n").
std::string quoted(std::string_view s);

std::string to_lower_ascii(std::string_view s);
// Full Unicode lower case (root locale, final sigma in context), the same whatever the process's locale.
std::string unicode_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

}  // namespace vesparol_common::text
