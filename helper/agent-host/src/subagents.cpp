/*
 * Rewrites the traffic of child sessions as updates of the parent session and gathers facts about
 * each child on the way. translate picks the path by update kind: announcements create or change a
 * child, session messages become entry content, and other child updates are nested, counted or
 * dropped. An announcement has to come first, because messages and child updates that match no
 * known child yield nothing. These paths share the children_ map, and the touched ids tell the
 * caller whose facts to read again through sub_of. note_legacy uses none of this state and reads
 * its facts from a single update.
 */
#include "agent-host/src/subagents.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "agent-host/src/json_read.hpp"

namespace vesparol_agent_host::subagents {

namespace text = vesparol_common::text;

namespace {

constexpr std::string_view kSubPrefix = "sub:";
// Exactly representable as a double, unlike UINT64_MAX, which would round up to this same value.
// Comparing with >= therefore catches every double too large for the conversion.
constexpr double kTwoTo64 = 18446744073709551616.0;

using json_read::at;
using json_read::null_value;
using json_read::text_of;

// A count from a number an agent sent: finite and not negative, else none. The range is
// checked before rounding, so no value outside it ever reaches a conversion.
std::optional<std::uint64_t> count_of(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto i = value.get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    double d = value.get<double>();
    // Fractions round half away from zero, so 2.5 counts as 3, while -0.4 is refused instead of
    // rounding to 0.
    if (!std::isfinite(d) || d < 0) return std::nullopt;
    if (d >= kTwoTo64) return UINT64_MAX;
    double r = std::round(d);
    if (r >= kTwoTo64) return UINT64_MAX;
    return static_cast<std::uint64_t>(r);
}

// The status a "subagent_update" reports; none leaves the known status as it was.
std::optional<std::string> status_of(const Json& update) {
    // The state comes either as plain text or as an object with its own "state" and "stopReason".
    const Json& state = at(update, "state");
    std::string state_text;
    std::string stop;
    if (state.is_object()) {
        state_text = text_of(at(state, "state"));
        stop = text_of(at(state, "stopReason"));
        // The outer stop reason is used only when the inner one is not a string. An inner empty
        // string stands, and with "idle" it means "completed".
        if (!at(state, "stopReason").is_string()) stop = text_of(at(update, "stopReason"));
    } else {
        state_text = text_of(state);
        stop = text_of(at(update, "stopReason"));
    }
    // Idle means the child has stopped, and the stop reason decides how: "refusal" gives "failed",
    // while an absent or unlisted reason gives "completed".
    if (state_text == "idle")
        return stop == "error" || stop == "refusal" || stop == "cancelled" ? "failed" : "completed";
    if (state_text == "running" || state_text == "requires_action") return "in_progress";
    return std::nullopt;
}

Json parent_link(std::string_view parent) {
    return Json{{"claudeCode", Json{{"parentToolUseId", sub_id(parent)}}}};
}

// The message's text: the non-blank text items of its content, joined by line feeds.
std::string message_text(const Json& content) {
    // Holds pointers into content, so a lone string or object goes through the same loop as an
    // array without being copied.
    std::vector<const Json*> items;
    if (content.is_array()) {
        for (const Json& item : content) items.push_back(&item);
    } else if (!content.is_null()) {
        items.push_back(&content);
    }
    std::string out;
    bool first = true;
    for (const Json* item : items) {
        const Json& piece = item->is_string() ? *item : at(*item, "text");
        if (!piece.is_string()) continue;
        const auto& s = piece.get_ref<const std::string&>();
        // Trimming only decides whether the item is blank; the text is added with its own spacing.
        // ["a", " ", {"text": "b"}] gives "a", a line feed and "b".
        if (text::trim(s).empty()) continue;
        if (!first) out += '\n';
        out += s;
        first = false;
    }
    return out;
}

// One update and what it touched. A braced list would copy the update twice, and a tool's
// update carries its whole output.
Translated one(Json update, std::vector<std::string> touched = {}) {
    Translated out;
    out.updates.push_back(std::move(update));
    out.touched = std::move(touched);
    return out;
}

}  // namespace

std::string sub_id(std::string_view child) { return fmt::format("{}{}", kSubPrefix, child); }

Json as_content(std::string_view text) {
    return Json::array({Json{{"type", "content"}, {"content", Json{{"type", "text"}, {"text", text}}}}});
}

bool Subagents::concerns(const Json& params) {
    const Json& child = at(params, "childSessionId");
    const Json& kind = at(at(params, "update"), "sessionUpdate");
    return concerns(child.is_string() && !child.get_ref<const std::string&>().empty(),
                    kind.is_string() ? std::string_view(kind.get_ref<const std::string&>()) : std::string_view());
}

bool Subagents::concerns(bool from_child, std::string_view kind) {
    return from_child || kind == "subagent_update" || kind == "session_message";
}

Translated Subagents::translate(const Json& params) {
    const Json& update = at(params, "update");
    const std::string kind = text_of(at(update, "sessionUpdate"));
    const std::string child_id = text_of(at(params, "childSessionId"));
    // These two kinds are tested before the child id. An announcement made inside a child also
    // carries "childSessionId", and there that id names the parent of the new child rather than
    // the child itself.
    if (kind == "subagent_update") return announce(update, child_id);
    if (kind == "session_message") return message(update);
    if (!child_id.empty()) return from_child(update, child_id);
    return one(update);
}

Translated Subagents::announce(const Json& update, const std::string& announced_in) {
    const std::string session = text_of(at(update, "sessionId"));
    if (session.empty()) return {};
    // A sub-agent announced inside a session nobody announced has nowhere to hang.
    if (!announced_in.empty() && !find(announced_in)) return {};
    const std::string id = sub_id(session);
    const auto status = status_of(update);
    const std::string description = text::trim(text_of(at(update, "description")));
    const std::string title = text::trim(text_of(at(update, "title")));

    // A repeated announcement changes the existing entry instead of opening a second one. It can
    // touch facts without sending an update, when it brings a first description but neither title
    // nor status.
    if (Child* known = find(session)) {
        Translated out;
        // The first description stays as the type; later ones do not replace it.
        if (!known->facts.contains("type") && !description.empty()) {
            known->facts["type"] = description;
            out.touched.push_back(id);
        }
        if (!title.empty() || status) {
            Json change{{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}};
            if (!title.empty()) {
                change["title"] = title;
                // The label is kept in step because message sends it again as the entry's title.
                known->label = title;
            }
            if (status) {
                change["status"] = *status;
                known->status = *status;
            }
            out.updates.push_back(std::move(change));
        }
        return out;
    }

    Child fresh;
    fresh.parent = announced_in;
    // The title wins over the description, and the fixed word covers the case where both are
    // blank.
    fresh.label = !title.empty() ? title : !description.empty() ? description : std::string("Subagent");
    fresh.status = status.value_or("");
    if (!description.empty()) fresh.facts["type"] = description;
    Json entry{{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"kind", "think"}, {"title", fresh.label}};
    if (status) entry["status"] = *status;
    if (!announced_in.empty()) entry["_meta"] = parent_link(announced_in);
    // fresh is moved away here, so the entry above must already have taken its label. Known
    // sessions returned earlier, which is why order_ holds each session once, in order of
    // announcement.
    children_.emplace(session, std::move(fresh));
    order_.push_back(session);
    // A new child counts as touched even when it has no facts yet.
    return one(std::move(entry), {id});
}

Translated Subagents::message(const Json& update) {
    const std::string body = message_text(at(update, "content"));
    if (body.empty()) return {};
    const std::string recipient = text_of(at(update, "recipientSessionId"));
    const std::string sender = text_of(at(update, "senderSessionId"));
    std::string child_id;
    bool to_child = false;
    // The recipient is tried first, so a message between two known children is filed under the one
    // that receives it.
    if (find(recipient)) {
        child_id = recipient;
        to_child = true;
    } else if (find(sender) && sender != recipient) {
        child_id = sender;
    } else {
        return {};
    }
    const std::string message_id = text_of(at(update, "messageId"));
    // The key includes child and direction, so "m1" sent to c1 is stored as "m1>c1:true". It is
    // recorded only after a child was found, so a message dropped for want of one can still be
    // taken when it comes again. Messages without an id are not checked for repeats.
    if (!message_id.empty() && !seen_.insert(fmt::format("{}>{}:{}", message_id, child_id, to_child)).second) return {};

    // child_id comes from a find that succeeded above, and nothing is erased in between, so the
    // pointer is not null.
    const Child& child = *find(child_id);
    const std::string id = sub_id(child_id);
    if (!to_child)
        return one(Json{{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"content", as_content(body)}});
    // A message to the child sends a whole "tool_call" again under the same id. The current title,
    // status and parent link go with it, so the entry is described in full and not only by its new
    // content.
    Json entry{{"sessionUpdate", "tool_call"},
               {"toolCallId", id},
               {"kind", "think"},
               {"title", child.label},
               {"content", as_content(body)}};
    if (!child.status.empty()) entry["status"] = child.status;
    if (!child.parent.empty()) entry["_meta"] = parent_link(child.parent);
    return one(std::move(entry));
}

Translated Subagents::from_child(const Json& update, const std::string& child_id) {
    Child* child = find(child_id);
    // Traffic from a child that was never announced is dropped, as there is no entry to nest it
    // under.
    if (!child) return {};
    const std::string id = sub_id(child_id);
    const std::string kind = text_of(at(update, "sessionUpdate"));
    if (kind == "tool_call") {
        Json copy = update;
        // Anything but an object where the link goes is replaced, so the call still nests.
        Json& meta = copy["_meta"];
        if (!meta.is_object()) meta = Json::object();
        Json& claude = meta["claudeCode"];
        if (!claude.is_object()) claude = Json::object();
        claude["parentToolUseId"] = id;
        Translated out = one(std::move(copy));
        const Json& call = at(update, "toolCallId");
        // "tools" counts distinct call ids. A repeated "tool_call" with a known id is still passed
        // on but leaves the count and the touched list alone.
        if (call.is_string() && child->tool_ids.insert(call.get<std::string>()).second) {
            child->facts["tools"] = static_cast<std::uint64_t>(child->tool_ids.size());
            out.touched.push_back(id);
        }
        return out;
    }
    if (kind == "tool_call_update") return one(update);
    if (kind == "usage_update") {
        auto tokens = count_of(at(update, "used"));
        if (!tokens) return {};
        // Each report replaces the last one, so this is the latest figure and not a sum.
        child->facts["tokens"] = *tokens;
        return {{}, {id}};
    }
    if (kind == "config_option_update") {
        const Json& options = at(update, "configOptions");
        if (!options.is_array()) return {};
        for (const Json& option : options) {
            // The first option marked "model" by category or id decides. If its value is empty the
            // facts stay as they were, and later options are not consulted.
            if (at(option, "category") != "model" && at(option, "id") != "model") continue;
            const std::string model = text_of(at(option, "currentValue"));
            if (model.empty()) return {};
            child->facts["model"] = model;
            return {{}, {id}};
        }
        return {};
    }
    // A child's own answer reaches the person only through its session messages.
    return {};
}

Child* Subagents::find(std::string_view id) {
    // Missing ids arrive here as empty text and must not match a child.
    if (id.empty()) return nullptr;
    auto it = children_.find(id);
    return it == children_.end() ? nullptr : &it->second;
}

const Child* Subagents::child(std::string_view id) const {
    // Needs no test for an empty id, because announce refuses empty sessions and so no child is
    // stored under one.
    auto it = children_.find(id);
    return it == children_.end() ? nullptr : &it->second;
}

std::optional<Json> Subagents::sub_of(std::string_view tool_id) const {
    // The prefix is cut off before the lookup: "sub:abc" finds the child "abc", and an id without
    // the prefix is never looked up.
    if (!tool_id.starts_with(kSubPrefix)) return std::nullopt;
    const Child* known = child(tool_id.substr(kSubPrefix.size()));
    if (!known) return std::nullopt;
    return known->facts;
}

void Subagents::note_duration(std::string_view tool_id, std::int64_t ms) {
    if (!tool_id.starts_with(kSubPrefix) || ms < 0) return;
    Child* known = find(tool_id.substr(kSubPrefix.size()));
    // The first duration stays; later calls for the same child change nothing.
    if (!known || known->facts.contains("ms")) return;
    known->facts["ms"] = static_cast<std::uint64_t>(ms);
}

std::optional<LegacyFacts> note_legacy(const Json& update) {
    const Json& id_value = at(update, "toolCallId");
    if (!id_value.is_string() || id_value.get_ref<const std::string&>().empty()) return std::nullopt;
    const Json& claude = at(at(update, "_meta"), "claudeCode");
    // The turn asks this of every tool update, and most carry no Claude Code facts at all.
    if (!claude.is_object()) return std::nullopt;
    const std::string& id = id_value.get_ref<const std::string&>();
    const Json& kind_value = at(update, "sessionUpdate");
    const std::string_view kind =
        kind_value.is_string() ? std::string_view(kind_value.get_ref<const std::string&>()) : std::string_view();
    Json facts = Json::object();
    if (kind == "tool_call_update") {
        const Json& totals = at(claude, "toolResponse");
        if (auto n = count_of(at(totals, "totalTokens"))) facts["tokens"] = *n;
        if (auto n = count_of(at(totals, "totalToolUseCount"))) facts["tools"] = *n;
        if (auto n = count_of(at(totals, "totalDurationMs"))) facts["ms"] = *n;
        const std::string model = text_of(at(totals, "model"));
        if (!model.empty()) facts["model"] = model;
        // An update without a single usable total is reported as nothing, unlike a start, which is
        // returned even with empty facts.
        if (facts.empty()) return std::nullopt;
        return LegacyFacts{id, std::move(facts)};
    }
    if (kind == "tool_call") {
        const Json& tool = at(claude, "toolName");
        // A missing or non-string tool name compares unequal to both words, so it ends here too.
        if (tool != "Task" && tool != "Agent") return std::nullopt;
        const Json& input = at(update, "rawInput");
        const std::string type = text::trim(text_of(at(input, "subagent_type")));
        const std::string model = text::trim(text_of(at(input, "model")));
        if (!type.empty()) facts["type"] = type;
        if (!model.empty()) facts["model"] = model;
        return LegacyFacts{id, std::move(facts)};
    }
    return std::nullopt;
}

}  // namespace vesparol_agent_host::subagents
