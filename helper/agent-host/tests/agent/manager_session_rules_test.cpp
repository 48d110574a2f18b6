// The session half's pure rules: which records are live, which ones the caps and the idle
// limit choose, what an adapter offers, the modes a brand gets without the agent's own, the
// sign-in per brand and Claude's own tool-server configurations.
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent-host/src/acp/runtime.hpp"
#include "agent-host/src/agent/opening.hpp"
#include "agent-host/src/agent/records.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "testkit/pipes.hpp"
#include "testkit/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace agent = vesparol_agent_host::agent;
using agent::Json;
using agent::LiveRow;
using agent::RuntimeKey;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;
using Ids = std::vector<std::string>;

// A row is an id, its idle time and whether it is held. The held row has been idle longest, yet it
// is neither counted nor chosen. With a cap of 3, four unheld rows are one too many and b goes at
// 30s; with a cap of 1, three go: b at 30s, d at 20s, then a at 10s.
TEST(SessionRules, OverTheLiveCapCountsOnlyUnheldRowsLongestIdleFirstStably) {
    std::vector<LiveRow> rows = {{"a", 10s, false}, {"b", 30s, false}, {"held", 1h, true},
                                 {"c", 10s, false}, {"d", 20s, false}};
    EXPECT_EQ(agent::over_the_live_cap(rows, 4), Ids{}) << "four unheld rows, the held one not counted";
    EXPECT_EQ(agent::over_the_live_cap(rows, 3), Ids{"b"});
    EXPECT_EQ(agent::over_the_live_cap(rows, 1), (Ids{"b", "d", "a"})) << "a before c: equal idle times keep row order";
    EXPECT_EQ(agent::over_the_live_cap(rows, 0), (Ids{"b", "d", "a", "c"}));
}

TEST(SessionRules, IdlePastIncludesTheLimitItselfAndSkipsHeldRows) {
    std::vector<LiveRow> rows = {{"over", 601s, false}, {"exact", 600s, false}, {"under", 599s, false},
                                 {"held", 1h, true}};
    // The limit is inclusive: 601s and 600s are past it and 599s is not. The held row is left out
    // although it has been idle for an hour.
    EXPECT_EQ(agent::idle_past(rows, 600s), (Ids{"over", "exact"}));
}

TEST(SessionRules, LongestIdleSessionSkipsBusyAndLaneRecordsAndKeepsTheFirstOfEqualTimes) {
    const agent::Instant base{};
    agent::Sessions sessions;
    sessions["a"] = {.id = "a", .last_used = base + 5s};
    sessions["b"] = {.id = "b", .last_used = base + 2s};
    sessions["c"] = {.id = "c", .last_used = base + 2s};
    // The busy and lane records carry the earliest times of all, so either would be chosen if it
    // were not skipped. Between b and c, both at 2s, the first in the table wins.
    sessions["busy"] = {.id = "busy", .last_used = base, .busy = 1};
    sessions["lane"] = {.id = "lane", .last_used = base, .lane = true};
    EXPECT_EQ(agent::longest_idle_session(sessions), "b");
    // a, b, c and lane make four; only the busy record is left out. The count and the choice thus
    // follow different rules.
    EXPECT_EQ(agent::idle_records(sessions), 4u) << "lane records count as idle";
    sessions.erase("a");
    sessions.erase("b");
    sessions.erase("c");
    // Only busy and lane are left now. There is still an idle record by the count above, but none
    // that may be chosen, so callers must expect an empty result.
    EXPECT_EQ(agent::longest_idle_session(sessions), std::nullopt);
}

TEST(SessionRules, WhatAnAdapterOffers) {
    struct Case {
        const char* init;
        bool closes;
        bool loads;
    };
    // Closing is offered by an object, empty or not, so the values true and "yes" do not count.
    // Loading is offered only by the boolean true, not by "true" or 1. Capabilities of the wrong
    // type, or a null answer, mean that nothing is offered.
    const Case cases[] = {
        {R"({"agentCapabilities":{"sessionCapabilities":{"close":{}},"loadSession":true}})", true, true},
        {R"({"agentCapabilities":{"sessionCapabilities":{"close":{"x":1}}}})", true, false},
        {R"({"agentCapabilities":{"sessionCapabilities":{"close":true},"loadSession":"true"}})", false, false},
        {R"({"agentCapabilities":{"sessionCapabilities":{"close":"yes"},"loadSession":1}})", false, false},
        {R"({"agentCapabilities":{"sessionCapabilities":{}}})", false, false},
        {R"({"agentCapabilities":[]})", false, false},
        {"null", false, false},
    };
    for (const auto& c : cases) {
        auto init = Json::parse(c.init);
        EXPECT_EQ(agent::closes_sessions(init), c.closes) << c.init;
        EXPECT_EQ(agent::loads_sessions(init), c.loads) << c.init;
    }
}

// A state with one resident connection of generation 7 whose runtime is alive as asked.
struct LiveFixture {
    // Declared first and so destroyed last: the streams and the connection's runtime work on its
    // executor.
    vesparol_agent_host::rt::Runtime runtime;
    agent::ManagerState state;
    RuntimeKey key = RuntimeKey::of("codex", "", "");
    // The peer's ends stay open, so the connection stays alive.
    vesparol_testkit::Pipe out = vesparol_testkit::make_pipe();
    vesparol_testkit::Pipe in = vesparol_testkit::make_pipe();

    // The runtime reads from out.read and writes to in.write; the opposite ends stay in the
    // fixture. The generation is given both to the connection and to its runtime.
    LiveFixture() {
        agent::Connection connection;
        connection.generation = 7;
        auto executor = runtime.executor();
        // Only the sending half of the channel is kept, since no test here reads the runtime's
        // events.
        connection.runtime = agent::runtime::Runtime::start(
            executor, vesparol_testkit::to_stream(executor, std::move(out.read)),
            vesparol_testkit::to_stream(executor, std::move(in.write)),
            vesparol_agent_host::rt::channel<agent::runtime::AgentEvent>().first, 7);
        state.connections.emplace(key, std::move(connection));
    }
    // Members are destroyed in reverse order, which would close the pipes before the state.
    // Clearing the connections here ends them while the pipes are still open.
    ~LiveFixture() { state.connections.clear(); }
};

TEST(SessionRules, LiveSessionsAreThoseOfTheAdapterTheyWereOpenedOn) {
    LiveFixture f;
    const agent::Instant base{};
    // A session is live when its generation equals that of the connection under its key, here 7.
    // Parked has 0, stale has 6, and elsewhere has 7 but no connection exists for its key.
    f.state.sessions["live"] = {.id = "live", .key = f.key, .last_used = base + 1s, .generation = 7};
    f.state.sessions["busy"] = {.id = "busy", .key = f.key, .last_used = base, .generation = 7, .busy = 1};
    f.state.sessions["parked"] = {.id = "parked", .key = f.key, .generation = 0};
    f.state.sessions["stale"] = {.id = "stale", .key = f.key, .generation = 6};
    f.state.sessions["elsewhere"] = {.id = "elsewhere", .key = RuntimeKey::of("grok", "", ""), .generation = 7};
    f.state.sessions["spared"] = {.id = "spared", .key = f.key, .generation = 7};

    // The second argument names a session to leave out, so spared is missing although it is live
    // in every other respect.
    auto rows = agent::live_sessions(f.state, std::string("spared"), base + 10s);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "busy");
    // A busy session is still listed, only marked as held; the choice by cap or idle limit then
    // passes over it. Its idle time is 10s - 0s, that of the other 10s - 1s.
    EXPECT_TRUE(rows[0].held);
    EXPECT_EQ(rows[0].idle, 10s);
    EXPECT_EQ(rows[1].id, "live");
    EXPECT_FALSE(rows[1].held);
    EXPECT_EQ(rows[1].idle, 9s);
}

TEST(SessionRules, StaticModesOnlyForBrandsWhoseLevelsTheClientApplies) {
    auto cursor = agent::static_modes("cursor");
    ASSERT_TRUE(cursor.is_object());
    // The order of the members is part of the result, so the current mode has to come first.
    EXPECT_EQ(cursor.begin().key(), "currentModeId");
    EXPECT_EQ(cursor["currentModeId"], "agent");
    ASSERT_EQ(cursor["availableModes"].size(), 3u);
    EXPECT_EQ(cursor["availableModes"][1]["id"], "plan");
    EXPECT_EQ(agent::static_modes("grok")["availableModes"].size(), 1u);
    EXPECT_TRUE(agent::static_modes("claude").is_null()) << "claude has mode surfaces but applies its own levels";
    EXPECT_TRUE(agent::static_modes("codex").is_null());
    // An unknown brand gives null, just as a brand without static modes does.
    EXPECT_TRUE(agent::static_modes("nobody").is_null());
}

TEST(SessionRules, SessionReferencesThatMayGoIntoAHeader) {
    // Letters, digits, underscore and hyphen are accepted up to 40 characters; the last one here
    // has exactly 40.
    for (const char* good : {"a", "rec_123-AZ", "0123456789012345678901234567890123456789"})
        EXPECT_TRUE(agent::sendable_session_reference(good)) << good;
    // The long one has 41 characters, one over the limit. The one with a line break matters most,
    // as it would otherwise begin a header line of its own.
    for (const char* bad : {"", "a\r\nX: y", "with space", "01234567890123456789012345678901234567890", "é", "a/b"})
        EXPECT_FALSE(agent::sendable_session_reference(bad)) << bad;
}

TEST(SessionRules, SignInPerBrand) {
    const auto grok_cached = Json::parse(R"({"authMethods":[{"id":"cached_token"}]})");
    const auto no_methods = Json::parse(R"({"authMethods":[]})");
    int asked = 0;
    // Counts its calls, so the test can show for which brands the key is looked up at all.
    auto key = [&] {
        ++asked;
        return true;
    };
    ScopedEnv env;
    // Both variables are removed so that a key set on the machine running the test cannot change
    // the outcome.
    env.set("GEMINI_API_KEY", std::nullopt).set("GOOGLE_API_KEY", std::nullopt);

    // The third argument says whether the brand is signed in already. Grok signs in with the
    // cached token when the agent lists that method; without it the result is a refusal and no
    // parameters, unless the sign-in is already there.
    auto grok = agent::sign_in_for("grok", grok_cached, false, key);
    EXPECT_EQ(grok.params, Json::parse(R"({"methodId":"cached_token","_meta":{"headless":true}})"));
    auto refused = agent::sign_in_for("grok", no_methods, false, key);
    EXPECT_EQ(refused.refusal, std::string(agent::kGrokNotSignedIn));
    EXPECT_FALSE(refused.params);
    EXPECT_FALSE(agent::sign_in_for("grok", no_methods, true, key).refusal) << "signed in already";
    // Unlike Grok, Cursor gets its method even though the agent lists none; being signed in
    // already is what suppresses it.
    EXPECT_EQ(agent::sign_in_for("cursor", no_methods, false, key).params, Json::parse(R"({"methodId":"cursor_login"})"));
    EXPECT_FALSE(agent::sign_in_for("cursor", no_methods, true, key).params);
    EXPECT_FALSE(agent::sign_in_for("claude", no_methods, false, key).params);
    EXPECT_FALSE(agent::sign_in_for("codex", no_methods, false, key).params);
    EXPECT_EQ(asked, 0) << "the key is asked for Antigravity only";
    EXPECT_EQ(agent::sign_in_for("antigravity", no_methods, false, key).params,
              Json::parse(R"({"methodId":"gemini-api-key"})"));
    EXPECT_EQ(asked, 1);
    // Points at a folder that does not exist, so no settings of the machine's user can stand in
    // for the missing key.
    env.set("GEMINI_HOME", "/nonexistent-gemini-home");
    EXPECT_FALSE(agent::sign_in_for("antigravity", no_methods, false, [] { return false; }).params)
        << "no key, no settings: no sign-in sent";
    EXPECT_EQ(agent::auth_method_params(std::nullopt), std::nullopt);
}

// Makes the missing parent folders and replaces an existing file, so a later step can rewrite the
// same path. Binary mode keeps the size exact, which the size limit check relies on.
void write_config(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

TEST(SessionRules, ClaudeConfigurationsOfAFolder) {
    TempHome home;
    ScopedEnv env;
    const fs::path folder = home.path() / "repo";
    const fs::path config_dir = home.path() / "claude";
    env.set("CLAUDE_CONFIG_DIR", config_dir.string());
    write_config(folder / ".mcp.json", R"({"mcpServers":{"own":{"url":"u"}}})");
    // The folder's own path is the key under "projects". The entry for "/other" is there to show
    // that other folders' settings stay out of the result.
    write_config(config_dir / ".claude.json",
          R"({"projects":{")" + folder.string() + R"(":{"mcpServers":{"project":{}}},"/other":{"x":1}}})");
    auto both = agent::claude_mcp_configs(folder);
    ASSERT_EQ(both.size(), 2u);
    // The folder's own file comes first and its project entry second; the loop below relies on the
    // project entry remaining when the first is unreadable.
    EXPECT_EQ(both[0], Json::parse(R"({"mcpServers":{"own":{"url":"u"}}})"));
    EXPECT_EQ(both[1], Json::parse(R"({"mcpServers":{"project":{}}})"));

    // What cannot be read as a small regular JSON file is skipped without a word.
    const std::vector<std::function<void()>> spoil = {
        [&] { write_config(folder / ".mcp.json", "{not json"); },
        [&] { write_config(folder / ".mcp.json", std::string(agent::kMaxClaudeConfigBytes + 1, ' ')); },
        [&] { write_config(folder / ".mcp.json", std::string(600, '[') + std::string(600, ']')); },
        [&] {
            // The file has to go before a directory can take its name. This step stands last
            // because the earlier ones write a file at that path, which a directory would prevent.
            fs::remove(folder / ".mcp.json");
            fs::create_directory(folder / ".mcp.json");
        },
    };
    // Each step spoils only the folder's own file: broken JSON, one byte over the size limit,
    // arrays nested 600 deep, and a directory in its place. Each time the project entry must still
    // be returned alone.
    for (std::size_t i = 0; i < spoil.size(); ++i) {
        spoil[i]();
        auto second_only = agent::claude_mcp_configs(folder);
        ASSERT_EQ(second_only.size(), 1u) << i;
        EXPECT_EQ(second_only[0], Json::parse(R"({"mcpServers":{"project":{}}})")) << i;
    }
    fs::remove(folder / ".mcp.json");
    // Root can read a file whatever its mode, so the check means something only for other users.
    if (::geteuid() != 0) {
        write_config(folder / ".mcp.json", "{}");
        ::chmod((folder / ".mcp.json").c_str(), 0);
        EXPECT_EQ(agent::claude_mcp_configs(folder).size(), 1u) << "an unreadable file";
    }
    env.set("CLAUDE_CONFIG_DIR", "");
    // The folder "none" is never created; a missing folder gives an empty list rather than an
    // error.
    EXPECT_EQ(agent::claude_mcp_configs(home.path() / "none").size(), 0u);
}

}  // namespace
