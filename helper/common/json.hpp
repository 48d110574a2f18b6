#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesparol_common::json {

using Json = nlohmann::ordered_json;

// Containers nested deeper than this are refused by both readers: outside input must not
// make a value whose copy or print recurses deep enough to overflow the stack.
inline constexpr std::size_t kMaxDepth = 512;

// Parses one JSON value, allowing only white space after it, and refuses an object that
// names a key twice. The error is the parser's message ("duplicate key \"name\"",
// "nesting deeper than 512 levels", or nlohmann's own text without its bracketed code).
std::expected<Json, std::string> parse_strict(std::string_view text);

// Lenient parsing for peers' answers: duplicate keys keep the last value, in the place where
// the key first appeared. Nesting deeper than kMaxDepth is refused as not JSON. A reader of
// its own (agent streams run every line through it), accepting and typing exactly what
// `parse_reference` does.
std::optional<Json> parse(std::string_view text);

// The same lenient reading through nlohmann's own lexer: the yardstick `parse` is tested
// against.
std::optional<Json> parse_reference(std::string_view text);

// Two blanks per level, ": " between key and value, [] and {} for empty containers,
// no trailing line feed. Invalid UTF-8 inside texts is replaced, never thrown on.
std::string pretty(const Json& value);
std::string compact(const Json& value);

// "a string", "an integer", "null", ... for messages about wrong types.
std::string describe(const Json& value);

// Exact-type readers used by strict record readers. `key` names the field in messages.
std::expected<std::string, std::string> read_string(const Json& value, std::string_view key);
std::expected<bool, std::string> read_bool(const Json& value, std::string_view key);
std::expected<std::int64_t, std::string> read_int(const Json& value, std::string_view key, std::int64_t min,
                                                  std::int64_t max);
std::expected<std::vector<std::string>, std::string> read_string_list(const Json& value, std::string_view key);
std::expected<std::map<std::string, std::string>, std::string> read_string_map(const Json& value,
                                                                             std::string_view key);

// Loose truthiness of record fields: null, false, 0, "" and a missing key are false.
bool truthy(const Json& value);
bool truthy(const Json& object, std::string_view key);
// The text at `key` when it is a text, else the empty text.
std::string text_or_empty(const Json& object, std::string_view key);

}  // namespace vesparol_common::json
