#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/asio.hpp"

// The chat relay's one way to the workspace: every read and write it needs, as one interface
// whose only implementation is the agent host's workspace facade (host::Workspace). Shared by
// every chat and called from many tasks at once, so implementations are safe for that; the
// plain calls answer without waiting on the network. Arguments go by value: the tasks keep
// their own copies.
namespace vesparol_agent_host::relay {

using Json = vesparol_common::json::Json;
using pb::PbError;

template <class T>
using Call = rt::Task<std::expected<T, PbError>>;

class RelayApi {
public:
    virtual ~RelayApi() = default;

    // An "ai_chat_sessions" record: "id", "backend", "relay_seen"; 404 when it is gone.
    virtual Call<Json> session(std::string id) = 0;
    // An "ai_chat_messages" record: "id", "extra".
    virtual Call<Json> message(std::string id) = 0;
    // Changes only the patch's keys of an "ai_chat_sessions" record.
    virtual Call<void> update_session(std::string id, Json patch) = 0;
    // A "cards" record: "id", "board".
    virtual Call<Json> card(std::string id) = 0;
    // The board's single repository remote; empty when it has none, several, or on failure.
    virtual rt::Task<std::string> board_repo(std::string board) = 0;
    // The service's answer ("claimed", "device") to this device's claim of the kickoff.
    virtual Call<Json> claim_kickoff(std::string id, std::string device) = 0;
    // Hands the kickoff back to the other computers with the reason.
    virtual Call<void> defer_kickoff(std::string id, std::string reason) = 0;
    // The kickoffs nobody took.
    virtual Call<std::vector<Json>> unclaimed_kickoffs() = 0;
    // The person's threads active since the time ("id", "backend"), most recent first, 50 at most.
    virtual Call<std::vector<Json>> recent_threads(std::string since) = 0;
    // A thread's messages created since the time, whole, in sequence order, 200 at most.
    virtual Call<std::vector<Json>> recent_messages(std::string session, std::string since) = 0;
    // The person's agents with "has_token" set; the failure is a sentence.
    virtual rt::Task<std::expected<std::vector<Json>, std::string>> agents() = 0;
    // The person's live computers (presence entries); never fails.
    virtual rt::Task<std::vector<Json>> peers() = 0;
    // One boolean per brand: claude, codex, antigravity, cursor, grok.
    virtual Json linked() = 0;
    virtual std::string helper_id() = 0;
    // The models last reported live for the brand; empty when none are known.
    virtual std::vector<std::string> models_live(std::string brand) = 0;
    // Downloads a workspace file into the agent session's "attachments" folder; the staged
    // name relative to the session's folder, or a sentence for the agent and the person.
    virtual rt::Task<std::expected<std::string, std::string>> stage_file(std::string agent_session, std::string path,
                                                                         std::string label) = 0;
    // The folder on this computer for the board's work in `folder`; none when nothing fits.
    virtual rt::Task<std::optional<std::string>> work_folder(std::string board, std::string folder) = 0;
    virtual Call<void> answer_changes(std::string id, Json answer) = 0;
    // Changes only the patch's keys of an "ai_chat_messages" record.
    virtual Call<void> update_message(std::string id, Json patch) = 0;
    // The person's threads some computer stamped since the time ("id", "backend",
    // "relay_seen"), oldest stamp first, 50 at most.
    virtual Call<std::vector<Json>> beating_threads(std::string since) = 0;
};

}  // namespace vesparol_agent_host::relay
