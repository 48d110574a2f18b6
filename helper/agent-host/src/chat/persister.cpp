// The persister: one task per thread that mirrors the rows into the workspace's records,
// debounced, within the shared creation budget, backing off when the workspace fails.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "agent-host/src/acp/texts.hpp"
#include "agent-host/src/chat/fitting.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/chat/title.hpp"
#include "agent-host/src/rt/timeout.hpp"

namespace vesparol_agent_host::chat::thread {

namespace json = vesparol_common::json;
using pb::PbError;

namespace {

using Written = std::expected<void, PbError>;


// The workspace refused a duplicate: another computer made the record first.
bool duplicate_refused(const PbError& error) {
    // The refusal's data maps field names to problems, as in {"seq": {"code":
    // "validation_not_unique"}}; one such field is enough.
    if (!error.data.is_object()) return false;
    for (const auto& [key, value] : error.data.items())
        if (value.is_object() && value.value("code", Json()) == Json("validation_not_unique")) return true;
    return false;
}

// Session and sequence number are sent only on creation; an update leaves the record's place in
// the conversation alone.
Json create_body(Json core, const std::string& session, std::uint64_t seq, const std::string& device) {
    core["session"] = session;
    core["seq"] = seq;
    core["device"] = device;
    return core;
}

Json update_body(Json core, const std::string& device) {
    // Marks the change as this computer's, which is how the realtime handler tells its echo from a
    // change made elsewhere.
    core["device"] = device;
    return core;
}

// The failure an answer entry stands for, worded as a call's own would be.
PbError refusal_of(const pb::BatchItem& item) {
    // The entry's body is written back to text so that the reader of single answers can word the
    // failure; the line below serves a status that reader accepts.
    auto read = pb::read_answer(item.status, history::stringify(item.body));
    if (!read) return std::move(read.error());
    return PbError{fmt::format("the workspace answered {}", item.status), nullptr, item.status};
}

// Status 0 means no refusal rather than proof: write_batch gives it to entries the answer lacks,
// and counts those as missing further on.
bool confirms(std::uint16_t status) { return status == 0 || (status >= 200 && status <= 299); }

std::string record_id_of(const Json& answer) { return json::text_or_empty(answer, "id"); }

PbError unconfirmed_writes(std::size_t missing, std::size_t sent) {
    // Status 0 and null data keep this from being taken for a refusal or for a duplicate.
    return PbError{fmt::format("the workspace did not confirm {} of {} writes", missing, sent), nullptr, 0};
}

// Rows whose stored form is not what they hold now.
std::size_t unstored_rows(const State& state) {
    std::size_t count = 0;
    for (const Json& row : state.rows) {
        auto entry = state.synced.find(cid_of(row));
        // Compared with the full form, so a streaming row whose light form had to be cut still
        // counts as not stored.
        if (entry == state.synced.end() || entry->second.text != digest_of(history::msg_hash(row))) ++count;
    }
    return count;
}

}  // namespace

// One row to send, prepared under the state lock and sent without it. On confirmation `digest` is
// what goes into `synced`, not the row's current digest, so a row that changed during the request
// still differs at the next pass and is sent again.
struct Thread::Write {
    bool create = false;
    std::string cid;
    std::string digest;  // of the core sent
    std::uint64_t seq = 0;   // of a create
    std::string record_id;   // of an update
    Json core;
};

// What one pass has to do, decided by plan_pass in a single hold of the state lock. reconcile_on
// then carries it out in the order deletes, creates and updates, title, and takes the lock only to
// record results.
struct Thread::Plan {
    std::vector<std::pair<std::string, std::string>> deletes;  // cid, record id
    std::vector<Write> creates;
    std::vector<Write> updates;
    std::optional<std::string> title;
    std::string session_id;
    bool touched = false;  // streaming rows go whole in this pass
};

namespace {

bool written_by_person(const Json& row) {
    auto role = row.find("role");
    return role != row.end() && role->is_string() && role->get_ref<const std::string&>() == "user";
}

// The cids of the rows, after giving one to each row that has none.
std::unordered_set<std::string> cids_given(std::vector<Json>& rows) {
    std::unordered_set<std::string> cids;
    for (Json& row : rows) {
        if (!row.is_object()) continue;
        std::string cid = cid_of(row);
        // Written into the row itself, because `synced`, `unconfirmed` and the digest cache all
        // find a row by this key; a new one at each pass would look like a delete and a create.
        if (cid.empty()) row["cid"] = cid = new_cid();
        cids.insert(std::move(cid));
    }
    return cids;
}

// Folds one more row hash into a running one; the order of the rows counts.
std::uint64_t fold_hash(std::uint64_t running, std::uint64_t row) {
    // The unsigned arithmetic may wrap, which is well defined.
    return (running ^ (row + 0x9e3779b97f4a7c15ULL + (running << 6) + (running >> 2))) * 0xff51afd7ed558ccdULL;
}

}  // namespace

// ---- The task ------------------------------------------------------------------------------

void Thread::spawn_persister(rt::Runtime& runtime) {
    std::lock_guard lock(persister_mutex_);
    // A second call changes nothing, so one thread never has two tasks writing its rows.
    if (persister_) return;
    // The task holds the thread by shared pointer, so the object lives as long as the task does.
    // The task therefore has to be told of the drop; it cannot wait for the destructor.
    auto handle = rt::spawn(runtime, persister(shared_from_this()));
    // The run time ends it when it stops; until then it ends by itself once the thread goes
    // and its last pass is over.
    handle.keep_on(runtime);
    persister_.emplace(std::move(handle));
}

// One timer that the thread's drop cancels, rather than a race of the timer against the drop:
// a race's end waits for its loser to be cancelled and resumes through further hand-offs, which
// made the debounce end a tenth of a millisecond or more after its timer.
rt::Task<void> Thread::pause(std::shared_ptr<Thread> self, std::chrono::milliseconds duration) {
    // Shared, because the drop reaches it through `pause_timer_` while this frame waits on it.
    auto timer = std::make_shared<rt::asio::steady_timer>(co_await rt::asio::this_coro::executor, duration);
    {
        // The check and the publishing happen in one hold of the lock: a drop that takes the same
        // lock is either seen here or finds the timer to cancel.
        std::lock_guard lock(self->pause_mutex_);
        if (self->is_dropped()) co_return;
        self->pause_timer_ = timer;
    }
    // Withdrawn however the pause ends, also when a stopping run time destroys this frame:
    // the drop must never reach a timer whose run time is gone.
    struct Withdraw {
        // A reference is enough, since the frame's `self` outlives this local.
        Thread& thread;
        ~Withdraw() {
            std::lock_guard lock(thread.pause_mutex_);
            thread.pause_timer_.reset();
        }
    } withdraw{*self};
    // Cancelled by the drop, the wait ends without an exception; the task's own abort still
    // ends the task at its next wait.
    co_await timer->async_wait(rt::asio::as_tuple(rt::asio::use_awaitable));
}

rt::Task<void> Thread::wait_for_wake(std::shared_ptr<Thread> self, std::optional<std::chrono::milliseconds> limit) {
    // Without a limit there is nothing to retry, so the task sleeps until something changes.
    if (!limit) {
        auto wake = self->wake_.notified();
        co_await std::move(wake);
        co_return;
    }
    rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor, *limit);
    using namespace rt::asio::experimental::awaitable_operators;
    // Which side wins does not matter: the caller runs a pass after the limit as well as after a
    // wake.
    auto race = timer.async_wait(rt::asio::use_awaitable) || self->wake_.notified();
    co_await std::move(race);
}

rt::Task<std::optional<Thread::PassOutcome>> Thread::pass_unless_dropped(std::shared_ptr<Thread> self, bool may_adopt) {
    // Registered before the check; the other way round, a drop between the two would go unnoticed
    // until the pass ended.
    auto registration = self->gone_.register_waiter();
    if (self->is_dropped()) co_return std::nullopt;
    using namespace rt::asio::experimental::awaitable_operators;
    // A drop cancels the pass wherever it waits. A create cut off in flight was already noted in
    // `unconfirmed`, so the last pass can look up whether it was made.
    auto race = run_sync_on(self, may_adopt, false) || registration.wait();
    auto raced_call = std::move(race);
    auto raced = co_await std::move(raced_call);
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(raced));
}

// The outer loop sleeps until rows change; the inner one repeats passes for as long as one leaves
// a reason to come back. Both end with the drop, after which one last pass stores what is left.
rt::Task<void> Thread::persister(std::shared_ptr<Thread> self) {
    const Timings& timings = self->timings_;
    std::uint32_t failures = 0;
    bool gave_up = false;
    bool after_adoption = false;
    while (!self->is_dropped()) {
        // After giving up, the task also wakes by itself at the slow interval; otherwise only a
        // change wakes it.
        auto woken = wait_for_wake(self, gave_up ? std::optional(timings.slow_retry) : std::nullopt);
        co_await std::move(woken);
        if (self->is_dropped()) break;
        // Changes made during this pause are gathered into the same pass.
        auto debounced = pause(self, timings.debounce);
        co_await std::move(debounced);
        for (;;) {
            // A pass right after an adoption may not adopt again, so a refusal that adopting did
            // not cure counts as a failure and backs off instead of loading over and over.
            auto pass_call = pass_unless_dropped(self, !after_adoption);
            auto pass = co_await std::move(pass_call);
            if (!pass) break;
            after_adoption = pass->adopted;
            // Read and cleared in one step, so a request set after this point is kept for the next
            // round.
            const bool pending = self->pending.exchange(false);
            std::optional<std::chrono::milliseconds> wait;
            if (pass->result) {
                failures = 0;
                gave_up = false;
                // True means the creation budget ran out with rows still to create; the next pass
                // waits for a whole budget window.
                if (*pass->result) wait = std::chrono::duration_cast<std::chrono::milliseconds>(self->budget_->window());
                else if (pending || pass->adopted) wait = timings.gate_retry;
            } else if (++failures > kGiveUpAfter) {
                // `failures` is not reset here, so each later failure ends up here again at once:
                // one try per wake or slow interval, until a pass succeeds.
                self->write_log(fmt::format("chat sync: gave up storing the thread after {} tries", failures));
                gave_up = true;
            } else if (!timings.backoff.empty()) {
                // The first failure takes the first entry, and later ones stay at the last: with
                // three entries, the fifth failure uses index min(5, 3) - 1 = 2.
                wait = timings.backoff[std::min<std::size_t>(failures, timings.backoff.size()) - 1];
            }
            // Nothing more to do for now, or given up: back to sleep in the outer loop.
            if (!wait) break;
            auto waited = pause(self, *wait);
            co_await std::move(waited);
            if (self->is_dropped()) break;
        }
    }
    auto last = last_pass(self);
    co_await std::move(last);
}

rt::Task<void> Thread::last_pass(std::shared_ptr<Thread> self) {
    // store_before_stop already took over the last pass, so the rows are not stored twice.
    if (self->stored_for_stop_.load()) co_return;
    auto storing = last_pass_within(self, self->timings_.final_pass);
    co_await std::move(storing);
}

rt::Task<std::size_t> Thread::last_pass_within(std::shared_ptr<Thread> self, std::chrono::milliseconds limit) {
    {
        auto guard = co_await self->state_mutex_.lock();
        // Without a finished load it is not known what the workspace holds, so nothing is written
        // or counted.
        if (!self->state_.loaded) co_return 0;
    }
    // No adoption here, as the thread is going away. The outcome is ignored on purpose: whether
    // the pass succeeded, failed or ran out of time, the count below tells what is left.
    auto bounded = rt::timeout(limit, run_sync_on(self, false, true));
    co_await std::move(bounded);
    auto guard = co_await self->state_mutex_.lock();
    const std::size_t left = unstored_rows(self->state_);
    if (left > 0)
        self->write_log(
            fmt::format("chat sync: thread {} was dropped with {} row(s) not stored", self->state_.session_id, left));
    co_return left;
}

rt::Task<std::size_t> Thread::store_before_stop(std::chrono::milliseconds limit) {
    // The static form takes the shared pointer by value into its frame, so the thread stays alive
    // across its waits even when the caller lets go; the other pairs of this kind work the same
    // way.
    return store_before_stop_on(shared_from_this(), limit);
}

rt::Task<std::size_t> Thread::store_before_stop_on(std::shared_ptr<Thread> self, std::chrono::milliseconds limit) {
    // Set before the drop, because the drop ends the persister's loop and its last pass reads this
    // flag; in the other order both could store.
    self->stored_for_stop_.store(true);
    self->dropped();
    auto storing = last_pass_within(self, limit);
    co_return co_await std::move(storing);
}

// ---- One pass ------------------------------------------------------------------------------

rt::Task<Thread::PassOutcome> Thread::run_sync(bool may_adopt, bool last) {
    return run_sync_on(shared_from_this(), may_adopt, last);
}

// Runs one pass while holding the gate that loads also take, so a load and a pass never change the
// thread together. A failure comes back in the outcome, except for a refused duplicate, which is
// answered by loading the records the other computer made.
rt::Task<Thread::PassOutcome> Thread::run_sync_on(std::shared_ptr<Thread> self, bool may_adopt, bool last) {
    std::optional<rt::AsyncMutex::Guard> gate;
    if (last) {
        // The last pass has no later try, so it waits for a running load to end.
        gate = co_await self->gate_.lock();
    } else {
        gate = self->gate_.try_lock();
        if (!gate) {
            // A load runs; the pass counts as done and comes again shortly after it.
            self->pending.store(true);
            co_return PassOutcome{};
        }
    }
    auto result_call = reconcile_on(self, last);
    auto result = co_await std::move(result_call);
    if (result) co_return PassOutcome{std::move(result), false};

    self->write_log(fmt::format("chat sync: history sync failed: {}", result.error()));
    if (!may_adopt || !duplicate_refused(result.error()))
        co_return PassOutcome{std::unexpected(std::move(result.error())), false};
    // Another computer stored this conversation's record first: take its records as ours.
    std::string user;
    {
        auto guard = co_await self->state_mutex_.lock();
        user = self->state_.user;
    }
    // The form that expects the gate to be held: `load_on` would wait for the gate this pass
    // already holds.
    auto adopted_call = load_locked_on(self, std::move(user));
    auto adopted = co_await std::move(adopted_call);
    if (!adopted) self->write_log(fmt::format("chat sync: adopting the thread failed: {}", adopted.error()));
    // Reported as a pass that did not fail, so the persister comes back after the short gate delay
    // and leaves the failure count at zero.
    co_return PassOutcome{false, true};
}

rt::Task<std::expected<bool, PbError>> Thread::try_reconcile(bool last) { return reconcile_on(shared_from_this(), last); }

rt::Task<std::expected<void, PbError>> Thread::start_session() { return start_session_on(shared_from_this()); }

rt::Task<std::expected<void, PbError>> Thread::start_session_on(std::shared_ptr<Thread> self) {
    std::string user;
    {
        auto guard = co_await self->state_mutex_.lock();
        user = self->state_.user;
    }
    Json body = self->spec_.seed ? self->spec_.seed() : Json::object();
    if (body.is_object()) {
        body["user"] = user;
        body["last_active"] = now_iso();
    }
    auto made_call = self->store_->create(std::string(kSessions), std::move(body));
    auto made = co_await std::move(made_call);
    if (!made) co_return std::unexpected(std::move(made.error()));
    // Counted against the creation budget without asking first, since no row can be stored before
    // its conversation exists.
    self->budget_->spend(1);
    const std::string id = record_id_of(*made);
    if (id.empty()) co_return std::unexpected(PbError{"the workspace's new conversation record has no id", nullptr, 0});
    auto guard = co_await self->state_mutex_.lock();
    State& state = self->state_;
    state.session_id = id;
    self->keep_name(id);
    // The new conversation has no records yet. Entries left over from another one would turn into
    // updates and deletes of records that are not in it; with them cleared, the rows held here
    // become creates numbered from 1.
    state.title.clear();
    state.synced.clear();
    state.unconfirmed.clear();
    state.seq = 0;
    state.session = std::move(*made);
    co_return Written{};
}

// Creates whose answers were lost may have been made: the session's records tell, once.
rt::Task<std::expected<void, PbError>> Thread::settle_unconfirmed(std::shared_ptr<Thread> self) {
    std::string session;
    {
        auto guard = co_await self->state_mutex_.lock();
        const State& state = self->state_;
        // The records are read only when some create has not been looked up since it was sent.
        if (state.session_id.empty() ||
            std::ranges::none_of(state.unconfirmed, [](const auto& entry) { return !entry.second.checked; }))
            co_return Written{};
        session = state.session_id;
    }
    auto records_call = self->store_->messages(session);
    auto records = co_await std::move(records_call);
    if (!records) co_return std::unexpected(std::move(records.error()));
    auto guard = co_await self->state_mutex_.lock();
    State& state = self->state_;
    // The conversation may have changed while the records were read; they then say nothing about
    // the current one.
    if (state.session_id != session) co_return Written{};
    for (const Json& record : *records) {
        auto seq = record.find("seq");
        if (json::text_or_empty(record, "session") != session || json::text_or_empty(record, "device") != self->device_ ||
            seq == record.end() || !seq->is_number_integer())
            continue;
        const std::string id = record_id_of(record);
        // A record already tied to a row cannot be the lost create.
        if (id.empty() || !state.cid_of_record(id).empty()) continue;
        // Device and sequence number together identify a create. If a row went out with 7 and its
        // answer was lost, this device's record with 7 is that row.
        auto sent = std::ranges::find_if(state.unconfirmed, [&](const auto& entry) {
            return entry.second.seq == seq_of(record);
        });
        if (sent == state.unconfirmed.end()) continue;
        // Takes the digest that was sent, so a row changed since then goes out as an update.
        state.synced[sent->first] = Synced{id, sent->second.text, sent->second.seq};
        state.unconfirmed.erase(sent);
    }
    // Those still here were not found. They keep their numbers for the next try, and sending one
    // again clears this mark.
    for (auto& [cid, entry] : state.unconfirmed) entry.checked = true;
    co_return Written{};
}

// Brings the workspace in line with the rows: conversation record first, then creates in doubt,
// then the plan. Gives true when the budget held creates back. It stops at the first failure, but
// steps already confirmed are recorded, so the next pass starts from what remains. The caller
// holds the gate.
rt::Task<std::expected<bool, PbError>> Thread::reconcile_on(std::shared_ptr<Thread> self, bool last) {
    bool need_session = false;
    {
        auto guard = co_await self->state_mutex_.lock();
        const State& state = self->state_;
        // A conversation that exists but has no rows goes on, because its old records still have
        // to be deleted.
        if (!state.loaded || (state.session_id.empty() && state.rows.empty())) co_return false;
        need_session = state.session_id.empty();
    }
    if (need_session) {
        auto started_call = start_session_on(self);
        auto started = co_await std::move(started_call);
        if (!started) co_return std::unexpected(std::move(started.error()));
    }
    auto settle = settle_unconfirmed(self);
    if (auto settled = co_await std::move(settle); !settled) co_return std::unexpected(std::move(settled.error()));

    // Read once, so the full store is dated by the moment it was planned, not by when its writes
    // ended.
    const Instant now = self->clock_();
    Plan plan;
    {
        auto guard = co_await self->state_mutex_.lock();
        plan = self->plan_pass(now, last);
    }

    auto& store = self->store_;
    const std::string messages(kMessages);
    for (const auto& [cid, record_id] : plan.deletes) {
        auto removed_call = store->delete_(messages, record_id);
        auto removed = co_await std::move(removed_call);
        // 404 means the record is already gone, which is what the delete wanted.
        if (!removed && removed.error().status != 404) co_return std::unexpected(std::move(removed.error()));
        auto guard = co_await self->state_mutex_.lock();
        // The lock was free during the request, so the entry is removed only if it still names the
        // deleted record.
        if (auto entry = self->state_.synced.find(cid); entry != self->state_.synced.end() && entry->second.record_id == record_id)
            self->state_.synced.erase(entry);
    }

    bool more = false;
    if (!plan.creates.empty()) {
        // Only creates use the budget. The front of the list is kept, so earlier rows go first. If
        // ten creates got 11 to 20 and four are granted, 11 to 14 go out; the other six get 21 to
        // 26 at the next pass, leaving a gap but keeping the order.
        const std::size_t granted = self->budget_->take(plan.creates.size());
        if (granted < plan.creates.size()) {
            plan.creates.resize(granted);
            more = true;
        }
    }

    std::vector<Write> writes = std::move(plan.creates);
    std::ranges::move(plan.updates, std::back_inserter(writes));
    auto written_call = write_rows(self, std::move(writes), plan.session_id);
    auto written = co_await std::move(written_call);
    if (!written) co_return std::unexpected(std::move(written.error()));

    if (plan.title) {
        auto titled_call = store->update(std::string(kSessions), plan.session_id, Json{{"title", *plan.title}});
        auto titled = co_await std::move(titled_call);
        if (!titled) co_return std::unexpected(std::move(titled.error()));
        auto guard = co_await self->state_mutex_.lock();
        if (self->state_.session_id == plan.session_id) self->state_.title = *plan.title;
    }

    // Reached only when all writes succeeded; after a failure the old time and the forced request
    // remain, so the next pass is full again.
    if (plan.touched) {
        self->forced.store(false);
        auto guard = co_await self->state_mutex_.lock();
        self->state_.last_full = now;
    }
    co_return more;
}

// Compares the rows with what the workspace is known to hold and lists the differences. The caller
// must hold the state lock: besides reading, this gives rows their keys, hands out sequence
// numbers and updates the digest cache.
Thread::Plan Thread::plan_pass(Instant now, bool last) {
    State& state = state_;
    Plan plan;
    // Decides whether streaming rows go whole or cut to the light budgets: whole at the last pass,
    // at the first, once the usual interval has passed, or after the forced interval when someone
    // asked. Rows not streaming always go whole.
    const bool full = last || !state.last_full || now - *state.last_full >= timings_.full_store ||
                      (forced.load() && now - *state.last_full >= timings_.forced_full_store);
    const std::unordered_set<std::string> present = cids_given(state.rows);
    for (const auto& [cid, entry] : state.synced)
        if (!present.contains(cid)) plan.deletes.emplace_back(cid, entry.record_id);

    // Part of the cache key below, because a newly registered secret can change a row's stored
    // form while the row itself stays the same.
    const std::size_t secrets = agent::registered_secrets();
    bool streaming_seen = false;
    std::uint64_t person_rows = 0;
    for (const Json& row : state.rows) {
        if (!row.is_object()) continue;
        const bool streaming = json::truthy(row, "streaming");
        streaming_seen = streaming_seen || streaming;
        const bool light = !full && streaming;
        const std::uint64_t hash = value_hash(row);
        if (written_by_person(row)) person_rows = fold_hash(person_rows, hash);
        std::string cid = cid_of(row);
        // A row seen for the first time gets an empty entry here, and its empty digest forces the
        // computation below.
        RowDigest& known = digests_[cid];
        std::optional<Json> core;
        if (known.digest.empty() || known.hash != hash || known.light != light || known.secrets != secrets) {
            core = history::core_with(row, light ? history::kLight : history::kFull);
            known = RowDigest{hash, secrets, light, digest_of(history::stringify(*core))};
        }
        auto entry = state.synced.find(cid);
        // The workspace already holds this form. When a row stops streaming, its full form is
        // compared here, so whatever the light form cut is sent then.
        if (entry != state.synced.end() && entry->second.text == known.digest) continue;
        // The digest came from the cache but was never confirmed, as after a failed write; the
        // core itself is not cached and has to be built again.
        if (!core) core = history::core_with(row, light ? history::kLight : history::kFull);
        if (entry != state.synced.end()) {
            plan.updates.push_back({false, std::move(cid), known.digest, 0, entry->second.record_id, std::move(*core)});
            continue;
        }
        // A create in doubt goes again under the seq it was first sent with.
        auto doubt = state.unconfirmed.find(cid);
        const std::uint64_t seq = doubt != state.unconfirmed.end() ? doubt->second.seq : ++state.seq;
        plan.creates.push_back({true, std::move(cid), known.digest, seq, {}, std::move(*core)});
    }
    // The rows just walked all have an entry, so a larger cache means that some belong to rows
    // that are gone.
    if (digests_.size() > present.size())
        std::erase_if(digests_, [&](const auto& known) { return !present.contains(known.first); });

    plan.touched = full && streaming_seen;
    // The title is worked out again only when the rows written by the person or the current title
    // changed, so the answer's steady growth while streaming does not cause it.
    if (!title_choice_ || title_choice_->rows != person_rows || title_choice_->current != state.title)
        title_choice_ = TitleChoice{person_rows, state.title, title::title_to_store(state.title, state.rows)};
    plan.title = title_choice_->title;
    plan.session_id = state.session_id;
    return plan;
}

// ---- Writing creates and updates ----------------------------------------------------------

void Thread::mark_sent(const std::vector<Write>& writes, bool sent) {
    // Needs the state lock. Noting a create before its request goes out means a lost answer or a
    // cancelled pass still leaves a trace of it. The note is taken back only under the same
    // number, so that of another attempt stays.
    for (const Write& write : writes) {
        if (!write.create) continue;
        if (sent) state_.unconfirmed[write.cid] = Unconfirmed{write.seq, write.digest, false};
        else if (auto doubt = state_.unconfirmed.find(write.cid); doubt != state_.unconfirmed.end() && doubt->second.seq == write.seq)
            state_.unconfirmed.erase(doubt);
    }
}

rt::Task<std::expected<void, PbError>> Thread::write_rows(std::shared_ptr<Thread> self, std::vector<Write> writes,
                                                          std::string session) {
    if (writes.empty()) co_return Written{};
    if (writes.size() == 1) {
        auto one = write_one(self, std::move(writes.front()), std::move(session));
        co_return co_await std::move(one);
    }
    // A limit of 0 would never move `first` forward.
    const std::size_t limit = std::max<std::size_t>(1, self->timings_.batch_limit);
    for (std::size_t first = 0; first < writes.size(); first += limit) {
        // 120 writes with a limit of 50 go as 50, 50 and 20.
        const std::size_t end = std::min(writes.size(), first + limit);
        std::vector<Write> chunk(std::make_move_iterator(writes.begin() + static_cast<std::ptrdiff_t>(first)),
                                 std::make_move_iterator(writes.begin() + static_cast<std::ptrdiff_t>(end)));
        auto written_call = write_batch(self, std::move(chunk), session);
        auto written = co_await std::move(written_call);
        // The chunks before this one are already recorded, so the next pass plans only what is
        // still missing.
        if (!written) co_return written;
    }
    co_return Written{};
}

rt::Task<std::expected<void, PbError>> Thread::write_one(std::shared_ptr<Thread> self, Write write, std::string session) {
    const std::string messages(kMessages);
    if (!write.create) {
        auto updated_call = self->store_->update(messages, write.record_id, update_body(std::move(write.core), self->device_));
        auto updated = co_await std::move(updated_call);
        if (!updated) co_return std::unexpected(std::move(updated.error()));
        auto guard = co_await self->state_mutex_.lock();
        // The entry may have been removed or tied to another record during the request; it must
        // not be brought back here.
        if (auto entry = self->state_.synced.find(write.cid);
            entry != self->state_.synced.end() && entry->second.record_id == write.record_id)
            entry->second.text = write.digest;
        co_return Written{};
    }

    {
        auto guard = co_await self->state_mutex_.lock();
        self->mark_sent({write}, true);
    }
    Json body = create_body(std::move(write.core), session, write.seq, self->device_);
    auto made_call = self->store_->create(messages, std::move(body));
    auto made = co_await std::move(made_call);
    auto guard = co_await self->state_mutex_.lock();
    State& state = self->state_;
    if (!made) {
        // An answer with a status says the record was not made; none leaves it in doubt.
        if (made.error().status != 0) self->mark_sent({write}, false);
        co_return std::unexpected(std::move(made.error()));
    }
    const std::string id = record_id_of(*made);
    // The record may exist without its id being known, so the create stays in doubt and the next
    // pass looks it up.
    if (id.empty()) co_return std::unexpected(unconfirmed_writes(1, 1));
    // If the thread moved to another conversation meanwhile, the new record is not one of its own.
    if (state.session_id == session) {
        state.unconfirmed.erase(write.cid);
        state.synced[write.cid] = Synced{id, write.digest, write.seq};
    }
    co_return Written{};
}

rt::Task<std::expected<void, PbError>> Thread::write_batch(std::shared_ptr<Thread> self, std::vector<Write> writes,
                                                           std::string session) {
    const std::string messages(kMessages);
    std::vector<pb::BatchRequest> requests;
    requests.reserve(writes.size());
    // Requests keep the order of `writes`, since the answers are matched by position. The cores
    // are copied because `writes` is read again afterwards.
    for (const Write& write : writes)
        requests.push_back(write.create ? pb::BatchRequest::create(messages, create_body(write.core, session, write.seq, self->device_))
                                        : pb::BatchRequest::update(messages, write.record_id, update_body(write.core, self->device_)));
    {
        auto guard = co_await self->state_mutex_.lock();
        self->mark_sent(writes, true);
    }
    auto items_call = self->store_->batch(std::move(requests));
    auto items = co_await std::move(items_call);
    auto guard = co_await self->state_mutex_.lock();
    State& state = self->state_;
    if (!items) {
        // A status here is an answer to the batch as a whole, taken to mean that none of its
        // creates was made.
        if (items.error().status != 0) self->mark_sent(writes, false);
        co_return std::unexpected(std::move(items.error()));
    }

    // Each entry is judged by itself, so rows that went through are recorded even when others
    // failed. Of three creates answered with an id, with 400 and not at all, the first is stored,
    // the second leaves doubt, the third stays in doubt, and the refusal is returned.
    std::optional<PbError> refused;
    std::size_t missing = 0;
    const bool same_session = state.session_id == session;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const Write& write = writes[i];
        // An entry the answer lacks confirms nothing.
        const pb::BatchItem item = i < items->size() ? (*items)[i] : pb::BatchItem{0, nullptr};
        const bool answered = i < items->size();
        if (!confirms(item.status)) {
            if (!refused) refused = refusal_of(item);
            if (write.create) self->mark_sent({write}, false);
            continue;
        }
        if (write.create) {
            const std::string id = answered ? record_id_of(item.body) : std::string{};
            // Confirmed but without an id, or not answered: nothing to tie the row to, so its note
            // in `unconfirmed` stays.
            if (id.empty()) {
                ++missing;
                continue;
            }
            if (!same_session) continue;
            state.unconfirmed.erase(write.cid);
            state.synced[write.cid] = Synced{id, write.digest, write.seq};
        } else if (!answered) {
            ++missing;
        } else if (auto entry = state.synced.find(write.cid);
                   entry != state.synced.end() && entry->second.record_id == write.record_id) {
            entry->second.text = write.digest;
        }
    }
    // A refusal goes before missing answers, because run_sync_on has to see it to recognise a
    // duplicate.
    if (refused) co_return std::unexpected(std::move(*refused));
    if (missing > 0) co_return std::unexpected(unconfirmed_writes(missing, writes.size()));
    co_return Written{};
}

}  // namespace vesparol_agent_host::chat::thread
