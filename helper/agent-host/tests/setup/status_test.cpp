/*
 * Runs setup::status against the fixture's host and manager and checks the JSON report it gives.
 * Each test arranges its sources, such as tool programs, account files, the platform, live
 * adapters or the manager's lock, and then takes one or more reports through report(), which
 * blocks until the call is done. The settings made in the SetupStatus constructor are the starting
 * point, and several expected values come straight from them. KeylessEnv replaces the host in one
 * test, to make the sign-in part fail while the rest goes on.
 */
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/setup/status.hpp"
#include "agent-host/tests/setup/link_fixture.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/wait.hpp"

namespace vesparol_agent_host::setup_testing {
namespace {

// The embedder whose Gemini key cannot be read: the sign-in task fails with it.
class KeylessEnv final : public env::HostEnv {
public:
    explicit KeylessEnv(std::shared_ptr<vesparol_testkit::FakeHostEnv> inner) : inner_(std::move(inner)) {}
    env::HostSettings settings() override { return inner_->settings(); }
    std::string machine_name() override { return inner_->machine_name(); }
    // It throws rather than answering nullopt, so the failure ends the whole sign-in task and is
    // not taken for a key that was never set.
    std::optional<std::string> gemini_key() override { throw std::runtime_error("the key store is locked"); }
    std::optional<std::string> agent_token(const std::string& w, const std::string& a) override {
        return inner_->agent_token(w, a);
    }
    std::expected<void, std::string> set_agent_token(const std::string& w, const std::string& a,
                                                     const std::string& t) override {
        return inner_->set_agent_token(w, a, t);
    }
    void clear_agent_token(const std::string& w, const std::string& a) override { inner_->clear_agent_token(w, a); }
    bool holding_awake() override { return inner_->holding_awake(); }
    std::uint32_t running_elsewhere() override { return inner_->running_elsewhere(); }
    std::optional<std::map<std::string, std::string>> root_overrides() override { return inner_->root_overrides(); }

private:
    // Shared with the fixture, so a change made through host_ is also seen through this wrapper.
    std::shared_ptr<vesparol_testkit::FakeHostEnv> inner_;
};

class SetupStatus : public Linking {
protected:
    // Changes a copy of the fixture's settings and writes it back whole, so the fields not named
    // here keep their values. The limit of 4, the two linked brands and the autostart flag come
    // back in the expected reports below.
    SetupStatus() {
        auto settings = host_->settings();
        settings.task_limit = 4;
        settings.linked.codex = true;
        settings.linked.grok = true;
        settings.keep_awake = false;
        settings.autostart = true;
        host_->set_settings(settings);
    }
    // Without an `env` the fixture's own host is used. The check on the three tools runs for each
    // report taken here, so a test that calls this in a polling loop repeats it too.
    Json report(bool refresh = false, std::shared_ptr<env::HostEnv> env = nullptr) {
        Json made = block_on(runtime, setup::status(env ? env : host_, manager(), refresh));
        for (const char* tool : {"cursor", "grok", "antigravity"})
            EXPECT_EQ(made["clis"][tool], made["brands"][tool]) << tool << "'s program is its agent";
        return made;
    }
    // The names come in the object's own order, so comparing the result with a vector checks the
    // order as well as the set of keys.
    static std::vector<std::string> keys(const Json& object) {
        std::vector<std::string> out;
        for (const auto& [key, value] : object.items()) out.push_back(key);
        return out;
    }
    // Gives JSON null when no row has the key. Indexing that null gives null again, so a missing
    // row fails the caller's comparison instead of stopping the test.
    static Json requirement(const Json& rows, const std::string& key) {
        for (const auto& row : rows)
            if (row["key"] == key) return row;
        return nullptr;
    }
    void use_platform(const std::string& os) {
        change_sources([&](agent::install::InstallSources& s) { s.os = os; });
    }
};

TEST_F(SetupStatus, WithoutAConnectionInItsKeyOrder) {
    Json made = report();
    EXPECT_EQ(keys(made), (std::vector<std::string>{"brand", "running", "sessions", "runtimes", "mcp_server", "config",
                                                    "capacity", "pending_permissions", "pending_elicitations", "brands",
                                                    "installers", "clis", "vendor_auth", "linked", "accounts",
                                                    "requirements", "away"}));
    EXPECT_EQ(made["running"], false);
    EXPECT_EQ(made["capacity"], (Json{{"running", 0}, {"limit", 4}}));
    EXPECT_EQ(made["pending_permissions"], Json::array());
    EXPECT_EQ(made["pending_elicitations"], Json::array());
    // Two orders are in use: `brands` and `clis` end with antigravity, while the four parts
    // checked next have it in third place. A new tool has to be placed in both lists.
    for (const char* part : {"brands", "clis"})
        EXPECT_EQ(keys(made[part]), (std::vector<std::string>{"claude", "codex", "cursor", "grok", "antigravity"}));
    for (const char* part : {"vendor_auth", "linked", "accounts", "requirements"})
        EXPECT_EQ(keys(made[part]), (std::vector<std::string>{"claude", "codex", "antigravity", "cursor", "grok"}));
    EXPECT_EQ(made["linked"], (Json{{"claude", false}, {"codex", true}, {"antigravity", false}, {"cursor", false},
                                    {"grok", true}}));
    // False even though a published server makes the brand itself available in this setup. It
    // turns true once a program is configured, as the test for an unsupported platform shows.
    EXPECT_EQ(made["installers"], (Json{{"antigravity", false}}));
    EXPECT_EQ(made["away"], (Json{{"autostart", true}, {"keeps_running", false}, {"keep_awake", false},
                                  {"holding", false}}));
    host_->set_holding(true);
    EXPECT_EQ(report()["away"]["holding"], true);
}

TEST_F(SetupStatus, AHeldManagerGivesItsFirstReportMarkedBusy) {
    // The state lock is held during the whole first report, which is what makes it a busy one. It
    // must be released before the second report, which expects a free manager.
    auto lock = block_on(runtime, manager()->lock_state());
    const std::string made = report().dump();
    lock.unlock();
    // The text is compared as a prefix, so it also fixes where `busy` stands and that `runtimes`,
    // `mcp_server` and the pending lists are left out ahead of it.
    EXPECT_THAT(made, testing::StartsWith(
                          R"({"brand":"claude","running":false,"sessions":[],"config":{"model":"","effort":""},)"
                          R"("capacity":{"running":0,"limit":4},"busy":true,"brands":{)"));
    EXPECT_FALSE(report().contains("busy")) << "a free manager reports in full";
}

TEST_F(SetupStatus, ADeadAdapterLeavesTheTableAndAdaptersOfOneBrandGoByModel) {
    tool("claude", R"(echo '{"loggedIn":true}')");
    auto& adapter = fake("claude-agent-acp");
    // Sonnet connects first, yet haiku is expected in the first row: the order of the rows does
    // not follow the order of connecting.
    for (const char* model : {"sonnet", "haiku"}) {
        auto connected = block_on(runtime, manager()->connect(agent::RuntimeKey::of("claude", model, "")));
        ASSERT_TRUE(connected) << connected.error();
    }
    Json made = report();
    EXPECT_EQ(made["running"], true);
    ASSERT_EQ(made["runtimes"].size(), 2u);
    EXPECT_EQ(made["runtimes"][0]["model"], "haiku");
    EXPECT_EQ(made["runtimes"][1]["model"], "sonnet");
    EXPECT_TRUE(made.contains("agent_info"));
    EXPECT_EQ(made["config"], (Json{{"model", "haiku"}, {"effort", ""}}));

    const auto starts = adapter.starts();
    ASSERT_EQ(starts.size(), 2u);
    // SIGKILL gives an adapter no chance to close its connection in an orderly way. The manager
    // learns of the death a little later, so the test polls fresh reports until the table is
    // empty.
    for (const auto& start : starts) ::kill(start["pid"].get<pid_t>(), SIGKILL);
    ASSERT_TRUE(vesparol_testkit::wait_until([&] { return report()["runtimes"].empty(); }));
    made = report();
    EXPECT_EQ(made["running"], false);
    EXPECT_FALSE(made.contains("agent_info"));
    EXPECT_TRUE(made.contains("requirements")) << "the setup part stays";
}

TEST_F(SetupStatus, AccountsFollowTheSignInState) {
    fs::create_directories(home());
    std::ofstream(home() / ".claude.json") << R"({"oauthAccount":{"emailAddress":"c@anthropic.test"}})";
    write_grok_accounts(R"({"a":{"email":"g@x.test"}})");
    tool("grok", "exit 0");
    struct Case {
        const char* status;
        Json auth;
        Json account;
    };
    // The e-mail comes from the account file, which stays the same in all three cases. A clear
    // "not signed in" hides it, while an unreadable status leaves the sign-in unknown and still
    // shows the account.
    const Case cases[] = {
        {R"(echo '{"loggedIn":false}')", false, nullptr},
        {"echo 'not json'", nullptr, "c@anthropic.test"},
        {R"(echo '{"loggedIn":true}')", true, "c@anthropic.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        tool("claude", c.status);
        // The claude program was just replaced, so the report is asked to refresh and not to rely
        // on the answer from the case before.
        Json made = report(true);
        EXPECT_EQ(made["vendor_auth"]["claude"], c.auth);
        EXPECT_EQ(made["accounts"]["claude"], c.account);
        EXPECT_EQ(made["accounts"]["grok"], "g@x.test");
    }
}

TEST_F(SetupStatus, NodeThatCanBeBroughtCountsAndItsSizeIsAdded) {
    Json made = report();
    EXPECT_EQ(made["brands"]["claude"], true);
    EXPECT_EQ(made["brands"]["codex"], true);
    // The bytes are added before they are turned into MB: the adapter's 244 and Node's 51 make
    // 295. For codex below it is 118 and 51, so 169.
    EXPECT_EQ(requirement(made["requirements"]["claude"], "runtime")["size_mb"], (255'852'544 + 53'477'376) >> 20);
    EXPECT_EQ(requirement(made["requirements"]["codex"], "runtime")["size_mb"], (123'731'968 + 53'477'376) >> 20);
    EXPECT_EQ(made["brands"]["antigravity"], true) << "a server is published for this computer";

    // With npm in place Node's 51 MB drop out, and claude's size falls from 295 to 244.
    put_npm();
    made = report();
    EXPECT_EQ(requirement(made["requirements"]["claude"], "runtime")["size_mb"], 255'852'544 >> 20)
        << "npm is here: only the adapter is downloaded";
}

TEST_F(SetupStatus, NoNodeAndNoServerForThisComputer) {
    // For this platform there is neither a Node to bring nor a server to fetch, and no tool
    // program has been set up yet, so all five brands start as false.
    use_platform("plan9");
    Json made = report();
    EXPECT_EQ(made["brands"], (Json{{"claude", false}, {"codex", false}, {"cursor", false}, {"grok", false},
                                    {"antigravity", false}}));
    EXPECT_EQ(requirement(made["requirements"]["claude"], "runtime")["code"], "node_missing");

    // A configured Antigravity program makes it available anyway; the others are found.
    fake("codex-acp");
    tool("codex", "exit 0");
    auto& server = fake("");
    env::ToolBins bins;
    bins.antigravity_acp = server.program().string();
    set_bins(bins);
    made = report();
    EXPECT_EQ(made["brands"]["codex"], true);
    EXPECT_EQ(made["clis"]["codex"], true);
    EXPECT_EQ(made["brands"]["antigravity"], true);
    EXPECT_EQ(made["installers"]["antigravity"], true);
}

TEST_F(SetupStatus, AFailedSignInTaskKnowsNothing) {
    sign_in_all();
    // Every tool is signed in at this point, so the nulls below can only come from the failed task
    // and not from a signed-out tool.
    Json made = report(true, std::make_shared<KeylessEnv>(host_));
    for (const char* tool : {"claude", "codex", "antigravity", "cursor", "grok"}) {
        SCOPED_TRACE(tool);
        EXPECT_EQ(made["vendor_auth"][tool], nullptr);
        EXPECT_EQ(made["accounts"][tool], nullptr);
    }
    EXPECT_EQ(requirement(made["requirements"]["claude"], "auth")["code"], "unknown");
    EXPECT_EQ(made["clis"]["claude"], true) << "the program checks do not depend on it";

    // The same programs with the ordinary host give full answers again, so the failure does not
    // outlast its own report.
    made = report(true);
    EXPECT_EQ(made["vendor_auth"]["claude"], true);
    EXPECT_EQ(made["accounts"]["cursor"], "me@cursor.test");
}

}  // namespace
}  // namespace vesparol_agent_host::setup_testing
