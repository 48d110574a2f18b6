#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/notify.hpp"
#include "testkit/wait.hpp"

namespace vesparol_testkit {

// An in-memory thread store: record collections that the operations read and change, an
// outcome scripted per operation, and a log of every call as it arrived.
//
// Sessions are listed whole (the filter is logged, not read) in the order they were made;
// messages are those of the session, by seq. A created record without an "id" gets one:
// "s1", "s2", ... in "ai_chat_sessions" and "m1", "m2", ... elsewhere.
class FakeStore final : public vesparol_agent_host::chat::thread::Store, public std::enable_shared_from_this<FakeStore> {
public:
    using Json = vesparol_common::json::Json;
    using PbError = vesparol_agent_host::pb::PbError;
    using BatchItem = vesparol_agent_host::pb::BatchItem;
    using BatchRequest = vesparol_agent_host::pb::BatchRequest;
    template <typename T>
    using Stored = vesparol_agent_host::chat::thread::Stored<T>;

    enum class Op { Sessions, Messages, Create, Update, Delete, Batch };

    // How one call ends.
    struct Outcome {
        enum class Kind {
            Apply,            // done as asked
            Fail,             // `error`, nothing changed
            LostAfterApply,   // done, but the caller gets a failure of status 0, as when the answer is lost
            LostBeforeApply,  // the same failure, nothing changed
        };
        Kind kind = Kind::Apply;
        PbError error{};
        // Waits for release() before it goes on.
        bool hold = false;
        // Batch entries answered with this instead of being done, by position.
        std::map<std::size_t, BatchItem> refuse{};
        // Creates are done but their answers carry no "id".
        bool without_ids = false;

        static Outcome apply() { return {}; }
        static Outcome fail(PbError error) { return {Kind::Fail, std::move(error)}; }
        static Outcome held() { return {Kind::Apply, {}, true}; }
        static Outcome lost_after_apply() { return {Kind::LostAfterApply}; }
        static Outcome lost_before_apply() { return {Kind::LostBeforeApply}; }
    };

    // One call as it arrived.
    struct Call {
        Op op = Op::Sessions;
        std::string collection{};
        std::string id{};        // of an update or delete
        std::string argument{};  // the filter of `sessions`, the session id of `messages`
        Json body{};             // of a create or update
        std::vector<BatchRequest> requests{};
        std::chrono::steady_clock::time_point at{};
    };

    FakeStore();

    void add(std::string collection, std::vector<Json> records);
    // What another computer's changes leave behind: the collection as given.
    void replace(std::string collection, std::vector<Json> records);
    std::vector<Json> records(std::string_view collection) const;

    // Queues a one-off outcome for the next call of `op`.
    void script(Op op, Outcome outcome);
    // The outcome of every call of `op` once its queue is empty (at first: apply).
    void script_default(Op op, Outcome outcome);

    std::vector<Call> calls() const;
    std::vector<Call> calls(Op op) const;
    void clear_calls();
    // Waits until at least `count` calls of `op` arrived; false when the time ran out.
    bool wait_for_calls(Op op, std::size_t count, std::chrono::milliseconds limit = kEventLimit) const;

    // How many calls wait for release() now.
    std::size_t held() const;
    bool wait_for_held(std::size_t count, std::chrono::milliseconds limit = kEventLimit) const;
    // Lets every call held now go on.
    void release();

    Stored<std::vector<Json>> sessions(std::string filter) override;
    Stored<std::vector<Json>> messages(std::string session_id) override;
    Stored<Json> create(std::string collection, Json body) override;
    Stored<Json> update(std::string collection, std::string id, Json body) override;
    Stored<void> delete_(std::string collection, std::string id) override;
    Stored<std::vector<BatchItem>> batch(std::vector<BatchRequest> requests) override;

private:
    static vesparol_agent_host::rt::Task<Outcome> arrive(std::shared_ptr<FakeStore> self, Call call);
    Outcome next_outcome(Op op);

    // Record operations under mutex_.
    Json create_locked(const std::string& collection, Json body);
    std::optional<Json> update_locked(const std::string& collection, const std::string& id, const Json& body);
    bool delete_locked(const std::string& collection, const std::string& id);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, std::vector<Json>, std::less<>> collections_;
    std::map<Op, std::deque<Outcome>> queued_;
    std::map<Op, Outcome> defaults_;
    std::vector<Call> calls_;
    std::uint64_t made_ = 0;
    std::size_t held_ = 0;
    std::uint64_t releases_ = 0;
    vesparol_agent_host::rt::Notify released_;
};

}  // namespace vesparol_testkit
