/*
 * Turns a chat row into the bounded JSON core that is stored, and a stored record back into a row.
 * core_with is the centre: it settles cards through sanitize_msg, takes the core's fields out of a
 * copy, hides secrets, cuts long parts, and leaves the remaining keys as "extra" for shrink_extra
 * to fit. msg_hash runs that same path, so a change to how anything is cut also changes which
 * records count as current. msg_from_record goes the other way and applies the same card rule. No
 * state is kept between calls.
 */
#include "agent-host/src/chat/fitting.hpp"

#include <algorithm>
#include <array>

#include "agent-host/src/acp/texts.hpp"
#include "agent-host/src/chat/history.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::chat::history {

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;

namespace {

// One UTF-16 unit but three bytes in UTF-8, which matters wherever a cut text is measured again.
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::array<std::string_view, 3> kCards = {"ask", "plan", "approval"};

std::string text_of(const Json& row, std::string_view key) { return json::text_or_empty(row, key); }

bool is_card(std::string_view kind) { return std::ranges::find(kCards, kind) != kCards.end(); }

// An ask or approval card of an agent that still waits for the person's answer.
bool waiting_agent_card(const Json& row, std::string_view kind) {
    return (kind == "ask" || kind == "approval") && json::truthy(row, "acp") && json::truthy(row, "relay");
}

// A value that cannot be written counts as 0 bytes, because stringify gives empty text for it.
std::size_t json_length(const Json& value) { return stringify(value).size(); }

// Every text inside `value` with the secrets this process knows hidden.
void redact(Json& value) {
    if (value.is_string()) {
        const auto& raw = value.get_ref<const std::string&>();
        std::string hidden = agent::redact_secrets(raw);
        if (hidden != raw) value = std::move(hidden);
    } else if (value.is_structured()) {
        // Only values are visited; an object's keys stay as they are.
        for (auto& inner : value) redact(inner);
    }
}

Json take(Json& object, std::string_view key) {
    auto found = object.find(key);
    // A missing key reads as null, so callers need no check of their own; a found one leaves the
    // object, and what remains there is the leftover.
    if (found == object.end()) return nullptr;
    Json value = std::move(*found);
    object.erase(found);
    return value;
}

// Step by step, as cheaply as the budget allows, the keys of `extra` beyond the core's.
void shrink_extra(Json& extra, Budgets budgets) {
    // A running estimate, lowered by what each step removes instead of writing the whole object
    // out again; the last loop measures for real.
    std::size_t size = json_length(extra);
    if (budgets.reasoning_first) trim_thinking(extra, size, budgets.extra_bytes, budgets.reasoning_units);

    auto tools = extra.find("acp_tools");
    if (tools != extra.end() && tools->is_array()) {
        for (auto& entry : *tools) {
            // Oldest entries lose their details first, and the rest keep theirs once the size is
            // within budget.
            if (size <= budgets.extra_bytes) break;
            if (!entry.is_object() || !(json::truthy(entry, "diff") || json::truthy(entry, "output"))) continue;
            const std::size_t before = json_length(entry);
            entry.erase("diff");
            entry.erase("output");
            // The subtraction is capped because an unsigned size below zero would wrap to a huge
            // one.
            size -= std::min(size, before - json_length(entry));
        }
    }

    if (!budgets.reasoning_first) trim_thinking(extra, size, budgets.extra_bytes, budgets.reasoning_units);

    tools = extra.find("acp_tools");
    if (size > budgets.extra_bytes && tools != extra.end() && tools->is_array()) {
        std::size_t dropped = 0;
        while (size > budgets.extra_bytes && dropped < tools->size()) {
            // The 1 is the comma after the entry. With a budget of 100, a size of 250 and entries
            // of 100 bytes: 250 - 101 = 149, 149 - 101 = 48, so two entries go.
            size -= std::min(size, json_length((*tools)[dropped]) + 1);
            ++dropped;
        }
        tools->erase(tools->begin(), tools->begin() + static_cast<std::ptrdiff_t>(dropped));
        // A row read back from a record brings its earlier count along, so the counts add up: 4
        // trimmed before and 2 now make 6.
        std::uint64_t before = 0;
        if (auto trimmed = extra.find("acp_tools_trimmed"); trimmed != extra.end() && trimmed->is_number_integer() && trimmed->get<std::int64_t>() >= 0)
            before = trimmed->get<std::uint64_t>();
        extra["acp_tools_trimmed"] = before + dropped;
    }

    // The last resort gives up whole keys, the one with the longest value first, measuring again
    // after each.
    while (!extra.empty() && !fits(extra, budgets.extra_bytes)) {
        auto longest = extra.end();
        std::size_t longest_length = 0;
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            const std::size_t length = json_length(it.value());
            if (longest == extra.end() || length > longest_length) {
                longest = it;
                longest_length = length;
            }
        }
        if (longest.key().empty()) break;
        extra.erase(longest);
    }
}

}  // namespace

std::string stringify(const Json& value) {
    try {
        return json::compact(value);
    } catch (const std::exception&) {
        return {};
    }
}

Json field(const Json& row, std::string_view key) {
    if (!row.is_object()) return nullptr;
    auto found = row.find(key);
    return found == row.end() ? Json(nullptr) : *found;
}

bool fits(const Json& value, std::size_t budget) { return stringify(value).size() <= budget; }

Json fit_list(Json value, std::size_t budget) {
    if (fits(value, budget)) return value;
    if (!value.is_array()) return nullptr;
    while (!value.empty()) {
        // An eighth rounded up: 20 entries lose 3, the next round takes 3 of 17, then 2 of 14.
        // Dropping in steps saves measuring after each single entry.
        const std::size_t drop = std::max<std::size_t>(1, (value.size() + 7) / 8);
        value.erase(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(std::min(drop, value.size())));
        if (fits(value, budget)) break;
    }
    return value;
}

void trim_thinking(Json& row, std::size_t& size, std::size_t budget, std::size_t reasoning_units) {
    auto thinking = row.find("thinking");
    if (thinking == row.end() || !thinking->is_string() || size <= budget) return;
    const auto& old = thinking->get_ref<const std::string&>();
    if (text::utf16_length(old) <= reasoning_units) return;
    const std::size_t old_length = json_length(*thinking);
    // `old` points into the row, so the tail is copied before the row's text is replaced. The
    // ellipsis comes on top of the units kept; cutting such a text again gives the same text, so
    // the comparison text stays stable.
    Json cut = std::string(kEllipsis) + utf16_tail(old, reasoning_units);
    const std::size_t new_length = json_length(cut);
    *thinking = std::move(cut);
    // The new text can be the longer one: when a single one-byte character is cut, the three-byte
    // ellipsis outweighs it. The inner minimum then makes the difference 0 instead of wrapping.
    size -= std::min(size, old_length - std::min(old_length, new_length));
}

Json sanitize_msg(Json row) {
    if (!row.is_object()) return row;
    const std::string kind = text_of(row, "kind");
    if (!is_card(kind)) return row;
    const bool decided = json::truthy(row, "decided");
    // Already settled: an answer is recorded and nothing live is attached.
    if (!json::truthy(row, "state") && decided) return row;
    // The agent still waits, so the card stays open and only its marks of the moment go.
    if (waiting_agent_card(row, kind) && !decided) {
        row.erase("sending");
        row["state"] = nullptr;
        return row;
    }
    row["state"] = nullptr;
    // An undecided card that names a turn stays open too; without "turn", the same card becomes
    // "expired" below.
    if (json::truthy(row, "turn") && !decided) return row;
    if (!decided) row["decided"] = "expired";
    return row;
}

Json core_with(const Json& row, Budgets budgets) {
    Json copy = row.is_object() ? sanitize_msg(row) : Json::object();
    // Both belong to the running process, so rows that differ only in these keys have the same
    // stored form.
    copy.erase("cid");
    copy.erase("state");

    Json role = copy.contains("role") ? take(copy, "role") : Json("");
    Json kind = take(copy, "kind");
    Json content = take(copy, "content");
    Json tool_log = take(copy, "tool_log");
    Json actions = take(copy, "actions");

    // An agent that prints its environment must not leave a token in a record; what the
    // person wrote is stored as written.
    const bool from_person = role.is_string() && role.get_ref<const std::string&>() == "user";
    if (!from_person) {
        // Hidden before anything is cut, since a cut through a secret could leave a part that is
        // no longer recognised.
        redact(content);
        redact(actions);
        redact(copy);
    }

    if (!content.is_string()) content = "";
    // A text of exactly 95,000 units stays whole; one of 95,001 becomes the ellipsis and its last
    // 94,999, again within the limit.
    if (text::utf16_length(content.get_ref<const std::string&>()) > kContentUnits)
        content = std::string(kEllipsis) + utf16_tail(content.get_ref<const std::string&>(), kContentUnits - 1);

    Json extra = nullptr;
    if (!copy.empty()) {
        if (!fits(copy, budgets.extra_bytes)) shrink_extra(copy, budgets);
        // Asked again because shrinking may have removed the last key; "extra" is then null, as
        // for a row that had none.
        if (!copy.empty()) extra = std::move(copy);
    }

    Json core = Json::object();
    core["role"] = std::move(role);
    // Missing, null and empty values all get one fixed form here and below, so they do not make
    // equal rows compare as different.
    core["kind"] = json::truthy(kind) ? std::move(kind) : Json("");
    core["content"] = std::move(content);
    core["tool_log"] = json::truthy(tool_log) ? fit_list(std::move(tool_log), kToolLogBytes) : Json(nullptr);
    core["actions"] = json::truthy(actions) ? fit_list(std::move(actions), kActionsBytes) : Json(nullptr);
    core["extra"] = std::move(extra);
    return core;
}

Json core_with(const Json& row, std::size_t extra_budget, std::size_t reasoning_budget, bool reasoning_first) {
    return core_with(row, Budgets{extra_budget, reasoning_budget, reasoning_first});
}

std::string msg_hash(const Json& row) { return stringify(core_with(row, kFull)); }

Json msg_from_record(const Json& record) {
    Json row = Json::object();
    // The extra keys go in first, so the record's own fields win where a name occurs in both.
    if (record.is_object())
        if (auto extra = record.find("extra"); extra != record.end() && extra->is_object()) row = *extra;
    const std::string role = text_of(record, "role");
    row["role"] = role.empty() ? "assistant" : role;
    for (std::string_view key : {"kind", "content", "tool_log", "actions"})
        if (auto value = field(record, key); json::truthy(value)) row[std::string(key)] = std::move(value);
    const std::string kind = text_of(row, "kind");
    if (is_card(kind)) {
        row["state"] = nullptr;
        // The rule of sanitize_msg for an undecided card, so reading a record and storing it again
        // does not change the card.
        if (!json::truthy(row, "decided") && !waiting_agent_card(row, kind) && !json::truthy(row, "turn"))
            row["decided"] = "expired";
    }
    return row;
}

}  // namespace vesparol_agent_host::chat::history
