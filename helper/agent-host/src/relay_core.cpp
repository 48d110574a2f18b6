/*
 * Decides, from JSON records handed in by the caller, which computer may claim, host or take back
 * chat messages and agent sessions. Small predicates build the larger ones: `untaken` and
 * `orphaned` feed `takeable`, while `waiting_messages` weighs claims against answers and calls
 * `orphaned` for the claims left over. Ages are measured as `now` minus a parsed time and compared
 * with `Limits`, so a time that can't be parsed needs its own outcome in each rule. Only the
 * admission gate at the end keeps state: each decision runs alone under an async gate, and an
 * admitted cid stays listed until `release`.
 */
#include "agent-host/src/relay_core.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/rt/mutex.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::relay_core {

namespace {

using json_read::at;
using json_read::text_of;
using vesparol_common::json::truthy;

// A value that isn't a string matches nothing, not even an empty text, so the type test has to
// come before `get_ref`.
bool is(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A folder path that counts: non-blank after trimming and free of NUL bytes, which no real
// path holds and which would cut the path short wherever it reaches the system.
std::string usable_path(const Json& entry) {
    const Json& path = at(entry, "path");
    if (!path.is_string()) return {};
    const std::string& raw = path.get_ref<const std::string&>();
    if (raw.find('\0') != std::string::npos) return {};
    // A blank path trims to an empty string, the same result as an unusable one, so callers need
    // only test `empty()`.
    return vesparol_common::text::trim(raw);
}

// No value stands both for a field that isn't text and for a text that `ms_of` can't read. Callers
// decide which way that falls: a heartbeat then counts as not fresh, yet this computer's own claim
// counts as left behind.
std::optional<std::int64_t> time_of(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return chat::thread::ms_of(value.get_ref<const std::string&>());
}

// All three flags must be set; with one missing, the peer sorts behind the ready ones in
// `claim_rank`.
bool ready(const Json& peer) {
    const Json& away = at(peer, "away");
    return truthy(at(away, "autostart")) && truthy(at(away, "keeps_running")) && truthy(at(away, "keep_awake"));
}

bool is_user(const Json& row) { return is(at(row, "role"), "user"); }

// The device of a row's claim when it is a non-empty text.
std::string claim_device(const Json& row) { return text_of(at(at(row, "relay_claim"), "device")); }

// The heartbeat is a bare time without a device, so it is credited to the device named in the
// backend stamp. With the default limit, a beat 74,999 ms old still counts and one of 75,000 ms
// does not.
bool beating_for(const Json& backend, const Json& relay_seen, std::string_view device, std::int64_t now,
                 const Limits& limits) {
    if (!is(at(backend, "kind"), "acp") || !is(at(backend, "device"), device)) return false;
    auto seen = time_of(relay_seen);
    return seen && now - *seen < limits.seen_fresh_ms;
}

}  // namespace

bool untaken(const Json& message) {
    return is_user(message) && truthy(at(message, "content")) && !truthy(at(message, "relay_claim")) &&
           !truthy(at(message, "relay_withdrawn"));
}

// The result is this computer's place in a sorted list, 0 being first. With own "b", preferred "c"
// and peers "a" and "c", of which only "c" is ready, the order is c, a, b and the rank is 2.
std::uint32_t claim_rank(std::string_view own, std::span<const Json> peers, std::string_view preferred) {
    if (own.empty()) return 0;
    std::vector<Json> kept;
    std::set<std::string, std::less<>> seen;
    for (const Json& peer : peers) {
        std::string device = text_of(at(peer, "device"));
        // The first entry of a device wins; a later duplicate is dropped even when its readiness
        // differs, so no computer takes up two places.
        if (device.empty() || !seen.insert(device).second) continue;
        kept.push_back(peer);
    }
    // Added without an "away" object, so a computer missing from the peers ranks as not ready.
    if (!seen.contains(own)) kept.push_back(Json{{"device", std::string(own)}});
    // Keys computed once: the list is sorted by them, not by re-reading the peers.
    struct Key {
        bool not_preferred;
        bool not_ready;
        std::string device;
    };
    std::vector<Key> keys;
    keys.reserve(kept.size());
    for (const Json& peer : kept) {
        std::string device = text_of(at(peer, "device"));
        // Initialisers in braces run left to right, so `device` is compared before it is moved
        // away. With no preferred computer the first field is true for every key and decides
        // nothing.
        keys.push_back({preferred.empty() || device != preferred, !ready(peer), std::move(device)});
    }
    std::ranges::stable_sort(keys, [](const Key& a, const Key& b) {
        // false sorts before true, which puts the preferred computer first and ready ones next.
        // The device settles ties and is unique here, so the input order of distinct peers doesn't
        // affect the ranks.
        return std::tie(a.not_preferred, a.not_ready, a.device) < std::tie(b.not_preferred, b.not_ready, b.device);
    });
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i].device == own) return static_cast<std::uint32_t>(i);
    return 0;
}

std::string chosen_computer(const Json& backend) { return text_of(at(backend, "computer")); }

std::string preferred_computer(const Json& backend, std::string_view fallback) {
    std::string chosen = chosen_computer(backend);
    return chosen.empty() ? std::string(fallback) : chosen;
}

// Helper "h1" and device "d1" give "helper:h1" and "desktop:d1". An empty id adds no key, since a
// bare prefix could match a folder owner that names nobody.
std::vector<std::string> computer_keys(std::string_view device, std::string_view helper) {
    std::vector<std::string> keys;
    if (!helper.empty()) keys.push_back("helper:" + std::string(helper));
    if (!device.empty()) keys.push_back("desktop:" + std::string(device));
    return keys;
}

// Computers form the outer loop, so when several of them own folders the earliest in `computers`
// wins, whatever the order of the folders.
std::string bound_device(const Json& folders, std::span<const Json> computers) {
    if (!folders.is_array()) return {};
    for (const Json& computer : computers) {
        std::vector<std::string> keys = computer_keys(text_of(at(computer, "device")), text_of(at(computer, "helper")));
        for (const Json& entry : folders) {
            // An entry without a usable path binds no computer, even if its owner matches.
            if (usable_path(entry).empty()) continue;
            const Json& owner = at(entry, "computer");
            if (owner.is_string() && std::ranges::find(keys, owner.get_ref<const std::string&>()) != keys.end())
                return text_of(at(computer, "device"));
        }
    }
    return {};
}

// Makes up to three passes over the folders: one owned by `keys`, then one without an owner, then
// one owned by "board". A better class of owner therefore beats an earlier position: with no keys,
// an unowned "/a" listed after a board's "/b" is still picked.
std::string pick_folder(const Json& folders, std::span<const std::string> keys) {
    if (!folders.is_array()) return {};
    auto first = [&](auto&& wanted) -> std::optional<std::string> {
        for (const Json& entry : folders) {
            std::string path = usable_path(entry);
            if (!path.empty() && wanted(text_of(at(entry, "computer")))) return path;
        }
        return std::nullopt;
    };
    if (!keys.empty())
        if (auto hit = first([&](const std::string& owner) { return std::ranges::find(keys, owner) != keys.end(); }))
            return *hit;
    if (auto hit = first([](const std::string& owner) { return owner.empty(); })) return *hit;
    if (auto hit = first([](const std::string& owner) { return owner == "board"; })) return *hit;
    return {};
}

// Needs both the flag and a push text. `waiting_group` treats an empty result as an ordinary
// message, so a flagged kickoff with an empty push is grouped like any other.
std::string kickoff_of(const Json& message) {
    const Json& push = at(message, "kickoff_push");
    return truthy(at(message, "kickoff")) && push.is_string() ? push.get<std::string>() : std::string{};
}

std::string last_claimer(std::span<const Json> messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (std::string device = claim_device(*it); !device.empty()) return device;
    return {};
}

// Both ids must be known for the answer to be true. An unnamed device or an empty `own` counts as
// not remote, and the callers below then treat the session as this computer's.
bool relay_backend_remote(const Json& backend, std::string_view own) {
    std::string device = text_of(at(backend, "device"));
    return is(at(backend, "kind"), "acp") && !device.empty() && !own.empty() && device != own;
}

bool hosts_thread(const Json& backend, const Json& relay_seen, std::span<const Json> messages, std::string_view own,
                  std::int64_t now, const Limits& limits) {
    // An explicit choice settles the matter both ways, before any heartbeat or claim is looked at.
    if (std::string chosen = chosen_computer(backend); !chosen.empty()) return chosen == own;
    if (!relay_backend_remote(backend, own) || !relay_seen.is_string()) return true;
    auto seen = time_of(relay_seen);
    // Once the heartbeat is stale or unreadable the thread is open to whoever asks, so several
    // computers can get true at once.
    if (!seen || now - *seen >= limits.seen_fresh_ms) return true;
    if (own.empty()) return false;
    // While the other computer still beats, only the computer that claimed last keeps hosting.
    return last_claimer(messages) == own;
}

// Unlike `hosts_thread`, this ignores the chosen computer and past claims: the stamped device
// alone owns the session until its heartbeat is missing, unreadable or too old.
bool host_owns_session(const Json& backend, const Json& relay_seen, std::string_view own, std::int64_t now,
                       const Limits& limits) {
    if (!relay_backend_remote(backend, own)) return true;
    auto seen = time_of(relay_seen);
    return !(seen && now - *seen < limits.seen_fresh_ms);
}

// The tests run from strongest to weakest: the chosen computer, then the stamped device, then the
// last claimer. A thread with none of these may be adopted by any computer.
bool may_adopt(const Json& backend, std::span<const Json> messages, std::string_view own) {
    if (std::string chosen = chosen_computer(backend); !chosen.empty()) return chosen == own;
    if (std::string device = text_of(at(backend, "device")); !device.empty() && device == own) return true;
    std::string last = last_claimer(messages);
    return last.empty() || last == own;
}

// Only the computer named in the stamp acts on a request, and a request without a readable time is
// ignored rather than treated as new.
bool control_for(const Json& record, std::string_view own, std::int64_t now, const Limits& limits) {
    const Json& backend = at(record, "backend");
    if (own.empty() || !is(at(backend, "kind"), "acp") || !is(at(backend, "device"), own)) return false;
    auto asked = time_of(at(at(record, "relay_control"), "at"));
    return asked && now - *asked < limits.control_fresh_ms;
}

bool can_serve_thread(const Json& backend, const std::optional<std::vector<std::string>>& owned) {
    if (backend.is_object()) {
        if (is(at(backend, "kind"), "server")) return false;
        if (is(at(backend, "kind"), "model") && truthy(at(backend, "parked"))) return false;
    }
    std::string agent = text_of(at(backend, "agent"));
    // No `owned` list means no restriction, whereas an empty list refuses every named agent. A
    // backend that names no agent passes either way.
    if (owned && !agent.empty()) return std::ranges::find(*owned, agent) != owned->end();
    return true;
}

bool tool_linked_here(const Json& agent, const Json& linked) {
    if (!linked.is_object()) return true;
    std::vector<std::string> brands = brands::agent_brands(agent);
    if (brands.empty()) brands.push_back("claude");
    // One linked brand is enough. Only an explicit false unlinks a brand; a missing entry or a
    // null still counts as linked.
    return std::ranges::any_of(brands, [&](const std::string& brand) {
        auto it = linked.find(brand);
        return it == linked.end() || *it != Json(false);
    });
}

// Collects ordinary messages up to the first kickoff, which always goes alone. In-flight A, B,
// kickoff K, C give [A, B]; once A and B are no longer waiting, K, C give [K].
std::vector<Json> waiting_group(std::span<const Json> messages, const std::set<std::string>& in_flight) {
    std::vector<Json> group;
    if (in_flight.empty()) return group;
    for (const Json& message : messages) {
        // Skipped messages don't end the group, so its members need not be neighbours.
        if (!untaken(message) || !in_flight.contains(text_of(at(message, "cid")))) continue;
        if (kickoff_of(message).empty()) {
            group.push_back(message);
            continue;
        }
        if (group.empty()) group.push_back(message);
        break;
    }
    return group;
}

// Finds messages from people on other devices that no other device answered later. For a message
// m1, an answer from another device and then a message m2, only m2 is returned. Claim marks are
// read from "extra" here, not from the record itself as in `untaken`.
std::vector<Json> missed_messages(std::span<const Json> records, std::string_view own) {
    // One walk from the end, reading each record's role and device once: by the time a
    // person's message is reached, whether someone else answered after it is known.
    const auto device_is_own = [own](const Json& record) {
        const Json& device = at(record, "device");
        // A record without a device belongs to this computer only when `own` is empty too.
        return device.is_string() ? device.get_ref<const std::string&>() == own : own.empty();
    };
    std::vector<std::size_t> kept;
    bool other_answer = false;
    for (std::size_t i = records.size(); i-- > 0;) {
        const Json& record = records[i];
        const Json& role = at(record, "role");
        if (is(role, "assistant")) {
            // An answer written by this computer doesn't settle the messages above it; only one
            // from elsewhere does.
            if (!device_is_own(record)) other_answer = true;
            continue;
        }
        if (other_answer || !is(role, "user") || device_is_own(record)) continue;
        const Json& content = at(record, "content");
        if (!content.is_string() || vesparol_common::text::trimmed(content.get_ref<const std::string&>()).empty())
            continue;
        const Json& extra = at(record, "extra");
        if (truthy(at(extra, "relay_claim")) || truthy(at(extra, "relay_withdrawn"))) continue;
        kept.push_back(i);
    }
    std::vector<Json> missed;
    missed.reserve(kept.size());
    // The indexes were gathered from the end, so reading them backwards restores the order of the
    // records.
    for (auto i = kept.rbegin(); i != kept.rend(); ++i) missed.push_back(records[*i]);
    return missed;
}

// Lists relayed approvals that are still undecided and have no request id in their state; one with
// an id is left alone.
std::vector<std::string> stale_relay_approvals(std::span<const Json> messages) {
    std::vector<std::string> cids;
    for (const Json& message : messages)
        if (is(at(message, "kind"), "approval") && truthy(at(message, "acp")) && truthy(at(message, "relay")) &&
            !truthy(at(message, "decided")) && !truthy(at(at(message, "state"), "request_id")))
            cids.push_back(text_of(at(message, "cid")));
    return cids;
}

// Any unknown choice becomes a rejection, so a new or misspelt value can't grant permission.
std::string map_remote_choice(std::string_view choice) {
    if (choice == "allow_once" || choice == "allow_always") return std::string(choice);
    return "reject";
}

// The delay doubles with each failure: 0 or 1 failures give 25, then 50, 100 and 200, and the
// fifth would give 400 but is held at 300. Capping the exponent at 16 keeps the shift within 64
// bits however many failures add up.
std::uint64_t beat_retry(bool gone, std::uint32_t failures) {
    constexpr std::uint64_t kLongest = 300;
    if (gone) return kLongest;
    std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
    std::uint64_t delay = std::uint64_t{25} << exponent;
    return delay > kLongest - 1 ? kLongest : delay;
}

// Starts from `fresh` and carries over the choices already recorded in `current`, so a new stamp
// doesn't undo them. A `fresh` that isn't an object is returned as it is, which lets a null clear
// the stamp.
Json merge_backend_stamp(const Json& current, const Json& fresh) {
    if (!fresh.is_object() || !current.is_object()) return fresh;
    if (is(at(current, "kind"), "server")) return current;
    Json merged = fresh;
    // Any text in `fresh`, even an empty one, counts as given and keeps the old computer from
    // being restored.
    if (std::string computer = text_of(at(current, "computer")); !computer.empty() && !at(fresh, "computer").is_string())
        merged["computer"] = computer;
    if (at(current, "picked").is_object() && !at(fresh, "picked").is_object()) merged["picked"] = current["picked"];
    std::string agent = text_of(at(current, "agent"));
    const Json& fresh_agent = at(fresh, "agent");
    // When the agents differ the recorded one stays, and the fields describing it move along so
    // that they don't end up paired with the other agent.
    if (!agent.empty() && !is(fresh_agent, agent)) {
        merged["agent"] = agent;
        for (const char* key : {"agent_name", "brand"})
            if (truthy(at(current, key))) merged[key] = current[key];
        // The test is for text rather than truth, so an empty model, effort or level is carried
        // over too.
        for (const char* key : {"model", "effort", "level"})
            if (at(current, key).is_string()) merged[key] = current[key];
    }
    return merged;
}

bool answers_before(const Json& row) {
    const Json& role = at(row, "role");
    if (is(role, "notice")) return true;
    if (!is(role, "assistant")) return false;
    // The empty bubble a computer opens as its answer starts: one that went away before the
    // agent said anything left no answer.
    return !(truthy(at(row, "streaming")) && !truthy(at(row, "content")));
}

bool orphaned(std::span<const Json> rows, std::size_t index, const Json& backend, const Json& relay_seen,
              std::string_view own, std::int64_t started_ms, std::int64_t now, Live live, const Limits& limits) {
    if (index >= rows.size()) return false;
    const Json& row = rows[index];
    if (!is_user(row) || truthy(at(row, "relay_withdrawn")) || truthy(at(row, "placement"))) return false;
    std::string device = claim_device(row);
    if (device.empty()) return false;
    // Any later answer settles the claim, even if it was meant for another message.
    for (std::size_t i = index + 1; i < rows.size(); ++i)
        if (answers_before(rows[i])) return false;
    auto claimed = time_of(at(at(row, "relay_claim"), "at"));
    // With a start at 1,000 and now at 5,000, an own claim at 900 or 5,001 is orphaned and one at
    // 3,000 is not, since this run may still be working on it.
    if (!own.empty() && device == own) return !claimed || *claimed < started_ms || *claimed > now;
    // An unreadable time protects another computer's claim, the opposite of the rule for an own
    // claim, because its age can't be shown.
    if (!claimed || now - *claimed < limits.orphan_age_ms || beating_for(backend, relay_seen, device, now, limits))
        return false;
    // An unknown live list orphans nothing, but a known and empty one does, as the claimer is then
    // surely not in it.
    return live && std::ranges::none_of(*live, [&](const Json& peer) { return is(at(peer, "device"), device); });
}

bool takeable(std::span<const Json> rows, std::size_t index, const Json& backend, const Json& relay_seen,
              std::string_view own, std::int64_t started_ms, std::int64_t now, Live live, const Limits& limits) {
    if (index >= rows.size()) return false;
    return untaken(rows[index]) || orphaned(rows, index, backend, relay_seen, own, started_ms, now, live, limits);
}

// Take a claimed user row A, an unclaimed user row B, then one answer. B has one open claim above
// it, so 1 answer <= 0 claims below + 1 owed and B waits. Without A nothing is owed, 1 <= 0 fails
// and B counts as answered.
std::vector<std::size_t> waiting_messages(std::span<const Json> rows, const Json& backend, const Json& relay_seen,
                                          std::string_view own, std::int64_t started_ms, std::int64_t now, Live live,
                                          const Limits& limits) {
    // How many claimed messages above each row still wait for their answers: those answers
    // land below the row, and a person's message in between is not answered by them (the
    // follow-ups written while several answers of the thread were running). An answer row
    // above settles one of them; one that answered a group settles more, so the count may
    // stay high, which leaves a message taken up rather than never answered.
    std::vector<std::size_t> owed(rows.size(), 0);
    std::size_t open_claims = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        owed[i] = open_claims;
        // The count stops at zero because it is unsigned: an answer with no open claim above it
        // would otherwise wrap it to a huge number and make later rows look unanswered.
        if (answers_before(rows[i])) open_claims -= open_claims > 0 ? 1 : 0;
        else if (is_user(rows[i]) && truthy(at(rows[i], "relay_claim"))) ++open_claims;
    }
    // Walked from the end, reading each row's role once. A claimed message takes one answer
    // below it, so an unclaimed one waits while the answers below it are no more than the
    // claims that take them: a thread answered before claims were written is answered, and
    // one left out of a race while a later message was claimed and answered still waits. A
    // claimed one with no answer after it may be orphaned.
    std::vector<std::size_t> waiting;
    std::size_t answers = 0;
    std::size_t claims = 0;
    for (std::size_t i = rows.size(); i-- > 0;) {
        const Json& row = rows[i];
        const Json& role = at(row, "role");
        if (is(role, "assistant") || is(role, "notice")) {
            if (answers_before(row)) ++answers;
            continue;
        }
        if (!is(role, "user")) continue;
        if (!truthy(at(row, "relay_claim"))) {
            const bool unanswered = answers <= claims + owed[i];
            if (unanswered && truthy(at(row, "content")) && !truthy(at(row, "relay_withdrawn"))) waiting.push_back(i);
            continue;
        }
        ++claims;
        // The span ends at this row because `answers == 0` already shows that nothing below
        // answers it. This spares `orphaned` a second scan of the rows below for each claim.
        if (answers == 0 && orphaned(rows.subspan(0, i + 1), i, backend, relay_seen, own, started_ms, now, live, limits))
            waiting.push_back(i);
    }
    std::ranges::reverse(waiting);
    return waiting;
}

// A missing heartbeat is read differently on each side: on this computer's own session it means
// the host is lost, while for another computer only a readable beat that has grown too old does.
bool needs_take_up(const Json& backend, const Json& relay_seen, std::string_view own, std::int64_t started_ms,
                   std::int64_t now, const Limits& limits) {
    std::string device = text_of(at(backend, "device"));
    if (!is(at(backend, "kind"), "acp") || device.empty()) return false;
    auto seen = time_of(relay_seen);
    if (!own.empty() && device == own) return !seen || *seen < started_ms;
    return seen && now - *seen >= limits.seen_fresh_ms;
}

// ---- The admission gate ----------------------------------------------------------------------

struct Admission::State {
    explicit State(CapacityFn fn) : capacity(std::move(fn)) {}
    CapacityFn capacity;
    // Held for a whole decision, across its waits. The plain mutex below covers only short
    // accesses to the list and is never held over a `co_await`, so `release` can run while an
    // admission waits.
    rt::AsyncMutex gate;
    mutable std::mutex mutex;
    // Insertion order kept for `admitted()`; a handful of entries at most.
    std::vector<std::pair<std::string, std::optional<BusyProbe>>> admitted;
};

namespace {

// An admission of a cid already admitted replaces its probe rather than counting it twice.
void remember(Admission::State& state, std::string cid, std::optional<BusyProbe> busy) {
    std::lock_guard lock(state.mutex);
    auto known = std::ranges::find(state.admitted, cid, &decltype(state.admitted)::value_type::first);
    if (known == state.admitted.end()) state.admitted.emplace_back(std::move(cid), std::move(busy));
    else known->second = std::move(busy);
}

}  // namespace

Admission::Admission(CapacityFn capacity) : state_(std::make_shared<State>(std::move(capacity))) {}

rt::Task<std::string> Admission::admit(std::string cid, std::optional<BusyProbe> busy) {
    // This copy keeps the state alive if the Admission goes away during a wait. The Admission
    // itself must still exist when the coroutine first runs, since `state_` is read only then.
    std::shared_ptr<State> state = state_;
    // Counting and remembering must be one step: without the gate, two admissions could both see
    // the last free place and both take it.
    auto gate = co_await state->gate.lock();
    Capacity capacity = co_await state->capacity();
    if (capacity.limit <= 0) {
        // Remembered even without a limit, so the kickoff is counted if a later call finds one
        // set.
        remember(*state, std::move(cid), std::move(busy));
        co_return std::string{};
    }
    std::vector<std::optional<BusyProbe>> probes;
    {
        std::lock_guard lock(state->mutex);
        for (const auto& entry : state->admitted) probes.push_back(entry.second);
    }
    // Probed outside the set's mutex: a probe takes the chat's own locks.
    double pending = 0;
    for (const auto& probe : probes)
        if (!probe || !(*probe)()) pending += 1;
    // The new kickoff isn't in the sum yet, hence `>=`. With 1 elsewhere, 1 running and 1 pending,
    // a limit of 3 refuses it and a limit of 4 admits it. A refused cid is not remembered and
    // needs no release.
    if (capacity.limit > 0 && capacity.elsewhere + capacity.running + pending >= capacity.limit)
        co_return std::string(kComputerCap);
    remember(*state, std::move(cid), std::move(busy));
    co_return std::string{};
}

// Takes the list's mutex but not the gate; a cid that isn't listed is ignored.
void Admission::release(std::string_view cid) {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->admitted, [&](const auto& entry) { return entry.first == cid; });
}

std::vector<std::string> Admission::admitted() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> cids;
    for (const auto& entry : state_->admitted) cids.push_back(entry.first);
    return cids;
}

}  // namespace vesparol_agent_host::relay_core
