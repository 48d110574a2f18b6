#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/pb.hpp"

// The chat threads' store over the workspace's backend client: the records of a thread read
// and written through `pb::Pb`, each operation one backend call (a full list for messages).
namespace vesparol_agent_host::chat::store {

using Json = thread::Json;
template <typename T>
using Stored = thread::Stored<T>;

class PbStore final : public thread::Store {
public:
    explicit PbStore(std::shared_ptr<pb::Pb> pb);

    // "ai_chat_sessions" listed by last activity, then creation, newest first.
    Stored<std::vector<Json>> sessions(std::string filter) override;
    // "ai_chat_messages" of the session, every page, by sequence, then creation.
    Stored<std::vector<Json>> messages(std::string session_id) override;
    Stored<Json> create(std::string collection, Json body) override;
    Stored<Json> update(std::string collection, std::string id, Json body) override;
    Stored<void> delete_(std::string collection, std::string id) override;
    Stored<std::vector<pb::BatchItem>> batch(std::vector<pb::BatchRequest> requests) override;

private:
    const std::shared_ptr<pb::Pb> pb_;
};

}  // namespace vesparol_agent_host::chat::store
