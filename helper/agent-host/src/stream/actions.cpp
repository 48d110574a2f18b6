/*
 * Splits the trailing actions block off an agent's answer and turns its JSON into a short list of
 * normalised actions. parse_ai_actions finds the last opening, matches the fence from there,
 * parses the body and passes the elements to normalise one by one. normalise builds a new object
 * from the keys it knows for each kind, so unknown kinds and extra keys never get through. The
 * visible text stays a view into the caller's text, which must outlive the result.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include <re2/re2.h>

#include "agent-host/src/json_read.hpp"
#include "agent-host/src/stream.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::stream {

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;

namespace {

constexpr std::string_view kOpening = "```actions";
constexpr std::size_t kMaxActions = 3;
constexpr std::size_t kMaxTitleUnits = 120;
constexpr std::size_t kMaxSteps = 8;
constexpr std::size_t kMaxInstructionUnits = 400;
constexpr std::size_t kMaxColumns = 60;

using json_read::at;
using json_read::text_of;

// The view actions' shared tail: which board, and whether the page applies it unasked.
void add_board_and_auto(Json& out, const Json& action) {
    out["board"] = text_of(at(action, "board"));
    const Json& automatic = at(action, "auto");
    out["auto"] = automatic.is_boolean() && automatic.get<bool>();
}

// A step that is no object still takes a place, as a pair of empty texts, and counts toward the
// limit of eight.
Json tour_steps(const Json& steps) {
    Json out = Json::array();
    for (std::size_t i = 0; i < steps.size() && i < kMaxSteps; ++i) {
        const Json& step = steps[i];
        const bool object = step.is_object();
        out.push_back(Json{{"step", object ? text_of(at(step, "step")) : std::string()},
                           {"instruction", object ? utf16_head(text_of(at(step, "instruction")),
                                                               kMaxInstructionUnits)
                                                  : std::string()}});
    }
    return out;
}

Json filtered_columns(const Json& columns) {
    static constexpr std::array<std::string_view, 3> kFixed = {"title", "select", "completed"};
    Json out = Json::object();
    std::size_t seen = 0;
    // The limit counts the entries looked at, not those kept: if 5 of the first 60 are skipped, 55
    // come out and the 61st is never read.
    for (auto it = columns.begin(); it != columns.end() && seen < kMaxColumns; ++it, ++seen) {
        const std::string& key = it.key();
        if (!it->is_boolean() || key.empty() || std::find(kFixed.begin(), kFixed.end(), key) != kFixed.end())
            continue;
        out[key] = *it;
    }
    return out;
}

// Where the text's last "```actions" starts. Answers run to megabytes: the scan jumps from
// backtick to backtick rather than comparing at every position.
std::size_t last_opening(std::string_view text) {
    // The number of positions where the ten-character opening still fits. A text of 12 characters
    // has 3, namely 0 to 2; a text shorter than the opening has none, and the loop is skipped.
    std::size_t candidates = text.size() < kOpening.size() ? 0 : text.size() - kOpening.size() + 1;
    while (candidates > 0) {
        const void* tick = memrchr(text.data(), '`', candidates);
        if (tick == nullptr) break;
        const auto pos = static_cast<std::size_t>(static_cast<const char*>(tick) - text.data());
        if (text.substr(pos, kOpening.size()) == kOpening) return pos;
        // The next search covers only the characters before this backtick, so the range shrinks
        // each round and the loop ends.
        candidates = pos;
    }
    return std::string_view::npos;
}

// The normalised action, or nothing when the element is no valid action.
std::optional<Json> normalise(const Json& action) {
    if (!action.is_object()) return std::nullopt;
    const Json& kind = at(action, "kind");
    if (!kind.is_string()) return std::nullopt;
    const std::string& name = kind.get_ref<const std::string&>();
    Json out = Json{{"kind", name}};
    if (name == "tour") {
        const Json& title = at(action, "title");
        const Json& steps = at(action, "steps");
        if (!title.is_string() || !steps.is_array()) return std::nullopt;
        out["title"] = utf16_head(title.get_ref<const std::string&>(), kMaxTitleUnits);
        out["steps"] = tour_steps(steps);
    } else if (name == "walkthrough") {
        if (!at(action, "mission").is_string()) return std::nullopt;
        out["mission"] = at(action, "mission");
    } else if (name == "set_view") {
        // The scope is compared as a JSON value, so one that is no text equals neither word and
        // the action is dropped.
        const Json& scope = at(action, "scope");
        if (!at(action, "view").is_string() || !at(action, "visible").is_boolean() ||
            !(scope == "you" || scope == "everyone"))
            return std::nullopt;
        out["view"] = at(action, "view");
        out["visible"] = at(action, "visible");
        out["scope"] = scope;
        add_board_and_auto(out, action);
    } else if (name == "set_columns") {
        if (!at(action, "columns").is_object()) return std::nullopt;
        out["columns"] = filtered_columns(at(action, "columns"));
        add_board_and_auto(out, action);
    } else if (name == "nudge" || name == "assign") {
        if (!at(action, "user").is_string() || !at(action, "card").is_string()) return std::nullopt;
        out["user"] = at(action, "user");
        out["card"] = at(action, "card");
    } else if (name != "build_automation") {
        return std::nullopt;
    }
    return out;
}

}  // namespace

const re2::RE2& ACTIONS_FENCE() {
    // The lazy body grows until three backticks have only whitespace after them up to the end of
    // the text. It can therefore hold backticks itself, which parse_ai_actions checks for.
    static const re2::RE2 pattern(R"(```actions\s*([\s\S]*?)```\s*$)");
    return pattern;
}

ActionsSplit parse_ai_actions(std::string_view text) {
    // Only the last opening can start a block that ends the text; starting the search there
    // also keeps an example block earlier in the answer from swallowing everything after it.
    const std::size_t start = last_opening(text);
    // Group 0 is the whole match and group 1 the body; both point into the text, nothing is
    // copied.
    std::array<re2::StringPiece, 2> groups;
    if (start == std::string_view::npos ||
        !ACTIONS_FENCE().Match(text, start, text.size(), re2::RE2::ANCHOR_START, groups.data(), groups.size()))
        return {text, {}};
    const std::string_view body(groups[1].data(), groups[1].size());
    const auto parsed = json::parse(body);
    const bool array = parsed && parsed->is_array();
    // Backticks inside a body that parses as an array are fine, since they sit within its JSON
    // texts.
    if (!array && body.find("```") != std::string_view::npos) return {text, {}};
    ActionsSplit split{text::trimmed_end(text.substr(0, start)), {}};
    // A closed block with a broken body is still cut from the visible text; it just yields no
    // actions.
    if (!array) return split;
    for (const Json& element : *parsed) {
        // Invalid elements do not use up the limit: of five elements with the first two invalid,
        // the last three are kept.
        if (auto action = normalise(element)) split.actions.push_back(std::move(*action));
        if (split.actions.size() == kMaxActions) break;
    }
    return split;
}

}  // namespace vesparol_agent_host::stream
