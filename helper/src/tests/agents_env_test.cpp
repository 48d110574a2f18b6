/*
 * Checks what the helper hands to the agent host: settings, names, tokens and the owner's session.
 * The HelperEnv tests write JSON into a temporary home and compare what the getters return, so
 * their state passes through files on disk. The OwnerSession tests queue answers on a fake
 * workspace, ask for a session through a runtime and count the recorded requests, which is how a
 * cached session is told from a fetched one. Their clock is a fixture variable, so expiry is
 * tested without waiting, and an answer must be queued before the request that takes it.
 */
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/rt/runtime.hpp"
#include "common/files.hpp"
#include "src/agents.hpp"
#include "src/config.hpp"
#include "src/lib.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/loopback.hpp"
#include "testkit/temp_home.hpp"
#include "testkit/tokens.hpp"

namespace {

namespace fs = std::filesystem;
namespace agents = vesparol_helper::agents;
namespace pb = vesparol_agent_host::pb;
namespace rt = vesparol_agent_host::rt;
using agents::Json;
using vesparol_testkit::Answer;
using vesparol_testkit::block_on;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::TempHome;

// The token tests spell this address out again inside raw JSON keys, so a change here must be made
// there too.
constexpr const char* kEnvWorkspace = "https://env.example";
// Start of the test clock in seconds. Token expiries are written as offsets from it: kEnvNow +
// 3600 is 1714568400, one hour ahead.
constexpr std::uint64_t kEnvNow = 1714564800;

vesparol_helper::config::Config env_config() {
    vesparol_helper::config::Config config;
    config.workspace = kEnvWorkspace;
    config.helper_id = "h-1";
    config.name = "Desk";
    config.roots = {{"code", "/src"}};
    return config;
}

// Asks Place::of for the folder, so the test writes exactly where the workspace's settings are
// looked up. The folder has to exist before the write, and value() keeps a failed write from
// passing unnoticed.
void write_place_settings(const TempHome& home, const std::string& text) {
    fs::path dir = vesparol_helper::config::Place::of(home.path(), kEnvWorkspace).dir;
    fs::create_directories(dir);
    vesparol_common::files::write_atomic(dir / "agent-settings.json", text).value();
}

TEST(HelperEnvSettings, FilledFromTheFilesAndTheConfiguration) {
    TempHome home;
    // Seven different paths, so that a program read into the wrong slot shows up in the
    // comparison.
    home.write("agents.json", R"({"linked":{"codex":true},"programs":{"claude_code":"/opt/claude","codex_cli":"/opt/codex",
        "cursor_cli":"/opt/agent","grok_cli":"/opt/grok","claude_acp":"/opt/ca","codex_acp":"/opt/xa","antigravity_acp":"/opt/aa"}})");
    // One blank value, one path with a slash, one bare name and one path with a backslash. Only
    // the bare name may replace the path from agents.json. The raw string holds two backslashes,
    // which JSON reads as one.
    write_place_settings(home, R"({"clone_roots":["/r1","/r2"],"task_limit":5,"keep_awake":false,
        "tool_paths":{"claude_code":" ","codex_cli":"/usr/local/bin/codex","cursor_cli":"agent-beta","grok_cli":"dir\\grok"}})");
    agents::HelperEnv env(home.path(), env_config());
    vesparol_agent_host::env::HostSettings want;
    want.workspace = kEnvWorkspace;
    want.helper_id = "h-1";
    want.app = "Vesparol Helper";
    // Only the third entry comes from the workspace settings: "agent-beta" replaces "/opt/agent",
    // while the other six keep the local paths.
    want.bins = {"/opt/claude", "/opt/codex", "agent-beta", "/opt/grok", "/opt/ca", "/opt/xa", "/opt/aa"};
    want.clone_roots = {"/r1", "/r2"};
    want.task_limit = 5;
    want.linked.codex = true;
    want.keep_awake = false;
    want.keeps_running = true;
    want.autostart = false;
    EXPECT_EQ(env.settings(), want);

    // Read anew on every call; missing files give the defaults.
    fs::remove(home.path() / "agents.json");
    fs::remove_all(vesparol_helper::config::Place::of(home.path(), kEnvWorkspace).dir);
    // The same object is asked again, so values remembered from the first call would fail here.
    auto defaults = env.settings();
    EXPECT_EQ(defaults.bins, vesparol_agent_host::env::ToolBins{});
    EXPECT_TRUE(defaults.keep_awake);
    EXPECT_TRUE(defaults.keeps_running);
    EXPECT_EQ(defaults.linked, vesparol_agent_host::env::LinkedTools{});
}

// A workspace may choose a program by name but not by location: a blank value or one with a slash
// or backslash falls back to the local path. The environment is built once and the file rewritten
// for each case, so this also relies on settings() reading the file anew.
TEST(HelperEnvSettings, WorkspaceProgramsCountOnlyAsBareNames) {
    TempHome home;
    home.write("agents.json", R"({"programs":{"claude_code":"/opt/claude"}})");
    agents::HelperEnv env(home.path(), env_config());
    struct Case {
        const char* tool_path;
        const char* want;
    };
    for (const Case& c : std::vector<Case>{{"", "/opt/claude"},
                                           {" ", "/opt/claude"},
                                           {"/usr/local/bin/claude", "/opt/claude"},
                                           {"..\\claude", "/opt/claude"},
                                           {"claude-beta", "claude-beta"}}) {
        // Doubled braces are fmt's way to print one brace. The backslash case is doubled by hand,
        // because its C++ text holds a single backslash and JSON would reject the escape \c.
        write_place_settings(home, fmt::format(R"({{"tool_paths":{{"claude_code":"{}"}}}})",
                                               std::string(c.tool_path) == "..\\claude" ? "..\\\\claude" : c.tool_path));
        EXPECT_EQ(env.settings().bins.claude_code, c.want) << c.tool_path;
    }
}

TEST(HelperEnvSettings, NameRootsAndWorkElsewhere) {
    TempHome home;
    EXPECT_EQ(agents::HelperEnv(home.path(), env_config()).machine_name(), "Desk");
    // An empty name is not passed on; the host name stands in for it.
    auto unnamed = env_config();
    unnamed.name.clear();
    EXPECT_EQ(agents::HelperEnv(home.path(), unnamed).machine_name(), vesparol_helper::hostname());

    agents::HelperEnv env(home.path(), env_config());
    EXPECT_EQ(env.root_overrides(), (std::map<std::string, std::string>{{"code", "/src"}}));
    unnamed.roots.clear();
    EXPECT_EQ(agents::HelperEnv(home.path(), unnamed).root_overrides(), (std::map<std::string, std::string>{}));

    auto other = env_config();
    other.workspace = "https://env-other.example";
    agents::HelperEnv second(home.path(), other);
    // The counts are set by a free function and filed by workspace, not held in either HelperEnv.
    // Each environment leaves out its own: env sees the 5 of the other workspace, second sees the
    // 2.
    agents::set_running(kEnvWorkspace, 2);
    agents::set_running(other.workspace, 5);
    EXPECT_EQ(env.running_elsewhere(), 5u);
    EXPECT_EQ(second.running_elsewhere(), 2u);
    // The counts outlive both environments, so they go back to zero to keep later tests in this
    // process unaffected.
    agents::set_running(kEnvWorkspace, 0);
    agents::set_running(other.workspace, 0);
}

TEST(HelperEnvTokens, KeysAndTokens) {
    TempHome home;
    agents::HelperEnv env(home.path(), env_config());
    EXPECT_EQ(env.gemini_key(), std::nullopt);
    // The key is the workspace address, a space, and then an agent id or ":gemini". Empty text is
    // treated differently for the two kinds.
    home.write("agent-tokens.json", R"({"https://env.example :gemini":"","https://env.example a1":""})");
    EXPECT_EQ(env.gemini_key(), std::nullopt) << "an empty key is none";
    EXPECT_EQ(env.agent_token(kEnvWorkspace, "a1"), "") << "an empty token is a token";
    EXPECT_EQ(env.agent_token(kEnvWorkspace, "a2"), std::nullopt);
    // The second entry belongs to another workspace and must not be picked up for this one.
    home.write("agent-tokens.json", R"({"https://env.example :gemini":"gk","https://other.example :gemini":"no"})");
    EXPECT_EQ(env.gemini_key(), "gk");

    ASSERT_TRUE(env.set_agent_token(kEnvWorkspace, "a1", "t1"));
    ASSERT_TRUE(env.set_agent_token(kEnvWorkspace, "a1", "t2"));
    EXPECT_EQ(env.agent_token(kEnvWorkspace, "a1"), "t2");
    // The exact text shows that the second set replaced "t1", that foreign entries survive, and
    // that keys are written in sorted order, with ':' before 'a'.
    EXPECT_EQ(home.read("agent-tokens.json"),
              R"({"https://env.example :gemini":"gk","https://env.example a1":"t2","https://other.example :gemini":"no"})");

    // Clearing a token that is not there writes nothing.
    home.write("agent-tokens.json", R"({ "https://env.example a1":"t2"})");
    // The space after the opening brace is a marker: a rewrite would drop it, so its survival
    // proves that nothing was written.
    env.clear_agent_token(kEnvWorkspace, "a9");
    EXPECT_EQ(home.read("agent-tokens.json"), R"({ "https://env.example a1":"t2"})");
    // Removing the last token leaves an empty object, not a missing file.
    env.clear_agent_token(kEnvWorkspace, "a1");
    EXPECT_EQ(home.read("agent-tokens.json"), "{}");

    // Setting a token does not create the home folder, so the write fails and the reason comes
    // back as an error value.
    auto failed = agents::HelperEnv(home.path() / "missing", env_config()).set_agent_token(kEnvWorkspace, "a", "t");
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), testing::StartsWith("could not write "));
}

// ---- OwnerSession ----

class OwnerSessionTest : public testing::Test {
protected:
    // The clock callback reads the fixture's now at each call, so a test can move time after the
    // session exists. It captures this, so the session must not be used after the fixture is gone.
    std::shared_ptr<agents::OwnerSession> source(std::string address) {
        return std::make_shared<agents::OwnerSession>(address, "s3cret", agents::Timings{}, [this] { return now; });
    }
    // Waits for the session on the calling thread. Passing refused says that the workspace turned
    // this token down, which forces a fetch only if it is still the cached one.
    std::expected<pb::Session, std::string> ask(const std::shared_ptr<agents::OwnerSession>& s,
                                                std::optional<pb::Session> refused = std::nullopt) {
        return block_on(runtime, s->session(std::move(refused)));
    }
    std::size_t posts() const { return workspace.requests("POST", "/v1/helpers/self/session").size(); }
    // Queued answers are taken in order, one for each POST.
    void answer_token(const std::string& token, int times = 1) {
        for (int i = 0; i < times; ++i)
            workspace.script("POST", "/v1/helpers/self/session", Answer::json(Json{{"token", token}, {"user", "u1"}}));
    }

    std::uint64_t now = kEnvNow;
    FakeWorkspace workspace;
    // Declared last and therefore destroyed first, while the workspace and the clock still exist
    // for work that is running.
    rt::Runtime runtime{rt::RuntimeSizes{2, 2}};
};

TEST_F(OwnerSessionTest, PostsWithTheSecretToTheAddressWithoutTrailingSlashes) {
    std::string token = vesparol_testkit::session_token_for("u1", kEnvNow + 3600);
    answer_token(token);
    auto got = ask(source(workspace.address() + "//"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (pb::Session{token, "u1"}));
    auto sent = workspace.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/v1/helpers/self/session");
    EXPECT_EQ(sent[0].header("Authorization"), "Helper s3cret");
    EXPECT_EQ(sent[0].body, "");
}

// Pins the renewal margin from both sides: 601 seconds left keeps the token, 599 replaces it.
TEST_F(OwnerSessionTest, RenewsWithinTheMarginOrWhenItsOwnTokenIsRefused) {
    auto s = source(workspace.address());
    std::string lasting = vesparol_testkit::session_token_for("u1", kEnvNow + 601);
    answer_token(lasting);
    ASSERT_TRUE(ask(s));
    EXPECT_EQ(ask(s)->token, lasting);
    EXPECT_EQ(posts(), 1u) << "601 s left: the cached one";

    now += 2;  // 599 s left
    std::string next = vesparol_testkit::session_token_for("u1", kEnvNow + 5000);
    answer_token(next);
    EXPECT_EQ(ask(s)->token, next);
    EXPECT_EQ(posts(), 2u);

    // Another token refused: someone renewed already.
    EXPECT_EQ(ask(s, pb::Session{"an-older-token", "u1"})->token, next);
    EXPECT_EQ(posts(), 2u);

    // A failed fetch leaves the cache as it was.
    workspace.script("POST", "/v1/helpers/self/session", Answer::json(500, Json::object()));
    // Here the refused token is the cached one, so a fetch is tried and fails. The next plain call
    // still gets the old token, which has 4998 seconds left, and the third POST is the failed one.
    EXPECT_FALSE(ask(s, pb::Session{next, "u1"}));
    EXPECT_EQ(ask(s)->token, next);
    EXPECT_EQ(posts(), 3u);
}

// With no expiry to read, the margin cannot apply. The second queued answer stays unused until the
// caller names "opaque" as refused.
TEST_F(OwnerSessionTest, ATokenWithoutExpiryIsKeptUntilRefused) {
    auto s = source(workspace.address());
    answer_token("opaque");
    answer_token("opaque-2");
    now += 1'000'000;
    EXPECT_EQ(ask(s)->token, "opaque");
    EXPECT_EQ(ask(s)->token, "opaque");
    EXPECT_EQ(posts(), 1u);
    EXPECT_EQ(ask(s, pb::Session{"opaque", "u1"})->token, "opaque-2");
    EXPECT_EQ(posts(), 2u);
}

TEST_F(OwnerSessionTest, TwoCallersWithOneRefusedTokenMakeOneRequest) {
    auto s = source(workspace.address());
    answer_token("first");
    ASSERT_TRUE(ask(s));
    // The delay keeps the renewal open long enough for the second caller to arrive during it. Only
    // one answer is queued, so both callers have to share it.
    workspace.script("POST", "/v1/helpers/self/session",
                     Answer::json(Json{{"token", "second"}, {"user", "u1"}}).after(std::chrono::milliseconds(200)));
    std::vector<std::string> got(2);
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i)
        callers.emplace_back([&, i] {
            auto answer = ask(s, pb::Session{"first", "u1"});
            // Each thread writes its own element, so no lock is needed. Errors are stored as text
            // to make a failure readable in the comparison.
            got[i] = answer ? answer->token : answer.error();
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(got, (std::vector<std::string>{"second", "second"}));
    EXPECT_EQ(posts(), 2u);
}

TEST_F(OwnerSessionTest, Refusals) {
    struct Case {
        const char* name;
        Answer answer;
        std::string want;
    };
    // The code agents_off is passed on bare; other refusals give the status, followed by the
    // message if there is one. A detail that is plain text loses only its trailing blank, hence
    // the two spaces before "bad secret".
    std::vector<Case> cases = {
        {"switch off", Answer::json(403, Json{{"detail", {{"code", "agents_off"}}}}), "agents_off"},
        {"other refusal", Answer::json(403, Json{{"detail", {{"code", "other"}, {"message", "nope"}}}}),
         "the workspace gave no session (403 Forbidden) nope"},
        {"no message", Answer::json(403, Json{{"detail", {{"code", "other"}}}}),
         "the workspace gave no session (403 Forbidden)"},
        {"detail as text", Answer::json(401, Json{{"detail", " bad secret "}}),
         "the workspace gave no session (401 Unauthorized)  bad secret"},
        {"not JSON", Answer::text(502, "<html>"), "the workspace gave no session (502 Bad Gateway)"},
        {"no token", Answer::json(Json{{"user", "u1"}}), "the workspace answered without a session"},
        {"token not a text", Answer::json(Json{{"token", 7}}), "the workspace answered without a session"},
        {"a redirect is not followed",
         Answer{302, "", "text/plain", {{"Location", "/v1/helpers/self/elsewhere"}}},
         "the workspace gave no session (302 Found)"},
    };
    // If the redirect were followed, this answer would yield a valid session and the case would
    // fail.
    workspace.script_default("*", "/v1/helpers/self/elsewhere", Answer::json(Json{{"token", "stolen"}}));
    for (auto& c : cases) {
        workspace.clear_requests();
        workspace.script("POST", "/v1/helpers/self/session", c.answer);
        // A new session for each case, so nothing cached can hide a refusal.
        auto got = ask(source(workspace.address()));
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.want) << c.name;
        EXPECT_EQ(workspace.requests().size(), 1u) << c.name;
    }

    // A missing user is tolerated and read as empty, unlike a missing token.
    workspace.script("POST", "/v1/helpers/self/session", Answer::json(Json{{"token", "t"}}));
    auto without_user = ask(source(workspace.address()));
    ASSERT_TRUE(without_user);
    EXPECT_EQ(without_user->user, "");
}

TEST_F(OwnerSessionTest, AClosedPortIsUnreachableWithoutNamingAddressOrSecret) {
    auto port = vesparol_testkit::unused_loopback_port();
    ASSERT_TRUE(port);
    // Nothing listens on this port, so the connection itself fails and the error comes from the
    // transport, not from a status.
    auto got = ask(source(fmt::format("http://127.0.0.1:{}", *port)));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), testing::StartsWith("could not reach the workspace: "));
    EXPECT_THAT(got.error(), testing::Not(testing::HasSubstr("127.0.0.1")));
    EXPECT_THAT(got.error(), testing::Not(testing::HasSubstr(std::to_string(*port))));
    EXPECT_THAT(got.error(), testing::Not(testing::HasSubstr("s3cret")));
}

}  // namespace
