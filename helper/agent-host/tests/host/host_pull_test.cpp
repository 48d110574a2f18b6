// The kickoff pull and the missed-message sweep of the host.
#include <chrono>
#include <string>
#include <vector>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "agent-host/tests/host/host_rig.hpp"

namespace {

using namespace std::chrono_literals;
namespace rt = vesparol_agent_host::rt;
using vesparol_agent_host::host::Pull;
using vesparol_agent_host::host::Sweep;

// 2024-05-01 12:00:00 UTC.
constexpr std::int64_t kNoon = 1714564800000;
// These paths carry no query. The fake finds requests by path alone, while the recorded target
// keeps the query as it was sent.
constexpr const char* kThreadsPath = "/api/collections/ai_chat_sessions/records";
constexpr const char* kMessagesPath = "/api/collections/ai_chat_messages/records";
constexpr const char* kKickoffsPath = "/v1/agent-kickoffs/mine";

// The tests set `now_` by hand and call the sweeps and pulls themselves, so the time windows can
// be checked to the second without waiting.
class HostPull : public HostRigTest {
protected:
    // A thread every sweep of these tests finds active.
    void add_active_thread(const std::string& id) {
        // 13:00 is an hour after `kNoon` and later than the start of any window in the tests that
        // use this thread, so it passes the `last_active` filter in each of their sweeps.
        rig_.add_thread(id);
        rig_.patch_session(id, Json{{"last_active", "2024-05-01 13:00:00.000Z"}});
    }

    // The "since" of each thread list the sweeps asked for, in order.
    std::vector<std::string> swept_since() {
        std::vector<std::string> since;
        for (const auto& request : ws().requests("GET", kThreadsPath)) {
            const std::string filter = request.param("filter").value_or("");
            const std::string marker = "last_active >= '";
            auto at = filter.find(marker);
            // Thread lists without this bound were not asked for by a sweep and are left out, so
            // the indexes in the result count sweeps only.
            if (at == std::string::npos) continue;
            at += marker.size();
            // The time runs from behind the opening quote to the next quote. The filter is read as
            // a decoded parameter, so plain quotes can be searched for.
            since.push_back(filter.substr(at, filter.find('\'', at) - at));
        }
        return since;
    }

    void sweep(bool full) { run(host_->sweep_messages(full)); }
};

TEST_F(HostPull, AFullSweepAsksForTheLastFiveMinutesOfThreadsAndTheirMessages) {
    now_ = kNoon;
    add_active_thread("s1");
    // Drops what the setup asked for, so that the first thread list below is the sweep's own.
    ws().clear_requests();
    sweep(true);
    const auto threads = ws().requests("GET", kThreadsPath);
    ASSERT_FALSE(threads.empty());
    // Noon less five minutes is 11:55:00. The same bound is used for the `last_active` of threads
    // and, further down, for the `created` of their messages.
    EXPECT_EQ(threads.front().target,
              "/api/collections/ai_chat_sessions/records?page=1&perPage=50&skipTotal=1&filter=user%20%3D%20%27u1%27%20%26%26%20"
              "last_active%20%3E%3D%20%272024-05-01%2011%3A55%3A00.000Z%27&sort=-last_active&fields=id%2Cbackend");
    const auto messages = ws().requests("GET", kMessagesPath);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front().target,
              "/api/collections/ai_chat_messages/records?page=1&perPage=200&skipTotal=1&filter=session%20%3D%20%27s1%27%20%26%26%20"
              "created%20%3E%3D%20%272024-05-01%2011%3A55%3A00.000Z%27&sort=seq%2Ccreated");
}

TEST_F(HostPull, EachSweepReachesBehindTheLastOneAndAFullOneAskedMeanwhileLooksBackWhole) {
    now_ = kNoon;
    sweep(false);  // the first looks back five minutes
    now_ = kNoon + 8'000;
    // The last sweep started at 12:00:00, so this one, at 12:00:08, asks from 11:59:40. The
    // overlap means a message can be listed twice.
    sweep(false);  // then 20 s behind the start of the last one
    // A full sweep asked while one runs does not run, but the next one looks back whole.
    host_->with_sweep([](Sweep& mark) { mark.running = true; });
    const std::size_t asked = ws().requests("GET", kThreadsPath).size();
    // The running mark is set by hand, so the call returns without a request. What it leaves
    // behind is the wish for a whole window, which the next sweep fulfils although it is not a
    // full one.
    run(host_->sweep_messages(true));
    EXPECT_EQ(ws().requests("GET", kThreadsPath).size(), asked);
    host_->with_sweep([](Sweep& mark) { mark.running = false; });
    now_ = kNoon + 16'000;
    sweep(false);
    // Held back for hours, a sweep still looks back no further than five minutes.
    now_ = kNoon + 3'600'000;
    sweep(false);
    // The third sweep, at 12:00:16, would start at 11:59:48 without the refused full one; with it,
    // it starts at 11:55:16. The fourth, at 13:00:00, would reach back to 11:59:56 and is cut to
    // 12:55:00.
    EXPECT_EQ(swept_since(), (std::vector<std::string>{"2024-05-01 11:55:00.000Z", "2024-05-01 11:59:40.000Z",
                                                       "2024-05-01 11:55:16.000Z", "2024-05-01 12:55:00.000Z"}));
}

TEST_F(HostPull, ASweepThatFailedIsLookedAtAgainFromTheSameStartButNeverBeyondTheWholeWindow) {
    struct Case {
        const char* name;
        const char* path;
    };
    for (const Case& c : {Case{"thread list", kThreadsPath}, Case{"a thread's messages", kMessagesPath}}) {
        SCOPED_TRACE(c.name);
        // A fresh mark makes the second case begin as the first did, without the last start left
        // by the sweeps before it.
        host_->with_sweep([](Sweep& mark) { mark = Sweep{}; });
        // The first letter of the name gives each case its own thread, "s-t" and "s-a".
        add_active_thread(std::string("s-") + c.name[0]);
        now_ = kNoon;
        sweep(false);
        // Forgets the good sweep at noon, so index 0 below is the sweep that fails.
        ws().clear_requests();
        // The second sweep fails; the third looks back as far as it did.
        ws().seed_fault("GET", c.path, vesparol_testkit::FakeWorkspace::Fault{});
        now_ = kNoon + 8'000;
        sweep(false);
        now_ = kNoon + 16'000;
        sweep(false);
        // Failing on for ten minutes, the window still spans five minutes at most.
        for (int i = 1; i <= 75; ++i) {
            // A fault is seeded before each sweep that is meant to fail; the last sweep gets none.
            ws().seed_fault("GET", c.path, vesparol_testkit::FakeWorkspace::Fault{});
            now_ = kNoon + 16'000 + i * 8'000;
            sweep(false);
        }
        now_ = kNoon + 16'000 + 76 * 8'000;
        sweep(false);
        const auto since = swept_since();
        // One failed sweep, one good one, 75 failed ones and a last good one make 78.
        ASSERT_EQ(since.size(), 78u);
        EXPECT_EQ(since[0], "2024-05-01 11:59:40.000Z");
        // Had the failed sweep at 12:00:08 counted as done, the next would start at 11:59:48
        // instead of 11:59:40.
        EXPECT_EQ(since[1], since[0]);
        // The last sweep runs 624 seconds after noon, at 12:10:24. The start kept through the
        // failures lies more than five minutes back, so the window is cut to 12:05:24.
        EXPECT_EQ(since[77], "2024-05-01 12:05:24.000Z");
    }
}

TEST_F(HostPull, AMessageIsDispatchedOnceWhileRememberedAndForgottenAfterItsLifetime) {
    ws().stamp_writes();
    // Uses the system's clock instead of `kNoon`, so that the window fits the time at which the
    // message is really written.
    now_ = vesparol_agent_host::relay::system_ms();
    rig_.add_thread("s1");
    rig_.patch_session("s1", Json{{"last_active", vesparol_agent_host::chat::thread::iso_of(now_)}});
    const Json posted = rig_.post("s1", "hello there");
    const std::string id = posted["id"].get<std::string>();
    const std::int64_t first = now_;
    sweep(false);
    auto seen_at = [&] {
        // Gives the time at which the sweep noted the message, or nothing if it is not remembered.
        return host_->with_sweep([&](Sweep& mark) -> std::optional<std::int64_t> {
            auto found = mark.seen.find(id);
            if (found == mark.seen.end()) return std::nullopt;
            return found->second;
        });
    };
    ASSERT_EQ(seen_at(), first);
    now_ = first + 8'000;
    sweep(false);
    // The second sweep reaches back to 12 seconds before `first` and lists the message again. The
    // noted time stays at `first`, so being seen again does not prolong its lifetime.
    EXPECT_EQ(seen_at(), first);
    // 320 seconds is the five-minute window plus the 20-second overlap. The window now starts 20
    // seconds after `first`, so the forgotten message is no longer listed and cannot be dispatched
    // again.
    now_ = first + 320'000;
    sweep(false);
    EXPECT_EQ(seen_at(), std::nullopt);
}

TEST_F(HostPull, APullWaitsItsRestAndSkipsWhileAnotherRunsButPullNowDoesNot) {
    ws().add_kickoffs({});
    host_->with_pull([](Pull& mark) { mark.running = true; });
    run(host_->pull_kickoffs());
    EXPECT_EQ(count("GET", kKickoffsPath), 0u);
    // The running mark is cleared and the last pull set to this moment, so only the rest can hold
    // back the next call. The rest is measured on the steady clock, not on `now_`.
    host_->with_pull([](Pull& mark) {
        mark.running = false;
        mark.last = std::chrono::steady_clock::now();
    });
    run(host_->pull_kickoffs());
    EXPECT_EQ(count("GET", kKickoffsPath), 0u);
    run(host_->pull_now());
    EXPECT_EQ(count("GET", kKickoffsPath), 1u);
}

TEST_F(HostPull, APullAbortedDuringItsListLeavesTheWayFreeForPullNow) {
    ws().add_kickoffs({});
    ws().script("GET", kKickoffsPath, vesparol_testkit::Answer::json(Json{{"items", Json::array()}}).held());
    auto pulling = rt::spawn(*rig_.computer(0).runtime, host_->pull_kickoffs());
    // Makes sure the pull is in the middle of its list request; aborted earlier, it might not have
    // marked itself as running at all.
    ASSERT_TRUE(ws().wait_for_held(1));
    pulling.abort();
    ASSERT_TRUE(vesparol_testkit::wait_until([&] { return pulling.is_finished(); }));
    // If the aborted pull had left its mark behind, `pull_now` could wait for it without end; the
    // timeout turns that into a failure.
    auto pulled = run(rt::timeout(2s, host_->pull_now()));
    EXPECT_TRUE(pulled.has_value());
    // One request from the aborted pull, one from `pull_now`.
    EXPECT_EQ(count("GET", kKickoffsPath), 2u);
    ws().release();
}

TEST_F(HostPull, AKickoffWhoseMessageComesOnReloadIsPickedOnTheSecondLook) {
    ws().add_kickoffs({Json{{"id", "k1"}, {"card", "c1"}, {"board", "b1"}}});
    rig_.add_card("c1");
    // The card's chat was loaded before the kickoff's message was written.
    auto chat = run(host_->card_chat("c1", "b1"));
    rig_.post("sc-c1", "m1 build it", Json{{"kickoff", true}, {"kickoff_push", "k1"}});
    // The loaded chat does not know the new message yet, so the first look finds nothing. The pull
    // below has to look again after a reload, and the single claim shows that it did.
    EXPECT_FALSE(run(chat->pickup_kickoff("k1")));
    run(host_->pull_kickoffs());
    EXPECT_TRUE(vesparol_testkit::wait_until([&] { return count("POST", "/v1/agent-kickoffs/k1/claim") == 1; }));
    // The kickoff's turn runs to its end before the rig goes.
    EXPECT_TRUE(vesparol_testkit::wait_until(
        [&] { return rig_.prompts().size() == 1 && !chat->answering() && chat->relay_state().taking.empty(); }));
}

TEST_F(HostPull, OnlyAKickoffWithAnIdACardAndABoardGetsItsCardsChat) {
    struct Case {
        const char* name;
        Json kickoff;
        bool chat;
    };
    const std::vector<Case> cases = {
        {"no board", Json{{"id", "k1"}, {"card", "c1"}}, false},
        {"empty id", Json{{"id", ""}, {"card", "c1"}, {"board", "b1"}}, false},
        {"card not a text", Json{{"id", "k1"}, {"card", 7}, {"board", "b1"}}, false},
        {"whole", Json{{"id", "k1"}, {"card", "c1"}, {"board", "b1"}}, true},
    };
    // Each case gets a new host, so a chat opened by one cannot be counted in the next. A card
    // given as the number 7 must be passed over like a missing one, not end the pull with an
    // error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_host();
        ws().script("GET", kKickoffsPath, vesparol_testkit::Answer::json(Json{{"items", Json::array({c.kickoff})}}));
        run(host_->pull_kickoffs());
        const auto chats = run(host_->chats());
        ASSERT_EQ(chats.size(), c.chat ? 1u : 0u);
        if (c.chat) {
            EXPECT_EQ(chats.front()->surface().card()->card_id, "c1");
        }
    }
}

}  // namespace
