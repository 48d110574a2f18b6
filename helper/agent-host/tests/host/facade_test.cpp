// The host's workspace facade wired to its collaborators: the turns' operations, the work
// folder, peers from presence and the opener's live model lists.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/host/workspace.hpp"
#include "agent-host/src/setup/opener.hpp"
#include "agent-host/tests/host/host_support.hpp"
#include "testkit/json_text.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/recorder.hpp"

namespace {

namespace fs = std::filesystem;
namespace host = vesparol_agent_host::host;
namespace presence = vesparol_agent_host::presence;
using namespace std::chrono_literals;
using vesparol_testkit::Answer;
using vesparol_testkit::j;
using vesparol_testkit::Recorded;

// Joins a real facade, presence and opener over the fake workspace server and a fake environment.
// Tests steer it with settings, scripted answers and offset_, then compare results and recorded
// requests.
class Facade : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        settings.workspace = ws.address();
        settings.helper_id = "h1";
        // Tests that edit settings later pass it to the environment again before they call the
        // facade.
        env->set_settings(settings);
        ws.add_collection("preferences", {j(R"({"id":"p1","user":"u1","desktop_presence":{}})")});
        auto store = std::make_shared<presence::PbStore>(pb);
        presence::Clocks clocks;
        // Presence reads its monotonic time here, so moving offset_ ages the cached map without
        // any waiting.
        clocks.monotonic = [this] { return base_ + offset_; };
        published = presence::Presence::make(store, "d1", "Mac", {"helper", "h1"}, {}, clocks);
        opener = vesparol_agent_host::setup::AgentOpener::create(manager(), pb, env);
        facade = host::Workspace::make(pb, env, published, opener, manager());
        // Drops whatever the setup itself has sent, so that the tests count requests from zero.
        ws.clear_requests();
    }

    std::string token() { return run(pb->session()).token; }

    vesparol_agent_host::env::HostSettings settings;
    std::shared_ptr<vesparol_testkit::FakeHostEnv> env = std::make_shared<vesparol_testkit::FakeHostEnv>();
    std::shared_ptr<presence::Presence> published;
    std::shared_ptr<vesparol_agent_host::setup::AgentOpener> opener;
    std::shared_ptr<host::Workspace> facade;
    // Taken once for each test, so a time in a test is just its distance from here.
    const presence::Instant base_ = std::chrono::steady_clock::now();
    std::chrono::milliseconds offset_{0};
    vesparol_testkit::TempHome folders_;
};

TEST_F(Facade, TurnCallsGoToTheService) {
    // The wildcards cover both the POST of the heartbeat and the PUT of the question.
    ws.script_default("*", "/v1/cards/**", Answer::json(j("{}")));
    run(facade->heartbeat("c/1", "a1"));
    Recorded r = only_request();
    // The slash of the id has to travel as %2F, or the path would gain a segment. The blanks in "q
    // 1" and "k 1" below become %20 for the same reason: an id stays one segment.
    EXPECT_EQ(r.method + " " + r.target, "POST /v1/cards/c%2F1/heartbeat");
    EXPECT_EQ(r.body, R"({"agent_id":"a1"})");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token());

    run(facade->dismiss_question("c1", "q 1"));
    r = only_request();
    EXPECT_EQ(r.method + " " + r.target, "PUT /v1/cards/c1/questions/q%201");
    EXPECT_EQ(r.body, R"({"status":"dismissed"})");

    ws.script("POST", "/v1/agent-kickoffs/*/permission", vesparol_testkit::detail_answer(409, "taken"));
    auto permission = run(facade->kickoff_permission("k 1", j(R"({"tool":"x"})")));
    ASSERT_FALSE(permission);
    // A refusal comes back as its bare status, without the text "taken"; a success gives the
    // answer's JSON.
    EXPECT_EQ(permission.error(), 409);
    EXPECT_EQ(only_request().target, "/v1/agent-kickoffs/k%201/permission");
    ws.script("POST", "/v1/agent-kickoffs/*/permission", Answer::json(j(R"({"allow":true})")));
    EXPECT_EQ(run(facade->kickoff_permission("k1", j("{}"))), j(R"({"allow":true})"));
}

// Both failures return their status to the caller, but only the 500 leaves a log line. The
// expected list is the whole log, so a line for the 404 would break the comparison.
TEST_F(Facade, UsageReportsLogEveryFailureButAMissingRun) {
    vesparol_testkit::LogCapture log;
    ws.script("POST", "/v1/agent-runs/card/*/usage", vesparol_testkit::detail_answer(404, "no run"));
    EXPECT_EQ(run(facade->report_usage("c1", j(R"({"tokens":1})"))), std::unexpected(std::uint16_t{404}));
    ws.script("POST", "/v1/agent-runs/card/*/usage", vesparol_testkit::error_answer(500, "broken"));
    EXPECT_EQ(run(facade->report_usage("c 1", j(R"({"tokens":1})"))), std::unexpected(std::uint16_t{500}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"agent host: a task's usage did not reach its run (500): broken"});
    // Both reports are still recorded, hence the last one: it is the one whose card id has a blank
    // to encode.
    EXPECT_EQ(ws.requests().back().target, "/v1/agent-runs/card/c%201/usage");
}

TEST_F(Facade, NoHoldWithoutKeepAwakeAndNothingForAnEmptyFolder) {
    settings.keep_awake = false;
    env->set_settings(settings);
    // With keep_awake off there is no hold at all, and a turn that ended with an empty folder
    // sends nothing to the workspace.
    EXPECT_FALSE(facade->hold_awake().has_value());
    run(facade->turn_ended(""));
    EXPECT_TRUE(ws.requests().empty());
}

TEST_F(Facade, BillingReadsClaudeForTheEmptyBrandAndNothingForOthers) {
    const fs::path claude = folders_.path() / "claude";
    // A script takes the place of the claude program: it records its arguments and prints the JSON
    // that billing reads. The key source ANTHROPIC_API_KEY comes back as "api".
    vesparol_testkit::write_recorder(claude, folders_.path() / "claude.log",
                                     R"(echo '{"apiKeySource":"ANTHROPIC_API_KEY"}')");
    settings.bins.claude_code = claude.string();
    env->set_settings(settings);
    // "grok" comes first, while the log is still empty, to show that the answer "" is given
    // without starting the program.
    EXPECT_EQ(run(facade->billing("grok")), std::optional<std::string>(""));
    EXPECT_TRUE(vesparol_testkit::recorded_runs(folders_.path() / "claude.log").empty());
    EXPECT_EQ(run(facade->billing("")), std::optional<std::string>("api"));
    // One run with exactly these arguments; a second start would add an entry to the list.
    EXPECT_EQ(vesparol_testkit::recorded_runs(folders_.path() / "claude.log"),
              (std::vector<std::vector<std::string>>{{"auth", "status", "--json"}}));
}

TEST_F(Facade, WorkFolders) {
    vesparol_testkit::LogCapture log;
    const fs::path project = folders_.path() / "project";
    fs::create_directories(project);
    struct Case {
        std::string folder;
        std::optional<std::string> found;
    };
    // A blank folder and a missing one give nullopt. The padded path is trimmed before it is
    // looked up and comes back without its blanks.
    const Case cases[] = {
        {"", std::nullopt},
        {"  " + project.string() + " ", project.string()},
        {(folders_.path() / "missing").string(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(run(facade->work_folder("b1", c.folder)), c.found) << c.folder;
    EXPECT_TRUE(ws.requests("GET", "/v1/helpers/roots").empty()) << "plain folders need no roots";

    // Scripted only after the check above that plain paths ask for no roots. The root "work" is
    // the temporary folder, so work:project leads to the project folder in it.
    ws.script_default("GET", "/v1/helpers/roots",
                      Answer::json({{"items", {{{"name", "work"}, {"macos", folders_.path().string()}}}}}));
    EXPECT_EQ(run(facade->work_folder("b1", "work:project")), project.string());
    EXPECT_EQ(run(facade->work_folder("b1", "elsewhere:app")), std::nullopt);
    // Only the unknown root logs. The empty and the missing plain folder before it stay quiet, so
    // one line is the whole log.
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("agent host: the board's folder elsewhere:app does not open here: ")) << lines[0];
}

// The store is read at 0s, at 1s because the first map was empty, and at 11s when the map from 1s
// is ten seconds old. It is read at 12s because the map is empty once more, and tried again at
// 60s.
TEST_F(Facade, PeersComeFromTheCachedPresenceMap) {
    // Wall-clock time, apart from the monotonic offset_: d2 keeps counting as recently seen
    // however far the offset moves. The entry last seen in 2020 is left out, so one peer remains
    // of two.
    const std::string now = vesparol_agent_host::chat::thread::iso_of(presence::now_ms());
    const std::string listing = "/api/collections/preferences/records";
    EXPECT_TRUE(run(facade->peers()).empty()) << "an empty map";
    ASSERT_EQ(ws.requests("GET", listing).size(), 1u);

    ws.add_collection("preferences", {j(R"({"id":"p1","user":"u1","desktop_presence":{"d2":{"device":"d2","seen":")" +
                                        now + R"("},"old":{"device":"old","seen":"2020-01-01T00:00:00.000Z"}}})")});
    // A map without another computer is not reused: one that started alongside may be missing.
    offset_ = 1s;
    auto peers = run(facade->peers());
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0]["key"], "d2");
    EXPECT_EQ(ws.requests("GET", listing).size(), 2u);

    ws.add_collection("preferences", {j(R"({"id":"p1","user":"u1","desktop_presence":{}})")});
    // The map was read at 1s and is now 9.999 seconds old, one millisecond short of being read
    // again. The store is already empty, so the one peer can only come from the cache.
    offset_ = 1s + 9'999ms;
    EXPECT_EQ(run(facade->peers()).size(), 1u) << "still the cached map";
    EXPECT_EQ(ws.requests("GET", listing).size(), 2u);
    // Exactly ten seconds after the read: the limit itself is already too old.
    offset_ = 11s;
    EXPECT_TRUE(run(facade->peers()).empty());
    EXPECT_EQ(ws.requests("GET", listing).size(), 3u);

    // A failing store: the last map, whatever its age.
    ws.add_collection("preferences", {j(R"({"id":"p1","user":"u1","desktop_presence":{"d2":{"device":"d2","seen":")" +
                                        now + R"("}}})")});
    offset_ = 12s;
    EXPECT_EQ(run(facade->peers()).size(), 1u);
    ws.script_default("GET", listing, vesparol_testkit::error_answer(500, "down"));
    // The map from 12s is 48 seconds old, so it would be read again if the store answered.
    offset_ = 60s;
    EXPECT_EQ(run(facade->peers()).size(), 1u);
}

TEST_F(Facade, ModelsLiveAreTheOpenersLists) {
    // A brand without a list gives an empty one and no error, before as well as after another
    // brand is set.
    EXPECT_TRUE(facade->models_live("codex").empty());
    opener->set_models_live("codex", {"gpt-5", "o3"});
    EXPECT_EQ(facade->models_live("codex"), (std::vector<std::string>{"gpt-5", "o3"}));
    EXPECT_TRUE(facade->models_live("grok").empty());
    // Comparing the dumped text pins the order of the keys along with their values.
    EXPECT_EQ(facade->linked().dump(), R"({"claude":false,"codex":false,"antigravity":false,"cursor":false,"grok":false})");
    EXPECT_EQ(facade->helper_id(), "h1");
}

TEST_F(Facade, StagingGoesToTheManagersSession) {
    fs::create_directories(folders_.path() / "s");
    add_session("as1", folders_.path() / "s");
    ws.serve_files({.size = 10});
    // The name is built from the record id in the address, r1, and the given file name. It is
    // relative to the session's own folder, where the ten served bytes are then found.
    EXPECT_EQ(run(facade->stage_file("as1", "/api/files/c/r1/x", "a.txt")), "attachments/r1-a.txt");
    EXPECT_EQ(fs::file_size(folders_.path() / "s" / "attachments" / "r1-a.txt"), 10u);
    // An unknown session is reported by text in the error, not by a status as in the service
    // calls.
    EXPECT_EQ(run(facade->stage_file("as2", "/api/files/c/r1/x", "a.txt")),
              std::unexpected(std::string("unknown agent session")));
}

}  // namespace
