#pragma once

// What the command line's suites share: a temporary home that the command line takes as
// its own, a person's system for the service commands, the job runner's test doubles with
// short intervals, and a way to run one command line and keep what it printed.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "src/cli.hpp"
#include "src/constants.hpp"
#include "src/service.hpp"
#include "common/system.hpp"
#include "src/tests/programs_guard.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/temp_home.hpp"

namespace vesparol_helper::cli_testing {

namespace fs = std::filesystem;
namespace cli = vesparol_helper::cli;
using namespace vesparol_helper::run_testing;

struct Printed {
    int code = -1;
    std::string out;
    std::string err;
};

inline std::string read_file(const fs::path& path) {
    auto bytes = vesparol_common::files::read(path);
    return bytes ? *bytes : std::string();
}

// An executable shell script.
inline fs::path write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

class CliTest : public ::testing::Test {
protected:
    CliTest() {
        programs.edit([&](vesparol_common::system::Programs& table) {
            table.applications = (scratch.path() / "Applications").string();
            table.user_home = (scratch.path() / "person").string();
            table.launchctl = (scratch.path() / "no-launchctl").string();
        });
    }

    fs::path home_path() const { return home.path(); }

    // A person (uid 501) whose home, LaunchAgents and LaunchDaemons are in the scratch folder.
    service::Host person() const {
        service::Host h;
        h.effective_uid = 501;
        h.real_uid = 501;
        h.person_home = scratch.path() / "person";
        h.daemons = scratch.path() / "LaunchDaemons";
        h.account_home = [](const std::string&) -> std::optional<fs::path> { return std::nullopt; };
        h.helper_home = [] { return config::home(); };
        return h;
    }

    cli::Context context(std::ostream& out, std::ostream& err) const {
        cli::Context c;
        c.out = &out;
        c.err = &err;
        c.timings.pair_poll = std::chrono::milliseconds(5);
        c.wiring = wiring;
        fs::path program = program_path;
        c.program = [program]() -> std::expected<fs::path, std::string> { return program; };
        service::Host host = person();
        c.host = [host] { return host; };
        c.handle_signals = false;
        return c;
    }

    Printed run(std::vector<std::string> words) { return run_with(std::move(words), [](cli::Context&) {}); }

    template <class Adjust>
    Printed run_with(std::vector<std::string> words, Adjust adjust) {
        words.insert(words.begin(), "vesparol-helper");
        std::ostringstream out, err;
        cli::Context c = context(out, err);
        adjust(c);
        Printed printed;
        printed.code = cli::main(words, c);
        printed.out = out.str();
        printed.err = err.str();
        return printed;
    }

    vesparol_testkit::TempHome home;
    vesparol_testkit::TempHome scratch;
    vesparol_testkit::ScopedEnv env{constants::kHomeEnv, home.path().string()};
    vesparol_testkit::ScopedEnv secret_store{constants::kSecretStoreEnv, "file"};
    vesparol_testkit::ScopedEnv not_a_service{constants::kServiceEnv, std::nullopt};
    // Tests change the table through it; it comes back as it was after each test.
    system_testing::ProgramsGuard programs;
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::shared_ptr<run::Wiring> wiring = wiring_for(lines, seen);
    fs::path program_path = scratch.path() / "bin" / "vesparol-helper";
};

}  // namespace vesparol_helper::cli_testing
