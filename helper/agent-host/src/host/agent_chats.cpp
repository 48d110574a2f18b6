#include "agent-host/src/host/agent_chats.hpp"

#include <utility>

#include "agent-host/src/session/session.hpp"

namespace vesparol_agent_host::host {

void AgentChats::set_registry(std::vector<std::shared_ptr<relay::Chat>> chats) {
    // What the table held is let go of after the lock: a chat may end with it.
    std::vector<std::shared_ptr<relay::Chat>> old;
    decltype(by_id_) old_ids;
    std::lock_guard lock(mutex_);
    old.swap(registry_);
    old_ids.swap(by_id_);
    registry_ = std::move(chats);
    built_at_.reset();
}

std::shared_ptr<relay::Chat> AgentChats::find(std::string_view agent_session_id) {
    if (agent_session_id.empty()) return nullptr;
    std::lock_guard lock(mutex_);
    // Read before the ids: a change while they are read leaves the count ahead of the table,
    // and the next lookup reads them again.
    const std::uint64_t changes = session::agent_session_changes();
    if (built_at_ != changes) {
        by_id_.clear();
        for (const auto& chat : registry_) {
            std::string id = chat->session()->id();
            if (!id.empty()) by_id_.try_emplace(std::move(id), chat);
        }
        built_at_ = changes;
    }
    auto found = by_id_.find(agent_session_id);
    return found == by_id_.end() ? nullptr : found->second;
}

}  // namespace vesparol_agent_host::host
