#pragma once

// What the setup suites share: the coding tools as recorder programs in a search folder of the
// test's own, a home folder, none of the tools' variables, a login shell that finds nothing,
// and the sign-in checks over that lookup.

#include <filesystem>
#include <memory>
#include <string>

#include "agent-host/src/install/agy_acp.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "agent-host/src/tools/tools.hpp"
#include "testkit/recorder.hpp"
#include "testkit/temp_home.hpp"

namespace vesparol_agent_host::setup_testing {

namespace fs = std::filesystem;
using vesparol_testkit::recorded_runs;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;
using vesparol_testkit::write_recorder;

class ToolBench {
public:
    ToolBench() {
        env_.set("HOME", home().string())
            .set("SHELL", vesparol_testkit::write_script(root_.path() / "shell", "exit 1").string())
            .set("GROK_AUTH_PATH", (root_.path() / "grok-auth.json").string());
        for (const char* name : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "GEMINI_HOME", "GEMINI_API_KEY", "GOOGLE_API_KEY",
                                 "NVM_DIR", "FNM_DIR"})
            env_.set(name, std::nullopt);
        fs::create_directories(home());
        fs::create_directories(bin());
    }

    fs::path home() const { return root_.path() / "home"; }
    fs::path bin() const { return root_.path() / "bin"; }
    fs::path log(const std::string& name) const { return root_.path() / (name + ".log"); }
    ScopedEnv& env() { return env_; }

    // A program `name` in the search folder that records its arguments and then runs `then`.
    void tool(const std::string& name, const std::string& then) {
        write_recorder(bin() / name, log(name), then);
        lookup_->clear_cache();
    }
    std::vector<std::vector<std::string>> runs(const std::string& name) const { return recorded_runs(log(name)); }

    // Each tool's program answers that someone is signed in, with the account e-mails its
    // status or files carry.
    void sign_in_all() {
        tool("claude", R"(echo '{"loggedIn":true,"email":"c@anthropic.test"}')");
        tool("codex", "exit 0");
        tool("agent", R"(echo '{"isAuthenticated":true,"email":"me@cursor.test"}')");
        tool("grok", "exit 0");
        write_grok_accounts(R"({"a":{"email":"g@x.test"}})");
        env_.set("GEMINI_API_KEY", "gemini-test-key");
    }
    void write_grok_accounts(const std::string& content) const { root_.write("grok-auth.json", content); }

    const std::shared_ptr<const programs::Lookup>& lookup() const { return lookup_; }

    static programs::Seams seams_for(const fs::path& folder) {
        programs::Seams seams;
        seams.search_base = {.system_dirs = {folder}, .cursor_app = {}, .vscode_app = {}, .zed_app = {}};
        seams.timings.status_limit = std::chrono::seconds(5);
        return seams;
    }

protected:
    TempHome root_;
    ScopedEnv env_;
    std::shared_ptr<const programs::Lookup> lookup_ = std::make_shared<const programs::Lookup>(seams_for(bin()));
};

// Sign-in checks that know Antigravity's server builds from `sources`.
inline std::shared_ptr<tools::ToolChecks> checks_for(std::shared_ptr<const programs::Lookup> lookup,
                                                     std::shared_ptr<const agent::install::InstallSources> sources) {
    return std::make_shared<tools::ToolChecks>(
        std::move(lookup), [sources] { return agent::agy_acp::archive_url(*sources).has_value(); });
}

}  // namespace vesparol_agent_host::setup_testing
