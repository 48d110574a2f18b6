// Desktop presence: the entry, the merge with the stored map, the fresh entries, the
// publisher's timings on a moved clock, its store on the backend, and the presence task.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/host/presence.hpp"
#include "agent-host/src/host/presence_task.hpp"
#include "agent-host/src/setup/opener.hpp"
#include "agent-host/tests/host/host_support.hpp"
#include "testkit/json_text.hpp"

namespace {

namespace host = vesparol_agent_host::host;
namespace presence = vesparol_agent_host::presence;
namespace rt = vesparol_agent_host::rt;
using namespace std::chrono_literals;
using presence::Json;
using vesparol_agent_host::chat::thread::iso_of;
using vesparol_testkit::j;

// The zero point of the suite's time: ages are written as this value minus some milliseconds, the
// fixture's wall clock starts on it, and its monotonic clock counts from it.
constexpr std::int64_t kPresenceNoon = 1714564800000;  // 2024-05-01T12:00:00.000Z

// Some values have the wrong type on purpose: the account 7 must come out as an empty string,
// keep_awake 1 as true and holding "" as false. Codex has a runtime under brands but no client and
// no sign-in, which gives "missing".
const char* kPresenceStatus = R"({"clis":{"claude":true,"codex":false},"vendor_auth":{"claude":true,"codex":false},
    "brands":{"claude":true,"codex":true},"linked":{"claude":true,"codex":false},
    "accounts":{"claude":"ada@example.com","codex":7},
    "away":{"autostart":false,"keeps_running":true,"keep_awake":1,"holding":""}})";

// The comparison is on dumped text, so the order of the keys is checked along with the values. The
// mode's description goes in and does not come out, and the three brands the status never mentions
// still get a state and an empty account.
TEST(PresenceEntry, TheWholeEntry) {
    Json made = presence::entry("Mac A", "c0123456789abcdef", {"helper", "h1"}, kPresenceNoon, j(kPresenceStatus),
                                j(R"({"claude":["fable","opus"]})"),
                                j(R"({"claude":{"modes":[{"id":"default","name":"Default","description":"d"}],"mode_current":"default"}})"));
    EXPECT_EQ(made.dump(),
              R"({"machine":"Mac A","device":"c0123456789abcdef","app":"helper","can":["fresh"],"seen":"2024-05-01T12:00:00.000Z",)"
              R"("brands":{"claude":"connected","codex":"missing","antigravity":"detected","cursor":"detected","grok":"detected"},)"
              R"("accounts":{"claude":"ada@example.com","codex":"","antigravity":"","cursor":"","grok":""},)"
              R"("models":{"claude":["fable","opus"]},"perm_modes":{"claude":{"modes":[{"id":"default","name":"Default"}],"mode_current":"default"}},)"
              R"("away":{"autostart":false,"keeps_running":true,"keep_awake":true,"holding":false},"helper":"h1"})");
}

TEST(PresenceEntry, EmptyNamesAndMissingParts) {
    // A status without any keys still yields all five brands as "detected", but no away key at
    // all; packed puts null in that place. The packed form holds neither seen nor the names, so
    // time passing alone does not alter it.
    Json made = presence::entry("", "d", {"", ""}, kPresenceNoon, j("{}"), j(R"({"codex":[]})"), j(R"({"x":{"modes":[]}})"));
    EXPECT_EQ(made["machine"], "desktop");
    EXPECT_EQ(made["app"], "desktop");
    EXPECT_FALSE(made.contains("helper"));
    EXPECT_FALSE(made.contains("away"));
    EXPECT_EQ(made["models"], Json::object()) << "empty lists are left out";
    EXPECT_EQ(made["perm_modes"], Json::object());
    EXPECT_EQ(made["brands"].dump(),
              R"({"claude":"detected","codex":"detected","antigravity":"detected","cursor":"detected","grok":"detected"})");
    EXPECT_EQ(presence::packed(made),
              R"([{"claude":"detected","codex":"detected","antigravity":"detected","cursor":"detected","grok":"detected"},)"
              R"({"claude":"","codex":"","antigravity":"","cursor":"","grok":""},{},{},null])");
}

TEST(PresenceEntry, ListsAreCutAndDescriptionsTravelOnlyForOtherBrands) {
    // Both lists are longer than their limits: of 50 models the first 40 stay, ending at m39, and
    // of 15 modes the first 12 stay.
    Json models = Json::array();
    for (int i = 0; i < 50; ++i) models.push_back("m" + std::to_string(i));
    Json modes = Json::array();
    // The name is a number, so it must become an empty string, while the numeric id passes through
    // as it is. The long description is for a brand that loses descriptions altogether.
    for (int i = 0; i < 15; ++i) modes.push_back({{"id", i}, {"name", 5}, {"description", std::string(250, 'x') + "é"}});
    Json made = presence::entry("m", "d", {"helper", ""}, kPresenceNoon, j("{}"), Json{{"codex", models}},
                                Json{{"codex", {{"mode_current", "0"}, {"modes", modes}, {"extra", 1}}},
                                     {"custom", {{"modes", {{{"name", "N"}, {"description", "ü" + std::string(210, 'y')}}}}}}});
    EXPECT_EQ(made["models"]["codex"].size(), 40u);
    EXPECT_EQ(made["models"]["codex"].back(), "m39");
    const Json& codex = made["perm_modes"]["codex"];
    EXPECT_EQ(codex["modes"].size(), 12u);
    EXPECT_EQ(codex["modes"][0].dump(), R"({"id":0,"name":""})");
    EXPECT_EQ(codex["mode_current"], "0");
    EXPECT_EQ(codex["extra"], 1);
    // A mode without an id gets a null id. Its description starts with a two-byte letter, so the
    // cut keeps that letter and 199 more: 200 characters in 201 bytes. Counting bytes would keep
    // one letter fewer.
    const Json& custom = made["perm_modes"]["custom"]["modes"][0];
    EXPECT_EQ(custom["id"], nullptr);
    EXPECT_EQ(custom["description"], "ü" + std::string(199, 'y')) << "200 characters, not bytes";
}

TEST(PresenceEntry, BrandStates) {
    // One status text and the state expected for two brands, chosen because they differ: where
    // brands says false, the first needs a runtime while the second is plainly missing.
    struct Case {
        const char* status;
        const char* claude;
        const char* grok;
    };
    // The cases fix which fact wins. A false under brands beats a sign-in, a sign-in beats a false
    // under clis, and a false under linked turns a signed-in brand into "unlinked". Only real
    // booleans count: the sign-in "yes" leaves "detected", and a linked value of 0 or a list is
    // ignored.
    const Case cases[] = {
        {R"({"clis":{"claude":false,"grok":false}})", "missing", "missing"},
        {R"({"clis":{"claude":false,"grok":false},"vendor_auth":{"claude":true,"grok":true}})", "connected", "connected"},
        {R"({"clis":{"claude":false},"vendor_auth":{"claude":true},"brands":{"claude":false,"grok":false}})",
         "needs_runtime", "missing"},
        {R"({"brands":{"claude":false,"grok":false},"vendor_auth":{"claude":false}})", "needs_runtime", "missing"},
        {R"({"vendor_auth":{"claude":false,"grok":false}})", "needs_auth", "needs_auth"},
        {R"({"vendor_auth":{"claude":"yes"}})", "detected", "detected"},
        {R"({"vendor_auth":{"claude":true,"grok":true},"linked":{"claude":false}})", "unlinked", "connected"},
        {R"({"vendor_auth":{"claude":true},"linked":[]})", "connected", "detected"},
        {R"({"vendor_auth":{"claude":true},"linked":{"claude":0}})", "connected", "detected"},
    };
    for (const Case& c : cases) {
        Json states = presence::brand_states_from_status(j(c.status));
        EXPECT_EQ(states["claude"], c.claude) << c.status;
        EXPECT_EQ(states["grok"], c.grok) << c.status;
    }
}

// The extra text is spliced in raw before the closing brace, so it must begin with a comma and be
// valid JSON members.
Json seen_at(std::int64_t ms, std::string extra = "") {
    return j(R"({"seen":")" + iso_of(ms) + "\"" + extra + "}");
}

TEST(PresenceMap, MergeDropsTheStaleAndKeepsOrder) {
    // The age limit of the merge, which is inclusive: an entry exactly 86,400,000 ms old stays and
    // one a single millisecond older goes. Entries whose time is missing or cannot be parsed go as
    // well.
    const std::int64_t day = 86'400'000;
    Json current = Json::object();
    current["old"] = seen_at(kPresenceNoon - day);
    current["older"] = seen_at(kPresenceNoon - day - 1);
    current["me"] = seen_at(kPresenceNoon - 5000);
    current["bad"] = j(R"({"seen":"yesterday"})");
    current["none"] = j("{}");
    current["peer"] = seen_at(kPresenceNoon - 1000);
    Json mine = seen_at(kPresenceNoon);
    Json merged = presence::merge(current, "me", mine, kPresenceNoon);
    std::vector<std::string> keys;
    for (const auto& [key, value] : merged.items()) keys.push_back(key);
    // The own entry is replaced where it stood, between its neighbours, rather than moved to the
    // end.
    EXPECT_EQ(keys, (std::vector<std::string>{"old", "me", "peer"}));
    EXPECT_EQ(merged["me"], mine);

    // A stored value that is not an object counts as an empty map, so the own entry is all that
    // remains. A key that was not there before is appended last.
    merged = presence::merge(j("[]"), "new", mine, kPresenceNoon);
    EXPECT_EQ(merged, Json({{"new", mine}}));
    merged = presence::merge(current, "new", mine, kPresenceNoon);
    EXPECT_EQ(std::prev(merged.end()).key(), "new");
}

TEST(PresenceMap, TrimmingDropsTheOldestOthersAndMovesTheLast) {
    host::Timings timings;
    Json current = Json::object();
    const std::string pad(400, 'x');
    // a is the oldest, then c; b and d are recent.
    current["a"] = seen_at(kPresenceNoon - 40'000, R"(,"pad":")" + pad + "\"");
    current["b"] = seen_at(kPresenceNoon - 1'000, R"(,"pad":")" + pad + "\"");
    current["c"] = seen_at(kPresenceNoon - 30'000, R"(,"pad":")" + pad + "\"");
    current["d"] = seen_at(kPresenceNoon - 2'000, R"(,"pad":")" + pad + "\"");
    Json mine = seen_at(kPresenceNoon);
    // The size is measured on the merged map in compact form under the default timings. A cap one
    // byte below it can then be met by removing a single 400-character entry.
    const std::size_t whole = vesparol_common::json::compact(presence::merge(current, "me", mine, kPresenceNoon)).size();

    timings.cap_bytes = whole - 1;
    Json merged = presence::merge(current, "me", mine, kPresenceNoon, timings);
    std::vector<std::string> keys;
    for (const auto& [key, value] : merged.items()) keys.push_back(key);
    // The untrimmed order is a, b, c, d, me. Removing a, the oldest at 40 s, puts the last entry,
    // me, into its slot, so trimming does not preserve order as the merge does.
    EXPECT_EQ(keys, (std::vector<std::string>{"me", "b", "c", "d"})) << "the last entry took the oldest one's place";

    // Ten bytes cannot hold even the own entry, so every other one is removed and trimming has to
    // stop there.
    timings.cap_bytes = 10;
    merged = presence::merge(current, "me", mine, kPresenceNoon, timings);
    EXPECT_EQ(merged, Json({{"me", mine}})) << "the own entry stays, even over the cap";
}

TEST(PresenceMap, LiveEntries) {
    Json map = Json::object();
    // An entry is live up to and including 90,000 ms of age; the next one, 1 ms older, is dropped.
    // A time ahead of the clock is accepted, and a seen that is not text is not.
    map["edge"] = seen_at(kPresenceNoon - 90'000);
    map["gone"] = seen_at(kPresenceNoon - 90'001);
    map["future"] = seen_at(kPresenceNoon + 5'000);
    map["bad"] = j(R"({"seen":5})");
    map["recent"] = seen_at(kPresenceNoon - 10);
    auto live = presence::live_entries(map, kPresenceNoon);
    std::vector<std::string> keys;
    // Each live entry carries its map key under "key", since the result is a list. The newest
    // comes first, so the entry from the future leads.
    for (const auto& entry : live) keys.push_back(entry["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"future", "recent", "edge"}));
    EXPECT_TRUE(presence::live_entries(j("[1]"), kPresenceNoon).empty());
}

// A store in memory whose reads and writes can be made to fail.
class MemoryStore final : public presence::PresenceStore {
public:
    // Failed reads are counted too, so the counter shows how often the store was asked. The lock
    // is held for the whole body, which never suspends.
    rt::Task<std::expected<std::pair<std::string, Json>, vesparol_agent_host::pb::PbError>> read() override {
        std::lock_guard lock(mutex);
        ++reads;
        if (fail_reads > 0) {
            --fail_reads;
            co_return std::unexpected(vesparol_agent_host::pb::PbError{"down", nullptr, 503});
        }
        co_return std::pair<std::string, Json>("p1", frozen ? *frozen : map);
    }
    // The record id is ignored, as there is one map. A failed write changes neither the map nor
    // the counter, so writes counts successes only.
    rt::Task<std::expected<void, vesparol_agent_host::pb::PbError>> write(std::string, Json written) override {
        std::lock_guard lock(mutex);
        if (fail_writes > 0) {
            --fail_writes;
            co_return std::unexpected(vesparol_agent_host::pb::PbError{"down", nullptr, 503});
        }
        map = std::move(written);
        ++writes;
        // Another computer's write, made from an older read, landing right after this one.
        if (after_write) map = *std::exchange(after_write, std::nullopt);
        co_return std::expected<void, vesparol_agent_host::pb::PbError>{};
    }

    std::mutex mutex;
    Json map = Json::object();
    // Served by reads instead of the map while set.
    std::optional<Json> frozen;
    // Used once: the next successful write installs it over its own result and clears it. It does
    // not add to writes, so the counter stays that of the publisher under test.
    std::optional<Json> after_write;
    int reads = 0;
    int writes = 0;
    // How many of the coming calls still fail; each failure takes one off, after which the store
    // works again.
    int fail_reads = 0;
    int fail_writes = 0;
};

// Both clocks of the publisher are computed from one number, so moving it shifts wall and
// monotonic time together and no test has to sleep. The clocks refer to the fixture, so a
// publisher must not be used after the fixture is gone.
class Publishing : public HostTest {
protected:
    std::shared_ptr<presence::Presence> make(std::shared_ptr<presence::PresenceStore> store, std::string device) {
        presence::Clocks clocks;
        clocks.wall = [this] { return wall_ms_.load(); };
        clocks.monotonic = [this] { return base_ + std::chrono::milliseconds(wall_ms_.load() - kPresenceNoon); };
        return presence::Presence::make(std::move(store), std::move(device), "Mac", {"helper", "h1"}, {}, clocks);
    }
    // The result says whether a pull should follow, not whether the publication worked: it is
    // false after a failure, but also after an unchanged tick or an ordinary rewrite.
    bool publish(presence::Presence& p, const char* status = kPresenceStatus) {
        return run(p.publish(j(status), j("{}"), j("{}")));
    }
    // Sets the time counted from noon; it does not add to the time set before.
    void at(std::chrono::milliseconds since_noon) { wall_ms_ = kPresenceNoon + since_noon.count(); }

    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    // Atomic because the concurrent test advances it from several tasks while the publisher's
    // clocks read it.
    std::atomic<std::int64_t> wall_ms_{kPresenceNoon};
    const presence::Instant base_ = std::chrono::steady_clock::now();
};

TEST_F(Publishing, UnchangedEntriesAreWrittenEveryThirtySecondsAndPullsFollowAGap) {
    auto p = make(store, "d1");
    struct Step {
        std::chrono::milliseconds at;
        const char* status;
        int writes;
        bool pull;
    };
    // Differs from the first status in parts that are published, so it counts as a change the
    // first time it is sent and as unchanged in the steps after that.
    const char* changed = R"({"accounts":{"claude":"other@example.com"}})";
    const Step steps[] = {
        {0s, kPresenceStatus, 1, true},       // the first write pulls
        {10s, kPresenceStatus, 1, false},     // unchanged, 10 s later
        {20s, changed, 2, false},     // changed: written at once, no pull within 60 s of a write
        {49'999ms, changed, 2, false},
        {50s, changed, 3, false},     // 30 s after the last write
        {80s, changed, 4, false},
        {141s, changed, 5, true},     // 61 s after the last write: back after a gap
    };
    for (const Step& s : steps) {
        at(s.at);
        EXPECT_EQ(publish(*p, s.status), s.pull) << s.at.count();
        EXPECT_EQ(store->writes, s.writes) << s.at.count();
    }
    // The stored time is that of the last write, so peers see the entry as live again after the
    // gap.
    EXPECT_EQ(store->map["d1"]["seen"], iso_of(kPresenceNoon + 141'000));
}

TEST_F(Publishing, AFailedReadOrWriteIsRetriedAtTheNextTick) {
    auto p = make(store, "d1");
    store->fail_reads = 1;
    EXPECT_FALSE(publish(*p));
    at(10s);
    EXPECT_TRUE(publish(*p)) << "written although unchanged, and the first success pulls";
    EXPECT_EQ(store->writes, 1);
    store->fail_writes = 1;
    at(20s);
    // The changed entry fails to be written at 20 s and must go out at 30 s. The last success was
    // at 10 s, so the 30 s interval is not yet over: only a publisher that did not take the failed
    // entry as published writes here. The 20 s gap is too short for a pull.
    EXPECT_FALSE(publish(*p, R"({"away":{}})"));
    at(30s);
    EXPECT_FALSE(publish(*p, R"({"away":{}})"));
    EXPECT_EQ(store->writes, 2);
}

// The map that another computer, dB, writes from a read older than this computer's write.
Json other_only(std::int64_t seen_ms) {
    return Json{{"dB", Json{{"device", "dB"}, {"machine", "Mac B"}, {"seen", iso_of(seen_ms)}}}};
}

TEST_F(Publishing, AnEntryDroppedByAnotherComputersWriteIsWrittenBackMerged) {
    struct Case {
        const char* name;
        // Whether dB's write lands just after this computer's write, or after its read-back.
        bool before_read_back;
        int writes_at_once;
    };
    const std::vector<Case> cases{
        {"lands before the read-back", true, 2},
        {"lands after the read-back", false, 1},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        // A new store and the clock back at noon give each case counters from zero and a first
        // publication.
        store = std::make_shared<MemoryStore>();
        at(0s);
        auto a = make(store, "dA");
        if (one.before_read_back) store->after_write = other_only(kPresenceNoon);
        EXPECT_TRUE(publish(*a));
        // With the other write landing first, the read-back misses dA and the same publication
        // writes again, merged with dB: two writes. Otherwise the read-back finds dA, and the
        // second write comes only at the next tick.
        EXPECT_EQ(store->writes, one.writes_at_once);
        if (!one.before_read_back) store->map = other_only(kPresenceNoon);
        // The next tick, unchanged: it looks once and writes the entry back when it is gone.
        at(10s);
        EXPECT_FALSE(publish(*a));
        EXPECT_EQ(store->writes, 2);
        EXPECT_TRUE(store->map.contains("dA") && store->map.contains("dB")) << store->map.dump();
        // A read that does not ask for fresh data must be answered from memory, so the store's
        // counter may not move.
        int reads = store->reads;
        EXPECT_TRUE(run(a->read(false)).contains("dB")) << "the map read back is the cache";
        EXPECT_EQ(store->reads, reads);
        // Once a look found it, unchanged ticks within the rewrite interval neither read nor write.
        at(20s);
        EXPECT_FALSE(publish(*a));
        // Counted only after the 20 s tick, because in the second case the entry was written back
        // at 10 s, new to the map once more, and that tick may still look for it.
        reads = store->reads;
        at(25s);
        EXPECT_FALSE(publish(*a));
        EXPECT_EQ(store->reads, reads);
        EXPECT_EQ(store->writes, 2);
    }
}

TEST_F(Publishing, OnlyAnEntryNewToTheMapIsLookedForAgainAtTheNextTick) {
    auto p = make(store, "d1");
    struct Tick {
        std::chrono::milliseconds at;
        int reads;  // so far: each write reads the map before and after it
        int writes;
    };
    // The reads add up as two for the first write, one look, then two for each rewrite: 2, 3, 5,
    // 7. A read at 40 s or 70 s would mean that a rewritten entry is looked for without need.
    const Tick ticks[] = {
        {0s, 2, 1},   // the first write
        {10s, 3, 1},  // the entry was new: one look
        {20s, 3, 1},
        {30s, 5, 2},  // rewritten over its own live entry
        {40s, 5, 2},  // nothing to look for: a write from an older read keeps the entry
        {60s, 7, 3},
        {70s, 7, 3},
    };
    for (const Tick& t : ticks) {
        at(t.at);
        publish(*p);
        EXPECT_EQ(store->reads, t.reads) << t.at.count();
        EXPECT_EQ(store->writes, t.writes) << t.at.count();
    }
}

TEST_F(Publishing, TwoComputersPublishingFromOneReadBothEndUpInTheMap) {
    auto a = make(store, "dA");
    auto b = make(store, "dB");
    // dB read the map before dA wrote, and its write lands just after dA's.
    Json b_entry = presence::entry("Mac B", "dB", {"helper", "h2"}, kPresenceNoon, j(kPresenceStatus), j("{}"), j("{}"));
    // This map holds dB alone, so it wipes out dA's first write. dA has to notice this in its
    // read-back and write again, merged, before publish returns.
    store->after_write = Json{{"dB", b_entry}};
    publish(*a);
    EXPECT_TRUE(store->map.contains("dA") && store->map.contains("dB")) << store->map.dump();
    at(1s);
    publish(*b);
    EXPECT_TRUE(store->map.contains("dA") && store->map.contains("dB")) << store->map.dump();
    for (auto* p : {a.get(), b.get()}) {
        std::vector<std::string> keys;
        for (const Json& live : presence::live_entries(run(p->read(false)), kPresenceNoon + 1'000)) keys.push_back(live["key"]);
        // Live entries come newest first, and the two caches hold different times for dB, so the
        // keys are sorted to compare membership only.
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, (std::vector<std::string>{"dA", "dB"})) << p->device();
    }
}

TEST_F(Publishing, AWriteDroppedAtEveryRoundIsWrittenAgainAtTheNextTick) {
    auto a = make(store, "dA");
    store->frozen = Json::object();  // every read misses the entry
    EXPECT_TRUE(publish(*a));
    // The exact number of rounds is left open; the test needs only that there was a second write
    // and that the publisher gave up although no read ever showed the entry.
    const int writes = store->writes;
    EXPECT_GT(writes, 1) << "written again after the read-back missed it";
    // Reads serve the real map again, emptied as if the writes had been lost. The status is
    // unchanged and only 10 s have passed, so nothing but the unconfirmed entry can cause the next
    // write.
    store->frozen.reset();
    store->map = Json::object();
    at(10s);
    publish(*a);
    EXPECT_GT(store->writes, writes) << "unchanged, but never seen stored";
    EXPECT_TRUE(store->map.contains("dA"));
}

TEST_F(Publishing, AMapWithoutAnotherComputerIsReadAgainAndMissingOwnEntryIsRewritten) {
    auto a = make(store, "dA");
    EXPECT_TRUE(publish(*a));
    at(1s);
    // The cached map is one second old, well within its lifetime, but shows this computer alone.
    // Such a map is asked for again, so that a computer that has just appeared is not hidden until
    // the cache expires.
    const int reads = store->reads;
    store->map["dB"] = other_only(kPresenceNoon)["dB"];
    EXPECT_TRUE(run(a->read(false)).contains("dB")) << "a map of this computer alone was reused";
    EXPECT_EQ(store->reads, reads + 1);
    EXPECT_TRUE(run(a->read(false)).contains("dB"));
    EXPECT_EQ(store->reads, reads + 1) << "a map showing another computer is reused";
    // The next tick confirms the entry; then another computer's write drops it.
    at(10s);
    EXPECT_FALSE(publish(*a));
    const int writes = store->writes;
    store->map = other_only(kPresenceNoon + 12'000);
    at(12s);
    // This forced read is what discovers the loss. The tick at 15 s then writes, though the status
    // is the same and the 30 s interval has not passed.
    run(a->read(true));
    at(15s);
    publish(*a);
    EXPECT_EQ(store->writes, writes + 1) << "the read that missed the entry makes the next tick write";
    EXPECT_TRUE(store->map.contains("dA") && store->map.contains("dB")) << store->map.dump();
}

// The task shares ownership of the publisher but holds a plain pointer to the clock, so the
// fixture must outlive it; the test joins every task before it ends.
rt::Task<void> publish_and_read(std::shared_ptr<presence::Presence> p, std::atomic<std::int64_t>* wall, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        // Each round moves the shared clock by 11 s, more than a cached map lasts. Even rounds
        // force a fresh read and odd ones allow the cache, so both paths run against publications.
        wall->fetch_add(11'000);
        auto publishing = p->publish(j(kPresenceStatus), j(R"({"claude":["opus"]})"), j("{}"));
        co_await std::move(publishing);
        auto reading = p->read(i % 2 == 0);
        Json map = co_await std::move(reading);
        EXPECT_TRUE(map.is_object());
    }
}

TEST_F(Publishing, PublicationsAndReadsFromManyTasksAtOnce) {
    auto p = make(store, "d1");
    std::vector<rt::JoinHandle<void>> tasks;
    // Eight tasks of 40 rounds make 320 publications on one publisher. How they interleave is not
    // fixed, so the checks below ask only that all tasks finish, something was written and the
    // entry is stored.
    for (int i = 0; i < 8; ++i) tasks.push_back(rt::spawn(runtime, publish_and_read(p, &wall_ms_, 40)));
    for (auto& task : tasks) EXPECT_TRUE(run(task.join()));
    EXPECT_GE(store->writes, 1);
    EXPECT_TRUE(run(p->read(true)).contains("d1"));
}

TEST_F(Publishing, ReadsAreCachedForNineWholeSeconds) {
    auto p = make(store, "d1");
    // The map shows another computer, which is what makes it reusable; the changed store below
    // must stay unseen at 9,999 ms.
    store->map = j(R"({"x":{"seen":"2024-05-01T12:00:00.000Z"}})");
    EXPECT_EQ(run(p->read(false)).size(), 1u);
    store->map = j("{}");
    at(9'999ms);
    EXPECT_EQ(run(p->read(false)).size(), 1u);
    EXPECT_EQ(store->reads, 1);
    EXPECT_EQ(run(p->read(true)).size(), 0u) << "fresh asks the store";
    // The last map is the empty one from the forced read, and it is no longer reusable, so the
    // store is asked and fails. The reader gets that last map instead of an error.
    at(20s);
    store->fail_reads = 1;
    EXPECT_EQ(run(p->read(false)), j("{}")) << "the last map";
    auto failing = std::make_shared<MemoryStore>();
    failing->fail_reads = 5;
    EXPECT_EQ(run(make(failing, "d3")->read(false)), Json::object()) << "none ever read";
}

TEST_F(Publishing, TheBackendStore) {
    // The old entry is one minute old and must survive the merge, so its presence in the written
    // map shows that the stored map was extended, not replaced.
    ws.add_collection("preferences", {j(R"({"id":"p1","user":"u1","desktop_presence":{"old":{"seen":"2024-05-01T11:59:00.000Z"}}})")});
    auto p = make(std::make_shared<presence::PbStore>(pb), "c0123456789abcdef");
    EXPECT_TRUE(publish(*p));
    auto seen = ws.requests();
    // The read, the write, and the read-back.
    ASSERT_EQ(seen.size(), 3u);
    // One record is asked for, filtered by the signed-in user and limited to its id and the
    // presence map. The read-back sends the very same request.
    const std::string listing =
        "GET /api/collections/preferences/records?page=1&perPage=1&skipTotal=1&filter=user%20%3D%20%27u1%27"
        "&fields=id%2Cdesktop_presence";
    EXPECT_EQ(seen[0].method + " " + seen[0].target, listing);
    EXPECT_EQ(seen[1].method + " " + seen[1].target, "PATCH /api/collections/preferences/records/p1");
    EXPECT_EQ(seen[2].method + " " + seen[2].target, listing);
    // The patch carries the whole merged map, not just the own entry, with the stored entry first
    // and the new one appended.
    Json body = seen[1].json();
    ASSERT_TRUE(body["desktop_presence"].is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : body["desktop_presence"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"old", "c0123456789abcdef"}));
    EXPECT_EQ(body["desktop_presence"]["c0123456789abcdef"]["seen"], "2024-05-01T12:00:00.000Z");

    // No record, a record without an id, and one with an empty id: none can be patched, so the
    // read reports 404 and the publication stops before sending a write.
    for (const char* records : {"[]", R"([{"user":"u1","desktop_presence":{}}])", R"([{"id":"","user":"u1"}])"}) {
        std::vector<Json> listed = j(records).get<std::vector<Json>>();
        ws.add_collection("preferences", listed);
        // Forgets the requests made so far, or the successful patch above would be counted against
        // this case.
        ws.clear_requests();
        auto fresh = make(std::make_shared<presence::PbStore>(pb), "d9");
        EXPECT_FALSE(publish(*fresh)) << records;
        EXPECT_TRUE(ws.requests("PATCH", "/api/collections/**").empty()) << records;
        auto read = run(presence::PbStore(pb).read());
        ASSERT_FALSE(read) << records;
        EXPECT_EQ(read.error().status, 404);
        EXPECT_EQ(read.error().message, "The requested resource wasn't found.");
    }
}

// ---- The task ----

TEST(PresenceLists, LiveSessionsFeedTheLists) {
    // The list held beforehand must be replaced by what a live session reports, not extended.
    host::ModelLists models{{"codex", {"old"}}};
    Json modes = Json::object();
    // The first session names one model twice, with and without a bracketed suffix, and gives it
    // once. The second has no brand and the third a numeric one, so both fall back to the status's
    // own brand. The second's empty model list is passed over, and its numeric current mode
    // becomes an empty string.
    Json status = j(R"({"brand":"codex","sessions":[
        {"brand":"claude","models":{"availableModels":[{"modelId":"opus[1m]"},{"modelId":"opus"}]},
         "modes":{"availableModes":[{"id":"plan"}],"currentModeId":"plan"}},
        {"models":{"availableModels":[]},"modes":{"availableModes":[{"id":"auto"}],"currentModeId":5}},
        {"brand":7,"models":{"availableModels":[{"id":"gpt-5"}]}}]})");
    host::live_lists(status, models, modes);
    EXPECT_EQ(models, (host::ModelLists{{"claude", {"opus"}}, {"codex", {"gpt-5"}}}));
    EXPECT_EQ(modes.dump(), R"({"claude":{"modes":[{"id":"plan"}],"mode_current":"plan"},"codex":{"modes":[{"id":"auto"}],"mode_current":""}})");
    // Sessions that are not a list leave what was gathered before in place.
    host::live_lists(j(R"({"sessions":{}})"), models, modes);
    EXPECT_EQ(models.size(), 2u);
}

// Runs the presence task on the same store and movable clock, with the status, the pull and the
// spawning replaced by members a test can set or inspect.
class Ticking : public Publishing {
protected:
    void SetUp() override {
        Publishing::SetUp();
        opener = vesparol_agent_host::setup::AgentOpener::create(manager(), pb, env);
        host::PresenceTask::Parts parts;
        parts.manager = manager();
        parts.env = env;
        parts.opener = opener;
        parts.presence = make(store, "d1");
        // The coroutine reaches the fixture through the closure's capture, so the closure kept in
        // the parts has to outlive any pull made from it.
        parts.pull = [this]() -> rt::Task<void> {
            ++pulls;
            co_return;
        };
        // Background work is collected instead of being handed to the runtime, so a test can count
        // what a tick asked for and run just the task it picks.
        parts.spawn = [this](rt::Task<void> task) { spawned.push_back(std::move(task)); };
        // Reads the member at each call, so a test changes the status between ticks by assigning
        // to it.
        parts.status = [this]() -> rt::Task<Json> { co_return status; };
        parts.monotonic = [this] { return base_ + std::chrono::milliseconds(wall_ms_.load() - kPresenceNoon); };
        // Shared with the test, which fills in lists as if a refresh had brought them.
        parts.refreshed = refreshed;
        task = std::make_unique<host::PresenceTask>(std::move(parts));
    }
    void tick() { run(task->tick()); }

    std::shared_ptr<vesparol_testkit::FakeHostEnv> env = std::make_shared<vesparol_testkit::FakeHostEnv>();
    std::shared_ptr<vesparol_agent_host::setup::AgentOpener> opener;
    std::unique_ptr<host::PresenceTask> task;
    std::vector<rt::Task<void>> spawned;
    std::shared_ptr<vesparol_agent_host::agent::LearntModels> refreshed =
        std::make_shared<vesparol_agent_host::agent::LearntModels>();
    int pulls = 0;
    Json status = j(R"({"vendor_auth":{"codex":true,"grok":true,"claude":true},
        "sessions":[{"brand":"claude","models":{"availableModels":[{"modelId":"opus"}]}}]})");
};

TEST_F(Ticking, ATickPublishesFeedsTheOpenerAndAsksForRefreshes) {
    tick();
    EXPECT_EQ(store->writes, 1);
    EXPECT_EQ(store->map["d1"]["models"].dump(), R"({"claude":["opus"]})");
    EXPECT_EQ(opener->models_live("claude"), std::vector<std::string>{"opus"});
    // Claude already has a list from its live session, so only the other two signed-in brands are
    // refreshed. The assertion stops the test on a wrong count, as taking the last of an empty
    // vector would be undefined.
    ASSERT_EQ(spawned.size(), 3u) << "codex and grok refreshes, then the pull";
    run(std::move(spawned.back()));
    EXPECT_EQ(pulls, 1);

    // The refreshes are dropped without having run, and still none is due at 600 s: the interval
    // counts from when they were asked for, not from when they finish.
    spawned.clear();
    at(600s);
    tick();
    EXPECT_EQ(spawned.size(), 1u) << "no refresh within 600 s of the last; a pull after the gap";
    spawned.clear();
    // One millisecond past the interval, which must be exceeded and not just reached. The entry
    // was written 1 ms ago, so this tick adds neither a write nor a pull.
    at(600'001ms);
    tick();
    EXPECT_EQ(spawned.size(), 2u) << "both refreshes again, no write and no pull";
    EXPECT_EQ(store->writes, 2);
}

TEST_F(Ticking, RefreshedListsJoinOnlyForBrandsNotYetKnown) {
    status = j(R"({"vendor_auth":{"codex":true,"grok":true},"sessions":[{"brand":"codex","models":{"availableModels":[{"id":"live"}]}}]})");
    tick();
    EXPECT_EQ(spawned.size(), 2u) << "grok's refresh, and the pull";
    {
        // The lists are guarded by their own mutex; the block ends before the next tick so that
        // the lock is free again.
        std::lock_guard lock(refreshed->mutex);
        refreshed->lists = {{"codex", {"learnt"}}, {"grok", {"grok-4"}}};
    }
    // With no sessions left, codex must keep the list its session gave earlier, even though a
    // learnt one is now at hand; grok had none and takes the learnt one.
    status = j("{}");
    at(10s);
    tick();
    EXPECT_EQ(task->models(), (host::ModelLists{{"codex", {"live"}}, {"grok", {"grok-4"}}}));
    EXPECT_EQ(opener->models_live("grok"), std::vector<std::string>{"grok-4"});
    EXPECT_EQ(opener->models_live("codex"), std::vector<std::string>{"live"}) << "lists never shrink nor yield";
}

}  // namespace
