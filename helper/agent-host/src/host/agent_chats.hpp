#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent-host/src/relay/chat.hpp"

namespace vesparol_agent_host::host {

// Which chat holds each agent session, for the agent-event consumer: every update of an
// agent names its session, and comparing it with every chat's session, each under its own
// lock, cost more than the rest of the update's way to its turn. The table is built from a
// copy of the registry and stays right until the registry or any chat's agent session id
// changes; the next lookup after such a change builds it again. A lookup never waits on a
// thread's state.
class AgentChats {
public:
    // The registry as it is now, in its order; called under the registry's lock after every
    // change.
    void set_registry(std::vector<std::shared_ptr<relay::Chat>> chats);
    // The first chat, in registry order, whose agent session has this id; none for an empty id.
    std::shared_ptr<relay::Chat> find(std::string_view agent_session_id);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    std::mutex mutex_;
    std::vector<std::shared_ptr<relay::Chat>> registry_;  // under mutex_
    std::unordered_map<std::string, std::shared_ptr<relay::Chat>, Hash, std::equal_to<>> by_id_;  // under mutex_
    // The count of agent session id changes the table was built at; none when the registry
    // changed since.
    std::optional<std::uint64_t> built_at_;  // under mutex_
};

}  // namespace vesparol_agent_host::host
