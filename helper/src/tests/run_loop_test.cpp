// The workspace loop of one place against a fake workspace.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/http.hpp"
#include "src/constants.hpp"
#include "src/lib.hpp"
#include "src/run.hpp"
#include "src/tests/memory_keychain.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace run = vesparol_helper::run;
namespace status = vesparol_helper::status;
namespace config = vesparol_helper::config;
using namespace vesparol_helper::run_testing;
using ::testing::ElementsAre;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::Recorded;
using vesparol_testkit::TempHome;
using Clock = std::chrono::steady_clock;

// Both places are filled from the same argument, the workspace's address, which is why the
// placeholders are numbered.
constexpr const char* kRemovedLine =
    "[acme] This helper is no longer paired with {0} (it was removed). Pair it again with: vesparol-helper pair {0}";

using vesparol_testkit::thread_count;

// Gates per job id, so that a test lets one job end while the others run on.
struct JobGates {
    // Guards the map and all_open, since the test and several job threads use them at the same
    // time.
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Gate>> gates;
    bool all_open = false;
    // Makes the gate the first time its id is asked for, so it does not matter whether the job or
    // the test gets there first; both receive the same one.
    std::shared_ptr<Gate> of(const std::string& id) {
        std::lock_guard lock(mutex);
        // A new id gets an empty pointer from the map, which is what the next check looks for.
        auto& gate = gates[id];
        if (!gate) {
            gate = std::make_shared<Gate>();
            // A job that first asks after open_all() must not wait for an opening that has already
            // happened.
            if (all_open) gate->open();
        }
        return gate;
    }
    // Opens every gate, those of jobs still to come too.
    void open_all() {
        // Setting the flag and opening the gates under one lock leaves no moment at which a new
        // gate could be made closed and then be missed by the loop below.
        std::lock_guard lock(mutex);
        all_open = true;
        for (auto& [id, gate] : gates) gate->open();
    }
};

// Fixture that runs run::run_until on a thread of its own while the test watches from outside,
// through the fake's requests, the log lines and the status on disk. A test arranges the fake,
// cfg, seen and wiring first, then calls start(). From there the loop asks for the helper record,
// publishes its offer, polls for jobs, claims them and passes them to other threads.
class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        script_workspace(ws);
        place = pair_place(home.path(), "acme", ws.address());
        // A copy in memory: a test may change it before start() without changing what is stored in
        // the place.
        cfg = *place.load();
    }

    void TearDown() override {
        // The stop must come before the join, because a loop waiting in its long poll would
        // otherwise not end. A loop that ended() has already joined is no longer joinable and is
        // skipped.
        stop->set();
        if (loop.joinable()) loop.join();
        EXPECT_EQ(wiring->state->jobs_running.load(), 0u) << "the loop joined its jobs";
        // Polled with a time limit instead of compared once, because a watcher's end may be
        // counted a little later than the loop's.
        EXPECT_TRUE(wait_until([&] { return seen->watchers_ended.load() == seen->watchers_started.load(); }))
            << "a watcher outlived its loop";
    }

    void start(bool may_update = true, bool may_restart = true) {
        // The flags are put together here on the test's thread and copied into the loop's. A test
        // that runs several loops replaces stop first, so that the new loop does not start with
        // the flag its predecessor left set.
        run::Flags flags{stop, may_update, may_restart, nullptr};
        loop = std::thread([this, flags] {
            // Set on the loop's own thread; it is the source of the "[acme] " in front of the
            // expected lines.
            vesparol_helper::set_label("acme");
            loop_thread = std::this_thread::get_id();
            code = run::run_until(place, cfg, "s3cret", flags, wiring);
            // Stored after code, so that whoever sees done can read the final end code.
            done = true;
        });
    }

    // The loop's end code once it ended by itself within the time.
    std::optional<run::EndCode> ended(std::chrono::milliseconds timeout = 5s) {
        // On a time-out the thread is left unjoined for TearDown, which stops it first. On success
        // it is joined here, and the test may then call start() again.
        if (!wait_until([&] { return done.load(); }, timeout)) return std::nullopt;
        loop.join();
        return code.load();
    }

    std::optional<status::Status> on_disk() { return status::read(place.dir); }

    // Builds the whole line the loop logs when it goes online. The counts are those of the apps
    // and actions it lists, which may be fewer than were offered.
    std::string online_line(std::size_t apps = 0, std::size_t actions = 0, const std::string& mode = "personal") {
        return fmt::format(
            "[acme] Online as \"Studio Mac\" ({}) for {}. {} app(s) found, {} action(s) in {}, no storage roots seen. "
            "Waiting for jobs; press Ctrl-C to stop.",
            mode, ws.address(), apps, actions, (place.dir / "actions").string());
    }

    // The lines written since the loop went online.
    std::vector<std::string> after_online() {
        auto all = lines->all();
        auto at = std::find_if(all.begin(), all.end(), [](const std::string& l) { return l.find("Online as") != l.npos; });
        // Leaves out the online line itself, and gives an empty list if the loop has not gone
        // online.
        return at == all.end() ? std::vector<std::string>{} : std::vector<std::string>(at + 1, all.end());
    }

    TempHome home;
    FakeWorkspace ws;
    config::Place place;
    config::Config cfg;
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::shared_ptr<run::Wiring> wiring = wiring_for(lines, seen);
    std::shared_ptr<run::StopFlag> stop = std::make_shared<run::StopFlag>();
    std::thread loop;
    std::thread::id loop_thread;
    std::atomic<run::EndCode> code{run::EndCode::kCouldNotStart};
    std::atomic<bool> done{false};
};

TEST_F(LoopTest, AnIdlePlaceKeepsExactlyOneLongPollOutstanding) {
    // Both apps are offered, but the last argument differs, and the one with true is left out of
    // the count and of the status: one app found, "Zed". The watcher still gets both, as checked
    // below.
    seen->first_offer.apps = {offered_app("zed", "Zed", "/Applications/Zed.app", "found", "", false),
                              offered_app("chess", "Chess", "/Applications/Chess.app", "found", "", true)};
    seen->first_offer.actions = {Json{{"id", "export"}, {"name", "Export"}}};
    start(true, false);
    ASSERT_TRUE(ws.wait_for_held(1));
    // Time for a second poll to show itself, if the loop were to send one beside the first.
    std::this_thread::sleep_for(100ms);
    auto polls = ws.requests("GET", kNext);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].target, "/v1/helpers/self/jobs/next?wait=25");
    EXPECT_EQ(polls[0].header("Authorization"), "Helper s3cret");

    ws.release();  // the service's wait ran out: 204
    // Two requests with one of them held means that the first was answered and its successor is
    // now waiting.
    ASSERT_TRUE(wait_until([&] { return ws.requests("GET", kNext).size() == 2 && ws.held_count() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ws.requests("GET", kNext).size(), 2u);

    // An empty poll is part of normal running, so the loop has logged nothing since it went
    // online.
    EXPECT_EQ(lines->all(), std::vector<std::string>{online_line(1, 1)});
    auto written = on_disk();
    EXPECT_EQ(written->state, "online");
    EXPECT_EQ(written->name, "Studio Mac");
    EXPECT_THAT(written->apps, ElementsAre("Zed"));
    EXPECT_THAT(written->actions, ElementsAre("Export"));
    EXPECT_EQ(seen->publishes.load(), 1);

    // The watcher runs beside the loop with what the loop was given.
    ASSERT_TRUE(wait_until([&] { return seen->watchers_started.load() == 1; }));
    std::lock_guard lock(seen->mutex);
    const run::Watch& watch = *seen->last_watch;
    // The pointers are compared: the watcher shares the loop's own stop flag, so one set() ends
    // both.
    EXPECT_EQ(watch.around.stop, stop);
    EXPECT_TRUE(watch.around.may_update);
    EXPECT_FALSE(watch.around.may_restart);
    EXPECT_EQ(watch.around.exe, run::current_exe());
    EXPECT_THAT(watch.offer->offer.apps, ::testing::SizeIs(2));
    // The path of the running program is passed on for tidying, once for this start.
    EXPECT_EQ(seen->tidied, std::vector<std::string>{run::current_exe()->string()});
}

TEST_F(LoopTest, AClaimedJobRunsOnItsOwnThreadAndIsFinished) {
    // One scripted answer brings one job; the polls that follow get the fake's default again.
    ws.script("GET", kNext, Answer::json(job_answer("j1")));
    start();
    ASSERT_TRUE(wait_until([&] { return ws.requests("POST", kFinish).size() == 1; }));

    auto claims = ws.requests("POST", kClaim);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].path, "/v1/helpers/self/jobs/j1/claim");
    EXPECT_EQ(claims[0].body, "");
    auto finish = ws.requests("POST", kFinish)[0];
    EXPECT_EQ(finish.path, "/v1/helpers/self/jobs/j1/finish");
    // Compared as raw text, which also fixes the order of the two keys.
    EXPECT_EQ(finish.body, R"({"status":"done","outputs":{"ok":true}})");

    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->jobs.size(), 1u);
    EXPECT_NE(seen->job_threads[0], loop_thread);
    // The token and the roots reach the action as part of the job, where the action can read them
    // without seeing the claim's answer.
    EXPECT_EQ(seen->jobs[0]["run_token"], "token-j1");
    EXPECT_EQ(seen->jobs[0]["roots"], Json::array());
    EXPECT_EQ(seen->contexts[0].helper_id, "h-record") << "the record's id, not the local one";
    EXPECT_FALSE(seen->contexts[0].shared);
    EXPECT_TRUE(lines->wait_for("[acme] Done: \"Render j1\"."));
    EXPECT_EQ(lines->count("[acme] Running \"Render j1\" for someone (job j1)."), 1u);
}

TEST_F(LoopTest, JobsThatFollowEachOtherRunOnAFewWorkersNotAThreadEach) {
    // Well above the four jobs that may run at once, so a loop that made a thread for each would
    // show twelve ids here.
    constexpr int kJobs = 12;
    auto tids = std::make_shared<std::set<pid_t>>();
    seen->action = [this, tids](const Json&, const run::ActionContext&) -> vesparol_helper::api::Outcome {
        std::lock_guard lock(seen->mutex);
        // The kernel's id is used because a std::thread::id may be given to a new thread as soon
        // as the old one has been joined, which would hide it.
        tids->insert(::gettid());
        return Json::object();
    };
    for (int i = 1; i <= kJobs; ++i) ws.script("GET", kNext, Answer::json(job_answer(fmt::format("j{}", i))));
    start();
    ASSERT_TRUE(wait_until([&] { return ws.requests("POST", kFinish).size() == kJobs; }));
    std::lock_guard lock(seen->mutex);
    EXPECT_LE(tids->size(), run::kJobsAtOnce) << "kernel thread ids are not reused soon, so each new thread shows";
    // The test's own thread must not be among them: the jobs run elsewhere.
    EXPECT_EQ(tids->count(::gettid()), 0u);
}

// A 409 or a 404 means that the job is no longer there to take and is passed over in silence.
// Another failure is logged. In each case the loop goes back to polling.
TEST_F(LoopTest, AClaimThatFailsStartsNothing) {
    struct Case {
        Answer claim;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {Answer::json(409, {{"detail", "taken"}}), {}},
        {Answer::json(404, {{"detail", "gone"}}), {}},
        {Answer::json(500, {{"detail", "broken"}}), {"[acme] Could not take job j1: the workspace answered 500: broken"}},
    };
    ws.script_default("POST", kClaim, [this, cases](const Recorded&) {
        // The fake records a request before it calls the responder, so the current claim is
        // already counted: the first sees a size of 1 and gets cases[0].
        return cases[ws.requests("POST", kClaim).size() - 1].claim;
    });
    for (std::size_t i = 0; i < cases.size(); ++i) ws.script("GET", kNext, Answer::json(job_answer("j1")));
    start();
    // Three polls brought a job and the fourth is held. Since the loop polls again after it has
    // dealt with a claim, all three claims are over by now.
    ASSERT_TRUE(wait_until([&] { return ws.requests("GET", kNext).size() == cases.size() + 1 && ws.held_count() == 1; }));

    std::vector<std::string> want;
    for (const auto& c : cases) want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(after_online(), want);
    EXPECT_EQ(ws.requests("POST", kClaim).size(), cases.size());
    EXPECT_TRUE(seen->jobs.empty());
    EXPECT_TRUE(ws.requests("POST", kFinish).empty());
    // A claim that fails must give its slot back, or the loop would reach its limit with nothing
    // running.
    EXPECT_EQ(wiring->state->jobs_running.load(), 0u);
}

TEST_F(LoopTest, FourRunningJobsHoldTheNextPoll) {
    auto gate = std::make_shared<Gate>();
    seen->action = [gate](const Json&, const run::ActionContext&) -> vesparol_helper::api::Outcome {
        gate->pass();
        return Json::object();
    };
    // One job more than may run at once, so the fifth stays with the fake until a slot is free.
    for (int i = 1; i <= 5; ++i) ws.script("GET", kNext, Answer::json(job_answer(fmt::format("j{}", i))));
    start();
    ASSERT_TRUE(gate->wait_for_waiting(4));
    std::this_thread::sleep_for(150ms);  // many times the loop's look at its count
    // Four polls and not five: at the limit the loop does not even ask, so it does not receive a
    // job it could not start.
    EXPECT_EQ(ws.requests("GET", kNext).size(), 4u);
    EXPECT_EQ(ws.requests("POST", kClaim).size(), 4u);
    EXPECT_EQ(wiring->state->jobs_running.load(), 4u);

    gate->open();
    ASSERT_TRUE(wait_until([&] { return ws.requests("POST", kFinish).size() == 5 && ws.held_count() == 1; }));
    // Five polls that brought a job and the one that is now held.
    EXPECT_EQ(ws.requests("GET", kNext).size(), 6u);
}

TEST_F(LoopTest, AWorkspaceThatGoesAwayIsPolledWithGrowingDelaysAndOneLine) {
    // Held by the fake's answers, which outlive this body until the loop stops.
    struct Polls {
        // Stops the third poll before its answer, which gives the test a still moment to look at
        // the status while the workspace counts as offline.
        Gate held_on_third;
        std::mutex lock;
        std::vector<Clock::time_point> arrivals;
    };
    auto polls = std::make_shared<Polls>();
    ws.script_default("GET", kNext, [polls](const Recorded&) {
        std::size_t n;
        {
            // The lock covers the list and the count taken from it. The gate is passed after it is
            // released, so a poll waiting there does not keep the lock from others.
            std::lock_guard lock(polls->lock);
            polls->arrivals.push_back(Clock::now());
            n = polls->arrivals.size();
        }
        if (n == 3) polls->held_on_third.pass();
        // Polls one to five fail, the sixth gets an ordinary empty answer that brings the loop
        // back online, and later ones are held so that the loop comes to rest.
        if (n <= 5) return Answer::json(503, {{"detail", "down for maintenance"}});
        if (n == 6) return Answer::empty(204);
        return Answer::empty(204).held();
    });
    start();
    ASSERT_TRUE(polls->held_on_third.wait_for_waiting(1));

    // Offline now; what the watcher shows leaves that state alone.
    auto written = on_disk();
    EXPECT_EQ(written->state, "offline");
    EXPECT_EQ(written->message, "the workspace answered 503: down for maintenance");
    {
        std::lock_guard lock(seen->mutex);
        ASSERT_TRUE(seen->last_watch.has_value());
        run::Offer newer;
        newer.apps = {offered_app("zed", "Zed", "/Applications/Zed.app", "found", "", false)};
        // A new offer goes through the same reporter the loop uses. It must replace the list of
        // apps without turning the state back to online.
        run::show_offer(*seen->last_watch->around.reporter, newer);
    }
    written = on_disk();
    EXPECT_EQ(written->state, "offline");
    EXPECT_THAT(written->apps, ElementsAre("Zed"));
    polls->held_on_third.open();

    ASSERT_TRUE(lines->wait_for("[acme] Back online."));
    // Five failures in a row give one line, written at the first of them, and one more line when
    // the workspace answers again.
    EXPECT_EQ(after_online(),
              (std::vector<std::string>{
                  "[acme] the workspace answered 503: down for maintenance. Retrying until the workspace answers.",
                  "[acme] Back online."}));
    // The status is waited for because the log line does not tell whether the file has been
    // written yet.
    EXPECT_TRUE(wait_until([&] { return on_disk()->state == "online"; }));
    EXPECT_EQ(on_disk()->message, "");
    std::lock_guard lock(polls->lock);
    const auto& arrivals = polls->arrivals;
    ASSERT_GE(arrivals.size(), 6u);
    const auto unit = wiring->timings.backoff_unit;
    // The delay doubles with each failure: i = 1 expects one unit before poll 2, and i = 5 expects
    // 1 << 4 = 16 units before poll 6.
    for (std::size_t i = 1; i < 6; ++i)
        EXPECT_GE(arrivals[i] - arrivals[i - 1], unit * (1 << (i - 1))) << "sleep before poll " << i + 1;
}

TEST_F(LoopTest, TheHelperRecordIsAskedAgainWithGrowingDelays) {
    // Asking for the helper record comes before going online, so three failures here delay the
    // start but do not end the loop.
    for (int i = 0; i < 3; ++i) ws.script("GET", kSelf, Answer::text(500, "oops"));
    start();
    ASSERT_TRUE(ws.wait_for_held(1));
    auto all = lines->all();
    ASSERT_EQ(all.size(), 4u);
    // The body is plain text with no detail to show, so the message gives the status code. The
    // announced delay doubles from 1 s to 2 s to 4 s.
    EXPECT_EQ(all[0], "[acme] the workspace answered 500: HTTP 500. Trying again in 1s.");
    EXPECT_EQ(all[1], "[acme] the workspace answered 500: HTTP 500. Trying again in 2s.");
    EXPECT_EQ(all[2], "[acme] the workspace answered 500: HTTP 500. Trying again in 4s.");
    EXPECT_EQ(all[3], online_line());
    EXPECT_EQ(on_disk()->state, "online");
}

TEST_F(LoopTest, ARecheckGoesToAgentHostingAndClaimsNothing) {
    ws.script("GET", kNext, Answer::json({{"job", nullptr}, {"recheck", true}}));
    start();
    ASSERT_TRUE(wait_until([&] { return ws.requests("GET", kNext).size() == 2 && ws.held_count() == 1; }));
    std::lock_guard lock(seen->mutex);
    // The recheck is handed on once, with the workspace's address, and the loop then polls again
    // as after any answer without a job.
    EXPECT_EQ(seen->rechecks, std::vector<std::string>{ws.address()});
    EXPECT_TRUE(ws.requests("POST", kClaim).empty());
}

TEST_F(LoopTest, A401AnywhereMarksThePlaceRemovedAndEndsWithThree) {
    // The three requests of the loop that can learn of the removal. The watcher starts after the
    // helper record was read, so a 401 to that first request ends the loop before there is one.
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        bool watcher;
    };
    const std::vector<Case> cases = {
        {"helper record", "GET", kSelf, false},
        {"long poll", "GET", kNext, true},
        {"claim", "POST", kClaim, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorkspace fresh;
        script_workspace(fresh);
        // The loop claims when a poll brings a job, so this case needs one to get as far as the
        // claim.
        if (std::string(c.path) == kClaim) fresh.script("GET", kNext, Answer::json(job_answer("j1")));
        fresh.script(c.method, c.path, Answer::json(401, {{"detail", "unknown helper"}}));
        // Each case gets its own fake, so the address is changed in memory while the place's
        // folder stays the same.
        cfg.workspace = fresh.address();
        lines->clear();
        // The loop before left its stop flag and done set; without new values this one would stop
        // at once and ended() would not wait for it.
        stop = std::make_shared<run::StopFlag>();
        done = false;
        // The counter runs on over the cases, so the check below looks at what was added since
        // this point.
        int watchers_before = seen->watchers_started.load();
        start();

        EXPECT_EQ(ended(), run::EndCode::kRemoved);
        auto written = on_disk();
        EXPECT_EQ(written->state, "removed");
        EXPECT_EQ(written->message, "The workspace removed this computer. Pair it again to use it.");
        EXPECT_EQ(lines->all().back(), fmt::format(kRemovedLine, fresh.address()));
        EXPECT_TRUE(stop->is_set()) << "whatever the loop started ends with it";
        int want_watchers = c.watcher ? 1 : 0;
        EXPECT_TRUE(wait_until([&] { return seen->watchers_started.load() - watchers_before == want_watchers; }));
        EXPECT_TRUE(wait_until([&] { return seen->watchers_ended.load() == seen->watchers_started.load(); }));
        EXPECT_TRUE(seen->jobs.empty());
    }
}

TEST_F(LoopTest, AnotherLiveHelpersPlaceIsLeftAlone) {
    status::Status theirs;
    theirs.state = "online";
    theirs.workspace = ws.address();
    // The parent process is sure to be a different one from this and is expected to be alive,
    // which makes the status look like that of a helper still at work.
    theirs.pid = static_cast<std::uint32_t>(::getppid());
    // A fresh time, so that the entry does not look like one left behind long ago.
    theirs.updated = status::now_seconds();
    ASSERT_TRUE(status::save(place.dir, theirs));
    auto before = vesparol_common::files::read(place.dir / "status.json");

    start();
    EXPECT_EQ(ended(), run::EndCode::kHeldElsewhere);
    EXPECT_EQ(lines->all(), std::vector<std::string>{fmt::format(
                                "[acme] A helper already takes jobs from {} here (process {}): stop that one first.",
                                ws.address(), ::getppid())});
    // The file is compared as text from before and after: the loop must not write even its own
    // "stopped" over the other helper's status.
    EXPECT_EQ(vesparol_common::files::read(place.dir / "status.json"), before);
    // The check comes before any contact with the workspace, the request for the helper record
    // included.
    EXPECT_TRUE(ws.requests().empty());
}

TEST_F(LoopTest, StartFailuresEndWithOneAndSayWhy) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string failure_prefix;
    };
    const std::vector<Case> cases = {
        {"computer configuration", [&] { home.write("config.json", "{ not json"); },
         (home.path() / "config.json").string() + " is not valid: "},
        {"script package",
         [&] {
             // The broken file of the first case has to go, or the loop would fail on it again
             // before it reached the scripts.
             fs::remove(home.path() / "config.json");
             seen->offering_fails = "could not create /nowhere/actions: Permission denied";
         },
         "could not create /nowhere/actions: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        lines->clear();
        stop = std::make_shared<run::StopFlag>();
        done = false;
        start();
        EXPECT_EQ(ended(), run::EndCode::kCouldNotStart);
        auto line = lines->wait_for_prefix("[acme] Could not start: ");
        ASSERT_TRUE(line.has_value());
        std::string failure = line->substr(std::string("[acme] Could not start: ").size());
        // The start of the text is compared because the first case goes on with the parser's own
        // wording, which this test does not fix.
        EXPECT_EQ(failure.rfind(c.failure_prefix, 0), 0u) << failure;
        EXPECT_EQ(on_disk()->state, "stopped");
        // The status holds the same failure text as the log, without the "Could not start: " in
        // front.
        EXPECT_EQ(on_disk()->message, failure);
        EXPECT_TRUE(stop->is_set());
    }
}

// The stored configuration says personal with the secret in the keychain, and the workspace's
// record says shared. The record wins: the loop moves the secret to a file in the place, stores
// that choice and runs as shared.
TEST_F(LoopTest, TheWorkspacesWordDecidesWhetherTheHelperIsShared) {
    vesparol_helper::testing::ScopedKeychain keychain;
    std::string account = config::keychain_account(ws.address(), home.path());
    keychain.fake->items[{vesparol_helper::constants::kKeychainService, account}] = "s3cret";
    cfg.secret_store = "keychain";
    cfg.mode = "personal";
    ASSERT_TRUE(place.save(cfg).has_value());
    // With the file gone, the secret found in it at the end must have been written by the loop.
    fs::remove(place.dir / "secret");

    ws.script_default("GET", kSelf,
                      Answer::json({{"helper", helper_record("shared")}, {"roots", nullptr}, {"apps", nullptr}}));
    start();
    ASSERT_TRUE(ws.wait_for_held(1));
    // The move is logged before the online line, so the secret has its new home by the time the
    // loop asks for jobs.
    EXPECT_EQ(lines->all(),
              (std::vector<std::string>{
                  fmt::format("[acme] This shared helper now keeps its secret in {}, readable only by this account, "
                              "so it can run as a service.",
                              (place.dir / "secret").string()),
                  online_line(0, 0, "shared")}));
    EXPECT_EQ(place.load()->secret_store, "file");
    EXPECT_EQ(vesparol_common::files::read(place.dir / "secret").value_or(""), "s3cret");
    // The secret is moved and not copied: no second one stays in the keychain.
    EXPECT_TRUE(keychain.fake->items.empty());
    EXPECT_EQ(on_disk()->mode, "shared");
    std::lock_guard lock(seen->mutex);
    EXPECT_TRUE(seen->hosted.empty()) << "shared helpers never host agents";
}

TEST_F(LoopTest, APersonalHelperHostsAgentsUntilThePlaceStops) {
    start();
    ASSERT_TRUE(ws.wait_for_held(1));
    std::shared_ptr<run::StopFlag> hosting_stop;
    {
        std::lock_guard lock(seen->mutex);
        ASSERT_EQ(seen->hosted, std::vector<std::string>{"acme"});
        hosting_stop = seen->hosting_stops[0];
    }
    // The hosting thread got the very flag that stops the place, so it needs no message of its own
    // to end.
    EXPECT_EQ(hosting_stop, stop);
}

TEST_F(LoopTest, TheHostingThreadIsJoinedBeforeTheLoopReturns) {
    auto hosting_ended = std::make_shared<std::atomic<bool>>(false);
    // Replaces the wiring's host with one that ends late. The loop owns the returned thread and
    // has to join it. The flag is shared so that it stays valid for the thread even if that
    // outlived this body.
    wiring->neighbours.host_agents = [hosting_ended](const config::Place&, const config::Config&, const std::string&,
                                                     std::shared_ptr<run::StopFlag> place_stop,
                                                     std::shared_ptr<status::Reporter>) {
        return std::thread([hosting_ended, place_stop] {
            // The hour is just an upper limit; the place's stop ends the wait.
            place_stop->wait_for(std::chrono::hours(1));
            // A host that takes its time to end its adapters.
            std::this_thread::sleep_for(100ms);
            hosting_ended->store(true);
        });
    };
    start();
    ASSERT_TRUE(ws.wait_for_held(1));
    stop->set();
    ASSERT_TRUE(ended().has_value());
    // If the loop returned without joining, it would do so during the 100 ms above and the flag
    // would still be false.
    EXPECT_TRUE(hosting_ended->load());
}

TEST_F(LoopTest, StoppingAbandonsTheLongPollAndNeverClaims) {
    // The poll would bring a job if it were answered, which lets the test show that a job arriving
    // after the stop is not taken.
    ws.script_default("GET", kNext, Answer::json(job_answer("j9")).held());
    // The process's HTTP thread, made on first use and kept, is none of the loop's.
    ASSERT_TRUE(vesparol_common::http::Client::create({}));
    std::size_t before_start = thread_count();
    start();
    ASSERT_TRUE(ws.wait_for_held(1));
    // Waits until the watcher runs too, so that the stop meets everything the loop starts.
    ASSERT_TRUE(wait_until([&] { return seen->watchers_started.load() == 1; }));

    Clock::time_point asked = Clock::now();
    stop->set();
    // The poll's own time-out is the service's 25 s and the client's 45 s.
    EXPECT_EQ(ended(1s), run::EndCode::kStopped);
    EXPECT_LT(Clock::now() - asked, 500ms);
    EXPECT_EQ(lines->all().back(), "[acme] Stopped: no new jobs.");
    EXPECT_EQ(on_disk()->state, "stopped");
    EXPECT_EQ(ws.held_count(), 1u) << "the poll was left, not answered";
    // The loop joined its watcher before it returned, and no thread stays behind waiting for
    // the held poll; a joined thread may linger in /proc for a moment, hence the wait.
    EXPECT_TRUE(wait_until([&] { return thread_count() <= before_start; }, 10s))
        << thread_count() << " threads, " << before_start << " before the start";

    ws.release();  // the abandoned poll now brings a job nobody takes
    EXPECT_TRUE(wait_until([&] { return ws.held_count() == 0; }));
    // Time for a claim to arrive, if something were still listening to the abandoned poll.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(ws.requests("POST", kClaim).empty());
    EXPECT_TRUE(ws.requests("POST", kFinish).empty());
    EXPECT_TRUE(wait_until([&] { return seen->watchers_ended.load() == 1; }));
}

TEST_F(LoopTest, AFailedPublicationIsLoggedAndTheLoopGoesOn) {
    // Set before start(), since the loop publishes on its way to going online. The held poll below
    // shows that it went on to ask for jobs.
    seen->publish_fails = "the workspace answered 502: HTTP 502";
    start();
    ASSERT_TRUE(ws.wait_for_held(1));
    EXPECT_EQ(lines->all(), (std::vector<std::string>{
                                "[acme] Could not publish what this computer offers: the workspace answered 502: HTTP 502",
                                online_line()}));
}

TEST_F(LoopTest, TheHeartbeatsOfAPlacesJobsComeFromOneThreadAndEndWithEachJob) {
    // Short, so that each job sends several heartbeats while it waits at its gate.
    wiring->timings.heartbeat_every = 30ms;
    auto gates = std::make_shared<JobGates>();
    seen->action = [gates](const Json& job, const run::ActionContext&) -> vesparol_helper::api::Outcome {
        gates->of(job["id"].get<std::string>())->pass();
        return Json::object();
    };
    start();
    ASSERT_TRUE(ws.wait_for_held(1));
    ASSERT_TRUE(wait_until([&] { return seen->watchers_started.load() == 1; }));
    // Counted with the loop and its watcher running but no job taken, so that what is added later
    // belongs to the jobs.
    std::size_t idle = thread_count();

    // Scripted before the held poll is released, so that the polls following it find the jobs
    // waiting.
    for (const char* id : {"j1", "j2", "j3"}) ws.script("GET", kNext, Answer::json(job_answer(id)));
    ws.release();
    // Counts by the full path, since the three jobs' heartbeats reach the same fake.
    auto beats_of = [&](const std::string& id) {
        return ws.requests("POST", fmt::format("/v1/helpers/self/jobs/{}/progress", id)).size();
    };
    for (const char* id : {"j1", "j2", "j3"}) ASSERT_TRUE(gates->of(id)->wait_for_waiting(1));
    ASSERT_TRUE(wait_until([&] { return beats_of("j1") >= 3 && beats_of("j2") >= 3 && beats_of("j3") >= 3; }));
    // Three job threads and one that sends all their heartbeats.
    EXPECT_LE(thread_count(), idle + 4) << "threads now " << thread_count() << ", idle " << idle;

    gates->of("j2")->open();
    ASSERT_TRUE(wait_until([&] { return ws.requests("POST", "/v1/helpers/self/jobs/j2/finish").size() == 1; }));
    // Taken once the finish has been received, so any later increase would be a heartbeat sent
    // after the job's end.
    std::size_t j2_beats = beats_of("j2");
    std::size_t j1_beats = beats_of("j1");
    // Three more heartbeats of j1 give j2 several intervals in which a stray one would show.
    ASSERT_TRUE(wait_until([&] { return beats_of("j1") >= j1_beats + 3; })) << "the others beat on";
    EXPECT_EQ(beats_of("j2"), j2_beats) << "no heartbeat after the job's end";
    // Nor was one sent between the end of the action and the finish.
    auto all = ws.requests();
    // The requests are listed in the order they arrived, so the search from the finish onwards
    // covers everything sent after it.
    auto finish = std::find_if(all.begin(), all.end(), [](const Recorded& r) {
        return r.path == "/v1/helpers/self/jobs/j2/finish";
    });
    EXPECT_TRUE(std::none_of(finish, all.end(), [](const Recorded& r) {
        return r.path == "/v1/helpers/self/jobs/j2/progress";
    }));
    gates->open_all();
    EXPECT_TRUE(wait_until([&] { return ws.requests("POST", kFinish).size() == 3; }));
}

TEST_F(LoopTest, AtTheJobLimitAJobsEndIsFollowedByTheNextClaimAtOnce) {
    // Long enough that a loop left to its interval would be seen plainly.
    wiring->timings.full_wait = 5s;
    // Shared with the fake's responders, which may still run after this body has returned
    // (the fake records a request before its responder runs).
    struct Times {
        std::mutex lock;
        std::map<std::string, Clock::time_point> finished, claimed;
        // Takes the job's id from the path. "/v1/helpers/self/jobs/j5/claim" loses its last part
        // and becomes ".../jobs/j5", and what follows the last slash is then "j5".
        void stamp(std::map<std::string, Clock::time_point>& into, const Recorded& request) {
            std::string path = request.path.substr(0, request.path.rfind('/'));
            std::lock_guard held(lock);
            into[path.substr(path.rfind('/') + 1)] = Clock::now();
        }
    };
    auto times = std::make_shared<Times>();
    std::mutex& times_lock = times->lock;
    auto& finished = times->finished;
    auto& claimed = times->claimed;
    ws.script_default("POST", kFinish, [times](const Recorded& request) {
        times->stamp(times->finished, request);
        return Answer::json({{"ok", true}});
    });
    ws.script_default("POST", kClaim, [times](const Recorded& request) {
        times->stamp(times->claimed, request);
        std::string path = request.path.substr(0, request.path.rfind('/'));
        std::string id = path.substr(path.rfind('/') + 1);
        // Since this responder replaces the default one for claims, it has to give the whole
        // answer: the job, its token and its roots.
        return Answer::json({{"job", {{"id", id}, {"title", "Render " + id}, {"action", "render"}}},
                             {"run_token", "token-" + id},
                             {"roots", Json::array()}});
    });
    auto gates = std::make_shared<JobGates>();
    seen->action = [gates](const Json& job, const run::ActionContext&) -> vesparol_helper::api::Outcome {
        gates->of(job["id"].get<std::string>())->pass();
        return Json::object();
    };
    // Four jobs fill the slots and the fifth is the one whose claim is timed.
    for (int i = 1; i <= 5; ++i) ws.script("GET", kNext, Answer::json(job_answer(fmt::format("j{}", i))));
    start();
    for (const char* id : {"j1", "j2", "j3", "j4"}) ASSERT_TRUE(gates->of(id)->wait_for_waiting(1));
    std::this_thread::sleep_for(100ms);  // the loop is now at the limit, waiting
    ASSERT_EQ(ws.requests("POST", kClaim).size(), 4u);

    // Jobs held at their gates would keep the loop from ever joining, so a failed check below still lets them end.
    struct OpenAtEnd {
        std::shared_ptr<JobGates> gates;
        // A failed ASSERT returns from the test body, and this destructor still runs then, before
        // TearDown joins the loop.
        ~OpenAtEnd() { gates->open_all(); }
    } open_at_end{gates};
    // Not the first job to start: a slot freed by any of the four must wake the loop.
    gates->of("j3")->open();
    // The fake records a request before its responder runs: wait for the stamp itself.
    auto stamped = [&] {
        std::lock_guard lock(times_lock);
        return claimed.count("j5") == 1 && finished.count("j3") == 1;
    };
    // The 8 s are longer than the loop's interval of 5 s. A loop that slept it out would still
    // claim j5 within this wait and then fail the 1 s check below, which says plainly what went
    // wrong.
    ASSERT_TRUE(wait_until(stamped, 8s));
    {
        std::lock_guard lock(times_lock);
        EXPECT_LT(claimed.at("j5") - finished.at("j3"), 1s) << "the loop slept out its wait";
    }
    // The remaining jobs, j5 included, can now end and report, which makes five finishes in all.
    gates->open_all();
    EXPECT_TRUE(wait_until([&] { return ws.requests("POST", kFinish).size() == 5; }));
}

}  // namespace
