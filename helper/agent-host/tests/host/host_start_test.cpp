// Starting and stopping a whole agent host on a fake workspace.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent-host/src/host/start.hpp"
#include "agent-host/src/setup/opener.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/git_repo.hpp"
#include "testkit/host_rig.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/temp_home.hpp"
#include "testkit/wait.hpp"

namespace {

using namespace std::chrono_literals;
using vesparol_agent_host::agent::RuntimeKey;
using vesparol_common::json::Json;
using vesparol_testkit::HostRig;
using vesparol_testkit::HostRigOptions;

// Decoded, the query asks for one record without a total count, filtered by user = 'u1', with the
// fields id and locale. It is compared as raw text, so the encoding and the order of the
// parameters count too.
constexpr const char* kPreferencesRead =
    "/api/collections/preferences/records?page=1&perPage=1&skipTotal=1&filter=user%20%3D%20%27u1%27&fields=id%2Clocale";

class HostStart : public ::testing::Test {
protected:
    // Whole hosts start the fake agent as their adapter; without its SDK the tests are skipped,
    // not failed.
    void SetUp() override {
        if (auto missing = vesparol_testkit::FakeAgent::missing_sdk(); !missing.empty()) GTEST_SKIP() << missing;
    }

    static std::string opener_language(HostRig& rig) {
        // The opener is held by a more general type. Another implementation, or none, gives a text
        // that equals no language, so a comparison fails readably instead of dereferencing null.
        auto opener = std::dynamic_pointer_cast<vesparol_agent_host::setup::AgentOpener>(rig.host()->parts().opener);
        return opener ? opener->language() : std::string("(no opener)");
    }

    // What the workspace was asked after the first `count` requests.
    static std::vector<std::string> targets_after(HostRig& rig, std::size_t count) {
        // Relies on the request log growing in order: a `clear_requests` between taking `count`
        // and this call would hide requests. If nothing was added the result is empty.
        std::vector<std::string> targets;
        const auto requests = rig.workspace().requests();
        for (std::size_t i = count; i < requests.size(); ++i) targets.push_back(requests[i].method + " " + requests[i].target);
        return targets;
    }

    // A subscription still running would open its stream again once the workspace ends it.
    static void expect_no_resubscription(HostRig& rig) {
        auto& realtime = rig.workspace().realtime();
        // The count is taken before the streams are ended, and ending them is what would provoke a
        // live subscription. The check holds only as far as the wait, ten `pull_now_step`,
        // outlasts the delay before a stream is reopened.
        const std::size_t opened = realtime.streams_opened();
        realtime.end_streams();
        std::this_thread::sleep_for(10 * HostRigOptions::fast_host_timings().pull_now_step);
        EXPECT_EQ(realtime.streams_opened(), opened);
    }

    static vesparol_agent_host::rt::Task<std::expected<Json, std::string>> connect_claude(
        std::shared_ptr<vesparol_agent_host::agent::AgentManager> manager) {
        // The manager is a parameter held by value, so the coroutine's frame keeps it alive across
        // the wait.
        auto connecting = manager->connect(RuntimeKey{"claude", "", ""});
        co_return co_await std::move(connecting);
    }
};

TEST_F(HostStart, ReadsTheLocaleAndTheAgentsBeforeAnyTaskThenSubscribes) {
    HostRig rig;
    // Cleared before the start, so that index 0 below is the host's own first request.
    rig.workspace().clear_requests();
    rig.start();
    // The subscription is one of the tasks. Once it has registered, the reads that must precede
    // the tasks are in the log at the front.
    ASSERT_TRUE(rig.workspace().realtime().wait_for_registrations(1));
    const auto requests = rig.workspace().requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].method + " " + requests[0].target, std::string("GET ") + kPreferencesRead);
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "GET /api/user/agents");
    const auto registration = rig.workspace().realtime().registrations().front();
    EXPECT_EQ(registration.client_id, "c1");
    // The lists are compared as vectors: the order of the collections counts, not just their
    // presence.
    EXPECT_EQ(registration.subscriptions,
              (std::vector<std::string>{"ai_chat_messages", "ai_chat_sessions", "card_questions", "agent_runs",
                                        "agent_change_requests"}));
}

TEST_F(HostStart, TheLocaleComesFromThePreferencesOrIsEnglish) {
    struct Case {
        const char* name;
        // Nothing here means no preferences record at all; a value, null included, is what the
        // record's locale holds.
        std::optional<Json> locale;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no record", std::nullopt, "en"}, {"empty", Json(""), "en"}, {"null", Json(nullptr), "en"},
        {"not a text", Json(7), "en"},     {"German", Json("de"), "de"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostRigOptions options;
        options.locale = c.locale;
        // Each case needs its own host, since the locale is read while the host starts.
        HostRig rig(options);
        rig.start();
        // The locale is kept in two places, the relay context and the opener, and both must have
        // got it.
        EXPECT_EQ(rig.host()->ctx()->locale(), c.expected);
        EXPECT_EQ(opener_language(rig), c.expected);
        rig.stop();
    }
}

TEST_F(HostStart, TheConnectionBringsOnePullWithoutItsRestAndOneFullSweep) {
    HostRigOptions options;
    // Periods far beyond the test: only the rounds due at once and the connection's run.
    for (auto* period : {&options.timings.pull, &options.timings.sweep, &options.timings.heartbeat,
                         &options.timings.reaper, &options.timings.worktrees, &options.timings.presence,
                         &options.timings.pull_rest})
        *period = 60s;
    // Without a preferences record the presence write fails, so its own first pull (which may
    // or may not fold into the connection's) stays out of the count.
    options.locale = std::nullopt;
    HostRig rig(options);
    rig.start();
    ASSERT_TRUE(rig.workspace().realtime().wait_for_registrations(1));
    // A full sweep is told from other reads of the same collection by the "last_active" in its
    // filter.
    auto sweeps = [&] {
        std::size_t full = 0;
        for (const auto& request : rig.workspace().requests("GET", "/api/collections/ai_chat_sessions/records"))
            if (request.param("filter").value_or("").find("last_active") != std::string::npos) ++full;
        return full;
    };
    // Two pulls: the one due at once and the one the connection brings. With a rest of 60 s
    // between pulls, the second could not arrive in time if it kept to the rest.
    EXPECT_TRUE(vesparol_testkit::wait_until(
        [&] { return rig.workspace().requests("GET", "/v1/agent-kickoffs/mine").size() == 2 && sweeps() == 1; }));
    // The wait above ends at the first match, so a surplus pull or sweep would show itself only in
    // this further half second.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rig.workspace().requests("GET", "/v1/agent-kickoffs/mine").size(), 2u);
    EXPECT_EQ(sweeps(), 1u);
    rig.stop();
}

TEST_F(HostStart, AFailingBackendStillGivesARunningHost) {
    HostRig rig;
    // Both reads the start makes before its tasks get a 503. Neither may fail the start, and the
    // locale falls back to English.
    rig.workspace().script_default("GET", "/api/collections/preferences/records", vesparol_testkit::error_answer(503, "down"));
    rig.workspace().script("GET", "/api/user/agents", vesparol_testkit::error_answer(503, "down"));
    rig.start();
    EXPECT_EQ(rig.host()->ctx()->locale(), "en");
    EXPECT_EQ(opener_language(rig), "en");
    // The tasks run: the kickoff pull asks again and again, and the agents are read later.
    EXPECT_TRUE(vesparol_testkit::wait_until(
        [&] { return rig.workspace().requests("GET", "/v1/agent-kickoffs/mine").size() >= 2; }));
    rig.stop();
}

TEST_F(HostStart, AfterStopNothingAsksTheWorkspaceAndNoAdapterStarts) {
    HostRig rig;
    rig.start();
    ASSERT_TRUE(rig.workspace().realtime().wait_for_registrations(1));
    // Taken before the stop and kept, so that the manager can still be asked to connect
    // afterwards.
    auto manager = rig.manager();
    // Starts a real adapter process, so the stop has one to end.
    ASSERT_TRUE(rig.run(connect_claude(manager)).has_value());
    ASSERT_EQ(rig.agent().starts().size(), 1u);
    const pid_t pid = rig.agent().starts().front()["pid"].get<pid_t>();

    rig.stop();
    // Checked without waiting: the process has to be gone by the time `stop` returns.
    EXPECT_TRUE(vesparol_testkit::process_dead(pid));
    expect_no_resubscription(rig);
    // One pull period of grace for requests already on their way. The log is counted after it, and
    // three more periods must add nothing.
    std::this_thread::sleep_for(HostRigOptions::fast_host_timings().pull);
    const std::size_t asked = rig.workspace().requests().size();
    std::this_thread::sleep_for(3 * HostRigOptions::fast_host_timings().pull);
    // Comparing the targets with an empty list, not a count with zero, makes a failure print what
    // was asked.
    EXPECT_EQ(targets_after(rig, asked), std::vector<std::string>{});
    // The manager is closed: a start after the stop is refused, and nothing was started.
    auto refused = rig.run(connect_claude(manager));
    // Asserted first, because `error()` may be read only when there is no value.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the agent host has stopped");
    EXPECT_EQ(rig.agent().starts().size(), 1u);
}

TEST_F(HostStart, APromptHeldAtStopEndsAndNoAdapterStartsAfterIt) {
    HostRigOptions options;
    // "hold" keeps the prompt unanswered under the name "turn", which `held()` then reports.
    options.script = Json{{"methods", Json{{"initialize", Json{{"result", Json::parse(
        R"({"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":true},"sessionCapabilities":{"close":{}}},"authMethods":[]})")}}},
                                           {"session/prompt", Json{{"hold", "turn"}}}}}};
    HostRig rig(options);
    rig.start();
    ASSERT_TRUE(rig.workspace().realtime().wait_for_registrations(1));
    // No card in the backend, so the chat is looked up below as a workspace chat.
    ASSERT_TRUE(rig.run(rig.pb()->create("ai_chat_sessions",
                                         Json{{"id", "s1"}, {"user", "u1"}, {"backend", Json{{"kind", "acp"}, {"agent", "a1"}}}}))
                    .has_value());
    ASSERT_TRUE(rig.run(rig.pb()->create("ai_chat_messages",
                                         Json{{"id", "m1"}, {"session", "s1"}, {"role", "user"}, {"content", "hello"}}))
                    .has_value());
    // Stopping before the prompt has reached the adapter would test a different case, so the test
    // waits until it is held.
    ASSERT_TRUE(rig.agent().wait_until([&] { return rig.agent().held() == std::vector<std::string>{"turn"}; }));
    // Held through the stop, so that its answering mark can still be read once the host has let go
    // of it.
    auto chat = rig.run(rig.host()->workspace_chat("s1"));
    ASSERT_TRUE(chat->answering());
    // The baseline for the last check: a single start, made by this turn.
    ASSERT_EQ(rig.agent().starts().size(), 1u);
    const pid_t pid = rig.agent().starts().front()["pid"].get<pid_t>();

    rig.stop();
    // The turn's own task clears the mark once its aborted prompt has unwound.
    EXPECT_TRUE(vesparol_testkit::wait_until([&] { return !chat->answering(); }, 1s));
    EXPECT_TRUE(vesparol_testkit::process_dead(pid));
    // A turn that retried its prompt would start the adapter again: two seconds show none.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(rig.agent().starts().size(), 1u);
    EXPECT_FALSE(chat->answering());
}

// The running host's reaper round on a manager whose clock the test moves: lanes and busy
// sessions are held, the idle live sessions trimmed to four longest-idle first, and only
// an adapter nobody uses closed once it has been idle its limit.
TEST_F(HostStart, TheReaperRoundParksTrimsAndClosesOnlyWhatIsIdle) {
    HostRigOptions options;
    // The adapter's answer offers the "close" session capability; the trimming is seen further
    // down as "session/close" frames.
    options.script = Json{{"methods", Json{{"initialize", Json{{"result", Json::parse(
        R"({"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":true},"sessionCapabilities":{"close":{}}},"authMethods":[]})")}}}}}};
    HostRig rig(options);
    // The manager's time is this fixed point plus the offset, so it stands still between calls of
    // `advance` and idle times are exact. The offset is atomic because the reaper reads it while
    // the test moves it, and shared because the clock keeps its own hold on it.
    const auto base = std::chrono::steady_clock::now();
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    auto advance = [&](std::chrono::seconds by) { offset->fetch_add(by.count()); };
    // No record filter is given; the second argument changes the host's options before the host is
    // made, so the manager has the test's clock from its start.
    rig.start(std::nullopt, [&](vesparol_agent_host::host::Options& host_options) {
        host_options.manager->clock = [base, offset] { return base + std::chrono::seconds(offset->load()); };
    });
    auto manager = rig.manager();
    const vesparol_testkit::TempHome work;
    // Returns an empty id when opening fails. The failure is recorded with EXPECT, as a lambda
    // that returns a value cannot use ASSERT.
    auto open = [&](RuntimeKey key) {
        auto opened = rig.run([](std::shared_ptr<vesparol_agent_host::agent::AgentManager> manager, std::filesystem::path cwd,
                                 RuntimeKey key) -> vesparol_agent_host::rt::Task<std::expected<Json, std::string>> {
            auto opening = manager->new_session(std::move(cwd), std::move(key), "http://127.0.0.1:9/mcp", "t", "", "");
            co_return co_await std::move(opening);
        }(manager, work.path(), std::move(key)));
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
        return opened ? (*opened)["session_id"].get<std::string>() : std::string();
    };
    const RuntimeKey claude{"claude", "", ""};
    // Claude is connected before codex, so `starts()[0]` and `starts()[1]` below are theirs in
    // that order.
    ASSERT_TRUE(rig.run(connect_claude(manager)).has_value());
    ASSERT_TRUE(rig.run([](std::shared_ptr<vesparol_agent_host::agent::AgentManager> manager)
                            -> vesparol_agent_host::rt::Task<std::expected<Json, std::string>> {
                        auto connecting = manager->connect(RuntimeKey{"codex", "", ""});
                        co_return co_await std::move(connecting);
                    }(manager))
                    .has_value());
    // Opened at second 0, this is the longest-idle session of all; being a lane is what keeps it
    // from the trimming.
    const std::string lane = open(claude);
    rig.run(manager->set_lane(lane, true));
    advance(700s);
    const std::string busy = open(claude);
    // Busy from second 700 on, older than the six idle sessions that follow, and yet not counted
    // among them.
    rig.run(manager->mark_busy(busy, true));
    std::vector<std::string> idle;
    // Opened one second apart, at 700 to 705, so their idle order is unambiguous. Six against a
    // limit of four leaves two to close.
    for (int i = 0; i < 6; ++i) {
        idle.push_back(open(claude));
        advance(1s);
    }
    // The codex adapter, untouched since its start, reaches its idle limit; nothing else does.
    advance(495s);
    ASSERT_TRUE(vesparol_testkit::wait_until([&] {
        const auto lines = rig.log().lines();
        return std::count(lines.begin(), lines.end(), "[vesparol agent] closing the idle codex adapter") == 1;
    }));
    // A few more rounds change nothing.
    std::this_thread::sleep_for(3 * HostRigOptions::fast_host_timings().reaper);
    std::vector<std::string> closed;
    // Parsed without exceptions: a line that is not JSON gives a value that is no object and is
    // passed over. Answers carry no method and fall out by the empty default.
    for (const auto& line : rig.agent().received_lines()) {
        auto frame = Json::parse(line, nullptr, false);
        if (frame.is_object() && frame.value("method", "") == "session/close")
            closed.push_back(frame["params"]["sessionId"].get<std::string>());
    }
    // The order counts as well: the longest idle goes first, whether the rounds ran between the
    // openings or after them.
    EXPECT_EQ(closed, (std::vector<std::string>{idle[0], idle[1]}));
    // Read afresh after the extra rounds, so a second closing of codex would be counted.
    const auto lines = rig.log().lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[vesparol agent] closing the idle codex adapter"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[vesparol agent] closing the idle claude adapter"), 0);
    ASSERT_EQ(rig.agent().starts().size(), 2u);
    // The claude adapter must outlive the rounds, since its remaining sessions still use it.
    EXPECT_FALSE(vesparol_testkit::process_dead(rig.agent().starts()[0]["pid"].get<pid_t>()));
    EXPECT_TRUE(vesparol_testkit::process_dead(rig.agent().starts()[1]["pid"].get<pid_t>()));
    rig.run(manager->mark_busy(busy, false));
    rig.stop();
}

TEST_F(HostStart, TheWorktreeRoundPrunesAFolderOfTwoSessionsOnce) {
    HostRigOptions options;
    options.script = Json{{"methods", Json{{"initialize", Json{{"result", Json::parse(
        R"({"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":true},"sessionCapabilities":{"close":{}}},"authMethods":[]})")}}}}}};
    // Far apart rounds: a second look at the folder within one round stands out.
    options.timings.worktrees = 3s;
    HostRig rig(options);
    rig.start();
    auto manager = rig.manager();
    const vesparol_testkit::TempHome work;
    // A real git repository, since the pruning works on the folder's git data.
    const auto repo = vesparol_testkit::GitRepo::init(work.path() / "app");
    // Both sessions share one folder. A round that went by sessions instead of folders would look
    // at it twice.
    for (int i = 0; i < 2; ++i) {
        auto opened = rig.run([](std::shared_ptr<vesparol_agent_host::agent::AgentManager> manager,
                                 std::filesystem::path cwd) -> vesparol_agent_host::rt::Task<std::expected<Json, std::string>> {
            auto opening = manager->new_session(std::move(cwd), RuntimeKey{"claude", "", ""}, "http://127.0.0.1:9/mcp", "t", "", "");
            co_return co_await std::move(opening);
        }(manager, repo.path()));
        ASSERT_TRUE(opened.has_value()) << opened.error();
    }
    // Landed work makes each pruning of the folder ask for the workspace's branch setting. It
    // is written after both sessions opened, so the first round that asks lists both.
    std::filesystem::create_directories(repo.path() / ".git" / "vesparol" / "landed");
    // The folder is made first because an ofstream creates no folders. The stream is a temporary,
    // so the file is flushed and closed by the end of this statement.
    std::ofstream(repo.path() / ".git" / "vesparol" / "landed" / "task-ABC-1") << "landed\n";
    // Each look at the folder reads the settings, so the number of reads stands for the number of
    // prunings.
    auto settings_reads = [&] { return rig.workspace().requests("GET", "/api/collections/settings/records").size(); };
    ASSERT_TRUE(vesparol_testkit::wait_until([&] { return settings_reads() >= 1; }));
    // One second is well inside the 3 s period: a second read would have to come from the same
    // round, not from the next.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(settings_reads(), 1u);
    rig.stop();
}

TEST_F(HostStart, ADroppedHandleEndsTheTasksButLeavesTheManager) {
    HostRig rig;
    rig.start();
    ASSERT_TRUE(rig.workspace().realtime().wait_for_registrations(1));
    auto manager = rig.manager();
    ASSERT_TRUE(rig.run(connect_claude(manager)).has_value());
    const pid_t pid = rig.agent().starts().front()["pid"].get<pid_t>();

    // Lets go of the host's handle without calling `stop`, so nothing shuts the manager down.
    rig.drop();
    // An abort lands at the task's next wait: a round under way may still finish.
    std::this_thread::sleep_for(HostRigOptions::fast_host_timings().pull);
    // Counted after the grace period, so what a last round still sent does not look like a task
    // that runs on.
    const std::size_t asked = rig.workspace().requests().size();
    std::this_thread::sleep_for(3 * HostRigOptions::fast_host_timings().pull);
    EXPECT_EQ(rig.workspace().requests().size(), asked);
    expect_no_resubscription(rig);
    // Not shut down: the adapter runs on and the manager still starts adapters.
    EXPECT_FALSE(vesparol_testkit::process_dead(pid));
    EXPECT_TRUE(rig.run(connect_claude(manager)).has_value());
    // Dropping the handle left the adapter running, so the test has to shut the manager down
    // itself.
    rig.run(manager->shutdown());
}

TEST_F(HostStart, StopGivesTheThreadsTheStoreWaitAndNamesWhatWasLeftOnce) {
    HostRig rig;
    rig.start();
    for (const char* id : {"s1", "s2"})
        ASSERT_TRUE(rig.run(rig.pb()->create("ai_chat_sessions",
                                             Json{{"id", id}, {"user", "u1"}, {"backend", Json{{"kind", "acp"}}}}))
                        .has_value());
    // Two chats tell the cases apart: the first gets rows that cannot be stored, the second has
    // nothing to store and must not be named in the log.
    auto held = rig.run(rig.host()->workspace_chat("s1"));
    auto stored = rig.run(rig.host()->workspace_chat("s2"));
    // From now on nothing the threads write gets an answer.
    for (const char* path : {"/api/batch", "/api/collections/ai_chat_messages/records",
                             "/api/collections/ai_chat_messages/records/*"})
        for (const char* method : {"POST", "PATCH"})
            rig.workspace().script_default(method, path, [](const vesparol_testkit::Recorded&) {
                return vesparol_testkit::Answer::json(Json::object()).held();
            });
    // The rows are added after the held answers are in place, so no write of them can succeed.
    // They have a "cid" but no "id", as rows not yet stored.
    rig.run([](std::shared_ptr<vesparol_agent_host::relay::Chat> chat) -> vesparol_agent_host::rt::Task<void> {
        auto locking = chat->thread()->lock();
        auto state = co_await std::move(locking);
        for (const char* cid : {"r1", "r2"})
            state->rows.push_back(Json{{"cid", cid}, {"role", "user"}, {"content", std::string("said ") + cid}});
    }(held));
    const auto began = std::chrono::steady_clock::now();
    rig.stop();
    const auto took = std::chrono::steady_clock::now() - began;
    // The stop must use up the whole store wait, since the rows stay unstored, less 50 ms of
    // tolerance. The upper bound shows that it then gives up instead of waiting for the held
    // answers.
    EXPECT_GE(took, HostRigOptions::fast_host_timings().store_wait - 50ms);
    EXPECT_LT(took, HostRigOptions::fast_host_timings().store_wait + 2s);
    std::vector<std::string> dropped;
    for (const auto& line : rig.log().lines())
        if (line.find("was dropped with") != std::string::npos) dropped.push_back(line);
    // Both rows of "s1" are named in one line, and "s2" is absent.
    EXPECT_EQ(dropped, std::vector<std::string>{"chat sync: thread s1 was dropped with 2 row(s) not stored"});
    // Gives up the test's own references after the stop. If the chats end here, they must not
    // report the same loss again.
    held.reset();
    stored.reset();
    std::this_thread::sleep_for(200ms);
    const auto later = rig.log().lines();
    EXPECT_EQ(std::count_if(later.begin(), later.end(),
                            [](const std::string& line) { return line.find("was dropped with") != std::string::npos; }),
              1);
    // Lets the held requests end before the rig is taken down.
    rig.workspace().release();
}

TEST_F(HostStart, ARoutingStartedBeforeTheStopSendsNothingAfterIt) {
    HostRig rig;
    rig.start();
    ASSERT_TRUE(rig.workspace().realtime().wait_for_registrations(1));
    ASSERT_TRUE(rig.run(rig.pb()->create("ai_chat_sessions",
                                         Json{{"id", "s9"}, {"user", "u1"}, {"backend", Json{{"kind", "acp"}}}}))
                    .has_value());
    // The routing of the thread's first message waits for its session record.
    rig.workspace().script("GET", "/api/collections/ai_chat_sessions/records/s9",
                           vesparol_testkit::Answer::json(Json{{"id", "s9"}, {"backend", Json{{"kind", "acp"}}}}).held());
    ASSERT_TRUE(rig.run(rig.pb()->create("ai_chat_messages",
                                         Json{{"id", "m9"}, {"session", "s9"}, {"role", "user"}, {"content", "hello"}}))
                    .has_value());
    // The session read is now held, so the routing is stopped midway, with its next steps still to
    // come.
    ASSERT_TRUE(rig.workspace().wait_for_held(1));
    rig.stop();
    // A request already on its way when the stop came may still arrive.
    std::this_thread::sleep_for(HostRigOptions::fast_host_timings().pull);
    // Counted before the release: a routing that survived the stop would go on once it has its
    // answer, and whatever it asked then would come after this mark.
    const std::size_t asked = rig.workspace().requests().size();
    rig.workspace().release();
    std::this_thread::sleep_for(5 * HostRigOptions::fast_host_timings().pull);
    EXPECT_EQ(targets_after(rig, asked), std::vector<std::string>{});
}

TEST_F(HostStart, TheRecordFilterDecidesWhatIsDispatched) {
    for (bool pass : {false, true}) {
        SCOPED_TRACE(pass ? "passed" : "filtered out");
        HostRig rig;
        // Atomic, because the filter is called from the host's side while the test polls it.
        std::atomic<int> asked{0};
        rig.start([&](const std::string& collection, const std::string& action, const Json&) {
            // The filter is given other records too, so just the creation this test makes is
            // counted; the verdict applies to whatever it is given.
            if (collection == "agent_change_requests" && action == "create") ++asked;
            return pass;
        });
        ASSERT_TRUE(rig.workspace().realtime().wait_for_registrations(1));
        rig.workspace().script_default("POST", "/v1/agent-changes/*/answer", vesparol_testkit::Answer::json(Json::object()));
        rig.run(rig.pb()->create("agent_change_requests",
                                 Json{{"id", "r1"}, {"device", "dA"}, {"user", "u1"}, {"board", "b1"}, {"card", "c1"}}));
        // Proves that the record arrived, so in the filtered case a missing answer is the filter's
        // doing and not a lost event.
        ASSERT_TRUE(vesparol_testkit::wait_until([&] { return asked.load() == 1; }));
        // The filtered case waits out the full second to show that no answer comes; the passing
        // case ends as soon as one is posted.
        const bool answered = vesparol_testkit::wait_until(
            [&] { return !rig.workspace().requests("POST", "/v1/agent-changes/*/answer").empty(); }, 1s);
        EXPECT_EQ(answered, pass);
        rig.stop();
    }
}

}  // namespace
