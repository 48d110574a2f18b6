/*
 * Passes a chat thread's store operations on to the backend client and hands back its answer,
 * failures included, without retrying or caching. The two reads fix their own collection and
 * order, while the writes take the collection from the caller. No lock is held here, so keeping
 * writes in order is up to whoever calls.
 */
#include "agent-host/src/chat/store.hpp"

namespace vesparol_agent_host::chat::store {

namespace {
constexpr std::string_view kSessions = "ai_chat_sessions";
constexpr std::string_view kMessages = "ai_chat_messages";
constexpr std::uint32_t kSessionsShown = 20;
}  // namespace

// Each operation copies the client's handle first: the store may go away while a call is
// under way, the client may not.

PbStore::PbStore(std::shared_ptr<pb::Pb> pb) : pb_(std::move(pb)) {}

Stored<std::vector<Json>> PbStore::sessions(std::string filter) {
    auto pb = pb_;
    pb::ListQuery query{.filter = std::move(filter), .sort = "-last_active,-created"};
    // Only page 1 is asked for, so a filter that matches 25 records gives the first 20 in this
    // order.
    co_return co_await pb->list(std::string(kSessions), std::move(query), 1, kSessionsShown);
}

Stored<std::vector<Json>> PbStore::messages(std::string session_id) {
    auto pb = pb_;
    // The id is bound to the placeholder instead of being joined into the filter text. Messages
    // with an equal seq fall back to their creation time.
    pb::ListQuery query{.filter = pb::filter("session = {:s}", {{"s", session_id}}), .sort = "seq,created"};
    co_return co_await pb->full_list(std::string(kMessages), std::move(query));
}

Stored<Json> PbStore::create(std::string collection, Json body) {
    auto pb = pb_;
    co_return co_await pb->create(std::move(collection), std::move(body));
}

Stored<Json> PbStore::update(std::string collection, std::string id, Json body) {
    auto pb = pb_;
    co_return co_await pb->update(std::move(collection), std::move(id), std::move(body));
}

Stored<void> PbStore::delete_(std::string collection, std::string id) {
    auto pb = pb_;
    co_return co_await pb->delete_(std::move(collection), std::move(id));
}

Stored<std::vector<pb::BatchItem>> PbStore::batch(std::vector<pb::BatchRequest> requests) {
    auto pb = pb_;
    co_return co_await pb->batch(std::move(requests));
}

}  // namespace vesparol_agent_host::chat::store
