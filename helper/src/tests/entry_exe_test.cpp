// The executable's entry in front of the program's module (the plain trees only: the
// sanitizer trees link the program in): the version is answered without loading the C++ run
// time or the module, the heap is jemalloc, and the module is loaded only when neither it
// nor its folder could have been changed by a user other than the executable's owner.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/proc.hpp"
#include "src/cli.hpp"
#include "testkit/temp_home.hpp"

#if defined(VESPAROL_HELPER_EXECUTABLE) && defined(VESPAROL_HELPER_PROGRAM_MODULE)

namespace {

namespace fs = std::filesystem;
namespace proc = vesparol_common::proc;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vesparol_testkit::TempHome;

constexpr const char* kVersionLine = "vesparol-helper 0.2.27 (d169d76)\n";
constexpr const char* kModuleName = "vesparol-helper-core.so";

class Entry : public ::testing::Test {
protected:
    proc::Output run(const fs::path& program, const std::vector<std::string>& args,
                     std::vector<std::string> extra_env = {}) const {
        proc::Command command;
        command.program = program.string();
        command.args = args;
        std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                                     "VESPAROL_HELPER_HOME=" + home.path().string()};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        command.env = env;
        command.timeout = std::chrono::seconds(30);
        auto output = proc::run(command);
        EXPECT_TRUE(output.has_value()) << output.error().text();
        return output ? *output : proc::Output{};
    }

    // A copy of the executable alone in a folder of its own, owned by this user and writable
    // by nobody else.
    fs::path lone_entry() const {
        fs::path program = folder.path() / "vesparol-helper";
        fs::copy_file(VESPAROL_HELPER_EXECUTABLE, program);
        ::chmod(folder.path().c_str(), 0755);
        ::chmod(program.c_str(), 0755);
        return program;
    }

    TempHome home;
    TempHome folder;
};

TEST_F(Entry, TheVersionAloneLoadsNothingOfTheProgram) {
    for (const char* flag : {"--version", "-V"}) {
        SCOPED_TRACE(flag);
        auto output = run(VESPAROL_HELPER_EXECUTABLE, {flag}, {"LD_DEBUG=files"});
        EXPECT_EQ(output.exit_code, 0);
        EXPECT_EQ(output.out, kVersionLine);
        EXPECT_THAT(output.err, ::testing::Not(HasSubstr("libstdc++")));
        EXPECT_THAT(output.err, ::testing::Not(HasSubstr(kModuleName)));
    }
    // Any other command loads both, the version among other arguments included.
    for (std::vector<std::string> args : {std::vector<std::string>{"help"}, {"status", "--version"}}) {
        SCOPED_TRACE(args.front());
        auto output = run(VESPAROL_HELPER_EXECUTABLE, args, {"LD_DEBUG=files"});
        EXPECT_THAT(output.err, HasSubstr("libstdc++"));
        EXPECT_THAT(output.err, HasSubstr(kModuleName));
    }
}

// jemalloc, linked into the executable, is the heap of the whole process: asked to, it
// reports its statistics at the exit of a command the module ran.
TEST_F(Entry, TheHeapIsJemalloc) {
    auto output = run(VESPAROL_HELPER_EXECUTABLE, {"help"}, {"MALLOC_CONF=stats_print:true"});
    EXPECT_EQ(output.exit_code, 0) << output.err;
    EXPECT_THAT(output.out, StartsWith(vesparol_helper::cli::top_help("vesparol-helper")));
    EXPECT_THAT(output.err, HasSubstr("Begin jemalloc statistics"));
}

TEST_F(Entry, TheProgramModuleIsLoadedOnlyWhenNoOtherUserCouldHaveChangedIt) {
    fs::path program = lone_entry();
    fs::path module = folder.path() / kModuleName;
    const std::string folder_shown = "\"" + folder.path().string() + "\"";
    const std::string module_shown = "\"" + module.string() + "\"";
    const std::string refusal = "could not start Vesparol Helper: ";

    struct Case {
        const char* name;
        std::function<void()> set_up;
        std::string error;  // the whole standard error, or its beginning when `prefix`
        bool prefix = false;
        bool needs_root = false;  // to give a file to another user
    };
    auto real_module = [&](mode_t mode) {
        fs::copy_file(VESPAROL_HELPER_PROGRAM_MODULE, module);
        ::chmod(module.c_str(), mode);
    };
    const std::vector<Case> cases{
        {"absent", [] {}, refusal + "the program module " + module_shown + " cannot be read: No such file or directory\n"},
        {"writable by its group", [&] { real_module(0775); },
         refusal + "the program module " + module_shown + " may be changed by other users\n"},
        {"writable by anyone", [&] { real_module(0757); },
         refusal + "the program module " + module_shown + " may be changed by other users\n"},
        {"in a folder anyone may change",
         [&] {
             real_module(0755);
             ::chmod(folder.path().c_str(), 0777);
         },
         refusal + "the program module's folder " + folder_shown + " may be changed by other users\n"},
        {"a link", [&] { fs::create_symlink(VESPAROL_HELPER_PROGRAM_MODULE, module); },
         refusal + "the program module " + module_shown + " is not a file\n"},
        {"not a module",
         [&] {
             folder.write(kModuleName, "not a module");
             ::chmod(module.c_str(), 0644);
         },
         refusal + "the program module could not be loaded: ", true},
        {"of another user",
         [&] {
             real_module(0755);
             ASSERT_EQ(::chown(module.c_str(), 65534, 65534), 0);
         },
         refusal + "the program module " + module_shown + " belongs to another user\n", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::getuid() != 0) continue;
        fs::remove(module);
        ::chmod(folder.path().c_str(), 0755);
        c.set_up();
        auto refused = run(program, {"help"});
        EXPECT_EQ(refused.exit_code, 101);
        EXPECT_EQ(refused.out, "");
        if (c.prefix) EXPECT_THAT(refused.err, StartsWith(c.error));
        else EXPECT_EQ(refused.err, c.error);
        // The version needs no module.
        auto version = run(program, {"--version"});
        EXPECT_EQ(version.exit_code, 0);
        EXPECT_EQ(version.out, kVersionLine);
    }

    fs::remove(module);
    ::chmod(folder.path().c_str(), 0755);
    real_module(0755);
    auto helped = run(program, {"help"});
    EXPECT_EQ(helped.exit_code, 0) << helped.err;
    EXPECT_THAT(helped.out, StartsWith(vesparol_helper::cli::top_help("vesparol-helper")));

    // An administrator running another user's copy (as pkexec does for a service install)
    // loads that user's module: it is as trusted as the executable beside it.
    if (::getuid() == 0) {
        for (const fs::path& path : {folder.path(), program, module}) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        auto administered = run(program, {"help"});
        EXPECT_EQ(administered.exit_code, 0) << administered.err;
    }
}

}  // namespace

#endif
