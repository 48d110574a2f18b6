#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent-host/src/chat/replay.hpp"
#include "agent-host/src/lib.hpp"
#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/mutex.hpp"
#include "agent-host/src/rt/notify.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/task.hpp"

#include "common/json.hpp"

// A chat thread as the workspace keeps it: one record in "ai_chat_sessions" and its
// messages in "ai_chat_messages". The thread holds the rows in memory, authoritative for
// this computer; one persister task per thread mirrors them into those records.
namespace vesparol_agent_host::chat::thread {

using Json = vesparol_common::json::Json;

template <typename T>
using Stored = rt::Task<std::expected<T, pb::PbError>>;

inline constexpr std::string_view kSessions = "ai_chat_sessions";
inline constexpr std::string_view kMessages = "ai_chat_messages";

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
    // The batch answer's entries, in the order of the requests.
    virtual Stored<std::vector<pb::BatchItem>> batch(std::vector<pb::BatchRequest> requests) = 0;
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

using Instant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<Instant()>;
Instant steady_now();

// ---- Small functions over rows and times ---------------------------------------------------

// A row key unique in this process: "h", the wall clock in nanoseconds and a process-wide
// counter, both in lower-case hex. Two rows made in the same nanosecond differ by the counter.
std::string new_cid();
// The row's "cid" when it is a text, else empty.
std::string cid_of(const Json& row);
// "YYYY-MM-DDTHH:MM:SS.mmmZ" of milliseconds since the epoch; earlier times count backwards.
std::string iso_of(std::int64_t ms);
// The system clock as `iso_of` writes it, 0 when the clock reads before the epoch.
std::string now_iso();
// Milliseconds since the epoch of an ISO-8601 date and time (at least "YYYY-MM-DD HH:MM:SS",
// any separators, an optional fraction; a zone is read as UTC); none when unreadable.
std::optional<std::int64_t> ms_of(std::string_view text);

// A record's "seq" when it is a non-negative integer, else 0.
std::uint64_t seq_of(const Json& record);

// A 64-bit hash over everything in `value`: types, keys in their order, texts and numbers.
// Equal values hash alike; a pass takes a row whose hash has not changed as unchanged.
std::uint64_t value_hash(const Json& value);

// What `Synced::text` keeps of a row's fingerprint (the compact JSON of its stored core): a
// digest, since only equality is asked of it and a thread keeps one per row.
std::string digest_of(std::string_view fingerprint);

// ---- The limit on record creations ---------------------------------------------------------

// At most `limit` record creations within any `window`, shared by every thread of one agent
// host so that several busy conversations together stay within what the workspace takes.
class CreateBudget {
public:
    static constexpr std::size_t kLimit = 15;
    static constexpr std::chrono::milliseconds kWindow{5'200};

    explicit CreateBudget(MonotonicClock clock = steady_now, std::chrono::nanoseconds window = kWindow,
                          std::size_t limit = kLimit);

    // Records `n` creations made now, whatever the allowance (the session record's).
    void spend(std::size_t n);
    // How many creations may still be made now.
    std::size_t allowance();
    // Grants min(n, allowance) and records the granted ones at once, before they are made,
    // so that two threads never count the same room; a grant is never given back.
    std::size_t take(std::size_t n);
    std::chrono::nanoseconds window() const { return window_; }

private:
    void forget_old(Instant now);

    const MonotonicClock clock_;
    const std::chrono::nanoseconds window_;
    const std::size_t limit_;
    std::mutex mutex_;
    std::deque<Instant> made_;  // under mutex_, oldest first
};

// ---- The thread's state --------------------------------------------------------------------

// What was last stored of one row.
struct Synced {
    std::string record_id;
    // A digest of the compact JSON of the row's stored core; equal digests, equal content.
    std::string text;
    std::uint64_t seq = 0;

    friend bool operator==(const Synced&, const Synced&) = default;
};

// A create that was sent but whose answer never told whether it was made: before the row is
// created again, the session's records are read for one with this seq from this device.
struct Unconfirmed {
    std::uint64_t seq = 0;
    std::string text;      // the digest of what was sent
    bool checked = false;  // the records were read since, and it was not among them
};

// What merging one realtime change did, and to which row.
struct Remote {
    enum class Kind { Ignored, Added, Changed, Kept, Removed };
    Kind kind = Kind::Ignored;
    std::string cid;

    friend bool operator==(const Remote&, const Remote&) = default;
};

// How a thread finds and makes its session record.
struct ThreadSpec {
    // The filter that selects the conversation's session records, given the user id.
    std::function<std::string(const std::string& user)> filter;
    // The listed record that is this conversation's, or none.
    std::function<std::optional<Json>(const std::vector<Json>& records)> pick;
    // The body of a new session record (an object; "user" and "last_active" are added).
    std::function<Json()> seed;
    // Whether a picked record may be adopted; a refused one counts as absent.
    std::function<bool(const Json& record)> accept;
};

struct State {
    std::string user;
    std::string session_id;  // the "ai_chat_sessions" record; empty while none is known
    std::string title;       // as last read from or stored on the session record
    std::vector<Json> rows;  // in thread order, each with a text "cid" once stored
    std::optional<Json> session;
    std::optional<Instant> last_full;  // streaming rows last stored in full
    std::map<std::string, Synced> synced;  // by cid
    std::uint64_t seq = 0;                 // the highest seq read or given
    bool loaded = false;                   // the persister does nothing while false
    std::map<std::string, Unconfirmed> unconfirmed;  // by cid

    const Json* find(std::string_view cid) const;
    Json* find_mut(std::string_view cid);
    // The record id stored for the cid, or empty.
    std::string record_of(std::string_view cid) const;
    // The cid whose stored record is `record_id`, or empty.
    std::string cid_of_record(std::string_view record_id) const;
    // Takes the row as it stands for what its record holds, so the persister does not write
    // it: for a change already made to the record by a read-modify-write of its own, which a
    // whole-row update would undo. Nothing for a row without a record.
    void mark_stored(std::string_view cid);
};

class Thread;

// Exclusive access to a thread's state until dropped or unlocked.
class StateGuard {
public:
    StateGuard() = default;
    StateGuard(StateGuard&&) noexcept = default;
    StateGuard& operator=(StateGuard&& other) noexcept;
    StateGuard(const StateGuard&) = delete;
    StateGuard& operator=(const StateGuard&) = delete;
    ~StateGuard() { publish_name(); }
    State& operator*() const { return *state_; }
    State* operator->() const { return state_; }
    void unlock() {
        publish_name();
        guard_.unlock();
        state_ = nullptr;
        thread_.reset();
    }

private:
    friend class Thread;
    // Hands the session record id as the holder left it to the thread's lock-free copy.
    void publish_name() noexcept;
    StateGuard(std::shared_ptr<Thread> thread, rt::AsyncMutex::Guard guard, State* state)
        : thread_(std::move(thread)), guard_(std::move(guard)), state_(state) {}
    std::shared_ptr<Thread> thread_;
    rt::AsyncMutex::Guard guard_;
    State* state_ = nullptr;
};

// Every wait of the persister; tests shorten them.
struct Timings {
    std::chrono::milliseconds debounce{500};
    // After a pass that found a load running, or one that adopted the thread.
    std::chrono::milliseconds gate_retry{500};
    // Between failed passes: the n-th failure waits the n-th step, the last one after that.
    std::vector<std::chrono::milliseconds> backoff{std::chrono::seconds(1),  std::chrono::seconds(2),
                                                   std::chrono::seconds(4),  std::chrono::seconds(8),
                                                   std::chrono::seconds(16), std::chrono::seconds(30)};
    // A streaming row is stored whole at most this often, else in its light form.
    std::chrono::milliseconds full_store{30'000};
    std::chrono::milliseconds forced_full_store{15'000};
    // After giving up, the persister tries again on a wake or after this long.
    std::chrono::milliseconds slow_retry{300'000};
    // The bound on the last pass of a dropped thread.
    std::chrono::milliseconds final_pass{10'000};
    // Entries of one batch call.
    std::size_t batch_limit = 50;
};

// Consecutive failures after which the persister gives up until a wake or the slow retry.
inline constexpr std::uint32_t kGiveUpAfter = 12;

struct ThreadOptions {
    Timings timings{};
    MonotonicClock clock = steady_now;
    // Where the thread's lines go; the process's log when empty.
    LogSink log{};
};

// Whether the local row (second) stays when a realtime update brings the incoming one (first).
using KeepLocal = std::function<bool(const Json& incoming, const Json& local)>;

// One chat thread. The handle `create` gives is the thread's: when its last copy goes, the
// persister wakes, stores what it still can in one bounded pass and ends. Everything else
// (the persister, a load under way) keeps only the thread's body alive, never the thread.
class Thread final : public History, public std::enable_shared_from_this<Thread> {
    struct Token {};

public:
    static std::shared_ptr<Thread> create(std::shared_ptr<Store> store, std::string device, ThreadSpec spec,
                                          std::shared_ptr<CreateBudget> budget, ThreadOptions options = {});
    Thread(Token, std::shared_ptr<Store> store, std::string device, ThreadSpec spec, std::shared_ptr<CreateBudget> budget,
           ThreadOptions options);
    ~Thread() override;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    const std::string& device() const { return device_; }

    // Waits for the state lock. Callers that change rows, the title or the session record
    // wake the persister after letting go of it.
    rt::Task<StateGuard> lock();
    // The state lock when it is free and nobody waits for it, without suspending: for
    // callers that take it hundreds of times a second and mostly find it free.
    std::optional<StateGuard> try_lock();
    // How many wait for the state lock now (for status reports and tests).
    std::size_t lock_waiting() const;
    // The session record's id; empty before there is one.
    rt::Task<std::string> session_id() override;
    // The same without waiting for the state lock: the id as the last holder of the lock
    // left it, for lookups over many threads that must not queue behind a busy one.
    std::string session_id_now() const;
    // The conversation as history for a new agent session, read under the state lock.
    rt::Task<replay::Replay> replay() override;
    // Wakes the persister; never blocks.
    void persist() noexcept;

    // Set when a pass found a load running and skipped.
    std::atomic<bool> pending{false};
    // Set by the turn engine when it wants streaming rows stored whole sooner.
    std::atomic<bool> forced{false};

    // A stopping host's last store: the persister makes no pass after this, one last pass
    // runs for at most `limit`, and rows still not stored are named in the line a dropped
    // thread writes, which the thread's drop then does not write again. Gives their number.
    rt::Task<std::size_t> store_before_stop(std::chrono::milliseconds limit);

    // Starts the persister on `runtime`, which must outlive the thread; its first pass
    // follows the first wake. Called once, right after `create`.
    void spawn_persister(rt::Runtime& runtime);

    // Reads the session record and its messages and merges them with the rows held here,
    // keeping the rows never stored. Waits for a persister pass to end first.
    rt::Task<std::expected<void, pb::PbError>> load(std::string user);
    // The same for a caller that already holds the gate (the persister's adoption).
    rt::Task<std::expected<void, pb::PbError>> load_locked(std::string user);
    // Merges one realtime change of a message record ("create", "update" or "delete").
    rt::Task<Remote> handle_remote_message(std::string action, Json record, KeepLocal keep_local);

    // ---- The persister's own steps -----------------------------------------------------------

    // What one pass came to: `more` when creations were held back by the budget.
    struct PassOutcome {
        std::expected<bool, pb::PbError> result = false;
        bool adopted = false;  // a duplicate refusal made it reload the thread
    };
    // One pass under the gate: tried without waiting (a running load sets `pending` and the
    // pass counts as done), or, for the last pass of a dropped thread, waited for.
    rt::Task<PassOutcome> run_sync(bool may_adopt, bool last);
    // Brings the records in line with the rows once; `more` or the first failure.
    rt::Task<std::expected<bool, pb::PbError>> try_reconcile(bool last);
    // One create or update of a pass (persister.cpp).
    struct Write;
    // Creates the session record of a conversation that has none.
    rt::Task<std::expected<void, pb::PbError>> start_session();

private:
    static rt::Task<StateGuard> lock_on(std::shared_ptr<Thread> self);
    static rt::Task<std::string> session_id_on(std::shared_ptr<Thread> self);
    static rt::Task<replay::Replay> replay_on(std::shared_ptr<Thread> self);
    static rt::Task<std::expected<void, pb::PbError>> load_on(std::shared_ptr<Thread> self, std::string user);
    static rt::Task<std::expected<void, pb::PbError>> load_locked_on(std::shared_ptr<Thread> self, std::string user);
    static rt::Task<Remote> remote_on(std::shared_ptr<Thread> self, std::string action, Json record, KeepLocal keep_local);
    static rt::Task<PassOutcome> run_sync_on(std::shared_ptr<Thread> self, bool may_adopt, bool last);
    static rt::Task<std::expected<bool, pb::PbError>> reconcile_on(std::shared_ptr<Thread> self, bool last);
    static rt::Task<std::expected<void, pb::PbError>> start_session_on(std::shared_ptr<Thread> self);
    static rt::Task<std::expected<void, pb::PbError>> settle_unconfirmed(std::shared_ptr<Thread> self);
    static rt::Task<std::expected<void, pb::PbError>> write_rows(std::shared_ptr<Thread> self, std::vector<Write> writes,
                                                                 std::string session);
    static rt::Task<std::expected<void, pb::PbError>> write_one(std::shared_ptr<Thread> self, Write write,
                                                                std::string session);
    static rt::Task<std::expected<void, pb::PbError>> write_batch(std::shared_ptr<Thread> self, std::vector<Write> writes,
                                                                  std::string session);
    // Marks creates about to be sent as in doubt until their answers tell; forgets the
    // doubt of creates the workspace refused outright.
    void mark_sent(const std::vector<Write>& writes, bool sent);
    static rt::Task<void> persister(std::shared_ptr<Thread> self);
    static rt::Task<void> pause(std::shared_ptr<Thread> self, std::chrono::milliseconds duration);
    static rt::Task<void> wait_for_wake(std::shared_ptr<Thread> self, std::optional<std::chrono::milliseconds> limit);
    static rt::Task<std::optional<PassOutcome>> pass_unless_dropped(std::shared_ptr<Thread> self, bool may_adopt);
    static rt::Task<void> last_pass(std::shared_ptr<Thread> self);
    // The last pass bounded by `limit`, and the line naming what it left; gives that count.
    static rt::Task<std::size_t> last_pass_within(std::shared_ptr<Thread> self, std::chrono::milliseconds limit);
    static rt::Task<std::size_t> store_before_stop_on(std::shared_ptr<Thread> self, std::chrono::milliseconds limit);

    // What a pass worked out of one row. Writers edit rows in place and mark nothing, so the
    // next pass trusts it only while the row's `value_hash`, its form (light or full) and the
    // count of secrets to hide are all the same.
    struct RowDigest {
        std::uint64_t hash = 0;
        std::size_t secrets = 0;
        bool light = false;
        std::string digest;  // `digest_of` the stored core's compact JSON; empty until worked out
    };
    // The title a pass chose, for the person's rows with these hashes (in order) and this
    // stored title.
    struct TitleChoice {
        std::uint64_t rows = 0;
        std::string current;
        std::optional<std::string> title;
    };
    // What one pass writes (persister.cpp).
    struct Plan;
    // Decides a pass's writes under the state lock. A row's stored form is worked out again
    // only when the row changed since the last pass, and the title only when the person's
    // rows or the stored title did.
    Plan plan_pass(Instant now, bool last);

    // The last holder of the thread's handle let go.
    void dropped() noexcept;
    bool is_dropped() const noexcept { return dropped_.load(); }
    void write_log(std::string_view line) const;

    const std::shared_ptr<Store> store_;
    const std::string device_;
    const ThreadSpec spec_;
    const std::shared_ptr<CreateBudget> budget_;
    const Timings timings_;
    const MonotonicClock clock_;
    const LogSink log_;

    rt::AsyncMutex state_mutex_;
    State state_;  // under state_mutex_
    // A copy of state_.session_id, renewed whenever a holder of the state lock lets go.
    mutable std::mutex name_mutex_;
    std::string name_;  // under name_mutex_
    void keep_name(const std::string& id) noexcept;
    friend class StateGuard;
    // Held by a load for its whole run and by each pass, so the two never overlap.
    rt::AsyncMutex gate_;
    rt::Notify wake_;
    // Told to every wait of the persister when the thread goes.
    rt::Notify gone_;
    std::atomic<bool> dropped_{false};
    // Set by `store_before_stop`, whose last pass replaces the drop's.
    std::atomic<bool> stored_for_stop_{false};

    // Under state_mutex_, used by passes only: by cid, and the last title chosen.
    std::unordered_map<std::string, RowDigest> digests_;
    std::optional<TitleChoice> title_choice_;

    // The timer of the persister's pause, which the thread's drop cancels.
    std::mutex pause_mutex_;
    std::shared_ptr<rt::asio::steady_timer> pause_timer_;  // under pause_mutex_

    std::mutex persister_mutex_;
    std::optional<rt::JoinHandle<void>> persister_;  // under persister_mutex_
};

}  // namespace vesparol_agent_host::chat::thread
