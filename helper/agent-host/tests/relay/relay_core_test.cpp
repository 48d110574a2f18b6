/*
 * Checks the rules by which several computers sharing a chat thread settle who takes a message,
 * who hosts the thread and when work left by a silent computer may be taken over. Most tests feed
 * a table of small JSON records to one or two rules and print the case on failure. The current
 * time is passed in rather than read from a clock, so limits such as 75 s and 30 s are checked to
 * the millisecond. The rules lean on one another: a message is takeable when it is untaken or its
 * claim is orphaned, and the waiting list gathers both kinds. Missing, falsy and wrongly typed
 * values appear throughout, because the rules must give an answer for them too.
 */
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/relay_core.hpp"
#include "testkit/json_text.hpp"

namespace {

namespace core = vesparol_agent_host::relay_core;
using core::Json;
using vesparol_agent_host::chat::thread::iso_of;

using vesparol_testkit::j;
// Splits a JSON array text into its elements, the form in which the rules take messages and
// computers. Malformed text, or a value that is not an array, throws and so fails the test that
// passed it.
std::vector<Json> rows(const char* text) { return Json::parse(text).get<std::vector<Json>>(); }

// Every age in the tests is a subtraction from this fixed instant, so a case written as 74,999 ms
// old stays exactly that old however slowly the tests run.
constexpr std::int64_t kNow = 1'714'564'800'000;  // 2024-05-01T12:00:00.000Z

// A message is free when its role is exactly "user", its content is not empty and neither
// relay_claim nor relay_withdrawn holds a truthy value. Null and "" leave a mark unset, while 1
// sets it. The role comparison respects case, and a value that is not an object is simply not
// free.
TEST(RelayCore, Untaken) {
    struct Case {
        const char* message;
        bool free;
    };
    const Case cases[] = {
        {R"({"role":"user","content":"hi"})", true},
        {R"({"role":"user","content":"  "})", true},  // blanks are content here
        {R"({"role":"user","content":"hi","relay_claim":null})", true},
        {R"({"role":"user","content":"hi","relay_claim":""})", true},
        {R"({"role":"user","content":"hi","relay_claim":{}})", false},  // an object is truthy
        {R"({"role":"user","content":"hi","relay_withdrawn":1})", false},
        {R"({"role":"user","content":""})", false},
        {R"({"role":"user"})", false},
        {R"({"role":"assistant","content":"hi"})", false},
        {R"({"role":"User","content":"hi"})", false},
        {R"("user")", false},
    };
    for (const Case& c : cases) EXPECT_EQ(core::untaken(j(c.message)), c.free) << c.message;
}

// The rank is the number of distinct devices that sort ahead of the own one: the preferred device
// first, then ready ones, then the rest, by name within each group. With b and c ready and a not,
// the order is b, c, a, so c gets 1. Preferring a moves it to the front and c gets 2. A device
// listed twice counts once, and an empty own device gets 0.
TEST(RelayCore, ClaimRank) {
    // The three flags hold true, a number and a text on purpose: readiness asks for truthy values,
    // not for the literal true.
    const char* ready = R"({"autostart":true,"keeps_running":1,"keep_awake":"y"})";
    auto peer = [&](const char* device, bool is_ready) {
        Json p{{"device", device}};
        // The peer that is not ready differs only in keep_awake, so the expected ranks also show
        // that two of the three flags are not enough. Without that, a would come before b and c by
        // name and get rank 0 instead of 2.
        if (is_ready) p["away"] = j(ready);
        else p["away"] = j(R"({"autostart":true,"keeps_running":true,"keep_awake":false})");
        return p;
    };
    struct Case {
        std::vector<Json> peers;
        const char* own;
        const char* preferred;
        std::uint32_t rank;
    };
    const Case cases[] = {
        {{peer("b", true), peer("a", false), peer("c", true)}, "c", "", 1},
        {{peer("b", true), peer("a", false), peer("c", true)}, "c", "a", 2},
        {{peer("b", true), peer("a", false), peer("c", true)}, "a", "a", 0},
        {{peer("b", true), peer("a", false), peer("c", true)}, "a", "", 2},
        // The first entry of a device decides its flags.
        {{peer("b", true), peer("a", false), peer("a", true)}, "a", "", 1},
        {{peer("a", false), peer("b", false), peer("a", true)}, "b", "", 1},
        // An own device nobody lists is appended, not ready.
        {{peer("x", true)}, "a", "", 1},
        {{peer("x", false)}, "a", "", 0},
        {{peer("x", true)}, "", "", 0},
        // Peers without a text device are dropped; a proper prefix sorts first.
        {{j(R"({"device":7})"), j(R"({"away":{}})"), peer("ab", false), peer("a", false)}, "ab", "", 1},
        // A preference nobody has separates no one.
        {{peer("b", false), peer("a", false)}, "b", "zz", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(core::claim_rank(c.own, c.peers, c.preferred), c.rank) << c.own << " prefer " << c.preferred;
}

// A chosen computer counts only as a text; a number or a backend that is null gives "". An empty
// or absent choice then falls back to the second argument. The keys carry a prefix for their kind,
// helper before desktop, and an empty id adds no key, so no bare "helper:" can match a folder by
// accident.
TEST(RelayCore, ComputersAndKeys) {
    EXPECT_EQ(core::chosen_computer(j(R"({"computer":"d1"})")), "d1");
    EXPECT_EQ(core::chosen_computer(j(R"({"computer":5})")), "");
    EXPECT_EQ(core::chosen_computer(j("null")), "");
    EXPECT_EQ(core::preferred_computer(j(R"({"computer":"d1"})"), "f"), "d1");
    EXPECT_EQ(core::preferred_computer(j(R"({"computer":""})"), "f"), "f");
    EXPECT_EQ(core::preferred_computer(j("[]"), "f"), "f");
    EXPECT_EQ(core::computer_keys("D", "H"), (std::vector<std::string>{"helper:H", "desktop:D"}));
    EXPECT_EQ(core::computer_keys("D", ""), (std::vector<std::string>{"desktop:D"}));
    EXPECT_EQ(core::computer_keys("", "H"), (std::vector<std::string>{"helper:H"}));
    EXPECT_TRUE(core::computer_keys("", "").empty());
}

// A folder binds the thread to a device when its path is not blank and its computer key matches a
// listed computer with a device text. The order of the folders does not settle it: in the second
// case p1's folder comes first, yet the answer is "me", the computer listed first. Keys without a
// known prefix, such as "board", bind nothing, and folders that are not an array give "".
TEST(RelayCore, BoundDevice) {
    // The four entries cover a computer with both ids, one with only a device, one with only a
    // helper and another with both. A helper key is translated to the device of the same entry, so
    // helper:h3 yields p3, and h2 has nothing to translate to.
    const std::vector<Json> computers = rows(R"([{"device":"me","helper":"h1"},{"device":"p1"},{"helper":"h2"},
        {"device":"p3","helper":"h3"}])");
    struct Case {
        const char* folders;
        const char* device;
    };
    const Case cases[] = {
        {R"([{"path":"/a","computer":"desktop:p1"}])", "p1"},
        {R"([{"path":"/a","computer":"desktop:p1"},{"path":"/b","computer":"helper:h1"}])", "me"},
        {R"([{"path":"  ","computer":"helper:h1"},{"path":"/a","computer":"desktop:p1"}])", "p1"},
        {R"([{"path":"/w\u0000x","computer":"helper:h1"}])", ""},
        {R"([{"path":"/a","computer":"helper:h2"}])", ""},  // that computer has no device text
        {R"([{"path":"/a","computer":"helper:h3"}])", "p3"},
        {R"([{"path":"/a"},{"path":"/b","computer":""},{"path":"/c","computer":"board"}])", ""},
        {R"({"path":"/a","computer":"desktop:p1"})", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(core::bound_device(j(c.folders), computers), c.device) << c.folders;
}

// The folders are searched in passes: first one whose computer is among the given keys, then one
// bound to no computer, then one marked "board". A folder bound to some other computer is not
// picked even if it is the only one, since its path belongs to a different machine. In the second
// case the own folder stands last and still wins, and its path comes back trimmed, " /mine\n"
// becoming "/mine".
TEST(RelayCore, PickFolder) {
    const std::vector<std::string> keys = {"helper:H", "desktop:D"};
    struct Case {
        const char* folders;
        std::vector<std::string> keys;
        const char* path;
    };
    const Case cases[] = {
        {R"([{"path":" ","computer":"helper:H"},{"path":"/w","computer":"board"},{"path":"/u"}])", keys, "/u"},
        {R"([{"path":"/b","computer":"board"},{"path":"/u","computer":""},{"path":" /mine\n","computer":"desktop:D"}])",
         keys, "/mine"},
        {R"([{"path":"/b","computer":"board"},{"path":"/o","computer":"desktop:X"}])", keys, "/b"},
        {R"([{"path":"/n","computer":7},{"path":"/b","computer":"board"}])", keys, "/n"},  // not a text: unbound
        {R"([{"path":"/o","computer":"desktop:X"}])", keys, ""},
        {R"([{"path":"/m","computer":"desktop:D"},{"path":"/u"}])", {}, "/u"},  // no keys: pass one skipped
        {R"([{"path":"/w\u0000x"},{"path":"/b","computer":"board"}])", keys, "/b"},  // NUL makes it blank
        {R"([{"path":"/w\u0000x"}])", keys, ""},
        {R"({"path":"/u"})", keys, ""},
        {R"("/u")", keys, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(core::pick_folder(j(c.folders), c.keys), c.path) << c.folders;
}

// A kickoff key is returned only when the kickoff flag is truthy and kickoff_push is a text. The
// flag alone or the key alone gives "", so callers can take an empty result as an ordinary
// message.
TEST(RelayCore, KickoffAndLastClaimer) {
    EXPECT_EQ(core::kickoff_of(j(R"({"kickoff":true,"kickoff_push":"k1"})")), "k1");
    EXPECT_EQ(core::kickoff_of(j(R"({"kickoff":0,"kickoff_push":"k1"})")), "");
    EXPECT_EQ(core::kickoff_of(j(R"({"kickoff":true,"kickoff_push":5})")), "");
    EXPECT_EQ(core::kickoff_of(j(R"({"kickoff_push":"k1"})")), "");

    // The search wants the latest claim with a usable device, not merely the latest claim. The
    // entries with "" and 3 and the one without a claim are passed over, which leaves b, and b
    // beats the earlier a.
    EXPECT_EQ(core::last_claimer(rows(R"([{"relay_claim":{"device":"a"}},{"relay_claim":{"device":"b"}},
        {"relay_claim":{"device":""}},{"relay_claim":{"device":3}},{"role":"assistant"}])")),
              "b");
    EXPECT_EQ(core::last_claimer(rows(R"([{"relay_claim":true},{}])")), "");
    EXPECT_EQ(core::last_claimer({}), "");
}

// Two questions are asked of each case. Owning the session fails only while an acp backend of
// another device has a fresh stamp. Hosting looks first at the chosen computer, and only without
// one does it ask about that fresh remote session, where the last claimer decides. The answers can
// therefore differ: a computer may host a thread by choice or by claim while the session still
// belongs to another.
TEST(RelayCore, SessionsAndHosting) {
    const Json remote = j(R"({"kind":"acp","device":"other"})");
    const std::vector<Json> mine_last = rows(R"([{"relay_claim":{"device":"other"}},{"relay_claim":{"device":"me"}}])");
    const std::vector<Json> theirs_last = rows(R"([{"relay_claim":{"device":"me"}},{"relay_claim":{"device":"other"}}])");
    // These two stamps sit on either side of the limit. At 74,999 ms the other computer still
    // counts as present, and at 75,000 ms it no longer does, so the comparison must exclude the
    // limit itself.
    const Json seen_74999 = iso_of(kNow - 74'999);
    const Json seen_75000 = iso_of(kNow - 75'000);

    EXPECT_TRUE(core::relay_backend_remote(remote, "me"));
    EXPECT_FALSE(core::relay_backend_remote(remote, ""));
    EXPECT_FALSE(core::relay_backend_remote(remote, "other"));
    EXPECT_FALSE(core::relay_backend_remote(j(R"({"kind":"server","device":"other"})"), "me"));
    EXPECT_FALSE(core::relay_backend_remote(j(R"({"kind":"acp","device":""})"), "me"));

    struct Case {
        const char* name;
        Json backend;
        Json seen;
        std::vector<Json> messages;
        const char* own;
        bool hosts;
        bool owns;
    };
    // A stamp that is missing or cannot be read counts as no sign of life, so this computer hosts
    // and owns. A stamp 5 s ahead counts as fresh, which keeps a small difference between two
    // clocks from handing the thread to both computers. With an empty own device nothing is held
    // to be remote, hence true for both.
    const Case cases[] = {
        {"chosen other beats own claim", j(R"({"computer":"other","kind":"acp","device":"me"})"), seen_74999, mine_last,
         "me", false, true},
        {"chosen me", j(R"({"computer":"me","kind":"acp","device":"other"})"), seen_74999, theirs_last, "me", true,
         false},
        {"no backend", j("null"), Json(), theirs_last, "me", true, true},
        {"own session", j(R"({"kind":"acp","device":"me"})"), seen_74999, theirs_last, "me", true, true},
        {"seen not a text", remote, Json(5), theirs_last, "me", true, true},
        {"seen unreadable", remote, Json("soon"), theirs_last, "me", true, true},
        {"fresh, own claim last", remote, seen_74999, mine_last, "me", true, false},
        {"fresh, their claim last", remote, seen_74999, theirs_last, "me", false, false},
        {"stale regardless of claims", remote, seen_75000, theirs_last, "me", true, true},
        {"seen in the future", remote, Json(iso_of(kNow + 5000)), theirs_last, "me", false, false},
        {"empty own device", remote, seen_74999, mine_last, "", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::hosts_thread(c.backend, c.seen, c.messages, c.own, kNow), c.hosts) << c.name;
        EXPECT_EQ(core::host_owns_session(c.backend, c.seen, c.own, kNow), c.owns) << c.name;
    }
}

// Adoption takes no time and no stamp, so unlike hosting it cannot be won by waiting for the other
// computer to go stale. A chosen computer decides alone, even against the own device and the own
// claim in the first case. Without a choice, the own device or the own last claim is enough. With
// neither a backend nor a claim, nothing stands in the way.
TEST(RelayCore, MayAdopt) {
    const std::vector<Json> theirs = rows(R"([{"relay_claim":{"device":"other"}}])");
    const std::vector<Json> mine = rows(R"([{"relay_claim":{"device":"me"}}])");
    EXPECT_FALSE(core::may_adopt(j(R"({"computer":"x","device":"me"})"), mine, "me"));
    EXPECT_TRUE(core::may_adopt(j(R"({"computer":"me"})"), theirs, "me"));
    EXPECT_TRUE(core::may_adopt(j(R"({"device":"me"})"), theirs, "me"));
    EXPECT_FALSE(core::may_adopt(j(R"({"device":"x"})"), theirs, "me"));
    EXPECT_TRUE(core::may_adopt(j(R"({"device":"x"})"), mine, "me"));
    EXPECT_TRUE(core::may_adopt(j("null"), {}, "me"));
}

// A control mark counts only on an acp backend of the own device and only while it is less than
// 30,000 ms old, so 29,999 passes and 30,000 does not. A mark slightly ahead of the local clock
// still counts. The empty own case gives the backend an empty device as well, to show that two
// empty ids are not a match.
TEST(RelayCore, ControlFor) {
    auto record = [](std::int64_t at, const char* kind = "acp", const char* device = "me") {
        // The doubled braces matter: Json turns a list of pairs that start with a text into an
        // object. With single braces, the value of relay_control would become an array of two
        // texts and the rule would find no "at" in it.
        return Json{{"backend", {{"kind", kind}, {"device", device}}}, {"relay_control", {{"at", iso_of(at)}}}};
    };
    struct Case {
        const char* name;
        Json record;
        const char* own;
        bool fresh;
    };
    const Case cases[] = {
        {"30000 ms old", record(kNow - 30'000), "me", false},
        {"29999 ms old", record(kNow - 29'999), "me", true},
        {"5 s ahead", record(kNow + 5'000), "me", true},
        {"another device", record(kNow, "acp", "other"), "me", false},
        {"not acp", record(kNow, "server"), "me", false},
        {"empty own", record(kNow, "acp", ""), "", false},
        {"unreadable", j(R"({"backend":{"kind":"acp","device":"me"},"relay_control":{"at":"x"}})"), "me", false},
        {"no control", j(R"({"backend":{"kind":"acp","device":"me"}})"), "me", false},
    };
    for (const Case& c : cases) EXPECT_EQ(core::control_for(c.record, c.own, kNow), c.fresh) << c.name;
}

// Serving is refused for a server backend, for a parked one and for an agent missing from a known
// list of owned agents. A backend that names no agent, whether by "", a number or null, has
// nothing to look up in that list and is served.
TEST(RelayCore, ServingAndLinkedTools) {
    using Owned = std::optional<std::vector<std::string>>;
    // The owned list has two kinds of nothing. No value means the list is not known and must not
    // block a thread, whereas an empty list means that no agent is owned and so refuses a1.
    struct Case {
        const char* backend;
        Owned owned;
        bool serves;
    };
    const Case cases[] = {
        {R"({"kind":"server"})", std::nullopt, false},
        {R"({"kind":"model","parked":true})", std::nullopt, false},
        {R"({"kind":"model","parked":false})", std::nullopt, true},
        {R"({"agent":"a1"})", std::nullopt, true},
        {R"({"agent":"a1"})", Owned(std::vector<std::string>{}), false},
        {R"({"agent":"a1"})", Owned(std::vector<std::string>{"a2"}), false},
        {R"({"agent":"a1"})", Owned(std::vector<std::string>{"a2", "a1"}), true},
        {R"({"agent":""})", Owned(std::vector<std::string>{}), true},
        {R"({"agent":7})", Owned(std::vector<std::string>{}), true},
        {R"(null)", Owned(std::vector<std::string>{}), true},
    };
    for (const Case& c : cases) EXPECT_EQ(core::can_serve_thread(j(c.backend), c.owned), c.serves) << c.backend;

    // An agent counts as linked unless all its brands are switched off, so codex false with grok
    // unmentioned still leaves it linked. A brand absent from the links, or links that are not an
    // object, switch nothing off. The agent without a brand is unlinked by claude being false
    // although codex is true.
    const Json claude = j(R"({"id":"a","agent_acp_brand":"claude"})");
    EXPECT_TRUE(core::tool_linked_here(claude, j(R"({"codex":false})")));
    EXPECT_FALSE(core::tool_linked_here(claude, j(R"({"claude":false})")));
    EXPECT_TRUE(core::tool_linked_here(claude, j(R"({"claude":0})")));  // only false unlinks
    EXPECT_FALSE(core::tool_linked_here(j(R"({"id":"b"})"), j(R"({"claude":false,"codex":true})")));
    EXPECT_TRUE(core::tool_linked_here(claude, j("[]")));
    EXPECT_TRUE(core::tool_linked_here(j(R"({"agent_acp_brands":["codex","grok"]})"), j(R"({"codex":false})")));
    EXPECT_FALSE(
        core::tool_linked_here(j(R"({"agent_acp_brands":["codex","grok"]})"), j(R"({"codex":false,"grok":false})")));
}

// The group is what may be sent together from the messages held back by cid. Ordinary messages
// gather until a held kickoff, and a kickoff travels alone. Of m1, m2, k, m3 with everything held,
// the first group is m1 and m2. With k and m3 held it is k alone. With only m3 held, the kickoff
// in between is not part of the set and does not end the search.
TEST(RelayCore, WaitingGroup) {
    const char* ordinary_first = R"([
        {"cid":"m1","role":"user","content":"a"},
        {"cid":"m2","role":"user","content":"b"},
        {"cid":"k","role":"user","content":"go","kickoff":true,"kickoff_push":"k1"},
        {"cid":"m3","role":"user","content":"c"}])";
    const char* kickoff_first = R"([
        {"cid":"k","role":"user","content":"go","kickoff":true,"kickoff_push":"k1"},
        {"cid":"m1","role":"user","content":"a"}])";
    // Comparing the ids alone keeps the expectations short, and since they go into a vector the
    // order of the group is checked as well.
    auto cids = [](const std::vector<Json>& group) {
        std::vector<std::string> out;
        for (const Json& m : group) out.push_back(m.value("cid", ""));
        return out;
    };
    const std::set<std::string> all = {"m1", "m2", "m3", "k"};
    EXPECT_EQ(cids(core::waiting_group(rows(ordinary_first), all)), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(cids(core::waiting_group(rows(kickoff_first), all)), (std::vector<std::string>{"k"}));
    EXPECT_EQ(cids(core::waiting_group(rows(ordinary_first), {"m3"})), (std::vector<std::string>{"m3"}));
    EXPECT_EQ(cids(core::waiting_group(rows(ordinary_first), {"k", "m3"})), (std::vector<std::string>{"k"}));
    EXPECT_TRUE(core::waiting_group(rows(ordinary_first), {}).empty());
    // Claimed or withdrawn messages are not held back, even when their cid is in the set.
    EXPECT_EQ(cids(core::waiting_group(rows(R"([{"cid":"m1","role":"user","content":"a","relay_claim":{"device":"x"}},
        {"cid":"m2","role":"user","content":"b","relay_withdrawn":true},{"cid":"m3","role":"user","content":"c"}])"),
                                       all)),
              (std::vector<std::string>{"m3"}));
}

// A record is missed when another device wrote it as user, its text is not blank, it bears no
// truthy mark and no later answer covers it. An assistant record from the own device does not
// count as that answer, but one without a device does. Two things differ from untaken: the marks
// are looked up under "extra", and content made only of blanks is dropped here.
TEST(RelayCore, MissedMessages) {
    struct Case {
        const char* name;
        const char* records;
        std::vector<std::string> kept;  // by "id"
    };
    const Case cases[] = {
        {"answered later by another device",
         R"([{"id":"u1","role":"user","content":"q"},{"id":"a1","role":"assistant","device":"other"}])", {}},
        {"answered later only by this device",
         R"([{"id":"u1","role":"user","content":"q"},{"id":"a1","role":"assistant","device":"me"}])", {"u1"}},
        {"a device-less later assistant record",
         R"([{"id":"u1","role":"user","content":"q"},{"id":"a1","role":"assistant"}])", {}},
        {"only the later of two",
         R"([{"id":"u1","role":"user","content":"q"},{"id":"a1","role":"assistant","device":"x"},
             {"id":"u2","role":"user","content":"r"}])",
         {"u2"}},
        {"own message", R"([{"id":"u1","role":"user","content":"q","device":"me"}])", {}},
        {"blank content", R"([{"id":"u1","role":"user","content":" \n"}])", {}},
        {"content not a text", R"([{"id":"u1","role":"user","content":["q"]}])", {}},
        {"claimed", R"([{"id":"u1","role":"user","content":"q","extra":{"relay_claim":{"device":"x"}}}])", {}},
        {"withdrawn", R"([{"id":"u1","role":"user","content":"q","extra":{"relay_withdrawn":"yes"}}])", {}},
        {"falsy marks", R"([{"id":"u1","role":"user","content":"q","extra":{"relay_claim":0,"relay_withdrawn":""}}])",
         {"u1"}},
    };
    // The kept records are compared by id and in order, so a rule that returned the right records
    // rearranged would fail too.
    for (const Case& c : cases) {
        std::vector<std::string> kept;
        for (const Json& r : core::missed_messages(rows(c.records), "me")) kept.push_back(r.value("id", ""));
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

TEST(RelayCore, StaleApprovalsAndChoices) {
    EXPECT_EQ(core::stale_relay_approvals(rows(R"([
        {"cid":"s","kind":"approval","acp":true,"relay":true},
        {"cid":"pending","kind":"approval","acp":true,"relay":true,"state":{"request_id":"r"}},
        {"cid":"decided","kind":"approval","acp":true,"relay":true,"decided":true},
        {"cid":"not relay","kind":"approval","acp":true},
        {"cid":"ask","kind":"ask","acp":true,"relay":true},
        {"cid":7,"kind":"approval","acp":1,"relay":"y","state":{"request_id":0}}])")),
              (std::vector<std::string>{"s", ""}));
    // The two allowing choices pass through unchanged. An empty choice comes back as "reject",
    // just as reject_once does, so a lost answer never turns into a permission.
    EXPECT_EQ(core::map_remote_choice("allow_once"), "allow_once");
    EXPECT_EQ(core::map_remote_choice("allow_always"), "allow_always");
    EXPECT_EQ(core::map_remote_choice("reject_once"), "reject");
    EXPECT_EQ(core::map_remote_choice(""), "reject");
}

// After the first failure the wait doubles: 25, 50, 100, 200, and the fifth would give 400 but is
// capped at 300. Zero failures must give 25 as well, where subtracting one from an unsigned count
// would wrap round.
TEST(RelayCore, BeatRetry) {
    const std::uint64_t expected[] = {25, 25, 50, 100, 200, 300, 300};
    for (std::uint32_t f = 0; f < 7; ++f) EXPECT_EQ(core::beat_retry(false, f), expected[f]) << f;
    // Large counts must reach the cap without being used as a shift width. Shifting by about
    // UINT32_MAX is undefined for any integer type, so the count has to be bounded before the
    // doubling.
    EXPECT_EQ(core::beat_retry(false, 40), 300u);
    EXPECT_EQ(core::beat_retry(false, UINT32_MAX), 300u);
    // With the flag set, the longest wait applies at once, even with no failure counted.
    EXPECT_EQ(core::beat_retry(true, 0), 300u);
}

// The merge starts from the fresh stamp and carries over what a person chose in the current one.
// If the current agent is a different one, its agent, name, brand, model, effort and level win
// over the fresh values, while device stays fresh. With the same agent the fresh model replaces
// the old. Current computer and picked are carried in either case. A server backend is returned
// untouched.
TEST(RelayCore, MergeBackendStamp) {
    const Json fresh = j(R"({"kind":"acp","brand":"codex","agent":"a2","agent_name":"Two","device":"me",
        "model":"m2","effort":"high","level":"ask"})");
    struct Case {
        const char* name;
        Json current;
        Json fresh;
        Json merged;
    };
    // What is carried depends on the field. An empty model is a valid text and is kept, a level of
    // 7 is not a text and yields to "ask", and an empty name or null brand yields to the fresh
    // one. A computer is carried only if it is a text with content and the fresh stamp has none,
    // where even "" counts as having one.
    const Case cases[] = {
        {"missing backend", Json(), fresh, fresh},
        {"fresh not an object", j(R"({"kind":"acp"})"), Json("x"), Json("x")},
        {"server kept whole", j(R"({"kind":"server","agent":"s"})"), fresh, j(R"({"kind":"server","agent":"s"})")},
        {"same agent", j(R"({"kind":"acp","agent":"a2","model":"old","computer":"c","picked":{"x":1}})"), fresh,
         j(R"({"kind":"acp","brand":"codex","agent":"a2","agent_name":"Two","device":"me","model":"m2",
             "effort":"high","level":"ask","computer":"c","picked":{"x":1}})")},
        {"the person's agent wins",
         j(R"({"kind":"acp","agent":"a1","agent_name":"One","brand":"claude","model":"","effort":"low","level":7,
             "device":"other"})"),
         fresh,
         j(R"({"kind":"acp","brand":"claude","agent":"a1","agent_name":"One","device":"me","model":"",
             "effort":"low","level":"ask"})")},
        {"falsy name and brand stay fresh", j(R"({"agent":"a1","agent_name":"","brand":null})"), fresh,
         j(R"({"kind":"acp","brand":"codex","agent":"a1","agent_name":"Two","device":"me","model":"m2",
             "effort":"high","level":"ask"})")},
        {"empty computer and non-object picked not carried", j(R"({"computer":"","picked":"p"})"), fresh, fresh},
        {"fresh computer text wins", j(R"({"computer":"c"})"), j(R"({"computer":""})"), j(R"({"computer":""})")},
    };
    for (const Case& c : cases) {
        Json merged = core::merge_backend_stamp(c.current, c.fresh);
        EXPECT_EQ(merged, c.merged) << c.name;
        // The dumped text also fixes the order of the keys. Carried values must be written into
        // the places the fresh stamp already has, and computer and picked must follow at the end.
        EXPECT_EQ(merged.dump(), c.merged.dump()) << c.name << ": key order";
    }
}

// A claim is orphaned when nobody can still be working on it. An own claim is judged by the start
// of this run: made earlier, later than now or at an unreadable time, it cannot belong to the run.
// Another computer's claim must be at least 75 s old, its device must not be keeping the thread's
// stamp fresh, and it must be absent from a known list of live computers. An unreadable time on
// another's claim leaves it alone.
TEST(RelayCore, OrphanedClaims) {
    // The run is taken to have begun ten minutes before now, far beyond the 75 s limit, so a case
    // about the start and a case about the age cannot pass for each other's reason.
    constexpr std::int64_t kStart = kNow - 600'000;
    auto claim = [](const char* device, std::int64_t at) {
        return Json{{"role", "user"}, {"content", "q"}, {"relay_claim", {{"device", device}, {"at", iso_of(at)}}}};
    };
    auto beating = [](const char* device) { return Json{{"kind", "acp"}, {"device", device}}; };
    const Json none;
    // The live computers: by default none but this one.
    const std::vector<Json> alone{j(R"({"device":"me"})")};
    const std::vector<Json> with_p{j(R"({"device":"me"})"), j(R"({"device":"p"})")};
    const std::vector<Json> with_q{j(R"({"device":"q"})")};
    struct Case {
        const char* name;
        std::vector<Json> rows;
        Json backend;
        Json seen;
        bool orphan;
        // No value here means the default list with only this computer, not that the list is
        // unknown. The latter is said by the next field, because one optional cannot express both.
        std::optional<std::vector<Json>> live = std::nullopt;
        bool known = true;  // whether the live computers were read at all
    };
    // A later notice or assistant record ends the orphan state, since the message has its answer,
    // but a streaming bubble that is still empty does not, and one with text does. A placement
    // mark, a withdrawal, another role or a claim with an empty device rule it out whatever the
    // times say.
    const Case cases[] = {
        {"own claim 1 ms before start", {claim("me", kStart - 1)}, none, none, true},
        {"own claim at start", {claim("me", kStart)}, none, none, false},
        {"own claim 1 ms after start", {claim("me", kStart + 1)}, none, none, false},
        {"own claim after now", {claim("me", kNow + 1)}, none, none, true},
        {"own claim unreadable", {j(R"({"role":"user","relay_claim":{"device":"me","at":"x"}})")}, none, none, true},
        {"own claim without at", {j(R"({"role":"user","relay_claim":{"device":"me"}})")}, none, none, true},
        {"later notice", {claim("me", kStart - 1), j(R"({"role":"notice","content":"n"})")}, none, none, false},
        {"later assistant", {claim("me", kStart - 1), j(R"({"role":"assistant"})")}, none, none, false},
        {"later user message", {claim("me", kStart - 1), j(R"({"role":"user","content":"x"})")}, none, none, true},
        {"later empty bubble still streaming", {claim("me", kStart - 1), j(R"({"role":"assistant","streaming":true,"content":""})")},
         none, none, true},
        {"later streaming bubble with text", {claim("me", kStart - 1), j(R"({"role":"assistant","streaming":true,"content":"a"})")},
         none, none, false},
        {"placement", {[&] { Json r = claim("me", kStart - 1); r["placement"] = "after"; return r; }()}, none, none,
         false},
        {"withdrawn", {[&] { Json r = claim("me", kStart - 1); r["relay_withdrawn"] = true; return r; }()}, none, none,
         false},
        {"not a user message", {[&] { Json r = claim("me", kStart - 1); r["role"] = "assistant"; return r; }()}, none,
         none, false},
        {"claim without a device", {j(R"({"role":"user","content":"q","relay_claim":{"device":""}})")}, none, none,
         false},
        {"another's claim 75 s old, stamped 10 s ago", {claim("p", kNow - 75'000)}, beating("p"),
         Json(iso_of(kNow - 10'000)), false},
        {"another's claim 75 s old, stamped 75 s ago", {claim("p", kNow - 75'000)}, beating("p"),
         Json(iso_of(kNow - 75'000)), true},
        {"another's claim 74999 ms old, not beating", {claim("p", kNow - 74'999)}, none, none, false},
        {"another's claim old, thread beaten by a third", {claim("p", kNow - 80'000)}, beating("q"),
         Json(iso_of(kNow - 1'000)), true},
        {"another's claim old, seen unreadable", {claim("p", kNow - 80'000)}, beating("p"), Json("x"), true},
        {"another's claim unreadable", {j(R"({"role":"user","relay_claim":{"device":"p","at":"x"}})")}, none, none,
         false},
        // A computer still live may be answering a long turn on a thread whose stamp another
        // computer wrote last: its claim stands however old.
        {"another's claim old, not beating, its computer live", {claim("p", kNow - 80'000)}, beating("q"),
         Json(iso_of(kNow - 1'000)), false, with_p},
        {"another's claim old, not beating, only a third computer live", {claim("p", kNow - 80'000)}, none, none, true,
         with_q},
        {"another's claim old, not beating, live computers not known", {claim("p", kNow - 80'000)}, none, none, false,
         std::nullopt, false},
        {"own claim before start, own computer live", {claim("me", kStart - 1)}, none, none, true, with_p},
    };
    for (const Case& c : cases) {
        // The list is kept in a named variable because a Live can be made from a span, which does
        // not own its elements, and the view is used in both checks below.
        const std::optional<std::vector<Json>> live = c.known ? std::optional(c.live.value_or(alone)) : std::nullopt;
        const core::Live view = core::live_of(live);
        EXPECT_EQ(core::orphaned(c.rows, 0, c.backend, c.seen, "me", kStart, kNow, view), c.orphan) << c.name;
        // Ties the rules together: takeable must agree with orphaned or untaken on every row of
        // the table, so a change to one of them cannot drift away from the others.
        EXPECT_EQ(core::takeable(c.rows, 0, c.backend, c.seen, "me", kStart, kNow, view),
                  c.orphan || core::untaken(c.rows[0]))
            << c.name;
    }
    EXPECT_TRUE(core::takeable(rows(R"([{"role":"user","content":"q"}])"), 0, none, none, "me", kStart, kNow, alone));
    // An index equal to the number of messages must give false instead of reading past the end.
    EXPECT_FALSE(core::takeable(rows(R"([{"role":"user","content":"q"}])"), 1, none, none, "me", kStart, kNow, alone));
}

// Presence known, and no computer live but this one.
const core::Live kAlone = core::Live(std::span<const Json>());

// The result is a list of positions in the thread, not of messages. With claims from before the
// start, 3 is orphaned and waits together with 0 and 4, while 1 has the partial answer below it.
// With claims from this run, 3 is still being worked on and drops out, leaving 0 and 4. The empty
// message at 5 does not wait in either case.
TEST(RelayCore, WaitingMessages) {
    constexpr std::int64_t kStart = kNow - 600'000;
    const std::string before_start = iso_of(kStart - 5);
    const std::string in_run = iso_of(kStart + 5);
    auto thread = [&](const std::string& at) {
        return std::vector<Json>{
            j(R"({"role":"user","content":"old"})"),  // left out while later ones were claimed: no answer is its
            Json{{"role", "user"}, {"content", "c"}, {"relay_claim", {{"device", "me"}, {"at", at}}}},
            j(R"({"role":"assistant","content":"partial"})"),
            Json{{"role", "user"}, {"content", "d"}, {"relay_claim", {{"device", "me"}, {"at", at}}}},
            j(R"({"role":"user","content":"new"})"),
            j(R"({"role":"user","content":""})"),
        };
    };
    const Json none;
    EXPECT_EQ(core::waiting_messages(thread(before_start), none, none, "me", kStart, kNow, kAlone),
              (std::vector<std::size_t>{0, 3, 4}));
    EXPECT_EQ(core::waiting_messages(thread(in_run), none, none, "me", kStart, kNow, kAlone), (std::vector<std::size_t>{0, 4}));
    EXPECT_EQ(core::waiting_messages(rows(R"([{"role":"user","content":"a"},{"role":"user","content":"b"}])"), none,
                                     none, "me", kStart, kNow, kAlone),
              (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(core::waiting_messages({}, none, none, "me", kStart, kNow, kAlone).empty());
}

// An answer below an unclaimed message answers it, unless a claimed message above still
// waits for that answer; an empty bubble still streaming answers nothing.
TEST(RelayCore, WaitingMessagesAfterAnswers) {
    constexpr std::int64_t kStart = kNow - 600'000;
    // The claim lies 5 ms after the start, so it belongs to this run and is not orphaned. The
    // claimed messages therefore stay out of the expected lists, which show only what happens to
    // the unclaimed ones.
    const std::string claim = R"("relay_claim":{"device":"me","at":")" + iso_of(kStart + 5) + R"("})";
    struct Case {
        const char* name;
        std::string rows;
        std::vector<std::size_t> waiting;
    };
    // The cases follow a count in which a claimed message uses up one answer below it before any
    // answer is left for an unclaimed one. In the longest thread a, b and c are claimed and x, y
    // and z are three answers, so d at position 4 still waits. One more answer, w, is then d's own
    // and the list becomes empty.
    const std::vector<Case> cases{
        {"answered without claims", R"([{"role":"user","content":"a"},{"role":"assistant","content":"x"},
            {"role":"user","content":"b"},{"role":"notice","content":"n"}])", {}},
        {"answered, then a new message", R"([{"role":"user","content":"a"},{"role":"assistant","content":"x"},
            {"role":"user","content":"b"}])", {2}},
        {"follow-up above the claimed message's answer", R"([{"role":"user","content":"a",)" + claim + R"(},
            {"role":"user","content":"b"},{"role":"assistant","content":"x"}])", {1}},
        {"follow-up above its own answer too", R"([{"role":"user","content":"a",)" + claim + R"(},
            {"role":"user","content":"b"},{"role":"assistant","content":"x"},{"role":"assistant","content":"y"}])", {}},
        {"claimed message answered above it", R"([{"role":"user","content":"a",)" + claim + R"(},
            {"role":"assistant","content":"x"},{"role":"user","content":"b"},{"role":"assistant","content":"y"}])", {}},
        {"left out while a later message was claimed and answered", R"([{"role":"user","content":"a"},
            {"role":"user","content":"b",)" + claim + R"(},{"role":"assistant","content":"x"}])", {0}},
        {"answered, then a later message claimed and answered", R"([{"role":"user","content":"a"},
            {"role":"assistant","content":"w"},{"role":"user","content":"b",)" + claim + R"(},
            {"role":"assistant","content":"x"}])", {}},
        {"follow-up below several claimed messages whose answers land below it", R"([{"role":"user","content":"a",)" +
            claim + R"(},{"role":"user","content":"b",)" + claim + R"(},{"role":"assistant","content":"x"},
            {"role":"user","content":"c",)" + claim + R"(},{"role":"user","content":"d"},
            {"role":"assistant","content":"y"},{"role":"assistant","content":"z"}])", {4}},
        {"the same once its own answer lands too", R"([{"role":"user","content":"a",)" + claim + R"(},
            {"role":"user","content":"b",)" + claim + R"(},{"role":"assistant","content":"x"},
            {"role":"user","content":"c",)" + claim + R"(},{"role":"user","content":"d"},
            {"role":"assistant","content":"y"},{"role":"assistant","content":"z"},{"role":"assistant","content":"w"}])", {}},
        {"empty bubble still streaming", R"([{"role":"user","content":"a"},
            {"role":"assistant","streaming":true,"content":""}])", {0}},
    };
    const Json none;
    for (const Case& c : cases)
        EXPECT_EQ(core::waiting_messages(rows(c.rows.c_str()), none, none, "me", kStart, kNow, kAlone), c.waiting) << c.name;
}

// Only an acp backend that names a device can need taking up. For the own device the limit is the
// start of this run: a stamp 1 ms earlier was left by an earlier run, while one at the start is
// current. For another device it is the 75 s limit. An unreadable stamp is treated in opposite
// ways: the own session is taken up, another's is left alone, since nothing shows that it has gone
// silent.
TEST(RelayCore, NeedsTakeUp) {
    constexpr std::int64_t kStart = kNow - 600'000;
    auto backend = [](const char* device, const char* kind = "acp") { return Json{{"kind", kind}, {"device", device}}; };
    struct Case {
        const char* name;
        Json backend;
        Json seen;
        bool take;
    };
    const Case cases[] = {
        {"own, seen before start", backend("me"), Json(iso_of(kStart - 1)), true},
        {"own, seen at start", backend("me"), Json(iso_of(kStart)), false},
        {"own, seen unreadable", backend("me"), Json("x"), true},
        {"own, never seen", backend("me"), Json(), true},
        {"other, seen 75 s ago", backend("p"), Json(iso_of(kNow - 75'000)), true},
        {"other, seen 74999 ms ago", backend("p"), Json(iso_of(kNow - 74'999)), false},
        {"other, unreadable", backend("p"), Json("x"), false},
        {"no device", backend(""), Json(iso_of(kStart - 1)), false},
        {"not acp", backend("me", "model"), Json(iso_of(kStart - 1)), false},
    };
    for (const Case& c : cases) EXPECT_EQ(core::needs_take_up(c.backend, c.seen, "me", kStart, kNow), c.take) << c.name;
}

}  // namespace
