#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "testkit/fake_workspace.hpp"

namespace vesparol_testkit {

// The helper service of agent hosting on a FakeWorkspace, for a personal helper of user
// "u1":
//   GET "/v1/helpers/self": {"helper": {"id", "name", "mode", "agents", "agent_settings"?},
//     "roots": [], "apps": null, "gemini_key"?} (members left unset are absent);
//   POST "/v1/helpers/self/session": {"token": a token minted for "u1", "user": "u1"} while
//     "agents" is true, else 403 {"detail": {"code": "agents_off", "message"}};
//   PUT "/v1/helpers/self/agents" {"on": bool}: stores the switch, answers {};
//   GET "/v1/helpers/self/jobs/next": {"recheck": true} once per `ask_recheck`, else 204
//     after holding the poll up to `poll_hold`.
// A later `script_default` of the same method and path takes the place of these; a one-off
// `script` answers first.
class HostingService {
public:
    explicit HostingService(FakeWorkspace& workspace, bool agents_on = true,
                            std::chrono::milliseconds poll_hold = std::chrono::milliseconds(200));

    // The helper record's "agents" member as the workspace sends it (true: on).
    void set_agents(vesparol_common::json::Json value);
    void set_agent_settings(vesparol_common::json::Json value);
    void set_gemini_key(vesparol_common::json::Json value);
    // The next job poll answers {"recheck": true}, at once if one is held.
    void ask_recheck();
    // The switch as the workspace holds it now.
    bool agents_on() const;

    static constexpr const char* kSelf = "/v1/helpers/self";
    static constexpr const char* kSession = "/v1/helpers/self/session";
    static constexpr const char* kAgents = "/v1/helpers/self/agents";
    static constexpr const char* kNext = "/v1/helpers/self/jobs/next";

private:
    struct State;
    static bool agents_on_in(const State& state);
    std::shared_ptr<State> state_;
};

}  // namespace vesparol_testkit
