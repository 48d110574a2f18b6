// Pairing from the window: the view the page follows, the approval page, the end of a
// pairing however it comes, and the workspace's pages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/src/session.hpp"
#include "app/src/window_pairing.hpp"
#include "app/tests/app_rig.hpp"
#include "common/json.hpp"
#include "src/tests/memory_keychain.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/shell/headless.hpp"
#include "testkit/temp_home.hpp"
#include "testkit/wait.hpp"

namespace {

namespace host = vesparol_helper_app::host;
namespace rt = vesparol_helper::run_testing;
namespace config = vesparol_helper::config;
namespace fs = std::filesystem;
using vesparol_common::json::Json;
using vesparol_helper::testing::ScopedKeychain;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::wait_until;
using vesparol_testkit::shell::Headless;
using Call = Headless::Call;

// Runs whole pairings against a fake workspace whose scripted answers decide how each one ends.
// `pair_start` returns while a background thread does the work, so tests poll the view for a
// state, or hold an answer back to act at a known moment. They then wait for or join the threads
// and check what remains: the view, the place's folder, its secret, the preferences and the
// recorded shell calls. The last test sets views and pairings by hand and checks which address
// each page opens.
constexpr const char* kPair = "/v1/helpers/pair";
// Ends in the id that `pairing_code` hands out; the two must change together, or the looks would
// go to a path with no script.
constexpr const char* kLook = "/v1/helpers/pair/p1";

Json pairing_code(const std::string& code = "K7-Q2") { return {{"pairing", {{"code", code}, {"id", "p1"}}}}; }
// The mode here is what the workspace grants, which can differ from what the window asked for.
Json approval(const std::string& mode) {
    return {{"status", "approved"}, {"helper", {{"id", "h1"}, {"name", "Studio"}, {"mode", mode}}}};
}

// Looks follow each other after 5 milliseconds, so tests that need several stay quick. The
// deadline of 10 seconds is well above the longest scripted delay, 2 seconds, so it does not end a
// pairing first.
host::AppTimings pairing_timings() {
    host::AppTimings timings;
    timings.pair_poll = std::chrono::milliseconds(5);
    timings.pair_deadline = std::chrono::seconds(10);
    return timings;
}

struct PairingRig : vesparol_app_testing::AppRig {
    PairingRig() : AppRig(pairing_timings()) {}
    // The pairing threads use the shell, which goes before the state.
    ~PairingRig() {
        // Cancelling comes first so that a thread still waiting for approval gives up; joining
        // alone could last until the pairing deadline.
        host::cancel_pairing(*state);
        state->join_pairings();
    }

    std::string typed(const FakeWorkspace& ws) const { return fmt::format("127.0.0.1:{}", ws.port()); }
    config::Place place(const FakeWorkspace& ws) const { return config::Place::of(state->home(), ws.address()); }
    // Looks in both places a secret may be kept, the keychain and a file in the place's folder, so
    // false means it is in neither.
    bool has_secret(const FakeWorkspace& ws) const {
        auto item = std::make_pair(std::string("com.vesparol.helper"), config::keychain_account(ws.address(), state->home()));
        return keychain.fake->items.contains(item) || fs::exists(place(ws).dir / "secret");
    }
    std::optional<host::PairingView> view() const { return state->pairing_view.get(); }
    // Polls the current state and keeps no history, so a state that passes quickly can be missed.
    // Tests wait for final states, or for ones that the script keeps in place.
    bool reaches(const std::string& wanted) const {
        return wait_until([&] {
            auto now = view();
            return now && now->state == wanted;
        });
    }
    // Keeps only the two kinds of call that pairing is judged by, in the order they were made, so
    // other shell calls do not disturb the comparison.
    std::vector<Call> opened() const {
        std::vector<Call> out;
        for (const auto& call : app.calls())
            if (call.name == "open_address" || call.name == "set_login_item") out.push_back(call);
        return out;
    }
    std::string prefs() const { return vesparol_common::json::compact(host::read_prefs(state->home())); }

    // As a member of the derived rig it is destroyed after the destructor's body and before the
    // base, so the pairing threads are already joined when the fake keychain goes.
    ScopedKeychain keychain;
};

TEST(WindowPairing, StartsShowsTheCodeOpensThePageAndPairsAsTheWorkspaceGranted) {
    struct Case {
        const char* granted;
        std::vector<Call> shell_calls;  // after the approval page
    };
    // Only a personal grant turns the login item on; a shared one makes no shell call after the
    // approval page.
    const Case cases[] = {
        {"shared", {}},
        {"personal", {{"set_login_item", {"on"}}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.granted);
        PairingRig rig;
        FakeWorkspace ws;
        auto held = Answer::json(pairing_code());
        // Holding the first answer keeps the pairing in "starting" for as long as the test needs
        // to read that view.
        held.hold = true;
        ws.script("POST", kPair, held);
        ws.script("GET", kLook, Answer::json({{"status", "pending"}}));
        ws.script("GET", kLook, Answer::json(approval(k.granted)));

        // The mode is passed as "Shared" with a capital, and both the view and the request body
        // say "personal". The mode at the end comes from the grant alone.
        host::pair_start(rig.app, *rig.state, rig.typed(ws), "", "Shared");
        EXPECT_EQ(vesparol_common::json::compact(host::to_json(rig.view().value())),
                  R"({"state":"starting","code":"","approve_url":"","workspace":"","id":"","mode":"personal","message":""})");
        ASSERT_TRUE(ws.wait_for_held(1));
        ws.release();

        ASSERT_TRUE(rig.reaches("approved"));
        // The view can say "approved" while the thread still has work to do, so it is joined
        // before the calls, the preferences and the loop are checked.
        rig.state->join_pairings();
        const std::string approve = ws.address() + "/?integrations=helpers&code=K7-Q2";
        EXPECT_EQ(rig.view(), (host::PairingView{"approved", "K7-Q2", approve, ws.address(), rig.place(ws).id(),
                                                 k.granted, ""}));
        std::vector<Call> calls{{"open_address", {approve}}};
        calls.insert(calls.end(), k.shell_calls.begin(), k.shell_calls.end());
        EXPECT_EQ(rig.opened(), calls);
        // Any approval unpauses and starts what is due, the new workspace's loop included.
        EXPECT_EQ(rig.prefs(), R"({"paused":false})");
        EXPECT_TRUE(rig.state->runner().runs(rig.place(ws).dir));
        EXPECT_EQ(ws.requests("POST", kPair).at(0).json()["mode"], "personal");
    }
}

TEST(WindowPairing, AWaitingViewCarriesTheFailedLookAndKeepsIt) {
    PairingRig rig;
    FakeWorkspace ws;
    ws.script("POST", kPair, Answer::json(pairing_code()));
    // A 503 does not end the pairing: its text goes into the view and the looks continue.
    ws.script("GET", kLook, Answer::json(503, {{"detail", "busy"}}));
    auto held = Answer::json({{"status", "pending"}});
    held.hold = true;
    ws.script("GET", kLook, held);
    ws.script("GET", kLook, Answer::json(approval("shared")));

    host::pair_start(rig.app, *rig.state, ws.address(), "Mac", "shared");
    // The held answer belongs to the second look, so by now the failed first one has been handled
    // and its message can be read without a race.
    ASSERT_TRUE(ws.wait_for_held(1));
    auto waiting = rig.view().value();
    EXPECT_EQ(waiting.state, "waiting");
    EXPECT_EQ(waiting.message, "the workspace answered 503: busy");
    ws.release();
    ASSERT_TRUE(rig.reaches("approved"));
    // Neither the pending answer nor the approval clears the earlier message.
    EXPECT_EQ(rig.view()->message, "the workspace answered 503: busy");
}

TEST(WindowPairing, AStartThatFailsShowsTheTypedAddressAndTheText) {
    PairingRig rig;
    std::string typed;
    {
        // Takes a real port and gives it up at the end of the block, which leaves an address where
        // nothing listens.
        FakeWorkspace gone;
        typed = rig.typed(gone);
    }
    host::pair_start(rig.app, *rig.state, typed, "", "personal");
    ASSERT_TRUE(rig.reaches("failed"));
    auto failed = rig.view().value();
    // The view keeps the address as typed, without a scheme, while the message names the full one.
    // Only the start of the message is compared, since the rest describes the connection error.
    EXPECT_EQ(failed.workspace, typed);
    EXPECT_EQ(failed.code, "");
    EXPECT_EQ(failed.approve_url, "");
    EXPECT_EQ(failed.id, "");
    EXPECT_THAT(failed.message, ::testing::StartsWith("Could not start pairing with http://" + typed + ": "));
    EXPECT_TRUE(rig.opened().empty());
}

TEST(WindowPairing, AnExpiredCodeAbandonsThePlace) {
    PairingRig rig;
    FakeWorkspace ws;
    ws.script("POST", kPair, Answer::json(pairing_code()));
    // The two failures are treated differently: a 502 is passed over and looked at again, while a
    // 410 ends the pairing as expired. The 502's text stays in the view.
    ws.script("GET", kLook, Answer::json(502, {{"detail", "later"}}));
    ws.script("GET", kLook, Answer::empty(410));
    host::pair_start(rig.app, *rig.state, ws.address(), "", "personal");
    ASSERT_TRUE(rig.reaches("expired"));
    rig.state->join_pairings();
    EXPECT_EQ(rig.view()->message, "the workspace answered 502: later");
    EXPECT_FALSE(fs::exists(rig.place(ws).dir));
    EXPECT_FALSE(rig.has_secret(ws));
}

TEST(WindowPairing, ANewerPairingLeavesNothingOfTheEarlierOne) {
    PairingRig rig;
    FakeWorkspace a;
    FakeWorkspace b;
    a.script("POST", kPair, Answer::json(pairing_code()));
    // A default answer serves any number of looks, which is needed because how many happen before
    // the second pairing starts depends on timing.
    a.script_default("GET", kLook, Answer::json({{"status", "pending"}}));
    b.script("POST", kPair, Answer::json(pairing_code("B")));
    b.script_default("GET", kLook, Answer::json({{"status", "pending"}}));

    host::pair_start(rig.app, *rig.state, a.address(), "", "personal");
    // Waits until the first pairing has its code, so there is something of it to clear away.
    ASSERT_TRUE(rig.reaches("waiting"));
    host::pair_start(rig.app, *rig.state, b.address(), "", "personal");
    ASSERT_TRUE(wait_until([&] { return rig.view() && rig.view()->code == "B"; }));
    // The earlier place may go a little after the new code appears, so its removal is polled for
    // and not checked once.
    ASSERT_TRUE(wait_until([&] { return !fs::exists(rig.place(a).dir); }));
    EXPECT_FALSE(rig.has_secret(a));
    EXPECT_TRUE(fs::exists(rig.place(b).dir));
    EXPECT_TRUE(rig.has_secret(b));
    EXPECT_EQ(rig.state->pairing_place.get(), rig.place(b));
}

TEST(WindowPairing, ACancelWhileTheStartIsUnderWayLeavesNoPlaceAndOpensNothing) {
    PairingRig rig;
    FakeWorkspace ws;
    // The 2 second delay leaves time to cancel after the request has arrived and before its answer
    // does.
    ws.script("POST", kPair, Answer::json(pairing_code()).after(std::chrono::seconds(2)));
    host::pair_start(rig.app, *rig.state, ws.address(), "", "personal");
    ASSERT_TRUE(ws.wait_for_requests(1));
    host::pair_cancel(*rig.state);
    EXPECT_EQ(rig.view(), std::nullopt);
    rig.state->join_pairings();
    EXPECT_FALSE(fs::exists(rig.place(ws).dir));
    EXPECT_FALSE(rig.has_secret(ws));
    EXPECT_TRUE(rig.opened().empty());
    // Checked a second time after the join: the late answer must not bring back the view that the
    // cancel cleared.
    EXPECT_EQ(rig.view(), std::nullopt);
}

TEST(WindowPairing, ACancelDuringALookThatComesBackApprovedPairsNothing) {
    PairingRig rig;
    FakeWorkspace ws;
    ws.script("POST", kPair, Answer::json(pairing_code()));
    auto held = Answer::json(approval("personal"));
    // The approval is already on its way when the cancel comes, and is let through only
    // afterwards, so the cancel must win over it.
    held.hold = true;
    ws.script("GET", kLook, held);
    host::pair_start(rig.app, *rig.state, ws.address(), "", "personal");
    ASSERT_TRUE(ws.wait_for_held(1));
    host::pair_cancel(*rig.state);
    ws.release();
    rig.state->join_pairings();
    EXPECT_TRUE(config::paired(rig.state->home()).empty());
    EXPECT_FALSE(fs::exists(rig.place(ws).dir));
    EXPECT_FALSE(rig.has_secret(ws));
    // The approval page had been opened before the cancel. No login item call follows it, although
    // the grant was personal, and the empty preferences show that nothing was unpaused.
    EXPECT_EQ(rig.opened(), (std::vector<Call>{{"open_address", {ws.address() + "/?integrations=helpers&code=K7-Q2"}}}));
    EXPECT_EQ(rig.prefs(), "{}");
    EXPECT_EQ(rig.view(), std::nullopt);
}

TEST(WindowPairing, ACancelAfterTheApprovalKeepsThePairing) {
    PairingRig rig;
    FakeWorkspace ws;
    ws.script("POST", kPair, Answer::json(pairing_code()));
    ws.script("GET", kLook, Answer::json(approval("shared")));
    // A link to a different workspace is left waiting, to show that it too is gone at the end.
    rig.state->pending_link.set("https://other.example.com");
    host::pair_start(rig.app, *rig.state, ws.address(), "", "shared");
    ASSERT_TRUE(rig.reaches("approved"));
    // Once approved, a cancel only clears what the window shows: the view and the pairing place
    // go, while the configuration and the secret stay.
    host::pair_cancel(*rig.state);
    EXPECT_EQ(rig.view(), std::nullopt);
    EXPECT_EQ(rig.state->pairing_place.get(), std::nullopt);
    EXPECT_EQ(rig.state->pending_link.get(), std::nullopt);
    ASSERT_EQ(config::paired(rig.state->home()).size(), 1u);
    EXPECT_TRUE(rig.has_secret(ws));
}

TEST(WindowPairing, QuittingWhileWaitingTakesThePlaceAlong) {
    PairingRig rig;
    FakeWorkspace ws;
    ws.script("POST", kPair, Answer::json(pairing_code()));
    ws.script_default("GET", kLook, Answer::json({{"status", "pending"}}));
    host::pair_start(rig.app, *rig.state, ws.address(), "", "personal");
    ASSERT_TRUE(rig.reaches("waiting"));
    {
        // The test itself neither cancels nor joins here, so by the end of this block leaving the
        // session must have removed the folder and the secret.
        host::Session session(*rig.state);
        EXPECT_EQ(session.leave(0), 0);
    }
    EXPECT_FALSE(fs::exists(rig.place(ws).dir));
    EXPECT_FALSE(rig.has_secret(ws));
}

TEST(WindowPairing, OpenPageAnswersAndOpens) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> paired;  // workspace, helper id
        std::optional<host::PairingView> view;
        std::string page;
        std::optional<std::string> workspace;
        // The expected value holds the address when the page should open and the refusal text when
        // it should not; the loop chooses its checks by which of the two is set.
        std::expected<std::string, std::string> opens;  // the address, or the refusal
    };
    const std::string approve = "https://a.example.com/?integrations=helpers&code=K";
    // "approve" depends on the view and is refused until that has an approval address, even when a
    // workspace is named. The other pages depend on the pairings: one is enough by itself, two
    // need a name. The helper id is encoded, "a&b" becoming "a%26b", so that it stays one query
    // value.
    const Case cases[] = {
        {"approve without a view", {}, std::nullopt, "approve", std::nullopt, std::unexpected(host::kNoPageYet)},
        {"approve while starting", {}, host::PairingView{"starting", "", "", "", "", "personal", ""}, "approve",
         "https://a.example.com", std::unexpected(host::kNoPageYet)},
        {"approve while waiting", {}, host::PairingView{"waiting", "K", approve, "https://a.example.com", "x", "personal", ""},
         "approve", std::nullopt, approve},
        {"helper id encoded", {{"https://a.example.com", "a&b"}}, std::nullopt, "helper", std::nullopt,
         "https://a.example.com/?integrations=helpers&helper=a%26b"},
        {"workspace page by id", {{"https://a.example.com", "h1"}, {"https://b.example.com", "h2"}}, std::nullopt,
         "workspace", "https://b.example.com", "https://b.example.com/?integrations=helpers"},
        {"helper of two without a workspace", {{"https://a.example.com", "h1"}, {"https://b.example.com", "h2"}},
         std::nullopt, "helper", std::nullopt,
         std::unexpected("This computer is paired with https://a.example.com, https://b.example.com: name one with "
                         "--workspace.")},
        {"nothing paired", {}, std::nullopt, "workspace", std::nullopt,
         std::unexpected("This computer is not paired yet. Run: vesparol-helper pair <workspace>")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PairingRig rig;
        for (const auto& [workspace, id] : k.paired)
            rt::pair_place(rig.state->home(), workspace.substr(8), workspace, id);
        rig.state->pairing_view.set(k.view);
        auto opened = host::open_page(rig.app, *rig.state, k.page, k.workspace);
        if (k.opens) {
            EXPECT_TRUE(opened) << opened.error();
            EXPECT_EQ(rig.opened(), (std::vector<Call>{{"open_address", {*k.opens}}}));
        } else {
            EXPECT_EQ(opened.error(), k.opens.error());
            EXPECT_TRUE(rig.opened().empty());
        }
    }
}

}  // namespace
