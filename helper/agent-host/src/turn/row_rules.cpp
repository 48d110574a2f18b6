/*
 * Reads and edits thread rows held as loose JSON, where a missing key or a value of the wrong type
 * counts as absent. Rows are found by cid and tool entries by id within "acp_tools", and the first
 * match decides. Stamping an entry can be repeated on every update, since its start and end are
 * written once.
 */
#include "agent-host/src/turn/row_rules.hpp"

#include <algorithm>
#include <limits>

#include "agent-host/src/json_read.hpp"

namespace vesparol_agent_host::turn::row_rules {

namespace {

// The view points into the row, so it is good only until that row is changed or moved.
std::string_view cid_view(const Json& row) {
    const Json& cid = json_read::at(row, "cid");
    return cid.is_string() ? std::string_view(cid.get_ref<const std::string&>()) : std::string_view();
}

bool holds_tool(const Json& row, std::string_view id) {
    const Json& tools = json_read::at(row, "acp_tools");
    if (!tools.is_array()) return false;
    for (const Json& entry : tools) {
        const Json& entry_id = json_read::at(entry, "id");
        // The first entry with the id settles it: one that is not an object gives false, even if a
        // later duplicate is. `tool_entry` follows the same rule.
        if (entry_id.is_string() && entry_id.get_ref<const std::string&>() == id) return entry.is_object();
    }
    return false;
}

}  // namespace

bool truthy(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return false;
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
        return value.get<double>() != 0.0;
    case Json::value_t::string:
        return !value.get_ref<const std::string&>().empty();
    // Arrays and objects are true even when empty, so an empty "thinking" list still counts as
    // something shown.
    default:
        return true;
    }
}

bool shows_nothing(const Json& row) {
    if (!row.is_object() || row.empty()) return true;
    const Json& content = json_read::at(row, "content");
    if (content.is_string() && !content.get_ref<const std::string&>().empty()) return false;
    if (truthy(json_read::at(row, "thinking"))) return false;
    const Json& tools = json_read::at(row, "acp_tools");
    // A row such as {"cid": "a", "content": ""} shows nothing; one tool entry of any kind is
    // enough to change that.
    return !(tools.is_array() && !tools.empty());
}

const Json* find_row(const std::vector<Json>& rows, std::string_view cid) {
    for (const Json& row : rows)
        if (cid_view(row) == cid) return &row;
    return nullptr;
}

Json* find_row(std::vector<Json>& rows, std::string_view cid) {
    for (Json& row : rows)
        if (cid_view(row) == cid) return &row;
    return nullptr;
}

void remove_rows(std::vector<Json>& rows, std::string_view cid) {
    // An empty cid matches every row without a text cid and would remove them all.
    std::erase_if(rows, [cid](const Json& row) { return cid_view(row) == cid; });
}

Json* tool_entry(Json& row, std::string_view id) {
    if (!row.is_object()) return nullptr;
    auto tools = row.find("acp_tools");
    if (tools == row.end() || !tools->is_array()) return nullptr;
    for (Json& entry : *tools) {
        const Json& entry_id = json_read::at(entry, "id");
        if (entry_id.is_string() && entry_id.get_ref<const std::string&>() == id) return entry.is_object() ? &entry : nullptr;
    }
    return nullptr;
}

// No value can mean that the live row holds the call or that no row does; the caller cannot tell
// which.
std::optional<std::string> owner_of(const std::vector<Json>& rows, std::string_view live_cid, std::string_view id) {
    if (const Json* live = find_row(rows, live_cid); live && holds_tool(*live, id)) return std::nullopt;
    for (auto row = rows.rbegin(); row != rows.rend(); ++row)
        if (holds_tool(*row, id)) return std::string(cid_view(*row));
    return std::nullopt;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    // A difference overflows only when the signs differ, so the sign of b gives the direction: 0
    // minus the lowest value gives the highest.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The first sighting sets "at" and the first finished status sets "end". An entry seen at 1000 and
// completed at 4500 gets a duration of 3500; the next call leaves both stamps alone and reports
// `ended` as false. An entry first seen already finished gets 0.
Stamped stamp_entry(Json& entry, std::string_view id, const std::optional<Json>& legacy_facts, std::int64_t now) {
    Stamped out;
    if (!entry.contains("at")) entry["at"] = now;
    const std::string status = json_read::text_of(json_read::at(entry, "status"));
    if ((status == "completed" || status == "failed") && !entry.contains("end")) {
        entry["end"] = now;
        const Json& at = entry["at"];
        out.ended = true;
        out.duration = at.is_number_integer() ? saturating_sub(now, at.get<std::int64_t>()) : 0;
    }
    if (legacy_facts) {
        if (!entry.contains("sub")) entry["sub"] = Json::object();
        Json& sub = entry["sub"];
        if (sub.is_object() && legacy_facts->is_object())
            for (auto fact = legacy_facts->begin(); fact != legacy_facts->end(); ++fact) sub[fact.key()] = fact.value();
        out.legacy = true;
    }
    if (out.ended && !id.starts_with("sub:")) {
        // Runs after the merge, so an "ms" that came with the facts is kept, and a "sub" just
        // created gets one.
        auto sub = entry.find("sub");
        if (sub != entry.end() && sub->is_object() && !sub->contains("ms")) (*sub)["ms"] = out.duration;
    }
    return out;
}

}  // namespace vesparol_agent_host::turn::row_rules
