#pragma once

// What the connection manager's suites share: program lookup that searches one folder of
// the test's own, no home folder, no version managers and a login shell that finds nothing.

#include <filesystem>
#include <string>

#include "agent-host/tests/tools/coding_tools_support.hpp"
#include "testkit/recorder.hpp"
#include "testkit/temp_home.hpp"

namespace vesparol_agent_host::manager_testing {

namespace fs = std::filesystem;

class OneFolderLookup {
public:
    explicit OneFolderLookup(const fs::path& folder) : guard_(seams_for(folder)) {
        env_.set("HOME", std::nullopt).set("NVM_DIR", std::nullopt).set("FNM_DIR", std::nullopt)
            .set("SHELL", vesparol_testkit::write_script(shell_.path() / "shell", "exit 1").string());
    }
    vesparol_testkit::ScopedEnv& env() { return env_; }

private:
    static programs::Seams seams_for(const fs::path& folder) {
        programs::Seams seams;
        seams.search_base = {.system_dirs = {folder}, .cursor_app = {}, .vscode_app = {}, .zed_app = {}};
        return seams;
    }
    vesparol_testkit::TempHome shell_;
    coding_tools_testing::SeamsGuard guard_;
    vesparol_testkit::ScopedEnv env_;
};

// Writes an executable that does nothing into `folder` and forgets earlier lookups.
inline fs::path add_program(const fs::path& folder, const std::string& name) {
    auto path = vesparol_testkit::write_script(folder / name, "exit 0");
    programs::clear_resolve_cache();
    return path;
}

}  // namespace vesparol_agent_host::manager_testing
