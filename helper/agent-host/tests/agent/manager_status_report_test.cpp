/*
 * Builds manager states by hand and compares the status report made from them, mostly as dumped
 * text, so that member order and left-out members are checked along with the values. A state holds
 * connections by runtime key, sessions that name such a key, and the key used last. The report
 * takes its brand and config from the last key, its runtime rows from the connections, and its
 * agent details from one reporting connection. A callback supplies the pending requests of a
 * connection, so no live adapter is needed.
 */
#include "agent-host/src/agent/status.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace agent = vesparol_agent_host::agent;
using agent::Json;
using agent::RuntimeKey;

// For the tests in which pending requests play no part.
agent::PendingLists no_pending(const agent::Connection&) { return {}; }

// The default init is an empty object, as from an adapter that told nothing about itself. A second
// call with the same key would change nothing, since emplace keeps the entry that is there.
void add_resident(agent::ManagerState& state, const RuntimeKey& key, Json init = Json::object()) {
    agent::Connection connection;
    connection.init = std::move(init);
    state.connections.emplace(key, std::move(connection));
}

TEST(StatusReport, EmptyAndInitialShapes) {
    agent::ManagerState state;
    // With no connection there is nothing to describe the agent, so agent_info, auth_methods,
    // capabilities and last_stderr are left out and not reported as null.
    EXPECT_EQ(agent::build_status(state, no_pending).dump(),
              R"({"brand":"claude","running":false,"sessions":[],"runtimes":[],"mcp_server":"vesparol-session",)"
              R"("config":{"model":"","effort":""},"capacity":{"running":0},"pending_permissions":[],)"
              R"("pending_elicitations":[]})");
    // The busy form is the initial status with a busy flag added at the end; it has no runtimes or
    // pending lists.
    EXPECT_EQ(agent::busy_status(agent::initial_status()).dump(),
              R"({"brand":"claude","running":false,"sessions":[],"config":{"model":"","effort":""},)"
              R"("capacity":{"running":0},"busy":true})");
    // Just the brand falls back: the model and effort of the same key are reported as they were
    // given.
    state.last_key = RuntimeKey::of("nonsense", "m", "e");
    auto report = agent::build_status(state, no_pending);
    EXPECT_EQ(report["brand"], "claude") << "a brand that does not normalise reports claude";
    EXPECT_EQ(report["config"].dump(), R"({"model":"m","effort":"e"})");
}

TEST(StatusReport, RowsCountsAndTheReportingConnection) {
    agent::ManagerState state;
    state.last_key = RuntimeKey::of("cursor", "x", "");  // not resident
    // The connections are added out of order, so the order of the rows below comes from the map's
    // keys and not from insertion.
    add_resident(state, RuntimeKey::of("codex", "", ""), Json::parse(R"({"agentInfo":{"name":"codex"}})"));
    add_resident(state, RuntimeKey::of("claude", "fable-long", ""), Json::parse(R"({"agentInfo":{"name":"long"}})"));
    add_resident(state, RuntimeKey::of("claude", "fable", "high"),
                 Json::parse(R"({"agentInfo":{"name":"first"},"authMethods":[],"agentCapabilities":{"a":1}})"));
    // The first entry is claude with fable and high, because "fable" sorts before "fable-long" and
    // claude before codex. This is the connection expected to report below.
    state.connections.begin()->second.stderr_tail->push("hello");
    // Two prompts in flight still print as busy; the token and the tool-server entry never show.
    state.sessions["s1"] = {.id = "s1", .cwd = "/w/\xff", .key = RuntimeKey::of("codex", "", ""),
                            .session_token = "secret-token", .mcp_servers = Json::array({"entry"}),
                            .modes = Json::object(), .busy = 2, .lane = true};
    state.sessions["s2"] = {.id = "s2", .cwd = "/w", .key = RuntimeKey::of("codex", "", "")};
    // No grok connection exists, so this session gets no runtime row, but it still counts towards
    // capacity.
    state.sessions["s3"] = {.id = "s3", .cwd = "/w", .key = RuntimeKey::of("grok", "", ""), .busy = 1};

    // Puts the agent's name into the pending entry, so that the joined list shows which
    // connections were asked and in what order.
    auto report = agent::build_status(state, [](const agent::Connection& c) {
        return agent::PendingLists{{"p-" + c.init["agentInfo"]["name"].get<std::string>()}, {}};
    });
    EXPECT_EQ(report["brand"], "cursor");
    EXPECT_EQ(report["running"], true);
    // Sessions are counted, not prompts: s1 with two prompts counts once and s3 once, which makes
    // 2.
    EXPECT_EQ(report["capacity"]["running"], 2) << "busy sessions of every key";
    // The codex row has two sessions, s1 and s2, of which s1 alone is busy.
    EXPECT_EQ(report["runtimes"].dump(),
              R"([{"brand":"claude","model":"fable","effort":"high","sessions":0,"running":0,"agent_info":{"name":"first"}},)"
              R"({"brand":"claude","model":"fable-long","effort":"","sessions":0,"running":0,"agent_info":{"name":"long"}},)"
              R"({"brand":"codex","model":"","effort":"","sessions":2,"running":1,"agent_info":{"name":"codex"}}])");
    // The byte 0xff is not valid UTF-8 and comes out as the replacement character EF BF BD; a
    // strict dump would throw on it. The unset models member is null, while the empty modes object
    // stays an object.
    EXPECT_EQ(report["sessions"][0].dump(),
              "{\"id\":\"s1\",\"cwd\":\"/w/\xEF\xBF\xBD\"," R"("modes":{},"models":null,"brand":"codex","model":"","effort":"","busy":true,"lane":true})");
    // The last-used key is not resident: the first of the map reports.
    EXPECT_EQ(report["agent_info"]["name"], "first");
    EXPECT_EQ(report["auth_methods"], Json::array());
    EXPECT_EQ(report["capabilities"].dump(), R"({"a":1})");
    EXPECT_EQ(report["last_stderr"], Json::array({"hello"}));
    EXPECT_EQ(report["pending_permissions"], Json::array({"p-first", "p-long", "p-codex"}));

    // Walks the members to check their order, which the lookups by name above cannot show.
    std::vector<std::string> keys;
    for (const auto& [key, value] : report.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"brand", "running", "sessions", "runtimes", "mcp_server", "config",
                                              "capacity", "agent_info", "auth_methods", "capabilities", "last_stderr",
                                              "pending_permissions", "pending_elicitations"}));

    // Now the last-used key is resident, so it reports in place of the first entry. Its init holds
    // agentInfo and nothing else.
    state.last_key = RuntimeKey::of("codex", "", "");
    report = agent::build_status(state, no_pending);
    EXPECT_EQ(report["agent_info"]["name"], "codex");
    EXPECT_EQ(report["auth_methods"], nullptr) << "a missing member is null, not absent";
    EXPECT_EQ(report["capabilities"], nullptr);
    // The pushed line stays with the claude connection: each connection has a stderr tail of its
    // own.
    EXPECT_EQ(report["last_stderr"], Json::array());
}

// Byte order puts capitals before small letters, so "Z" comes before "fable", and a shorter name
// before a longer one that starts with it. An empty brand sorts ahead of the named ones.
TEST(StatusReport, RuntimesRunByBrandThenModelInByteOrder) {
    struct Case {
        const char* name;
        std::vector<RuntimeKey> resident;
        std::vector<std::string> expected;  // "brand/model"
    };
    // Each case adds its connections in an order other than the expected one, so a report in
    // insertion order would fail.
    const std::vector<Case> cases{
        {"the brand decides before the model", {RuntimeKey::of("codex", "a", ""), RuntimeKey::of("claude", "z", "")},
         {"claude/z", "codex/a"}},
        {"one brand by model, a prefix first",
         {RuntimeKey::of("claude", "fable-long", ""), RuntimeKey::of("claude", "Z", ""), RuntimeKey::of("claude", "fable", "")},
         {"claude/Z", "claude/fable", "claude/fable-long"}},
        {"no brand comes first", {RuntimeKey::of("grok", "", ""), RuntimeKey::of("", "m", "")}, {"/m", "grok/"}},
    };
    for (const auto& c : cases) {
        agent::ManagerState state;
        for (const auto& key : c.resident) add_resident(state, key);
        const Json report = agent::build_status(state, no_pending);
        std::vector<std::string> got;
        for (const auto& row : report["runtimes"])
            got.push_back(row["brand"].get<std::string>() + "/" + row["model"].get<std::string>());
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

}  // namespace
