// Routing of the adapters' events to the host sessions they belong to. An adapter names a
// session by its own id: a reopened session comes back under a new one (mapped back by the
// aliases), and a sub-agent runs in a child session that no chat knows, so its events are
// shown in the chat of the session it was started from.
//
// Only the two plain mutexes are taken, one after the other and never the state lock: the
// host's single event task calls this for every event and must not wait behind session work.

#include <cstddef>
#include <string_view>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/json_read.hpp"

namespace vesparol_agent_host::agent {

namespace {

// A parent's report about one of its sub-agents.
struct SubagentReport {
    std::string child;
    std::string state;
};

std::optional<SubagentReport> subagent_report(const Json& params) {
    auto update = params.find("update");
    if (update == params.end() || !update->is_object()) return std::nullopt;
    auto kind = update->find("sessionUpdate");
    if (kind == update->end() || !kind->is_string() || kind->get_ref<const std::string&>() != "subagent_update")
        return std::nullopt;
    auto child = update->find("sessionId");
    if (child == update->end() || !child->is_string() || child->get_ref<const std::string&>().empty())
        return std::nullopt;
    SubagentReport report{child->get<std::string>(), {}};
    auto state = update->find("state");
    if (state != update->end() && state->is_object()) {
        auto inner = state->find("state");
        if (inner != state->end() && inner->is_string()) report.state = inner->get<std::string>();
    } else if (state != update->end() && state->is_string()) {
        report.state = state->get<std::string>();
    }
    return report;
}

// The first member named `key`, as a lookup finds it; read with views of the names, which
// build no text of their own.
template <std::size_t N>
const Json* member_of(const Json& object, const char (&key)[N]) {
    for (const auto& [name, value] : object.get_ref<const Json::object_t&>())
        if (json_read::is(name, key)) return &value;
    return nullptr;
}

// Whether the params' update says "subagent_update": only such an update can make a link.
bool names_subagent_update(const Json& params) {
    const Json* update = member_of(params, "update");
    if (!update || !update->is_object()) return false;
    const Json* kind = member_of(*update, "sessionUpdate");
    return kind && kind->is_string() && json_read::is(kind->get_ref<const std::string&>(), "subagent_update");
}

// What a reported state says of the sub-agent; none leaves it as it was.
std::optional<bool> live_in(std::string_view state) {
    if (state == "running" || state == "requires_action") return true;
    if (state == "idle" || state == "unknown") return false;
    return std::nullopt;
}

// A new link points at the root session, so a sub-agent of a sub-agent is shown in the chat
// that started the first one; a known link keeps its parent.
void learn_child(std::map<std::string, ChildLink>& links, const SubagentReport& report, const std::string& root) {
    auto link = links.try_emplace(report.child, ChildLink{root, true}).first;
    if (auto live = live_in(report.state)) link->second.live = *live;
    if (links.size() > AgentManager::kChildLinkCap)
        std::erase_if(links, [](const auto& entry) { return !entry.second.live; });
}

}  // namespace

Json AgentManager::route_event(Json params) {
    if (!params.is_object()) return params;
    // No alias and no child link yet, as in a helper whose sessions were neither reopened nor
    // started sub-agents: the event stays as it is, unless it may bring the first child link.
    if (!links_made_.load(std::memory_order_acquire) && !names_subagent_update(params)) return params;
    auto session = params.find("sessionId");
    if (session == params.end() || !session->is_string()) return params;
    auto report = subagent_report(params);
    bool reports_ours = false;
    {
        std::lock_guard lock(aliases_mutex_);
        if (auto alias = aliases_.find(session->get_ref<const std::string&>()); alias != aliases_.end())
            *session = alias->second;
        // A session of our own is never anybody's sub-agent, whatever an adapter says.
        if (report) reports_ours = id_owners_.contains(report->child) || aliases_.contains(report->child);
    }
    // Read in place: nearly every event is a top-level session's and leaves unchanged.
    const std::string& sid = session->get_ref<const std::string&>();
    if (sid.empty()) return params;
    if (report && (reports_ours || report->child == sid)) report.reset();

    std::optional<std::string> root;
    {
        std::lock_guard lock(children_mutex_);
        if (auto link = children_.find(sid); link != children_.end()) root = link->second.parent;
        if (report) {
            links_made_.store(true);
            learn_child(children_, *report, root ? *root : sid);
        }
    }
    if (root) {
        std::string child = sid;
        params["childSessionId"] = std::move(child);
        params["sessionId"] = std::move(*root);
    }
    return params;
}

std::vector<std::string> AgentManager::live_children(const std::string& id) const {
    std::vector<std::string> live;
    std::lock_guard lock(children_mutex_);
    for (const auto& [child, link] : children_)
        if (link.live && link.parent == id) live.push_back(child);
    return live;
}

std::set<std::string> AgentManager::answer_scope(const std::string& id) const {
    std::set<std::string> scope{id};
    {
        std::lock_guard lock(aliases_mutex_);
        if (auto noted = session_ids_.find(id); noted != session_ids_.end())
            scope.insert(noted->second.begin(), noted->second.end());
        for (const auto& [alias, target] : aliases_)
            if (target == id) scope.insert(alias);
    }
    std::lock_guard lock(children_mutex_);
    for (const auto& [child, link] : children_)
        if (link.parent == id) scope.insert(child);
    return scope;
}

void AgentManager::note_session_ids(const std::string& id, const std::string& live_id) {
    std::lock_guard lock(aliases_mutex_);
    auto& noted = session_ids_[id];
    for (const auto* one : {&id, &live_id}) {
        if (one->empty()) continue;
        noted.insert(*one);
        id_owners_.insert_or_assign(*one, id);
    }
}

void AgentManager::forget_session_ids(const std::string& id) {
    std::lock_guard lock(aliases_mutex_);
    auto node = session_ids_.extract(id);
    if (node.empty()) return;
    for (const auto& noted : node.mapped())
        if (auto owner = id_owners_.find(noted); owner != id_owners_.end() && owner->second == id)
            id_owners_.erase(owner);
}

void AgentManager::forget_all_session_ids() {
    std::lock_guard lock(aliases_mutex_);
    session_ids_.clear();
    id_owners_.clear();
}

}  // namespace vesparol_agent_host::agent
