#pragma once

#include <expected>
#include <string>
#include <vector>

#include "agent-host/src/chat/replay.hpp"
#include "agent-host/src/rt/asio.hpp"

#include "common/json.hpp"

namespace vesparol_agent_host::pb {
// The backend client (pb.hpp) defines these; callers that build batches or read failures
// include it.
struct PbError;
struct BatchRequest;
}  // namespace vesparol_agent_host::pb

// A chat thread as the workspace keeps it: one record in "ai_chat_sessions" and its
// messages in "ai_chat_messages".
namespace vesparol_agent_host::chat::thread {

using Json = vesparol_common::json::Json;

template <typename T>
using Stored = rt::Task<std::expected<T, pb::PbError>>;

// How a thread reads and writes its records. The threads hold it as a shared handle;
// `store::PbStore` (chat/store.hpp) implements it over the backend client. Every operation
// ends in its result or the backend's failure, unchanged.
class Store {
public:
    virtual ~Store() = default;

    // At most 20 session records that `filter` selects, the most recently active first.
    virtual Stored<std::vector<Json>> sessions(std::string filter) = 0;
    // Every message record of the session record `session_id`, in sequence order.
    virtual Stored<std::vector<Json>> messages(std::string session_id) = 0;
    virtual Stored<Json> create(std::string collection, Json body) = 0;
    virtual Stored<Json> update(std::string collection, std::string id, Json body) = 0;
    virtual Stored<void> delete_(std::string collection, std::string id) = 0;
    // The bodies of the batch answer's entries, in the order of the requests.
    virtual Stored<std::vector<Json>> batch(std::vector<pb::BatchRequest> requests) = 0;
};

// What a chat's session handle reads of its thread when it opens a new agent session.
class History {
public:
    virtual ~History() = default;

    // The agent session id the thread recorded; empty when none.
    virtual rt::Task<std::string> session_id() = 0;
    // The thread's conversation prepared for a new agent session, built while the thread's
    // own lock is held so that no row is added halfway through.
    virtual rt::Task<replay::Replay> replay() = 0;
};

}  // namespace vesparol_agent_host::chat::thread
