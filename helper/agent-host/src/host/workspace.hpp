#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent-host/src/env.hpp"
#include "agent-host/src/host/presence.hpp"
#include "agent-host/src/host/timings.hpp"
#include "agent-host/src/pb.hpp"
#include "agent-host/src/relay/api.hpp"
#include "agent-host/src/turn/turn.hpp"

namespace vesparol_agent_host::agent {
class AgentManager;
}
namespace vesparol_agent_host::setup {
class AgentOpener;
}

// The workspace facade: the relay's and the turns' operations as fixed recipes over the
// backend client, the embedder's settings, presence, the session opener and the connection
// manager. It keeps no state of its own; each call reads its source afresh.
namespace vesparol_agent_host::host {

using Json = vesparol_common::json::Json;

// What the facade answers from the agent host's other parts rather than from the backend:
// the live computers of the presence map, the live models of the session opener, file staging
// and the folder resolution. The host supplies them; tests give fixed ones.
//
// Whoever supplies `stage_file` keeps to this: no redirects followed; the token goes only to
// the workspace; the body is streamed and cut off at the size cap; "attachments" is a real
// directory (no symbolic link) made 0700; the file is written through a temporary opened
// O_CREAT|O_EXCL|O_NOFOLLOW and renamed over the staged name; no line or failure text holds
// an agent token.
class Sources {
public:
    virtual ~Sources() = default;
    virtual rt::Task<std::vector<Json>> peers() = 0;
    virtual std::vector<std::string> models_live(std::string brand) = 0;
    virtual rt::Task<std::expected<std::string, std::string>> stage_file(std::string agent_session, std::string path,
                                                                         std::string label) = 0;
    virtual rt::Task<std::optional<std::string>> work_folder(std::string board, std::string folder) = 0;
};

class Workspace final : public relay::RelayApi, public turn::TurnApi {
public:
    // With fixed sources for `peers`, `models_live`, `stage_file` and `work_folder`; the turn
    // operations that need the manager (`turn_ended`, `billing`) then do nothing and know
    // nothing.
    Workspace(std::shared_ptr<pb::Pb> pb, std::shared_ptr<env::HostEnv> env, std::shared_ptr<Sources> sources);
    // The host's facade, every operation on its own collaborator.
    static std::shared_ptr<Workspace> make(std::shared_ptr<pb::Pb> pb, std::shared_ptr<env::HostEnv> env,
                                           std::shared_ptr<presence::Presence> presence,
                                           std::shared_ptr<setup::AgentOpener> opener,
                                           std::shared_ptr<agent::AgentManager> manager, Timings timings = {});

    relay::Call<Json> session(std::string id) override;
    relay::Call<Json> message(std::string id) override;
    relay::Call<void> update_session(std::string id, Json patch) override;
    relay::Call<Json> card(std::string id) override;
    rt::Task<std::string> board_repo(std::string board) override;
    relay::Call<Json> claim_kickoff(std::string id, std::string device) override;
    relay::Call<void> defer_kickoff(std::string id, std::string reason) override;
    relay::Call<std::vector<Json>> unclaimed_kickoffs() override;
    relay::Call<std::vector<Json>> recent_threads(std::string since) override;
    relay::Call<std::vector<Json>> recent_messages(std::string session, std::string since) override;
    rt::Task<std::expected<std::vector<Json>, std::string>> agents() override;
    rt::Task<std::vector<Json>> peers() override;
    Json linked() override;
    std::string helper_id() override;
    std::vector<std::string> models_live(std::string brand) override;
    rt::Task<std::expected<std::string, std::string>> stage_file(std::string agent_session, std::string path,
                                                                 std::string label) override;
    rt::Task<std::optional<std::string>> work_folder(std::string board, std::string folder) override;
    relay::Call<void> answer_changes(std::string id, Json answer) override;
    relay::Call<void> update_message(std::string id, Json patch) override;
    relay::Call<std::vector<Json>> beating_threads(std::string since) override;

    // ---- The turns' operations ----
    rt::Task<void> heartbeat(std::string card_id, std::string agent_id) override;
    rt::Task<std::expected<Json, std::uint16_t>> kickoff_permission(std::string kickoff_id, Json body) override;
    rt::Task<void> dismiss_question(std::string card_id, std::string question_id) override;
    // Counted at once; the guard itself starts on the manager's run time.
    std::optional<awake::TurnHold> hold_awake() override;
    rt::Task<void> turn_ended(std::string folder) override;
    rt::Task<std::expected<void, std::uint16_t>> report_usage(std::string card_id, Json report) override;
    // "claude" and the empty brand read Claude's billing, "codex" Codex's, on the blocking
    // pool; any other brand has none to read (""). None when the reading itself failed.
    rt::Task<std::optional<std::string>> billing(std::string brand) override;

private:
    Workspace(std::shared_ptr<pb::Pb> pb, std::shared_ptr<env::HostEnv> env,
              std::shared_ptr<presence::Presence> presence, std::shared_ptr<setup::AgentOpener> opener,
              std::shared_ptr<agent::AgentManager> manager, Timings timings);

    rt::Task<std::optional<std::string>> resolve_work_folder(std::string board, std::string folder);

    const std::shared_ptr<pb::Pb> pb_;
    const std::shared_ptr<env::HostEnv> env_;
    const std::shared_ptr<presence::Presence> presence_;
    const std::shared_ptr<setup::AgentOpener> opener_;
    const std::shared_ptr<agent::AgentManager> manager_;
    // Set only by the constructor for tests.
    const std::shared_ptr<Sources> sources_;
    const Timings timings_;
};

}  // namespace vesparol_agent_host::host
