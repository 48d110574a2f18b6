#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "common/json.hpp"

// Reading what agents and the workspace send, where any member may be missing or of another
// type than expected: a missing or mistyped value reads as null or as an empty text, never
// as an error.
namespace vesparol_agent_host::json_read {

using Json = vesparol_common::json::Json;

inline const Json& null_value() {
    static const Json null;
    return null;
}

// The value under `key`; null when `value` is not an object or lacks the key.
inline const Json& at(const Json& value, std::string_view key) {
    if (!value.is_object()) return null_value();
    auto it = value.find(key);
    return it == value.end() ? null_value() : *it;
}

// Whether `text` is `literal`: compared where it stands, its length first, which the event
// path's many member names make cheaper than a comparison of views.
template <std::size_t N>
inline bool is(std::string_view text, const char (&literal)[N]) {
    return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

// The text when `value` is one, else empty.
inline std::string text_of(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string{};
}

}  // namespace vesparol_agent_host::json_read
