// The built executable, end to end: the entry's choice by the first argument, exit codes
// and streams, and a run ended by a signal.

#include <csignal>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/proc_stream.hpp"
#include "src/cli.hpp"
#include "src/config.hpp"
#include "src/status.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/temp_home.hpp"

#ifndef VESPAROL_HELPER_EXECUTABLE
#error "the suite needs the path of the built vesparol-helper"
#endif

namespace {

namespace fs = std::filesystem;
namespace cli = vesparol_helper::cli;
namespace config = vesparol_helper::config;
namespace status = vesparol_helper::status;
namespace proc = vesparol_common::proc;
namespace proc_stream = vesparol_common::proc_stream;
using namespace vesparol_helper::run_testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::TempHome;

// Runs the built helper as a child process and judges it from outside, by exit code, output, the
// files it leaves and the requests a fake workspace receives. run() waits for a short command and
// returns its captured output. start() hands back a live child, which a test watches until it
// reaches a known state, then signals and waits for. Both take their variables from environment(),
// which points the child at the fixture's two temporary folders. A test that needs a pairing
// writes it into the helper's folder before it launches the child.
class Executable : public ::testing::Test {
protected:
    // The list names no display, and the tray rows of the first test count on the child having
    // none.
    std::vector<std::string> environment(bool service = false) const {
        std::vector<std::string> env{
            "PATH=/usr/bin:/bin",
            "HOME=" + person.path().string(),
            "VESPAROL_HELPER_HOME=" + home.path().string(),
            "VESPAROL_HELPER_SECRET_STORE=file",
        };
        // With this variable set, the service test expects the log in the helper's folder.
        if (service) env.push_back("VESPAROL_HELPER_SERVICE=user");
        return env;
    }

    // A command that could not be run is recorded as a failure without ending the test, and the
    // caller goes on with a default Output. The error text is built only on failure, so reading
    // error() here is not reached on success.
    proc::Output run(const std::vector<std::string>& args) const {
        proc::Command command;
        command.program = VESPAROL_HELPER_EXECUTABLE;
        command.args = args;
        command.env = environment();
        // Bounds a child that stays up, as the tray would if a row meant to fail found a display.
        command.timeout = std::chrono::seconds(30);
        auto output = proc::run(command);
        EXPECT_TRUE(output.has_value()) << output.error().text();
        return output ? *output : proc::Output{};
    }

    proc_stream::Child start(const std::vector<std::string>& args, bool service) const {
        proc_stream::Options options;
        options.program = VESPAROL_HELPER_EXECUTABLE;
        options.args = args;
        options.env = environment(service);
        // The tests that use start() follow files and requests, not streams. A pipe that nobody
        // drains could fill and block the child.
        options.pipe_stdout = false;
        options.pipe_stderr = false;
        auto child = proc_stream::Child::start(options);
        EXPECT_TRUE(child.has_value()) << child.error();
        return std::move(*child);
    }

    // GoogleTest builds a new fixture for each test, so pairings, logs and status files don't
    // carry over from one test to the next.
    TempHome home;
    TempHome person;
};

TEST_F(Executable, TheFirstArgumentChoosesTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        int code;
        // With `prefix` set both streams are compared by their beginnings. An empty beginning
        // matches any text, so the tray rows leave standard output unchecked.
        std::string out;  // exact, or the beginning when `prefix`
        std::string err;
        bool prefix = false;
    };
    // The help rows compare the executable with the library's own function; the grammar tests pin
    // the words themselves.
    const std::string top = cli::top_help("vesparol-helper");
    const std::string not_paired = "This computer is not paired yet. Run: vesparol-helper pair <workspace>\n";
    const std::string tray_refused = "could not start Vesparol Helper: ";
    // The first argument alone decides. `--home <folder> status` reaches the command line, but
    // `--home=/elsewhere status` goes to the tray, because the attached value makes it a different
    // word. Exit code 2 covers both a refused line and a computer not paired yet, while `service
    // run` parses and is then refused by the command itself with 1.
    const std::vector<Case> cases{
        {{"--version"}, 0, "vesparol-helper 0.2.27 (d169d76)\n", ""},
        {{"-V"}, 0, "vesparol-helper 0.2.27 (d169d76)\n", ""},
        {{"help"}, 0, top, ""},
        {{"--help"}, 0, top, ""},
        {{"-h"}, 0, top, ""},
        // Not command words: the tray application starts, and without a display it cannot.
        {{}, 101, "", tray_refused, true},
        {{"--hidden"}, 101, "", tray_refused, true},
        {{"frobnicate"}, 101, "", tray_refused, true},
        {{"Status"}, 101, "", tray_refused, true},
        {{"--home=/elsewhere", "status"}, 101, "", tray_refused, true},
        {{"--workspace", "acme", "status"}, 101, "", tray_refused, true},
        // Command words that the command line refuses or cannot start with.
        {{"status", "--version"}, 2, "", "error: unexpected argument '--version' found\n", true},
        {{"service"}, 2, "", "Run the helper as a service that starts with the computer\n", true},
        {{"pair", "https://acme.vesparol.com", "--workspace", "x"}, 2, "", "error: unexpected argument '--workspace'", true},
        {{"status"}, 2, "", not_paired},
        {{"--managed", "status"}, 2, "", not_paired},
        {{"--home", home.path().string(), "status"}, 2, "", not_paired},
        {{"service", "run"}, 1, "",
         "Only the Windows service manager starts it this way: use vesparol-helper service install\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        auto output = run(c.args);
        EXPECT_EQ(output.exit_code, c.code);
        if (c.prefix) {
            EXPECT_THAT(output.out, StartsWith(c.out));
            EXPECT_THAT(output.err, StartsWith(c.err));
        } else {
            EXPECT_EQ(output.out, c.out);
            EXPECT_EQ(output.err, c.err);
        }
    }
}

// The libraries a command maps, from the dynamic loader's own report: the HTTP library (and
// the thirty below it) only once a request is made, and never libarchive's readers' shared
// dependencies or the desktop's.
TEST_F(Executable, ACommandMapsTheHttpLibraryOnlyWhenItMakesARequest) {
    FakeWorkspace ws;
    script_workspace(ws);
    // The address exists only once the fake workspace does, and the pairing must be on disk before
    // a child starts.
    pair_place(home.path(), "acme", ws.address());
    struct Case {
        std::vector<std::string> args;
        bool requests;
        std::string out;  // the beginning of standard output
    };
    // The first two rows run in a paired home as well, so a missing HTTP library there comes from
    // the command and not from having no workspace to ask.
    const std::vector<Case> cases{
        {{"--version"}, false, "vesparol-helper 0.2.27 (d169d76)\n"},
        {{"help"}, false, cli::top_help("vesparol-helper")},
        {{"status"}, true, "Workspace  " + ws.address() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        proc::Command command;
        command.program = VESPAROL_HELPER_EXECUTABLE;
        command.args = c.args;
        auto env = environment();
        // Makes the glibc loader report each file it handles on standard error. That stream is
        // therefore searched and not compared, while standard output keeps the command's own text.
        env.push_back("LD_DEBUG=files");
        command.env = env;
        command.timeout = std::chrono::seconds(30);
        auto output = proc::run(command);
        ASSERT_TRUE(output.has_value()) << output.error().text();
        EXPECT_EQ(output->exit_code, 0) << output->err;
        EXPECT_THAT(output->out, StartsWith(c.out));
        // The name is left open at its end, so `libcurl.so` also matches a report of
        // `file=libcurl.so.4`.
        auto mapped = [&](std::string_view library) {
            return output->err.find(fmt::format("file={}", library)) != std::string::npos;
        };
        // Compared both ways: a library loaded too early fails the row just as a missing one does.
        EXPECT_EQ(mapped("libcurl.so"), c.requests);
        for (const char* never : {"libarchive.so", "libxml2.so", "libicuuc.so", "libgtk-3.so", "libwebkit2gtk"})
            EXPECT_FALSE(mapped(never)) << never;
    }
    // The status asked the workspace, through the library it opened.
    EXPECT_FALSE(ws.requests("GET", kSelf).empty());
}

TEST_F(Executable, ATerminatedRunMarksEveryPlaceStoppedAndExitsWith130) {
    FakeWorkspace ws;
    script_workspace(ws);
    config::Place place = pair_place(home.path(), "acme", ws.address());
    auto child = start({"run"}, false);
    const auto pid = static_cast<std::uint32_t>(child.pid());

    // The child's loop keeps the place's status file once it runs.
    ASSERT_TRUE(wait_until(
        [&] {
            // Until the file can be read the result is empty and the wait goes on. The pid ties
            // the record to this child and not to an earlier writer.
            auto s = status::read(place.dir);
            return s && s->pid == pid && s->state != "stopped";
        },
        std::chrono::seconds(20)));
    // Wait until the loop has a request open at the workspace, so that the signal meets a run that
    // is waiting for an answer.
    ASSERT_TRUE(ws.wait_for_held(1, std::chrono::seconds(20)));

    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    auto ended = child.wait();
    ASSERT_TRUE(ended.has_value()) << ended.error();
    // The helper chooses this code itself; the shell's convention for SIGTERM would be 128 + 15 =
    // 143.
    EXPECT_EQ(ended->code, 130) << ended->text();
    // Read only after wait() has returned, so the child can't still be writing its last state.
    auto after = status::read(place.dir);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->state, "stopped");
    ws.release();
}

TEST_F(Executable, AServiceRunLogsToItsHomeAndEndsOnSigterm) {
    // Nothing is paired here, so the run has no workspace to ask and stays waiting until the
    // signal.
    auto child = start({"--managed", "run"}, true);
    const fs::path log = home.path() / "helper.log";
    ASSERT_TRUE(wait_until(
        [&] {
            auto text = vesparol_common::files::read(log);
            // The line shows that the run has started. A signal sent much earlier could meet the
            // default action, which kills the process without the exit code expected below.
            return text && text->find("No workspace to take jobs from yet: waiting for one to be paired.") !=
                               std::string::npos;
        },
        std::chrono::seconds(20)));

    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    auto ended = child.wait();
    ASSERT_TRUE(ended.has_value()) << ended.error();
    EXPECT_EQ(ended->code, 130) << ended->text();
}

}  // namespace

namespace {

// The most memory the process ever held, from its status in /proc; zero when unreadable.
std::uint64_t peak_resident_bytes(int pid) {
    // Works only while the process lives: once it has been waited for, its /proc entry is gone and
    // the result is 0.
    auto text = vesparol_common::files::read(fmt::format("/proc/{}/status", pid));
    if (!text) return 0;
    auto at = text->find("VmHWM:");
    if (at == std::string::npos) return 0;
    // Skips the six characters of the label; stoull passes over the blanks and stops at the unit.
    // `VmHWM:   51200 kB` gives 51200 * 1024 = 52428800.
    return std::stoull(text->substr(at + 6)) * 1024;  // given in kB
}

}  // namespace

TEST_F(Executable, AgentsCommands) {
    FakeWorkspace team;
    pair_place(home.path(), "acme", "https://acme.vesparol.test");
    pair_place(home.path(), "team", team.address(), "h-team", "shared");

    // The grammar accepts any tool name, so this refusal comes from the command and exits with 1,
    // not 2.
    auto vim = run({"agents", "link", "vim"});
    EXPECT_EQ(vim.exit_code, 1);
    EXPECT_EQ(vim.out, "");
    EXPECT_EQ(vim.err, "Name one of: claude, codex, cursor, grok, antigravity.\n");

    auto shared_on = run({"agents", "on", "--workspace", team.address()});
    EXPECT_EQ(shared_on.exit_code, 1);
    EXPECT_EQ(shared_on.err, "A shared helper never runs anyone's agents: pair this computer for yourself to run yours.\n");
    // The refusal is decided from the pairing on disk, before anything is sent.
    EXPECT_TRUE(team.requests().empty());

    auto listed = run({"agents", "--workspace", "https://acme.vesparol.test"});
    // A helper that is not running is part of the listing, not an error. The address has 26
    // characters, so padding to 28 and the literal space put three blanks before `not running`.
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_THAT(listed.out, StartsWith(fmt::format("{:<28} not running: start the helper (vesparol-helper run)\n"
                                                   "\n"
                                                   "  Claude Code  not on this computer\n",
                                                   "https://acme.vesparol.test")));

    // Claude Code is not here: the link shows its first stage once, then the refusal.
    auto link = run({"agents", "link", "claude"});
    EXPECT_EQ(link.exit_code, 1);
    EXPECT_EQ(link.out, "Checking it is signed in...\n");
    EXPECT_NE(link.err, "");
    EXPECT_FALSE(fs::exists(home.path() / "agents.json")) << "a refused link stores nothing";
}

TEST_F(Executable, AFiftyMegabyteAnswerFailsOnlyItsOwnCall) {
    FakeWorkspace ws;
    script_workspace(ws);
    // Chunked, so that no announced length gives it away: the limit is met while reading.
    const std::string brackets(50'000'000, '[');
    // Two chunks of 25,000,000 bytes each. The text is nothing but opening brackets, so it stays a
    // possible beginning of JSON to its last byte.
    const auto huge = vesparol_testkit::Answer::streamed({brackets.substr(0, 25'000'000), brackets.substr(25'000'000)},
                                                         "application/json");
    ws.script("GET", kSelf, huge);
    // Order matters: the first request for a job meets the huge answer and a later one gets the
    // job.
    ws.script("GET", kNext, huge);
    ws.script("GET", kNext, vesparol_testkit::Answer::json(job_answer("j1")));
    config::Place place = pair_place(home.path(), "acme", ws.address());
    auto child = start({"run"}, false);

    // Online is reached only if the place loop outlives its first, oversized answer and asks
    // again.
    ASSERT_TRUE(wait_until(
        [&] {
            auto s = status::read(place.dir);
            return s && s->state == "online";
        },
        std::chrono::seconds(30)));
    ASSERT_TRUE(wait_until([&] { return !ws.requests("POST", kFinish).empty(); }, std::chrono::seconds(30)));
    // Wait for the third read, or the exact count below could be taken too early.
    ASSERT_TRUE(wait_until([&] { return ws.requests("GET", kSelf).size() >= 3; }, std::chrono::seconds(10)));
    // Taken after the huge answers were served and before the signal, while /proc still has the
    // process.
    const std::uint64_t peak = peak_resident_bytes(child.pid());

    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    auto ended = child.wait();
    ASSERT_TRUE(ended.has_value()) << ended.error();
    EXPECT_EQ(ended->code, 130) << ended->text();
    // The place loop's two reads (the huge answer, then its retry) and agent hosting's one.
    EXPECT_EQ(ws.requests("GET", kSelf).size(), 3u);
    EXPECT_EQ(ws.requests("POST", kClaim).size(), 1u);
    // Zero means the peak could not be read, and would pass the upper limit below unnoticed.
    EXPECT_GT(peak, 0u);
#if !defined(__SANITIZE_ADDRESS__)
    // A sanitizer's shadow memory and quarantine would be counted too.
    EXPECT_LT(peak, 100u * 1000 * 1000) << "peak resident memory " << peak << " bytes";
#endif
    ws.release();
}
