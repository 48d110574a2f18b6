#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent-host/src/relay/chat.hpp"
#include "testkit/relay_rig.hpp"

// What the chat suites share: record paths, peer entries and looks into a chat.
namespace chat_support {

using Json = vesparol_agent_host::relay::Json;
using vesparol_testkit::RelayRig;

// 2024-05-01T12:00:00.000Z
inline constexpr std::int64_t kNoon = 1714564800000;

inline std::string path_of(const std::string& id) { return "/api/collections/ai_chat_messages/records/" + id; }

inline Json not_ready(const std::string& device) { return Json{{"device", device}, {"helper", "h" + device}}; }
inline Json ready(const std::string& device) {
    return Json{{"device", device},
                {"helper", "h" + device},
                {"away", Json{{"autostart", true}, {"keeps_running", true}, {"keep_awake", true}}}};
}

// The chat has nothing under way: no take and no answer.
inline bool idle(const std::shared_ptr<vesparol_agent_host::relay::Chat>& chat) {
    return chat->relay_state().taking.empty() && !chat->answering();
}

inline vesparol_agent_host::rt::Task<Json> read_row(std::shared_ptr<vesparol_agent_host::relay::Chat> chat, std::string cid) {
    auto locking = chat->thread()->lock();
    auto state = co_await std::move(locking);
    const Json* row = state->find(cid);
    co_return row ? *row : Json(nullptr);
}

inline Json row_of(RelayRig& rig, std::size_t index, const std::shared_ptr<vesparol_agent_host::relay::Chat>& chat,
                   const std::string& cid) {
    return rig.run(index, read_row(chat, cid));
}

// One computer that hears of nothing by itself: the test hands each message to its chat as
// the host's realtime feed does. Its peers are `peers`, all ready.
inline vesparol_testkit::RigOptions hand_fed_rig(std::vector<std::string> peers = {"dA"}) {
    vesparol_testkit::RigOptions options;
    options.computers = 1;
    options.feed = false;
    options.peers = [peers](const std::string&) {
        std::vector<Json> listed;
        for (const std::string& device : peers) listed.push_back(ready(device));
        return listed;
    };
    return options;
}

}  // namespace chat_support
