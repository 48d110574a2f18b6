#pragma once

// What the connection manager's suites share: program lookup that searches one folder of
// the test's own, no home folder, no version managers and a login shell that finds nothing.

#include <filesystem>
#include <memory>
#include <string>

#include "agent-host/src/tools/programs.hpp"
#include "testkit/recorder.hpp"
#include "testkit/temp_home.hpp"

namespace vesparol_agent_host::manager_testing {

namespace fs = std::filesystem;

class OneFolderLookup {
public:
    explicit OneFolderLookup(const fs::path& folder)
        : folder_(folder), programs_(std::make_shared<const programs::Lookup>(seams_for(folder))) {
        env_.set("HOME", std::nullopt).set("NVM_DIR", std::nullopt).set("FNM_DIR", std::nullopt)
            .set("SHELL", vesparol_testkit::write_script(shell_.path() / "shell", "exit 1").string());
    }
    vesparol_testkit::ScopedEnv& env() { return env_; }
    const std::shared_ptr<const programs::Lookup>& programs() const { return programs_; }

    // Writes an executable that does nothing into the folder and forgets earlier lookups.
    fs::path add(const std::string& name) const {
        auto path = vesparol_testkit::write_script(folder_ / name, "exit 0");
        programs_->clear_cache();
        return path;
    }

private:
    static programs::Seams seams_for(const fs::path& folder) {
        programs::Seams seams;
        seams.search_base = {.system_dirs = {folder}, .cursor_app = {}, .vscode_app = {}, .zed_app = {}};
        return seams;
    }
    fs::path folder_;
    std::shared_ptr<const programs::Lookup> programs_;
    vesparol_testkit::TempHome shell_;
    vesparol_testkit::ScopedEnv env_;
};

}  // namespace vesparol_agent_host::manager_testing
