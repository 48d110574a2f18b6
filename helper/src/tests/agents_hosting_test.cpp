// The hosting loop against the fake workspace's helper service, with a double for the agent
// host's start and shortened intervals.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "common/proc.hpp"
#include "common/proc_stream.hpp"
#include "src/agents.hpp"
#include "src/config.hpp"
#include "src/lib.hpp"
#include "src/status.hpp"
#include "src/tests/hosting_support.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/fake_workspace_hosting.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/temp_home.hpp"
#include "testkit/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace agents = vesparol_helper::agents;
namespace config = vesparol_helper::config;
namespace status = vesparol_helper::status;
namespace rt = vesparol_agent_host::rt;
using namespace std::chrono_literals;
using agents::Json;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::HostingService;
using vesparol_testkit::LineCollector;
using vesparol_testkit::TempHome;
using vesparol_testkit::wait_until;
using vesparol_helper::hosting_testing::double_start;
using vesparol_helper::hosting_testing::Starts;

// Most waits in the tests are measured against this pass length. A test that must see exactly what
// one pass does sets `timings.pass` to 20s instead, so that no second pass falls inside its waits.
constexpr auto kPass = 60ms;

// Compares whole lines, unlike the waits on a beginning such as "Agents: running", so a line with
// extra text or another device does not count.
std::size_t count_of(const std::vector<std::string>& lines, std::string_view line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Builds the content of a lock file as a helper with the given pid would leave it. It is stamped
// with the current time, so the outcome hangs on the pid and not on an old stamp.
std::string lock_text(pid_t pid) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return agents::holder_text(agents::Holder{"helper", static_cast<std::uint32_t>(pid), static_cast<std::uint64_t>(now.count())});
}

// One personal place of a fake workspace, its hosting loop on a run time of its own.
class Rig {
public:
    // With no address given, the place is paired with the rig's own fake workspace. A given
    // address leaves that fake running but out of the loop's reach, which is how a test points the
    // loop at a closed port.
    explicit Rig(std::optional<std::string> workspace = std::nullopt) : service(ws) {
        place = vesparol_helper::run_testing::pair_place(home.path(), "acme", workspace.value_or(ws.address()));
        place_config = *place.load();
        status::Status first;
        first.state = "online";
        // The reporter gets the same stop flag as the loop, so setting it once tells both.
        reporter = std::make_shared<status::Reporter>(place.dir, first, stop);
        setup.start = double_start(starts);
        setup.timings.pass = kPass;
        setup.timings.step = 5ms;
        // Far longer than a test runs: after one good read of the switch, a second read comes from
        // a recheck and not from age.
        setup.timings.reread = 60s;
        setup.timings.request = 2s;
        setup.say = lines.sink();
        // The shared folder holds the device id and the hosting lock. Keeping it under the rig's
        // own temporary home stops two rigs, or a test and a real helper, from meeting at the same
        // lock.
        setup.shared = home.path() / "shared";
    }
    // A failed ASSERT leaves a test early with its loop still running, so the loop is stopped
    // here, before the members it works with go away. Tests that use `agents::spawn` never set
    // `done`; for them this only sets the flag, and they join their threads themselves.
    ~Rig() {
        stop->store(true);
        if (done) done->wait_for(10s);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Tests change `setup`, the linked tools and the scripted answers before this call, since the
    // first pass may begin at once. The strand keeps the loop's steps from running side by side on
    // the run time's workers, and the future is what `end` and the destructor wait on.
    void go() {
        done = rt::asio::co_spawn(rt::asio::make_strand(runtime.context()),
                                  agents::host_while_on(home.path(), place_config, "s3cret", "acme", stop, reporter, setup),
                                  rt::asio::use_future);
    }
    // Sets the stop flag; whether the loop returned within `limit`.
    bool end(std::chrono::milliseconds limit) {
        // Gives false when `go` was never called, as there is no loop to wait for.
        stop->store(true);
        return done && done->wait_for(limit) == std::future_status::ready;
    }

    // Without a linked tool the row says "no_tools" instead of "running", so tests that wait for a
    // running host call this first. The ASSERT leaves only this function; the test itself goes on.
    void link_claude() {
        agents::AgentsConfig linked;
        agents::linked_set(linked.linked, "claude", true);
        ASSERT_TRUE(agents::save(home.path(), linked).has_value());
    }
    // The workspace address from the loaded config serves as the key throughout: for the lock
    // path, the `hosted` map, the running counts, the kept settings and the tokens.
    std::string key() const { return place_config.workspace; }
    fs::path shared() const { return setup.shared; }
    fs::path lock() const { return agents::lock_path(shared(), key()); }
    std::string device() const { return agents::device_id(shared()); }
    std::optional<status::AgentsStatus> row() const { return reporter->snapshot().agents; }
    // Polls until the whole row is equal, message, count and device included. The loop writes the
    // row from another thread, so a single read right after a log line could still see the old
    // one.
    bool row_becomes(const status::AgentsStatus& wanted, std::chrono::milliseconds limit = 5s) const {
        return wait_until([&] { return row() == wanted; }, limit);
    }
    std::string running_line() const {
        return fmt::format("Agents: running your agents on this computer (device {}).", device());
    }
    // Lets a few passes go by.
    static void passes(int count) { std::this_thread::sleep_for(kPass * count + 20ms); }

    TempHome home;
    FakeWorkspace ws;
    HostingService service;
    LineCollector lines;
    std::shared_ptr<Starts> starts = std::make_shared<Starts>();
    config::Place place;
    config::Config place_config;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<status::Reporter> reporter;
    agents::HostingSetup setup;
    // Declared after the objects the loop uses, so it is destroyed before them and no work of the
    // loop is left on it when they go.
    rt::Runtime runtime;
    std::optional<std::future<void>> done;
};

// The row of a running host has an empty reason and message; just the count and the device differ
// between tests.
status::AgentsStatus running_row(std::uint32_t tasks, const std::string& device) {
    return status::AgentsStatus{"running", "", "", tasks, device};
}

// Follows one host through its whole life: the log line, the row, the process-wide count, the
// lock, what the start was given and which requests were made, then the same places again after
// the stop.
TEST(AgentsHosting, HostsWhileOnThenStopsAtTheStopFlagLeavingTheStatusAsItWas) {
    Rig r;
    r.link_claude();
    // The count is followed from here: `capacity.running` of 3 in the host's status becomes 3
    // tasks in the row and 3 in `tasks_running`.
    r.starts->set_status(Json{{"capacity", {{"running", 3}}}});
    r.go();
    ASSERT_TRUE(r.lines.wait_for("Agents: running"));
    EXPECT_EQ(count_of(r.lines.lines(), r.running_line()), 1u);
    EXPECT_THAT(r.device(), testing::MatchesRegex("c[0-9a-f]{16}"));
    ASSERT_TRUE(r.row_becomes(running_row(3, r.device())));
    // Compares the dumped text, so the names and the order of the fields are fixed too, not just
    // their values.
    EXPECT_EQ(status::to_json(r.reporter->snapshot())["agents"].dump(),
              fmt::format(R"({{"state":"running","reason":"","message":"","tasks":3,"device":"{}"}})", r.device()));
    EXPECT_EQ(agents::tasks_running(), 3u);
    EXPECT_EQ(agents::hosted().at(r.key()).folder, "acme");
    auto holder = agents::holder(r.shared(), r.key());
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(holder->app, "helper");
    {
        // The start runs on the loop's run time, so its recorded inputs are read under the mutex
        // of the double.
        std::lock_guard lock(r.starts->mutex);
        ASSERT_EQ(r.starts->inputs.size(), 1u);
        const agents::HostInput& input = r.starts->inputs[0];
        EXPECT_EQ(input.device, r.device());
        EXPECT_EQ(input.data_dir, r.home.path() / "agents");
        EXPECT_EQ(input.app, "helper");
        EXPECT_EQ(input.helper_id, "h-local");
        ASSERT_TRUE(input.pb);
        EXPECT_EQ(input.pb->base(), r.key());
        EXPECT_TRUE(input.env);
    }
    // Asked for with any method, so both the read of the switch and the request for a session are
    // shown to carry the helper's secret.
    for (const char* path : {HostingService::kSelf, HostingService::kSession}) {
        auto asked = r.ws.requests("*", path);
        ASSERT_FALSE(asked.empty()) << path;
        EXPECT_EQ(asked[0].header("Authorization"), "Helper s3cret") << path;
    }
    EXPECT_EQ(r.ws.requests("GET", HostingService::kSelf).size(), 1u) << "a fresh read is not repeated";

    // The row is kept from before the stop because it must not change: it still says running with
    // 3 tasks while `tasks_running` has dropped to 0 and the lock is gone.
    status::AgentsStatus before = *r.row();
    ASSERT_TRUE(r.end(500ms));
    EXPECT_EQ(r.starts->stopped(), 1);
    EXPECT_FALSE(fs::exists(r.lock()));
    EXPECT_EQ(agents::tasks_running(), 0u);
    EXPECT_FALSE(agents::hosted().contains(r.key()));
    EXPECT_EQ(r.row(), before);
}

TEST(AgentsHosting, WithoutALinkedToolTheHostRunsAndTheCountKeepsItsLastValue) {
    Rig r;
    // 5 is put in by hand and the host reports 2, so the value read later shows which one won: 5
    // means that the host's status was not taken over while no tool is linked. The end of the loop
    // then clears it to 0.
    agents::set_running(r.key(), 5);
    r.starts->set_status(Json{{"capacity", {{"running", 2}}}});
    r.go();
    ASSERT_TRUE(r.row_becomes(agents::waiting_status("no_tools", r.device())));
    Rig::passes(2);
    EXPECT_EQ(r.starts->started(), 1);
    EXPECT_EQ(r.starts->stopped(), 0);
    EXPECT_EQ(agents::tasks_running(), 5u);
    EXPECT_TRUE(r.end(500ms));
    EXPECT_EQ(agents::tasks_running(), 0u);
}

// A negative number, a string, a fraction, a null capacity and a null status each give a running
// row with 0 tasks. A bad count neither stops the host nor keeps the row from being written.
TEST(AgentsHosting, ARunningCountThatIsNoNonNegativeIntegerCountsAsNone) {
    for (const Json& status : {Json{{"capacity", {{"running", -4}}}}, Json{{"capacity", {{"running", "7"}}}},
                               Json{{"capacity", {{"running", 2.5}}}}, Json{{"capacity", nullptr}}, Json(nullptr)}) {
        SCOPED_TRACE(status.dump());
        Rig r;
        r.link_claude();
        r.starts->set_status(status);
        r.go();
        EXPECT_TRUE(r.row_becomes(running_row(0, r.device())));
    }
}

TEST(AgentsHosting, OnlyTheJsonValueTrueTurnsTheSwitchOn) {
    // Values that a loose check could take for true, the string "true", 1 and an empty object,
    // stand beside plain false and null. Each must read as off.
    for (const Json& value : {Json("true"), Json(1), Json(false), Json(nullptr), Json::object()}) {
        SCOPED_TRACE(value.dump());
        Rig r;
        r.link_claude();
        r.service.set_agents(value);
        r.go();
        ASSERT_TRUE(r.row_becomes(agents::waiting_status("off", r.device())));
        // Further passes show that off is stable: the message is not repeated, no session is asked
        // for, no host is started and no lock is written.
        Rig::passes(3);
        EXPECT_EQ(count_of(r.lines.lines(), "Agents: Run my agents here is off."), 1u);
        EXPECT_EQ(r.lines.lines().size(), 1u);
        EXPECT_EQ(r.starts->started(), 0);
        EXPECT_TRUE(r.ws.requests("POST", HostingService::kSession).empty());
        EXPECT_FALSE(fs::exists(r.lock()));
    }
}

TEST(AgentsHosting, AFailedReadIsLoggedAndTriedAgainAtTheNextPass) {
    struct Case {
        const char* name;
        Answer answer;
        std::string line;  // the line, or its beginning when `prefix`
        bool prefix;
    };
    const std::string read_failed = "Agents: could not read Run my agents here: ";
    std::vector<Case> cases{
        {"unavailable", vesparol_testkit::detail_answer(503, "down"),
         read_failed + "the workspace answered 503 Service Unavailable", false},
        {"redirect", Answer{302, "", "text/plain", {{"Location", "/elsewhere"}}},
         read_failed + "the workspace answered 302 Found", false},
        {"not json", Answer::text(200, "<html>"), read_failed + "the answer is not JSON: ", true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.link_claude();
        // The scripted answer serves the first read, and the service's usual answer serves the
        // next one. That gives three lines in order: the failed read, off for that pass, and
        // running after the second read.
        r.ws.script("GET", HostingService::kSelf, c.answer);
        r.go();
        ASSERT_TRUE(r.lines.wait_for("Agents: running"));
        // Without a read the switch stays off for that pass.
        std::vector<std::string> lines = r.lines.lines();
        ASSERT_EQ(lines.size(), 3u);
        // The parser's own words follow the beginning in the "not json" case, so that line is
        // compared by its start.
        if (c.prefix) EXPECT_THAT(lines[0], testing::StartsWith(c.line));
        else EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(lines[1], "Agents: Run my agents here is off.");
        EXPECT_EQ(r.ws.requests("GET", HostingService::kSelf).size(), 2u);
        // The redirect is reported as a failed read and its target is never asked for, so the
        // helper's secret does not travel there.
        EXPECT_TRUE(r.ws.requests("*", "/elsewhere").empty());
    }
}

TEST(AgentsHosting, AnUnreachableWorkspaceIsNamedNeitherByAddressNorBySecret) {
    std::string closed = vesparol_helper::run_testing::closed_address();
    Rig r(closed);
    r.go();
    ASSERT_TRUE(r.lines.wait_for("Agents: could not read"));
    std::string line = r.lines.lines().at(0);
    EXPECT_THAT(line, testing::StartsWith("Agents: could not read Run my agents here: could not reach the workspace: "));
    EXPECT_THAT(line, testing::Not(testing::HasSubstr("127.0.0.1")));
    // Cuts the port off the address, so one ending in ":54321" gives "54321". The port alone would
    // also give the address away.
    EXPECT_THAT(line, testing::Not(testing::HasSubstr(closed.substr(closed.rfind(':') + 1))));
    EXPECT_THAT(line, testing::Not(testing::HasSubstr("s3cret")));
    EXPECT_EQ(r.starts->started(), 0);
}

TEST(AgentsHosting, ARecheckForcesAReadAtOnceAndTheHostFollowsTheSwitch) {
    Rig r;
    r.link_claude();
    r.setup.timings.pass = 20s;  // only a recheck ends the wait
    r.go();
    ASSERT_TRUE(r.lines.wait_for("Agents: running"));
    // The first read is still fresh and the next pass is 20s off, so the stop within 2s can come
    // only from the recheck, which ends the wait and also overrides the freshness of the read.
    r.service.set_agents(false);
    agents::recheck(r.key());
    ASSERT_TRUE(r.lines.wait_for("Agents: stopping (off).", 2s));
    ASSERT_TRUE(r.row_becomes(status::AgentsStatus{"off", "off", "Run my agents here is off.", 0, r.device()}, 2s));
    EXPECT_EQ(r.ws.requests("GET", HostingService::kSelf).size(), 2u);
    EXPECT_EQ(r.starts->stopped(), 1);
    EXPECT_FALSE(fs::exists(r.lock()));
    EXPECT_FALSE(agents::hosted().contains(r.key()));
    EXPECT_TRUE(r.end(1s));
}

TEST(AgentsHosting, SettingsAndKeyAreKeptWhileUnreadableSettingsAndANullKeyChangeNothing) {
    Rig r;
    r.link_claude();
    r.setup.timings.pass = 20s;
    // Both values must arrive through the read of the switch, since nothing else writes them. The
    // test then sends one of the wrong type and a null key to see whether what was kept survives.
    r.service.set_agent_settings(Json{{"task_limit", 3}, {"keep_awake", false}});
    r.service.set_gemini_key("g-key");
    r.go();
    ASSERT_TRUE(r.lines.wait_for("Agents: running"));
    agents::WorkspaceSettings kept = agents::workspace_settings(r.home.path(), r.key());
    EXPECT_EQ(kept.task_limit, 3u);
    EXPECT_FALSE(kept.keep_awake);
    EXPECT_EQ(agents::read_tokens(r.home.path())[r.key() + " :gemini"], "g-key");

    r.service.set_agent_settings(Json{{"task_limit", "many"}});
    r.service.set_gemini_key(nullptr);
    agents::recheck(r.key());
    ASSERT_TRUE(r.ws.wait_for_requests(3));  // GET self, POST session, GET self
    // With passes of 20s here this is simply a pause of 140ms. The third request may have been
    // counted before the loop has dealt with its answer, and checking at once would prove nothing.
    Rig::passes(2);
    EXPECT_EQ(r.ws.requests("GET", HostingService::kSelf).size(), 2u);
    EXPECT_EQ(agents::workspace_settings(r.home.path(), r.key()), kept);
    EXPECT_EQ(agents::read_tokens(r.home.path())[r.key() + " :gemini"], "g-key");
    // The single running line shows that the second read was taken without an error line and
    // without a restart of the host.
    EXPECT_EQ(r.lines.lines(), std::vector<std::string>{r.running_line()});
    EXPECT_EQ(r.starts->stopped(), 0);
}

TEST(AgentsHosting, ALockOfAnotherLiveProcessHoldsTheAgentsAndOneOfThisProcessDoesNot) {
    struct Case {
        pid_t pid;
        bool held;
    };
    // The parent is a process that is alive and is not this one, which makes its lock count as
    // held. A lock with the test's own pid is taken over and the host starts.
    for (Case c : {Case{::getppid(), true}, Case{::getpid(), false}}) {
        SCOPED_TRACE(c.held ? "another process" : "this process");
        Rig r;
        r.link_claude();
        // Written before `go`, so the first pass already finds it. The file name comes from
        // `lock()` because it is derived from the workspace key.
        r.home.write("shared/" + r.lock().filename().string(), lock_text(c.pid));
        r.go();
        if (!c.held) {
            EXPECT_TRUE(r.lines.wait_for("Agents: running"));
            continue;
        }
        ASSERT_TRUE(r.row_becomes(agents::waiting_status("held", r.device())));
        EXPECT_EQ(status::to_json(r.reporter->snapshot())["agents"].dump(),
                  fmt::format(R"({{"state":"waiting","reason":"held","message":"Another Vesparol Helper runs your )"
                              R"(agents on this computer.","tasks":0,"device":"{}"}})",
                              r.device()));
        Rig::passes(3);
        EXPECT_EQ(r.lines.lines(),
                  std::vector<std::string>{"Agents: Another Vesparol Helper runs your agents on this computer."});
        EXPECT_EQ(r.starts->started(), 0);
        // The waiting loop must leave the other process's lock as it found it.
        EXPECT_EQ(agents::holder(r.shared(), r.key())->pid, static_cast<std::uint32_t>(c.pid));
    }
}

TEST(AgentsHosting, ALockTakenAwayStopsTheRunningHost) {
    Rig r;
    r.link_claude();
    r.starts->set_status(Json{{"capacity", {{"running", 2}}}});
    r.go();
    ASSERT_TRUE(r.row_becomes(running_row(2, r.device())));
    // Overwrites the lock under the running host. A later pass finds another live holder and stops
    // the host, so the count falls from 2 to 0.
    r.home.write("shared/" + r.lock().filename().string(), lock_text(::getppid()));
    ASSERT_TRUE(r.lines.wait_for("Agents: stopping (held)."));
    ASSERT_TRUE(r.row_becomes(agents::waiting_status("held", r.device())));
    EXPECT_EQ(r.starts->stopped(), 1);
    EXPECT_EQ(agents::tasks_running(), 0u);
    EXPECT_FALSE(agents::hosted().contains(r.key()));
    // Stopping the host must not remove a lock that now belongs to someone else.
    EXPECT_EQ(agents::holder(r.shared(), r.key())->pid, static_cast<std::uint32_t>(::getppid()));
}

TEST(AgentsHosting, AStartRefusedAsOffSaysNothingAndThenShowsOff) {
    Rig r;
    r.link_claude();
    // The switch reads as on, but the session is refused with the code "agents_off". That is taken
    // as the switch being off and not as a failed start, so there is no "could not start" line and
    // the lock is given back.
    r.ws.script("POST", HostingService::kSession,
                Answer::json(403, Json{{"detail", {{"code", "agents_off"}, {"message", "off"}}}}));
    r.go();
    ASSERT_TRUE(r.row_becomes(agents::waiting_status("off", r.device())));
    EXPECT_EQ(r.lines.lines(), std::vector<std::string>{"Agents: Run my agents here is off."});
    EXPECT_EQ(r.starts->started(), 0);
    EXPECT_FALSE(fs::exists(r.lock()));
}

TEST(AgentsHosting, TheWaitingMessageIsLoggedOnlyWhenTheReasonChanges) {
    Rig r;
    r.link_claude();
    r.service.set_agents(false);
    r.go();
    ASSERT_TRUE(r.lines.wait_for("Agents: Run my agents here is off."));
    r.service.set_agents(true);
    agents::recheck(r.key());
    ASSERT_TRUE(r.lines.wait_for("Agents: running"));
    r.service.set_agents(false);
    agents::recheck(r.key());
    ASSERT_TRUE(r.lines.wait_for("Agents: stopping (off)."));
    ASSERT_TRUE(r.row_becomes(agents::waiting_status("off", r.device())));
    Rig::passes(2);
    // Off, running, off gives three lines: the second wait has the same reason as the first, so
    // only the stop is logged, although a host ran in between.
    EXPECT_EQ(r.lines.lines(), (std::vector<std::string>{"Agents: Run my agents here is off.", r.running_line(),
                                                         "Agents: stopping (off)."}));
}

TEST(AgentsHosting, AFailedStartReleasesItsLockAndIsTriedAgainAtEveryPass) {
    struct Case {
        const char* name;
        bool session_fails;
        std::string line;
    };
    for (const Case& c :
         {Case{"session", true, "Agents: could not start: the workspace gave no session (500 Internal Server Error)"},
          Case{"host", false, "Agents: could not start: the adapters would not start"}}) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.link_claude();
        // A default answer stays in place for each request, where a scripted one would be used up
        // and let the second try succeed.
        if (c.session_fails) r.ws.script_default("POST", HostingService::kSession, Answer::json(500, Json::object()));
        else r.starts->fail = "the adapters would not start";
        r.go();
        // Two equal lines prove a second try at a later pass, and also that a failed start is
        // logged again each time, unlike a waiting message.
        ASSERT_TRUE(r.lines.wait_for([&](const std::vector<std::string>& lines) { return count_of(lines, c.line) >= 2; }));
        // The row's message is the log line without its beginning, so both must carry the same
        // failure text.
        std::string failure = c.line.substr(std::string("Agents: could not start: ").size());
        EXPECT_EQ(r.row(), (status::AgentsStatus{"waiting", "error", failure, 0, r.device()}));
        EXPECT_FALSE(fs::exists(r.lock()));
        EXPECT_FALSE(agents::hosted().contains(r.key()));
    }
}

TEST(AgentsHosting, ThisBuildsAgentHostStartsSubscribesAndStopsWithTheLoop) {
    Rig r;
    r.link_claude();
    r.ws.serve_hosting(vesparol_common::json::Json("de"));
    // Puts the real start in place of the double, so `starts` records nothing in this test and the
    // checks go by the requests and the `hosted` map.
    r.setup.start = agents::agent_host_start();
    ASSERT_TRUE(r.setup.start);
    r.go();
    ASSERT_TRUE(r.lines.wait_for("Agents: running"));
    EXPECT_EQ(count_of(r.lines.lines(), r.running_line()), 1u);
    // The real host came up on the loop's run time: it read the person's agents with the owner
    // session and subscribed to the records it follows.
    ASSERT_TRUE(wait_until([&] { return !r.ws.requests("POST", "/api/realtime").empty(); }, 10s));
    auto agents_read = r.ws.requests("GET", "/api/user/agents");
    ASSERT_FALSE(agents_read.empty());
    auto authorization = agents_read[0].header("Authorization");
    ASSERT_TRUE(authorization);
    // The agents are read with the session the workspace gave, not with the helper's own secret.
    EXPECT_THAT(*authorization, testing::Not(testing::HasSubstr("s3cret")));
    auto hosted = agents::hosted();
    ASSERT_TRUE(hosted.contains(r.key()));
    EXPECT_TRUE(hosted.at(r.key()).host);
    EXPECT_TRUE(hosted.at(r.key()).manager);
    // Drops the test's copy of the entries before the stop, so that it holds nothing of the host
    // while the host is being ended.
    hosted.clear();
    ASSERT_TRUE(r.end(8s));
    EXPECT_FALSE(fs::exists(r.lock()));
    EXPECT_FALSE(agents::hosted().contains(r.key()));
}

TEST(AgentsHosting, AnUnwritableLockRefusesHostingWithOneLineUntilItCanBeWritten) {
    Rig r;
    r.link_claude();
    // A folder in the lock file's place, with something in it, takes no rename.
    r.home.write("shared/" + r.lock().filename().string() + "/in-the-way", "x");
    r.go();
    ASSERT_TRUE(r.lines.wait_for("Agents: could not start: "));
    Rig::passes(3);
    // After three more passes there is still one line: the same lock failure is not logged again,
    // although writing is tried anew.
    std::vector<std::string> lines = r.lines.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string failure = lines[0].substr(std::string("Agents: could not start: ").size());
    EXPECT_THAT(failure, testing::StartsWith(fmt::format("could not write the hosting lock {}: ", r.lock().string())));
    // The text must go on after the path, so the reason for the failed write is named as well.
    EXPECT_GT(failure.size(), fmt::format("could not write the hosting lock {}: ", r.lock().string()).size());
    EXPECT_EQ(r.row(), (status::AgentsStatus{"waiting", "error", failure, 0, r.device()}));
    EXPECT_EQ(r.starts->started(), 0);
    // The lock comes before the session: when it cannot be written, the workspace is not asked and
    // the start is not called.
    EXPECT_TRUE(r.ws.requests("POST", HostingService::kSession).empty());

    // Nothing calls `recheck` here; the next ordinary pass finds the path free and starts the
    // host.
    fs::remove_all(r.lock());
    ASSERT_TRUE(r.lines.wait_for("Agents: running", 2s));
    EXPECT_EQ(agents::holder(r.shared(), r.key())->pid, static_cast<std::uint32_t>(::getpid()));
}

// The counts and the `hosted` map belong to the process, so both loops write to them. With 2 and 3
// tasks the sum is 5, and what runs elsewhere, seen from the first workspace, is 3. Ending the
// first takes away its 2 and leaves the second alone.
TEST(AgentsHosting, TwoWorkspacesHostApartAndTheirCountsAdd) {
    Rig a;
    Rig b;
    a.link_claude();
    b.link_claude();
    a.starts->set_status(Json{{"capacity", {{"running", 2}}}});
    b.starts->set_status(Json{{"capacity", {{"running", 3}}}});
    a.go();
    b.go();
    ASSERT_TRUE(a.row_becomes(running_row(2, a.device())));
    ASSERT_TRUE(b.row_becomes(running_row(3, b.device())));
    EXPECT_EQ(agents::tasks_running(), 5u);
    EXPECT_EQ(agents::running_elsewhere(a.key()), 3u);
    ASSERT_TRUE(a.end(1s));
    EXPECT_EQ(agents::tasks_running(), 3u);
    EXPECT_TRUE(agents::hosted().contains(b.key()));
    EXPECT_EQ(b.starts->stopped(), 0);
}

TEST(AgentsHosting, TheHostingThreadAndItsRunTimesWorkersCarryTheCallersLabel) {
    Rig r;
    r.link_claude();
    // Owned jointly by the test and the callback, so the callback stays valid for as long as the
    // loop keeps it.
    auto mutex = std::make_shared<std::mutex>();
    auto labels = std::make_shared<std::vector<std::string>>();
    // Takes the place of the line collector, so `lines` stays empty here. It notes the label of
    // whichever thread is speaking at that moment.
    r.setup.say = [mutex, labels](std::string_view) {
        std::lock_guard lock(*mutex);
        labels->push_back(vesparol_helper::label());
    };
    std::string before = vesparol_helper::label();
    vesparol_helper::set_label("acme");
    std::thread hosting = agents::spawn(r.place, r.place_config, "s3cret", r.stop, r.reporter, r.setup);
    // The label is put back right after the spawn, so "acme" in the list can only have been
    // carried over to the hosting thread and its workers.
    vesparol_helper::set_label(before);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(*mutex);
        return !labels->empty();
    }));
    // The join would wait for good without this, as the loop returns only once it is told to stop.
    r.stop->store(true);
    hosting.join();
    std::lock_guard lock(*mutex);
    EXPECT_THAT(*labels, testing::Each(std::string("acme")));
}

TEST(AgentsHosting, AWayOutStopsEveryHostAndWaitsForItsThreadWithinTheBound) {
    Rig slow;
    Rig quick;
    for (Rig* r : {&slow, &quick}) r->link_claude();
    // The two times lie on either side of the 300ms bound: the quick host is done after 100ms,
    // while the slow one is still stopping when the first call gives up.
    slow.starts->stop_takes = 2s;
    quick.starts->stop_takes = 100ms;
    std::thread slow_thread = agents::spawn(slow.place, slow.place_config, "s3cret", slow.stop, slow.reporter, slow.setup);
    std::thread quick_thread =
        agents::spawn(quick.place, quick.place_config, "s3cret", quick.stop, quick.reporter, quick.setup);
    ASSERT_TRUE(slow.lines.wait_for("Agents: running"));
    ASSERT_TRUE(quick.lines.wait_for("Agents: running"));

    auto asked = std::chrono::steady_clock::now();
    agents::stop_hosting(300ms);
    auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, 300ms) << "the slow host was not waited for";
    // The upper limit stays below the 2s the slow host needs, so a call that waited for it to the
    // end would fail here.
    EXPECT_LT(waited, 1500ms) << "the bound was not kept";
    EXPECT_EQ(quick.starts->stopped(), 1);
    EXPECT_FALSE(fs::exists(quick.lock()));
    EXPECT_EQ(slow.starts->stopped(), 0);

    // A second call waits again for what the first one left behind. The slow host has well under
    // 2s to go, so it ends within this bound and gives back its lock.
    agents::stop_hosting(5s);
    EXPECT_EQ(slow.starts->stopped(), 1);
    EXPECT_FALSE(fs::exists(slow.lock()));
    EXPECT_FALSE(slow.stop->load()) << "the places' own stop flags are theirs";
    slow_thread.join();
    quick_thread.join();
}

// A host that stops at once, while blocking work on its run time still runs a program that
// would take a minute (a tool check's login shell that hangs): the hosting thread's run time
// joins its blocking threads as it ends, and at the way out's bound that program is ended
// with its group, so that the thread ends soon after the bound rather than with the program.
rt::Task<void> run_blocking(std::function<void()> work) {
    // Taken from the executor the coroutine runs on, so the work lands on the blocking threads of
    // the hosting thread's own run time, the ones joined as it ends.
    auto* runtime = rt::Runtime::of(co_await rt::asio::this_coro::executor);
    auto running = runtime->blocking(std::move(work));
    co_await std::move(running);
}

rt::Task<std::expected<std::unique_ptr<agents::RunningHost>, std::string>> start_beside_a_program(
    std::shared_ptr<vesparol_helper::hosting_testing::Starts> starts, fs::path marker, agents::HostInput input) {
    auto executor = co_await rt::asio::this_coro::executor;
    // Detached, so the host's start goes on without waiting for the program. The shell writes its
    // pid and then becomes `sleep` through `exec`, which keeps the pid, so the number in the
    // marker is that of the long-running program.
    rt::asio::co_spawn(executor, run_blocking([marker] {
                           vesparol_common::proc::Command command{
                               .program = "sh", .args = {"-c", "echo $$ > '" + marker.string() + "'; exec sleep 60"}};
                           // Longer than the 60s sleep, so the command's own limit cannot be what
                           // ends the program.
                           command.timeout = 120s;
                           (void)vesparol_common::proc::run(command);
                       }),
                       rt::asio::detached);
    auto starting = vesparol_helper::hosting_testing::start_double(std::move(starts), std::move(input));
    co_return co_await std::move(starting);
}

TEST(AgentsHosting, AWayOutEndsWhatTheBlockingWorkOfAStoppedHostStillRuns) {
    Rig r;
    r.link_claude();
    const fs::path marker = r.home.path() / "program";
    // The lambda only hands its captures on to a coroutine that takes them by value. They then
    // live in the coroutine's frame and do not depend on the lambda still being there.
    r.setup.start = [starts = r.starts, marker](agents::HostInput input) {
        return start_beside_a_program(starts, marker, std::move(input));
    };
    std::thread hosting = agents::spawn(r.place, r.place_config, "s3cret", r.stop, r.reporter, r.setup);
    ASSERT_TRUE(r.lines.wait_for("Agents: running"));
    // Gives a value of 0 or less while the file is absent or still empty, which is why the wait
    // asks for more than 0.
    auto program = [&] {
        std::ifstream in(marker);
        pid_t pid = -1;
        in >> pid;
        return pid;
    };
    // The program must be running before the stop is asked for, otherwise there would be nothing
    // for it to end.
    ASSERT_TRUE(wait_until([&] { return program() > 0; }));

    auto asked = std::chrono::steady_clock::now();
    agents::stop_hosting(300ms);
    hosting.join();
    auto ended = std::chrono::steady_clock::now() - asked;

    EXPECT_EQ(r.starts->stopped(), 1);
    EXPECT_FALSE(fs::exists(r.lock()));
    // The thread may take the bound plus half the usual event limit. The host itself stops at
    // once, so any longer time would be spent on the program.
    EXPECT_LT(ended, 300ms + vesparol_testkit::kEventLimit / 2) << "the thread waited for the program";
    EXPECT_TRUE(vesparol_testkit::process_dead(program())) << "the program outlived the hosting thread";
}

// The second process of the case below, started by it with the test's own executable: the
// same account's other helper, its own home, the same shared folder.
constexpr const char* kSecondWorkspace = "VESPAROL_TEST_SECOND_WORKSPACE";
constexpr const char* kSecondHome = "VESPAROL_TEST_SECOND_HOME";
constexpr const char* kSecondShared = "VESPAROL_TEST_SECOND_SHARED";

// Skips itself in an ordinary run and does its work only when the variable with the workspace is
// set, as the test that starts it does.
TEST(AgentsHostingSecondProcess, HostsAtItsFirstPass) {
    const char* workspace = std::getenv(kSecondWorkspace);
    if (!workspace) GTEST_SKIP() << "the second process of AgentsHosting.AFailedStartLeavesTheAgentsToAnotherProcess";
    fs::path home = std::getenv(kSecondHome);
    auto place = vesparol_helper::run_testing::pair_place(home, "acme", workspace);
    agents::AgentsConfig linked;
    agents::linked_set(linked.linked, "claude", true);
    ASSERT_TRUE(agents::save(home, linked).has_value());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto reporter = std::make_shared<status::Reporter>(place.dir, status::Status{}, stop);
    auto starts = std::make_shared<Starts>();
    LineCollector lines;
    agents::HostingSetup setup;
    setup.start = double_start(starts);
    setup.timings.pass = 20s;  // a second pass would come too late
    setup.timings.step = 5ms;
    setup.say = lines.sink();
    setup.shared = std::getenv(kSecondShared);
    rt::Runtime runtime;
    auto done = rt::asio::co_spawn(rt::asio::make_strand(runtime.context()),
                                   agents::host_while_on(home, *place.load(), "s3cret", "acme", stop, reporter, setup),
                                   rt::asio::use_future);
    // Kept in a variable and checked at the very end, so that the lines are written and the loop
    // is stopped even when hosting did not begin.
    bool hosted = lines.wait_for("Agents: running", 5s);
    // The starting process reads this file from the second home, since the output of this one is
    // not piped to it.
    std::ofstream(home / "lines") << fmt::format("{}", fmt::join(lines.lines(), "\n"));
    stop->store(true);
    // The loop must have returned before the locals it uses go away, and by then it has also given
    // back the lock.
    done.wait();
    EXPECT_TRUE(hosted);
}

TEST(AgentsHosting, AFailedStartLeavesTheAgentsToAnotherProcess) {
    Rig r;
    r.link_claude();
    r.starts->fail = "the adapters would not start";
    r.setup.timings.pass = 20s;  // one failed start, then a long wait
    r.go();
    ASSERT_TRUE(r.lines.wait_for("Agents: could not start: "));
    // The loop is still alive in its 20s wait, so the lock was given back by the failed start
    // itself and not by the end of the loop.
    EXPECT_FALSE(fs::exists(r.lock()));

    TempHome second;
    vesparol_common::proc_stream::Options options;
    // On Linux this path leads to the running executable, so the second process is this same test
    // program, narrowed to one case by the filter.
    options.program = "/proc/self/exe";
    options.args = {"--gtest_filter=AgentsHostingSecondProcess.HostsAtItsFirstPass"};
    options.env = std::vector<std::string>{
        "PATH=/usr/bin:/bin", "HOME=" + second.path().string(), std::string(kSecondWorkspace) + "=" + r.key(),
        std::string(kSecondHome) + "=" + second.path().string(),
        std::string(kSecondShared) + "=" + r.shared().string()};
    options.pipe_stdout = options.pipe_stderr = false;
    auto child = vesparol_common::proc_stream::Child::start(options);
    ASSERT_TRUE(child) << child.error();
    auto ended = child->wait();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << ended->text();
    // The device is the first rig's: the id comes from the shared folder and not from the home, so
    // both processes name the same computer.
    EXPECT_EQ(second.read("lines"), fmt::format("Agents: running your agents on this computer (device {}).", r.device()));
    EXPECT_FALSE(fs::exists(r.lock()));
}

}  // namespace
