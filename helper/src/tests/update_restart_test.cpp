/*
 * Tests how a running helper gives way to a new program: by replacing itself, by exiting for a
 * service, or by having a shell open the bundle after it has gone. Replacement needs a process
 * that can be lost, so the suite starts its own binary as a child, and a static initializer there
 * takes over before the test runner does. The relaunch test forks instead and holds the child on a
 * pipe to control when it exits. The due and replaced tests compare versions on disk with a start
 * version kept per process, so their fixture resets that state around each test.
 */
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/proc.hpp"
#include "src/tests/update_support.hpp"
#include "src/update.hpp"
#include "src/update/internal.hpp"
#include "testkit/temp_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace update = vesparol_helper::update;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;

// Its value is the path of the program to restart into, which environment_with() puts into the
// child's environment.
constexpr const char* kRestartInto = "VESPAROL_TEST_RESTART_INTO";

// The restart test starts this suite again as a child process with kRestartInto set; the
// child restarts into that program before any test runs and never reaches them.
[[maybe_unused]] const bool kRestartProbe = [] {
    // Static initialization comes before main, so the test runner does not see the child's
    // arguments. When restart() replaces the process it does not return; otherwise its result
    // becomes the exit code. _exit skips static destructors and exit handlers of this
    // half-initialized program.
    if (const char* into = std::getenv(kRestartInto)) ::_exit(update::restart(into));
    return false;
}();

class UpdateRestart : public ::testing::Test {
protected:
    void SetUp() override { update::reset_for_tests(); }
    void TearDown() override { update::reset_for_tests(); }
};

// This environment with some variables set (a value) or removed (nullopt).
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view e = *entry;
        // The "=" is part of the prefix, so changing VESPAROL_MARK would leave a variable such as
        // VESPAROL_MARK2 alone.
        bool changed = std::any_of(changes.begin(), changes.end(),
                                   [&](const auto& change) { return e.starts_with(change.first + "="); });
        if (!changed) env.emplace_back(e);
    }
    // The old entries are already left out, so a name that is set appears once and a name with
    // nullopt is simply gone.
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

TEST_F(UpdateRestart, AServiceRunLeavesWith75AndATerminalRunBecomesTheNewProgram) {
    TempHome temp;
    fs::path out = temp.path() / "args";
    // The new program records what it received and exits with 42, a code that shows it was really
    // reached: restart() itself gives 75 or 1 in these tests.
    fs::path next = update_support::write_script(
        temp.path() / "new-helper",
        fmt::format("{{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf 'mark=%s\\n' \"$VESPAROL_MARK\"; }} > '{}'\n"
                    "exit 42",
                    out.string()));
    // The last argument holds a space, so it would show up as two lines if the restart passed the
    // arguments through an unquoted shell line.
    const std::vector<std::string> args = {"run", "--workspace", "https://acme.vesparol.com", "--home", "/tmp/h b"};

    struct Case {
        const char* name;
        std::optional<std::string> service;
        int code;
    };
    // Presence of the service variable decides, not its text: the empty value gives 75 just as
    // "user" does.
    const std::vector<Case> cases = {
        {"terminal run", std::nullopt, 42},
        {"service run", "user", 75},
        {"service variable present but empty", "", 75},
    };
    for (const auto& c : cases) {
        // A file left by the terminal case would make the service cases look as if the new program
        // had run.
        fs::remove(out);
        vesparol_common::proc::Command child;
        // The link leads to this test binary. The arguments go to it, not to restart(), which gets
        // a path alone and has to carry them over itself.
        child.program = fs::read_symlink("/proc/self/exe").string();
        child.args = args;
        child.env = environment_with(
            {{kRestartInto, next.string()}, {"VESPAROL_HELPER_SERVICE", c.service}, {"VESPAROL_MARK", "same env"}});
        auto run = vesparol_common::proc::run(child);
        ASSERT_TRUE(run.has_value()) << run.error().text();
        EXPECT_EQ(run->exit_code, c.code) << c.name << "\n" << run->out << run->err;
        if (c.code == 42) {
            std::string want;
            for (const auto& arg : args) want += arg + "\n";
            EXPECT_EQ(update_support::read_file(out), want + "mark=same env\n") << c.name;
        } else {
            EXPECT_FALSE(fs::exists(out)) << c.name << ": not replaced";
        }
    }
}

TEST_F(UpdateRestart, AFailedReplacementIsLoggedAndGives1) {
    // Without the service variable restart() tries the replacement right here. That is harmless
    // since the program is missing: the call fails and returns, and the test process lives on.
    ScopedEnv service("VESPAROL_HELPER_SERVICE", std::nullopt);
    TempHome temp;
    ::testing::internal::CaptureStdout();
    int code = update::restart(temp.path() / "missing-helper");
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 1);
    // Just the end is compared, which leaves room for whatever the log puts in front of the
    // message.
    EXPECT_TRUE(printed.ends_with("Could not start the updated helper: No such file or directory\n")) << printed;
}

TEST(UpdateRelaunch, OpenerArgumentsInTheirOrder) {
    const fs::path bundle = "/Applications/Vesparol Helper.app";
    // Three of the six entries qualify: the name must begin with VESPAROL_ and an "=" must follow.
    // XVESPAROL_Y has the prefix in the wrong place, VESPAROL_BROKEN has no "=", and an empty
    // value still counts.
    const std::vector<std::string> env = {"VESPAROL_HELPER_HOME=/h", "PATH=/bin", "VESPAROL_X=a=b",
                                          "XVESPAROL_Y=1", "VESPAROL_BROKEN", "VESPAROL_EMPTY="};
    using Args = std::vector<std::string>;
    EXPECT_EQ(update::open_arguments(bundle, "--hidden", true, env),
              (Args{"-g", "--env", "VESPAROL_HELPER_HOME=/h", "--env", "VESPAROL_X=a=b", "--env", "VESPAROL_EMPTY=",
                    bundle.string(), "--args", "--hidden"}));
    EXPECT_EQ(update::open_arguments(bundle, std::nullopt, true, env),
              (Args{"--env", "VESPAROL_HELPER_HOME=/h", "--env", "VESPAROL_X=a=b", "--env", "VESPAROL_EMPTY=",
                    bundle.string()}));
    // Here the environment travels by inheritance, never as arguments.
    EXPECT_EQ(update::open_arguments(bundle, "--hidden", false, env), (Args{"-g", bundle.string(), "--args", "--hidden"}));
    EXPECT_EQ(update::open_arguments(bundle, std::nullopt, false, env), (Args{bundle.string()}));
}

// Waits for a file that a detached process writes; false after five seconds.
bool appears(const fs::path& path) {
    // 500 looks, 10 ms apart.
    for (int i = 0; i < 500; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(UpdateRelaunch, TheShellOpensTheBundleOnceThisProcessHasGone) {
    TempHome temp;
    update_support::ProgramsGuard programs;
    fs::path log = temp.path() / "open.log";
    // The opener writes to a temporary name and then moves it into place. appears() looks for mere
    // existence, so writing to the log directly could let the test read it half done.
    fs::path opener = update_support::write_script(
        temp.path() / "open",
        fmt::format("{0}\nprintf 'mark=%s\\n' \"$VESPAROL_RELAUNCH_MARK\" >> '{1}.tmp'\nmv '{1}.tmp' '{1}'",
                    update_support::record_arguments(log.string() + ".tmp"), log.string()));
    // Set before the fork, so that the child has the changed table in its copy of memory.
    programs.edit([&](auto& table) { table.open = opener.string(); });
    ScopedEnv mark("VESPAROL_RELAUNCH_MARK", "inherited");
    const fs::path bundle = temp.path() / "Vesparol Helper.app";

    struct Case {
        const char* name;
        std::optional<std::string> argument;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"hidden window", "--hidden", {"-g", bundle.string(), "--args", "--hidden"}},
        {"asked by the person", std::nullopt, {bundle.string()}},
    };
    for (const auto& c : cases) {
        fs::remove(log);
        // The pipe keeps the child alive: its read blocks while a write end is open and returns 0
        // once the last one is closed. The child must therefore close its own copy of hold[1], or
        // it would wait for itself forever.
        int hold[2];
        ASSERT_EQ(::pipe(hold), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The helper asking for its relaunch: it stays until the test lets it go.
            ::close(hold[1]);
            auto started = update::relaunch(bundle, c.argument);
            char byte;
            while (::read(hold[0], &byte, 1) > 0) {
            }
            ::_exit(started ? 0 : 1);
        }
        ::close(hold[0]);
        // One case is enough to show that the opener waits, so the others skip the 300 ms.
        if (&c == &cases.front()) {
            // Long enough for the shell to have looked a few times.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_FALSE(fs::exists(log)) << c.name << ": opened while the helper still runs";
        }
        ::close(hold[1]);
        // An exited child keeps its process id as a zombie until it is collected here, so this has
        // to come before waiting for the log.
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;

        ASSERT_TRUE(appears(log)) << c.name;
        auto recorded = update_support::read_file(log);
        std::string want;
        for (const auto& arg : c.args) want += arg + "\n";
        EXPECT_EQ(recorded, want + "--\nmark=inherited\n") << c.name;
    }
}

TEST_F(UpdateRestart, DueWhenPlacedOrWhenTheBundleOnDiskIsNewer) {
    TempHome temp;
    fs::path exe = update_support::make_bundle(temp.path(), "X.app", "0.2.27");
    fs::path plist = temp.path() / "X.app/Contents/Info.plist";

    // The start version must be recorded while the bundle still holds 0.2.27; replaced() then
    // reports a version on disk that differs from it.
    update::remember_start(exe);
    EXPECT_EQ(update::replaced(exe), std::nullopt);
    EXPECT_FALSE(update::due(exe));

    // Someone copied a newer bundle over the running one.
    update_support::write_file(plist, update_support::info_plist("0.2.28"));
    EXPECT_EQ(update::replaced(exe), "0.2.28");
    EXPECT_TRUE(update::due(exe));

    update::remember_start(exe);  // set once: still 0.2.27
    EXPECT_EQ(update::replaced(exe), "0.2.28");

    update_support::write_file(plist, update_support::info_plist("0.2.26"));
    EXPECT_FALSE(update::due(exe)) << "gone back to an older version";

    // Without a readable version on disk replaced() has nothing to report, so due() can be true
    // below solely through the placed version.
    fs::remove(plist);
    EXPECT_EQ(update::replaced(exe), std::nullopt);
    update::detail::set_placed("0.2.28");
    EXPECT_TRUE(update::due(exe)) << "placed by this process, Info.plist unreadable";
}

TEST_F(UpdateRestart, TheFirstLookRecordsTheStartVersion) {
    TempHome temp;
    fs::path exe = update_support::make_bundle(temp.path(), "X.app", "0.2.27");
    // No remember_start() here: the first call to replaced() does that job, so it has nothing to
    // compare with yet and gives nullopt.
    EXPECT_EQ(update::replaced(exe), std::nullopt) << "records 0.2.27";
    update_support::write_file(temp.path() / "X.app/Contents/Info.plist", update_support::info_plist("0.2.28"));
    EXPECT_EQ(update::replaced(exe), "0.2.28");

    update::reset_for_tests();
    // The first look after the reset finds no version and that result is kept, so the readable
    // bundle on the next line cannot become the start version later.
    EXPECT_EQ(update::replaced(temp.path() / "vesparol-helper"), std::nullopt) << "no bundle: no start version";
    EXPECT_EQ(update::replaced(exe), std::nullopt) << "the start stays unknown for the process";
}

}  // namespace
