/*
 * Keeps collections of JSON records in memory and answers store operations on them as scripted.
 * Each operation first goes through `arrive`, which logs the call, picks its outcome and may hold
 * it until a release. The operation then acts on that outcome: it fails, loses the answer before
 * or after the change, or applies the change and answers. One mutex guards the records, scripts,
 * log and counters; it is let go before a coroutine suspends. Threads wait on `changed_`, held
 * coroutines on `released_`.
 */
#include "testkit/fake_store.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vesparol_testkit {

namespace rt = vesparol_agent_host::rt;

namespace {

constexpr std::string_view kSessions = vesparol_agent_host::chat::thread::kSessions;

// The answer when an update or delete matches no id; a batch borrows only the message for its 404
// item.
FakeStore::PbError no_such_record() { return {"The requested resource wasn't found.", FakeStore::Json::object(), 404}; }

// The same error serves a loss before and after the change, so the caller can't tell from it
// whether the change was made.
FakeStore::PbError lost() { return FakeStore::PbError::network("the answer was lost"); }

// A seq that is missing, negative or not an integer (2.5, "3") counts as 0, so such records sort
// to the front.
std::uint64_t seq_of(const FakeStore::Json& record) {
    auto seq = record.find("seq");
    if (seq == record.end() || !seq->is_number_integer()) return 0;
    // Unsigned is tested first, since a value above the signed 64-bit range would come out
    // negative when read as signed.
    return seq->is_number_unsigned() || seq->get<std::int64_t>() >= 0 ? seq->get<std::uint64_t>() : 0;
}

}  // namespace

FakeStore::FakeStore() = default;

// Records go in as given, after those already there: no ids are made and no duplicates are looked
// for.
void FakeStore::add(std::string collection, std::vector<Json> records) {
    std::lock_guard lock(mutex_);
    auto& into = collections_[std::move(collection)];
    into.insert(into.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
}

void FakeStore::replace(std::string collection, std::vector<Json> records) {
    std::lock_guard lock(mutex_);
    collections_[std::move(collection)] = std::move(records);
}

std::vector<FakeStore::Json> FakeStore::records(std::string_view collection) const {
    std::lock_guard lock(mutex_);
    auto found = collections_.find(collection);
    return found == collections_.end() ? std::vector<Json>{} : found->second;
}

// Each queued outcome serves one call of `op`, in the order scripted.
void FakeStore::script(Op op, Outcome outcome) {
    std::lock_guard lock(mutex_);
    queued_[op].push_back(std::move(outcome));
}

// Used for every call of `op` that finds its queue empty; it isn't used up.
void FakeStore::script_default(Op op, Outcome outcome) {
    std::lock_guard lock(mutex_);
    defaults_[op] = std::move(outcome);
}

std::vector<FakeStore::Call> FakeStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FakeStore::Call> FakeStore::calls(Op op) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const Call& call : calls_)
        if (call.op == op) out.push_back(call);
    return out;
}

void FakeStore::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// Blocks the calling thread rather than suspending a coroutine, so another thread must be running
// the store's calls. Counts what the log holds, so calls dropped by `clear_calls` no longer count;
// false means the limit passed first.
bool FakeStore::wait_for_calls(Op op, std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(std::ranges::count_if(calls_, [&](const Call& c) { return c.op == op; })) >= count;
    });
}

std::size_t FakeStore::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

bool FakeStore::wait_for_held(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_ >= count; });
}

void FakeStore::release() {
    {
        std::lock_guard lock(mutex_);
        // The count goes up before the waiters are told. The other way round, a woken call could
        // still read the old count and go back to waiting.
        ++releases_;
    }
    released_.notify_waiters();
}

// The caller must hold `mutex_`. A queued outcome goes first, then the default for `op`, then a
// plain `Outcome{}`.
FakeStore::Outcome FakeStore::next_outcome(Op op) {
    auto& queue = queued_[op];
    if (!queue.empty()) {
        Outcome outcome = std::move(queue.front());
        queue.pop_front();
        return outcome;
    }
    auto fallback = defaults_.find(op);
    return fallback == defaults_.end() ? Outcome{} : fallback->second;
}

// Logging the call and picking its outcome happen under one lock, so calls take scripted outcomes
// in the order they are logged. A held call keeps the outcome picked on arrival, whatever is
// scripted while it waits.
rt::Task<FakeStore::Outcome> FakeStore::arrive(std::shared_ptr<FakeStore> self, Call call) {
    Op op = call.op;
    call.at = std::chrono::steady_clock::now();
    Outcome outcome;
    std::uint64_t seen_releases = 0;
    {
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back(std::move(call));
        outcome = self->next_outcome(op);
        if (outcome.hold) {
            ++self->held_;
            // Only a later release lets this call go: arriving with `releases_` at 2, it waits
            // until the count differs from 2, so earlier releases don't help it.
            seen_releases = self->releases_;
        }
    }
    // Wakes both kinds of waiter, as the call is logged and, if held, already counted.
    self->changed_.notify_all();
    if (!outcome.hold) co_return outcome;

    // Counted as held until released, or until the caller gives up waiting.
    struct Unhold {
        FakeStore* store;
        ~Unhold() {
            {
                std::lock_guard lock(store->mutex_);
                --store->held_;
            }
            store->changed_.notify_all();
        }
    } unhold{self.get()};
    for (;;) {
        // Registering comes before the check. Checked first, a release landing between the two
        // would go unnoticed.
        auto registration = self->released_.register_waiter();
        {
            std::lock_guard lock(self->mutex_);
            if (self->releases_ != seen_releases) break;
        }
        co_await registration.wait();
    }
    co_return outcome;
}

// The caller must hold `mutex_`. A body that isn't an object becomes an empty one, and a missing
// or empty id gets a made one; an id given by the caller is kept without looking for duplicates.
FakeStore::Json FakeStore::create_locked(const std::string& collection, Json body) {
    if (!body.is_object()) body = Json::object();
    auto& records = collections_[collection];
    auto taken = [&](const std::string& id) {
        return std::ranges::any_of(records, [&](const Json& r) { return r.value("id", "") == id; });
    };
    // A made id never repeats one a test put in the collection itself.
    while (!body.contains("id") || (body["id"].is_string() && body["id"].get<std::string>().empty())) {
        // Both prefixes share one counter: with `made_` at 4, a session gets "s5" and the next
        // message "m6". If the id is taken, the loop tries the next number.
        std::string id = fmt::format("{}{}", collection == kSessions ? "s" : "m", ++made_);
        if (!taken(id)) body["id"] = std::move(id);
    }
    records.push_back(body);
    return body;
}

// The caller must hold `mutex_`. Merges top-level keys only: {"a":1,"b":2} updated with {"b":3}
// gives {"a":1,"b":3}, while a nested object is replaced whole and a null is stored as null. A
// body that isn't an object changes nothing but still gives the record.
std::optional<FakeStore::Json> FakeStore::update_locked(const std::string& collection, const std::string& id,
                                                        const Json& body) {
    auto& records = collections_[collection];
    auto record = std::ranges::find_if(records, [&](const Json& r) { return r.value("id", "") == id; });
    if (record == records.end()) return std::nullopt;
    if (body.is_object())
        for (const auto& [key, value] : body.items()) (*record)[key] = value;
    return *record;
}

// The caller must hold `mutex_`. Removes the first match only and keeps the order of the rest.
bool FakeStore::delete_locked(const std::string& collection, const std::string& id) {
    auto& records = collections_[collection];
    auto record = std::ranges::find_if(records, [&](const Json& r) { return r.value("id", "") == id; });
    if (record == records.end()) return false;
    records.erase(record);
    return true;
}

// The filter is only logged and doesn't narrow the answer: every session comes back, in stored
// order.
FakeStore::Stored<std::vector<FakeStore::Json>> FakeStore::sessions(std::string filter) {
    // Keeps the store alive while the call is suspended; the store must therefore be owned by a
    // shared_ptr.
    auto self = shared_from_this();
    auto outcome_call = arrive(self, Call{.op = Op::Sessions, .collection = std::string(kSessions), .argument = filter});
    Outcome outcome = co_await std::move(outcome_call);
    if (outcome.kind == Outcome::Kind::Fail) co_return std::unexpected(outcome.error);
    // A read changes nothing, so both kinds of loss end the same way here.
    if (outcome.kind != Outcome::Kind::Apply) co_return std::unexpected(lost());
    co_return self->records(kSessions);
}

FakeStore::Stored<std::vector<FakeStore::Json>> FakeStore::messages(std::string session_id) {
    auto self = shared_from_this();
    auto outcome_call = arrive(
        self, Call{.op = Op::Messages, .collection = std::string(vesparol_agent_host::chat::thread::kMessages),
                   .argument = session_id});
    Outcome outcome = co_await std::move(outcome_call);
    if (outcome.kind == Outcome::Kind::Fail) co_return std::unexpected(outcome.error);
    if (outcome.kind != Outcome::Kind::Apply) co_return std::unexpected(lost());
    std::vector<Json> found;
    for (Json& record : self->records(vesparol_agent_host::chat::thread::kMessages))
        if (record.value("session", Json()) == Json(session_id)) found.push_back(std::move(record));
    // Stable, so messages with equal seq keep the order they were stored in.
    std::ranges::stable_sort(found, [](const Json& a, const Json& b) { return seq_of(a) < seq_of(b); });
    co_return found;
}

FakeStore::Stored<FakeStore::Json> FakeStore::create(std::string collection, Json body) {
    auto self = shared_from_this();
    auto outcome_call = arrive(self, Call{.op = Op::Create, .collection = collection, .body = body});
    Outcome outcome = co_await std::move(outcome_call);
    if (outcome.kind == Outcome::Kind::Fail) co_return std::unexpected(outcome.error);
    if (outcome.kind == Outcome::Kind::LostBeforeApply) co_return std::unexpected(lost());
    Json made;
    {
        std::lock_guard lock(self->mutex_);
        made = self->create_locked(collection, std::move(body));
    }
    // The record is stored by now, so a caller that retries after this error can end up with two.
    if (outcome.kind == Outcome::Kind::LostAfterApply) co_return std::unexpected(lost());
    // Only the answer loses its id; the stored record keeps it.
    if (outcome.without_ids) made.erase("id");
    co_return made;
}

FakeStore::Stored<FakeStore::Json> FakeStore::update(std::string collection, std::string id, Json body) {
    auto self = shared_from_this();
    auto outcome_call = arrive(self, Call{.op = Op::Update, .collection = collection, .id = id, .body = body});
    Outcome outcome = co_await std::move(outcome_call);
    if (outcome.kind == Outcome::Kind::Fail) co_return std::unexpected(outcome.error);
    if (outcome.kind == Outcome::Kind::LostBeforeApply) co_return std::unexpected(lost());
    std::optional<Json> changed;
    {
        std::lock_guard lock(self->mutex_);
        changed = self->update_locked(collection, id, body);
    }
    // Checked before the missing record, so a lost answer hides a 404 as well.
    if (outcome.kind == Outcome::Kind::LostAfterApply) co_return std::unexpected(lost());
    if (!changed) co_return std::unexpected(no_such_record());
    co_return std::move(*changed);
}

FakeStore::Stored<void> FakeStore::delete_(std::string collection, std::string id) {
    auto self = shared_from_this();
    auto outcome_call = arrive(self, Call{.op = Op::Delete, .collection = collection, .id = id});
    Outcome outcome = co_await std::move(outcome_call);
    if (outcome.kind == Outcome::Kind::Fail) co_return std::unexpected(outcome.error);
    if (outcome.kind == Outcome::Kind::LostBeforeApply) co_return std::unexpected(lost());
    bool removed = false;
    {
        std::lock_guard lock(self->mutex_);
        removed = self->delete_locked(collection, id);
    }
    // As in `update`, the loss wins over a missing record.
    if (outcome.kind == Outcome::Kind::LostAfterApply) co_return std::unexpected(lost());
    if (!removed) co_return std::unexpected(no_such_record());
    co_return std::expected<void, PbError>{};
}

FakeStore::Stored<std::vector<FakeStore::BatchItem>> FakeStore::batch(std::vector<BatchRequest> requests) {
    auto self = shared_from_this();
    auto outcome_call = arrive(self, Call{.op = Op::Batch, .requests = requests});
    Outcome outcome = co_await std::move(outcome_call);
    if (outcome.kind == Outcome::Kind::Fail) co_return std::unexpected(outcome.error);
    if (outcome.kind == Outcome::Kind::LostBeforeApply) co_return std::unexpected(lost());
    std::vector<BatchItem> items;
    {
        // One lock spans the whole batch, so no other call sees or changes it halfway.
        std::lock_guard lock(self->mutex_);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            // `refuse` is keyed by position in the batch. With three requests and an entry for 1,
            // requests 0 and 2 are applied and the second item is the scripted one, so items still
            // line up with requests.
            if (auto refused = outcome.refuse.find(i); refused != outcome.refuse.end()) {
                items.push_back(refused->second);
                continue;
            }
            BatchRequest& request = requests[i];
            if (request.kind == BatchRequest::Kind::Create) {
                Json made = self->create_locked(request.collection, std::move(request.body));
                if (outcome.without_ids) made.erase("id");
                items.push_back({200, std::move(made)});
            } else if (auto changed = self->update_locked(request.collection, request.id, request.body)) {
                items.push_back({200, std::move(*changed)});
            } else {
                // A missing record fails just its own item: the changes before it stay and the
                // requests after it still run.
                items.push_back({404, Json{{"message", no_such_record().message}, {"data", Json::object()}}});
            }
        }
    }
    if (outcome.kind == Outcome::Kind::LostAfterApply) co_return std::unexpected(lost());
    co_return items;
}

}  // namespace vesparol_testkit
