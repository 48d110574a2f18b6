#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

// What the turn reads of its rows: whether a row shows anything, which row owns a tool
// call, and the start and end stamps on tool entries. Pure; the caller holds the thread's
// lock.
namespace vesparol_agent_host::turn::row_rules {

using Json = vesparol_common::json::Json;

// null, false, 0, an empty text and a missing key are false; everything else is true.
bool truthy(const Json& value);
// Shows nothing: no keys at all, or no content text, no reasoning and no tool entries.
bool shows_nothing(const Json& row);

// The first row with this cid (a row without a text cid has the empty one).
const Json* find_row(const std::vector<Json>& rows, std::string_view cid);
Json* find_row(std::vector<Json>& rows, std::string_view cid);
// Removes every row with this cid.
void remove_rows(std::vector<Json>& rows, std::string_view cid);

// The row's first tool entry with this id, when it is an object.
Json* tool_entry(Json& row, std::string_view id);
// The cid of the newest row that holds the tool call, unless the live row holds it.
std::optional<std::string> owner_of(const std::vector<Json>& rows, std::string_view live_cid, std::string_view id);

// `a - b`, held at the 64-bit limits.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

struct Stamped {
    bool ended = false;          // "end" was stamped now
    std::int64_t duration = 0;   // "end" minus "at", when ended
    bool legacy = false;         // older-form sub-agent facts were merged
};
// Stamps the entry's first sighting and its end, merges older-form sub-agent facts into its
// "sub" and keeps its duration there.
Stamped stamp_entry(Json& entry, std::string_view id, const std::optional<Json>& legacy_facts, std::int64_t now);

}  // namespace vesparol_agent_host::turn::row_rules
