#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent-host/src/env.hpp"
#include "agent-host/src/pb.hpp"
#include "agent-host/src/relay/api.hpp"

// The workspace facade: the relay's operations as fixed recipes over the backend client and
// the embedder's settings. It keeps no state of its own; each call reads its source afresh.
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

class Workspace final : public relay::RelayApi {
public:
    Workspace(std::shared_ptr<pb::Pb> pb, std::shared_ptr<env::HostEnv> env, std::shared_ptr<Sources> sources);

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

private:
    const std::shared_ptr<pb::Pb> pb_;
    const std::shared_ptr<env::HostEnv> env_;
    const std::shared_ptr<Sources> sources_;
};

}  // namespace vesparol_agent_host::host
