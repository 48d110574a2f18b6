// What the workspace already holds of a thread: a load of its records, merged with the rows
// held here, and the realtime changes other computers make.
#include <algorithm>
#include <unordered_map>

#include "agent-host/src/chat/fitting.hpp"
#include "agent-host/src/chat/thread.hpp"

namespace vesparol_agent_host::chat::thread {

namespace json = vesparol_common::json;

namespace {

// A thread keeps at most this many rows after a load.
constexpr std::size_t kLoadedRows = 200;

}  // namespace

std::uint64_t seq_of(const Json& record) {
    auto seq = record.is_object() ? record.find("seq") : record.end();
    if (seq == record.end() || !seq->is_number_integer()) return 0;
    if (seq->is_number_unsigned()) return seq->get<std::uint64_t>();
    return seq->get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(seq->get<std::int64_t>());
}

namespace {

// One stored record as a row, read before the state lock is taken. A record older than the
// last `kLoadedRows` is certain to be dropped to make room, so only its keys are read: its
// row and digest, the costly part, would be thrown away.
struct Loaded {
    std::string record_id;
    std::uint64_t seq = 0;
    std::string device;
    bool whole = false;
    Json row;            // null unless whole
    std::string digest;  // of the row as read; empty unless whole
};

Loaded read_record(const Json& record, bool whole) {
    Loaded loaded;
    loaded.record_id = json::text_or_empty(record, "id");
    loaded.seq = seq_of(record);
    loaded.device = json::text_or_empty(record, "device");
    loaded.whole = whole;
    if (!whole) return loaded;
    loaded.row = history::msg_from_record(record);
    loaded.digest = digest_of(history::msg_hash(loaded.row));
    return loaded;
}

// What the thread held before the load, when the load continues the same conversation.
struct Snapshot {
    std::map<std::string, Synced> synced;
    std::vector<Json> rows;
};

// Whether the local row stays over the record's copy: the backend's copy did not change
// since it was stored, or the local row did, or the row is a live card.
bool local_stays(const Json& local, const std::string& stored, const std::string& incoming) {
    if (incoming == stored || json::truthy(local, "state")) return true;
    return digest_of(history::msg_hash(local)) != stored;
}

// An ask or approval card whose agent request still waits here.
bool decision_card_live(const Json& row) {
    const std::string kind = json::text_or_empty(row, "kind");
    if ((kind != "ask" && kind != "approval") || !json::truthy(row, "acp")) return false;
    const auto state = row.is_object() ? row.find("state") : row.end();
    return state != row.end() && json::truthy(*state, "request_id");
}

}  // namespace

rt::Task<std::expected<void, pb::PbError>> Thread::load(std::string user) {
    return load_on(shared_from_this(), std::move(user));
}

rt::Task<std::expected<void, pb::PbError>> Thread::load_on(std::shared_ptr<Thread> self, std::string user) {
    auto gate = co_await self->gate_.lock();
    auto loaded_call = load_locked_on(self, std::move(user));
    auto loaded = co_await std::move(loaded_call);
    gate.unlock();
    if (loaded) self->persist();
    co_return loaded;
}

rt::Task<std::expected<void, pb::PbError>> Thread::load_locked(std::string user) {
    return load_locked_on(shared_from_this(), std::move(user));
}

rt::Task<std::expected<void, pb::PbError>> Thread::load_locked_on(std::shared_ptr<Thread> self, std::string user) {
    {
        auto guard = co_await self->state_mutex_.lock();
        self->state_.user = user;
        self->state_.loaded = false;
    }
    auto listed_call = self->store_->sessions(self->spec_.filter(user));
    auto listed = co_await std::move(listed_call);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    std::optional<Json> picked = self->spec_.pick(*listed);
    if (picked && !self->spec_.accept(*picked)) picked.reset();

    if (!picked) {
        auto guard = co_await self->state_mutex_.lock();
        State& state = self->state_;
        state.session_id.clear();
        self->keep_name(state.session_id);
        state.title.clear();
        state.synced.clear();
        state.unconfirmed.clear();
        state.seq = 0;
        state.session.reset();
        state.loaded = true;
        co_return std::expected<void, pb::PbError>{};
    }

    const std::string id = json::text_or_empty(*picked, "id");
    auto records_call = self->store_->messages(id);
    auto records = co_await std::move(records_call);
    if (!records) co_return std::unexpected(std::move(records.error()));
    std::vector<Loaded> stored;
    stored.reserve(records->size());
    // Rows are dropped from the front, at least as many as the records beyond `kLoadedRows`.
    const std::size_t first_kept = records->size() > kLoadedRows ? records->size() - kLoadedRows : 0;
    for (std::size_t i = 0; i < records->size(); ++i) stored.push_back(read_record((*records)[i], i >= first_kept));
    records->clear();

    auto guard = co_await self->state_mutex_.lock();
    State& state = self->state_;
    std::optional<Snapshot> snapshot;
    if (state.session_id == id) snapshot = Snapshot{std::move(state.synced), std::move(state.rows)};
    else if (state.session_id.empty() && !state.rows.empty()) snapshot = Snapshot{{}, std::move(state.rows)};
    if (!snapshot) state.unconfirmed.clear();

    state.session_id = id;
    self->keep_name(id);
    state.title = json::text_or_empty(*picked, "title");
    state.session = std::move(*picked);

    std::unordered_map<std::string, std::size_t> previous;  // cid to its place in the snapshot's rows
    std::unordered_map<std::string, std::string> by_record;  // record id to the snapshot's cid
    if (snapshot) {
        for (std::size_t i = 0; i < snapshot->rows.size(); ++i) previous.emplace(cid_of(snapshot->rows[i]), i);
        for (const auto& [cid, entry] : snapshot->synced) by_record.emplace(entry.record_id, cid);
    }

    std::vector<Json> rows;
    std::map<std::string, Synced> synced;
    std::uint64_t highest = 0;
    rows.reserve(stored.size());
    for (Loaded& record : stored) {
        highest = std::max(highest, record.seq);
        std::string key;
        std::optional<std::string> stored_text;
        if (auto known = by_record.find(record.record_id); known != by_record.end()) {
            key = known->second;
            stored_text = snapshot->synced[key].text;
        }
        // A create whose answer was lost shows up as this device's record with its seq.
        if (key.empty() && snapshot && record.device == self->device_)
            for (auto it = state.unconfirmed.begin(); it != state.unconfirmed.end(); ++it)
                if (it->second.seq == record.seq) {
                    key = it->first;
                    stored_text = it->second.text;
                    state.unconfirmed.erase(it);
                    break;
                }
        Json row = std::move(record.row);
        if (!key.empty()) {
            if (auto local = previous.find(key); local != previous.end()) {
                Json& held = snapshot->rows[local->second];
                if (record.whole && local_stays(held, *stored_text, record.digest)) row = std::move(held);
                held = nullptr;  // represented by the record now
            }
        } else {
            key = "r_" + record.record_id;
        }
        row["cid"] = key;
        synced[key] = Synced{record.record_id, record.digest, record.seq};
        rows.push_back(std::move(row));
    }

    std::vector<Json> unsent;
    if (snapshot)
        for (Json& row : snapshot->rows) {
            if (row.is_null()) continue;
            if (!snapshot->synced.contains(cid_of(row))) unsent.push_back(std::move(row));
        }
    // Only rows the workspace holds make room; a row never stored is never dropped.
    if (rows.size() + unsent.size() > kLoadedRows) {
        const std::size_t drop = std::min(rows.size(), rows.size() + unsent.size() - kLoadedRows);
        for (std::size_t i = 0; i < drop; ++i) synced.erase(cid_of(rows[i]));
        rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    for (Json& row : unsent) rows.push_back(std::move(row));

    std::erase_if(state.unconfirmed, [&](const auto& entry) {
        return std::ranges::none_of(rows, [&](const Json& row) { return cid_of(row) == entry.first; });
    });
    for (const auto& [cid, entry] : state.unconfirmed) highest = std::max(highest, entry.seq);
    state.rows = std::move(rows);
    state.synced = std::move(synced);
    state.seq = highest;
    state.loaded = true;
    co_return std::expected<void, pb::PbError>{};
}

rt::Task<Remote> Thread::handle_remote_message(std::string action, Json record, KeepLocal keep_local) {
    return remote_on(shared_from_this(), std::move(action), std::move(record), std::move(keep_local));
}

rt::Task<Remote> Thread::remote_on(std::shared_ptr<Thread> self, std::string action, Json record, KeepLocal keep_local) {
    using Kind = Remote::Kind;
    const std::string session = json::text_or_empty(record, "session");
    const std::string device = json::text_or_empty(record, "device");
    const std::string id = json::text_or_empty(record, "id");

    auto guard = co_await self->state_mutex_.lock();
    State& state = self->state_;
    if (state.session_id.empty() || session != state.session_id) co_return Remote{};
    // This computer's own writes come back as echoes; a delete counts whoever made it. A
    // card keeps the device that made it, though, so the person's decision written on this
    // computer's live card from the page looks like an echo: it goes to the hook, and the
    // local card stays as it is.
    if (action != "delete" && !device.empty() && device == self->device_) {
        if (action != "update" || !keep_local) co_return Remote{};
        const std::string cid = state.cid_of_record(id);
        Json* local = cid.empty() ? nullptr : state.find_mut(cid);
        if (!local || !decision_card_live(*local)) co_return Remote{};
        Json incoming = history::msg_from_record(record);
        if (!json::truthy(incoming, "remote_choice") && !json::truthy(incoming, "remote_answer"))
            co_return Remote{};
        incoming["cid"] = cid;
        keep_local(incoming, *local);
        co_return Remote{Kind::Kept, cid};
    }

    if (action == "create") {
        if (!state.cid_of_record(id).empty()) co_return Remote{};
        const std::string cid = "r_" + id;
        const std::uint64_t seq = seq_of(record);
        Json row = history::msg_from_record(record);
        row["cid"] = cid;
        state.synced[cid] = Synced{id, digest_of(history::msg_hash(row)), seq};
        state.seq = std::max(state.seq, seq);
        auto place = state.rows.begin();
        for (auto it = state.rows.end(); it != state.rows.begin();) {
            --it;
            auto entry = state.synced.find(cid_of(*it));
            if (entry == state.synced.end() || entry->first == cid) continue;
            if (entry->second.seq <= seq) {
                place = it + 1;
                break;
            }
        }
        state.rows.insert(place, std::move(row));
        co_return Remote{Kind::Added, cid};
    }
    if (action == "update") {
        const std::string cid = state.cid_of_record(id);
        if (cid.empty()) co_return Remote{};
        Json incoming = history::msg_from_record(record);
        incoming["cid"] = cid;
        Json* local = state.find_mut(cid);
        if (local && keep_local && keep_local(incoming, *local)) co_return Remote{Kind::Kept, cid};
        state.synced[cid].text = digest_of(history::msg_hash(incoming));
        if (local) *local = std::move(incoming);
        co_return Remote{Kind::Changed, cid};
    }
    if (action == "delete") {
        const std::string cid = state.cid_of_record(id);
        if (cid.empty()) co_return Remote{};
        state.synced.erase(cid);
        std::erase_if(state.rows, [&](const Json& row) { return cid_of(row) == cid; });
        co_return Remote{Kind::Removed, cid};
    }
    co_return Remote{};
}

}  // namespace vesparol_agent_host::chat::thread
