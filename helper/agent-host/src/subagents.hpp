#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

// Sub-agents as the person sees them: every child session an agent announces becomes one
// tool entry of the parent's answer ("sub:" and the child's id), the child's own tool calls
// nest under it, and a small object of facts about it (type, model, tokens, tool calls,
// duration) rides in the entry's "sub" key. The tracker turns child traffic into ordinary
// updates of the parent session, so the stream applies them like any other.
//
// The tracker has no lock: it lives in a turn's state and is only used under that state's
// lock.
namespace vesparol_agent_host::subagents {

using Json = vesparol_common::json::Json;

// The tool id of the entry that stands for the child session `child`.
std::string sub_id(std::string_view child);

struct Child {
    // The child session in which this one was announced; empty when the turn's own session
    // announced it.
    std::string parent;
    std::string label;
    // "in_progress", "completed", "failed", or empty while nothing is known.
    std::string status;
    // Any of "type", "model", "tokens", "tools", "ms", in the order they were learnt.
    Json facts = Json::object();
    std::set<std::string, std::less<>> tool_ids;
};

struct Translated {
    // Updates of the parent session, each shaped like the "update" of a "session/update".
    std::vector<Json> updates;
    // Sub-agent tool ids whose facts changed.
    std::vector<std::string> touched;
};

class Subagents {
public:
    // Whether these "session/update" params are child traffic that `translate` must see.
    static bool concerns(const Json& params);
    // The same, from what the caller already read: a non-empty "childSessionId", and the
    // update's "sessionUpdate".
    static bool concerns(bool from_child, std::string_view kind);

    Translated translate(const Json& params);

    // A copy of the facts of the child behind a "sub:" tool id; none for any other id.
    std::optional<Json> sub_of(std::string_view tool_id) const;

    // Records how long a sub-agent's entry ran, once; a negative duration is no duration.
    void note_duration(std::string_view tool_id, std::int64_t ms);

    const std::vector<std::string>& order() const { return order_; }
    const Child* child(std::string_view id) const;

private:
    Translated announce(const Json& update, const std::string& announced_in);
    Translated message(const Json& update);
    Translated from_child(const Json& update, const std::string& child_id);
    Child* find(std::string_view id);

    std::vector<std::string> order_;
    std::map<std::string, Child, std::less<>> children_;
    // Session messages already turned into updates: "{message}>{child}:{to the child}".
    std::set<std::string, std::less<>> seen_;
};

struct LegacyFacts {
    std::string tool_call_id;
    Json facts;
    bool operator==(const LegacyFacts&) const = default;
};

// The facts Claude Code's own sub-agent tool ("Task" or "Agent") reports about itself in a
// parent-session update: its type and model when it starts, its totals when it ends.
std::optional<LegacyFacts> note_legacy(const Json& update);

// A tool call's content list holding the one text.
Json as_content(std::string_view text);

}  // namespace vesparol_agent_host::subagents
