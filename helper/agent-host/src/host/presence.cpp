#include "agent-host/src/host/presence.hpp"

#include <algorithm>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::presence {

namespace json = vesparol_common::json;
using json_read::at;

namespace {

constexpr std::string_view kPreferences = "preferences";

bool is_false(const Json& value) { return value.is_boolean() && !value.get<bool>(); }
bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// The brand's value under one of the status's objects; null when either is missing.
const Json& brand_value(const Json& status, std::string_view key, std::string_view brand) {
    return at(at(status, key), brand);
}

std::string brand_state(const Json& status, std::string_view brand) {
    const Json& cli = brand_value(status, "clis", brand);
    const Json& vendor = brand_value(status, "vendor_auth", brand);
    const Json& runtime = brand_value(status, "brands", brand);
    if (is_false(cli) && !is_true(vendor)) return "missing";
    if (is_false(runtime)) {
        // Tools that bring their own runtime are simply not there without it.
        if (brand == "grok" || brand == "cursor" || brand == "antigravity") return "missing";
        return "needs_runtime";
    }
    if (is_false(vendor)) return "needs_auth";
    if (!is_true(vendor)) return "detected";
    const Json& linked = at(status, "linked");
    if (!linked.is_object()) return "connected";
    return is_false(at(linked, brand)) ? "unlinked" : "connected";
}

// The seen time of an entry, when it has a readable one.
std::optional<std::int64_t> seen_of(const Json& entry) {
    const Json& seen = at(entry, "seen");
    if (!seen.is_string()) return std::nullopt;
    return chat::thread::ms_of(seen.get_ref<const std::string&>());
}

Json first_models(const Json& models) {
    Json out = Json::object();
    if (!models.is_object()) return out;
    for (const auto& [brand, ids] : models.items()) {
        if (!ids.is_array() || ids.empty()) continue;
        Json kept = Json::array();
        for (std::size_t i = 0; i < ids.size() && i < host::kModelsPerBrand; ++i) kept.push_back(ids[i]);
        out[brand] = std::move(kept);
    }
    return out;
}

bool has_mode_surface(std::string_view brand) {
    return at(brands::table(), "mode_surfaces").contains(std::string(brand));
}

Json reduced_mode(const Json& mode, bool with_description) {
    Json out = Json::object();
    out["id"] = at(mode, "id");
    const Json& name = at(mode, "name");
    out["name"] = name.is_string() ? name : Json("");
    const Json& description = at(mode, "description");
    if (with_description && description.is_string() && !description.get_ref<const std::string&>().empty())
        out["description"] = vesparol_common::text::take_chars(description.get_ref<const std::string&>(),
                                                               host::kDescriptionChars);
    return out;
}

Json first_modes(const Json& modes) {
    Json out = Json::object();
    if (!modes.is_object()) return out;
    for (const auto& [brand, surface] : modes.items()) {
        const Json& listed = at(surface, "modes");
        if (!listed.is_array() || listed.empty()) continue;
        const bool with_description = !has_mode_surface(brand);
        Json kept = Json::array();
        for (std::size_t i = 0; i < listed.size() && i < host::kModesPerBrand; ++i)
            kept.push_back(reduced_mode(listed[i], with_description));
        Json copy = surface;
        copy["modes"] = std::move(kept);
        out[brand] = std::move(copy);
    }
    return out;
}

// Removes `key`, moving the map's last entry into its place.
void swap_remove(Json& map, const std::string& key) {
    Json out = Json::object();
    auto last = std::prev(map.end());
    for (auto item = map.begin(); item != map.end(); ++item) {
        if (item == last) break;
        if (item.key() == key)
            out[last.key()] = std::move(last.value());
        else
            out[item.key()] = std::move(item.value());
    }
    map = std::move(out);
}

}  // namespace

// ---- The store on the backend ---------------------------------------------------------------

rt::Task<std::expected<std::pair<std::string, Json>, pb::PbError>> PbStore::read() {
    auto pb = pb_;
    pb::Session session = co_await pb->session();
    pb::ListQuery query{.filter = pb::filter("user = {:uid}", {{"uid", session.user}}),
                        .fields = "id,desktop_presence"};
    auto listed = co_await pb->list(std::string(kPreferences), std::move(query), 1, 1);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    // Without an id there is no record to write back to.
    if (listed->empty() || !at(listed->front(), "id").is_string() ||
        at(listed->front(), "id").get_ref<const std::string&>().empty())
        co_return std::unexpected(pb::PbError{"The requested resource wasn't found.", nullptr, 404});
    const Json& record = listed->front();
    const Json& map = at(record, "desktop_presence");
    co_return std::pair<std::string, Json>(at(record, "id").get<std::string>(), map.is_object() ? map : Json::object());
}

rt::Task<std::expected<void, pb::PbError>> PbStore::write(std::string id, Json map) {
    auto pb = pb_;
    Json body = Json::object();
    body["desktop_presence"] = std::move(map);
    auto written = co_await pb->update(std::string(kPreferences), std::move(id), std::move(body));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return std::expected<void, pb::PbError>{};
}

// ---- The entry --------------------------------------------------------------------------------

Json brand_states_from_status(const Json& status) {
    Json out = Json::object();
    for (std::string_view brand : kBrands) out[std::string(brand)] = brand_state(status, brand);
    return out;
}

Json brand_accounts_from_status(const Json& status) {
    Json out = Json::object();
    for (std::string_view brand : kBrands) {
        const Json& account = brand_value(status, "accounts", brand);
        out[std::string(brand)] = account.is_string() ? account : Json("");
    }
    return out;
}

std::optional<Json> away_from_status(const Json& status) {
    const Json& away = at(status, "away");
    if (!away.is_object()) return std::nullopt;
    Json out = Json::object();
    for (const char* key : {"autostart", "keeps_running", "keep_awake", "holding"})
        out[key] = json::truthy(at(away, key));
    return out;
}

Json entry(std::string_view machine, std::string_view device, const Origin& origin, std::int64_t seen_ms,
           const Json& status, const Json& models, const Json& modes) {
    Json out = Json::object();
    out["machine"] = machine.empty() ? std::string("desktop") : std::string(machine);
    out["device"] = std::string(device);
    out["app"] = origin.app.empty() ? std::string("desktop") : origin.app;
    out["can"] = Json::array({"fresh"});
    out["seen"] = chat::thread::iso_of(seen_ms);
    out["brands"] = brand_states_from_status(status);
    out["accounts"] = brand_accounts_from_status(status);
    out["models"] = first_models(models);
    out["perm_modes"] = first_modes(modes);
    if (auto away = away_from_status(status)) out["away"] = std::move(*away);
    if (!origin.helper.empty()) out["helper"] = origin.helper;
    return out;
}

std::string packed(const Json& entry) {
    Json parts = Json::array();
    for (const char* key : {"brands", "accounts", "models", "perm_modes", "away"}) parts.push_back(at(entry, key));
    return json::compact(parts);
}

// ---- The map ----------------------------------------------------------------------------------

Json merge(const Json& current, std::string_view device, const Json& entry, std::int64_t now_ms,
           const host::Timings& timings) {
    Json map = Json::object();
    if (current.is_object())
        for (const auto& [key, value] : current.items()) {
            auto seen = seen_of(value);
            if (!seen || now_ms - *seen > timings.age_ms) continue;
            map[key] = value;
        }
    const std::string own(device);
    map[own] = entry;

    std::vector<std::pair<std::string, std::int64_t>> candidates;
    for (const auto& [key, value] : map.items())
        if (key != own) candidates.emplace_back(key, seen_of(value).value_or(0));
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& candidate : candidates) {
        if (json::compact(map).size() <= timings.cap_bytes) break;
        swap_remove(map, candidate.first);
    }
    return map;
}

std::vector<Json> live_entries(const Json& map, std::int64_t now_ms, const host::Timings& timings) {
    std::vector<std::pair<std::int64_t, Json>> fresh;
    if (map.is_object())
        for (const auto& [key, value] : map.items()) {
            auto seen = seen_of(value);
            if (!seen || now_ms - *seen > timings.fresh_ms) continue;
            Json copy = value;
            copy["key"] = key;
            fresh.emplace_back(*seen, std::move(copy));
        }
    std::stable_sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Json> out;
    out.reserve(fresh.size());
    for (auto& [seen, value] : fresh) out.push_back(std::move(value));
    return out;
}

// ---- The publisher ----------------------------------------------------------------------------

std::shared_ptr<Presence> Presence::make(std::shared_ptr<PresenceStore> store, std::string device, std::string machine,
                                         Origin origin, host::Timings timings, Clocks clocks) {
    return std::shared_ptr<Presence>(
        new Presence(std::move(store), std::move(device), std::move(machine), std::move(origin), timings, std::move(clocks)));
}

Presence::Presence(std::shared_ptr<PresenceStore> store, std::string device, std::string machine, Origin origin,
                   host::Timings timings, Clocks clocks)
    : store_(std::move(store)),
      device_(std::move(device)),
      machine_(std::move(machine)),
      origin_(std::move(origin)),
      timings_(timings),
      clocks_(std::move(clocks)) {}

namespace {

// Whether the map holds the entry as it was written: the same device under its key, seen at
// the same time.
bool holds(const Json& map, const std::string& device, const Json& written) {
    const Json& stored = at(map, device);
    return stored.is_object() && at(stored, "seen") == at(written, "seen") && at(stored, "device") == at(written, "device");
}

// Whether the map lacks the written entry or holds an older one in its place.
bool behind(const Json& map, const std::string& device, const Json& written) {
    const auto stored = seen_of(at(map, device));
    return !stored || *stored < seen_of(written).value_or(0);
}

// Whether the map shows a live computer other than this one.
bool shows_others(const Json& map, const std::string& device, std::int64_t now_ms, const host::Timings& timings) {
    for (const Json& live : live_entries(map, now_ms, timings))
        if (at(live, "key") != Json(device)) return true;
    return false;
}

// Whether the map shows this computer as live already.
bool shows_self(const Json& map, const std::string& device, std::int64_t now_ms, const host::Timings& timings) {
    for (const Json& live : live_entries(map, now_ms, timings))
        if (at(live, "key") == Json(device)) return true;
    return false;
}

}  // namespace

rt::Task<void> Presence::forget_packed() {
    auto guard = co_await mutex_.lock();
    inner_.last_packed.clear();
}

rt::Task<bool> Presence::publish(Json status, Json models, Json modes) {
    auto self = shared_from_this();
    const std::int64_t now = clocks_.wall();
    Json made = entry(machine_, device_, origin_, now, status, models, modes);
    std::string fingerprint = packed(made);
    std::optional<Json> unconfirmed;
    {
        auto guard = co_await mutex_.lock();
        const Instant at_now = clocks_.monotonic();
        if (inner_.last_write && at_now - *inner_.last_write < timings_.rewrite && fingerprint == inner_.last_packed) {
            if (!inner_.unconfirmed) co_return false;
            unconfirmed = std::exchange(inner_.unconfirmed, std::nullopt);
        } else {
            inner_.last_write = at_now;
            inner_.last_packed = std::move(fingerprint);
        }
    }
    if (unconfirmed) {
        // The map has no compare-and-set: a computer that read it before the last write and
        // wrote after it dropped this entry. One look a tick later tells, and writes it back.
        auto looking = store_->read();
        auto looked = co_await std::move(looking);
        if (!looked || holds(looked->second, device_, *unconfirmed)) {
            if (looked) {
                auto guard = co_await mutex_.lock();
                inner_.cache.emplace(clocks_.monotonic(), std::move(looked->second));
            }
            co_return false;
        }
        {
            auto guard = co_await mutex_.lock();
            inner_.last_write = clocks_.monotonic();
        }
    }
    auto reading = store_->read();
    auto read = co_await std::move(reading);
    if (!read) {
        co_await forget_packed();
        co_return false;
    }
    std::string record = std::move(read->first);
    // A computer writing from a read older than this write keeps the live entry it read, so
    // only an entry new to the map can go missing unseen after the read-back below.
    const bool was_live = shows_self(read->second, device_, now, timings_);
    Json merged = merge(read->second, device_, made, now, timings_);
    bool confirmed = false;
    for (int round = 0; round < kWriteRounds; ++round) {
        auto writing = store_->write(record, merged);
        auto written = co_await std::move(writing);
        if (!written) {
            co_await forget_packed();
            co_return false;
        }
        // Another computer's write made from an older read may land just after this one and
        // drop this entry: the map is read back, and written again merged with what it holds.
        auto checking = store_->read();
        auto checked = co_await std::move(checking);
        if (!checked) break;
        if (holds(checked->second, device_, made)) {
            merged = std::move(checked->second);
            confirmed = true;
            break;
        }
        record = std::move(checked->first);
        merged = merge(checked->second, device_, made, now, timings_);
    }
    auto guard = co_await mutex_.lock();
    const Instant at_now = clocks_.monotonic();
    // Spaced from the last successful write: a computer whose entry was written without a
    // break is already among the peers, one back after a gap pulls what waited meanwhile.
    const bool pull = !inner_.last_pull || at_now - *inner_.last_pull > timings_.pull_spacing;
    inner_.last_pull = at_now;
    inner_.cache.emplace(at_now, std::move(merged));
    inner_.written = made;
    // A write from an older read can still land later and drop a new entry: the next tick
    // looks once more.
    inner_.unconfirmed = was_live ? std::nullopt : std::optional<Json>(made);
    // Still dropped after every round: the next tick writes again.
    if (!confirmed) inner_.last_packed.clear();
    co_return pull;
}

rt::Task<Json> Presence::read(bool fresh) {
    auto self = shared_from_this();
    {
        auto guard = co_await mutex_.lock();
        // A map without any other computer is not reused: one that wrote alongside this one
        // may have been dropped from it, and a computer that thinks itself alone claims
        // without waiting for the others.
        if (inner_.cache && !fresh &&
            std::chrono::floor<std::chrono::seconds>(clocks_.monotonic() - inner_.cache->first) <= timings_.read_cache &&
            shows_others(inner_.cache->second, device_, clocks_.wall(), timings_))
            co_return inner_.cache->second;
    }
    auto reading = store_->read();
    auto read = co_await std::move(reading);
    auto guard = co_await mutex_.lock();
    if (read) {
        // This computer's entry was dropped by another's write: the next tick writes it back.
        if (inner_.written && behind(read->second, device_, *inner_.written)) inner_.last_packed.clear();
        inner_.cache.emplace(clocks_.monotonic(), read->second);
        co_return std::move(read->second);
    }
    co_return inner_.cache ? inner_.cache->second : Json::object();
}

}  // namespace vesparol_agent_host::presence
