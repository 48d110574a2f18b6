// Running this program as the superuser after the administrator prompt: the words, the
// quoting, the platform's prompt program and what its failures come to.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/src/escalate.hpp"
#include "src/tests/programs_guard.hpp"
#include "testkit/recorder.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace escalate = vesparol_helper_app::escalate;
namespace fs = std::filesystem;
using vesparol_helper::system_testing::ProgramsGuard;
using vesparol_testkit::TempHome;

const fs::path kProgram = "/opt/Vesparol Helper/vesparol-helper";
// Spaces, both kinds of quote and a backslash: a step that splits or interprets its words would
// change this path.
const fs::path kOddHome = "/Users/an n/it's \"home\" \\ here";

TEST(Escalate, TheWordsOfInstallAndRemoval) {
    // The home appears here unquoted. Quoting belongs to the step that builds a shell line, and
    // doing it here too would put the quotes into the path.
    EXPECT_EQ(escalate::install_words(kOddHome, "ann"),
              (std::vector<std::string>{"--managed", "--home", kOddHome.string(), "service", "install", "--user", "ann"}));
    EXPECT_EQ(escalate::uninstall_words(kOddHome),
              (std::vector<std::string>{"--managed", "--home", kOddHome.string(), "service", "uninstall"}));
}

TEST(Escalate, ShellQuotingThenAppleScriptEscaping) {
    // Nothing can be escaped inside single quotes, so the word is closed, a quote is added as \'
    // and the word is opened again.
    EXPECT_EQ(escalate::shell_word("it's"), R"('it'\''s')");
    EXPECT_EQ(escalate::shell_word("plain"), "'plain'");
    EXPECT_EQ(escalate::applescript(R"(a\b"c)"), R"("a\\b\"c")");
    EXPECT_EQ(escalate::script("/A/p", {"--home", R"(/h o'm"e\)"}),
              R"(do shell script "'/A/p' '--home' '/h o'\\''m\"e\\'" with prompt )"
              R"("Vesparol Helper wants to run on this Mac when no one is signed in." with administrator privileges)");

    vesparol_common::system::Programs mac;
    mac.system_osascript = true;
    EXPECT_EQ(escalate::elevation(mac, kProgram, {"service"}),
              (escalate::Elevation{"/usr/bin/osascript", {"-e", escalate::script(kProgram, {"service"})}}));
    vesparol_common::system::Programs here;
    here.system_osascript = false;
    // pkexec takes the program and its words as separate arguments, with no shell between, so they
    // go in unquoted.
    EXPECT_EQ(escalate::elevation(here, kProgram, {"service"}),
              (escalate::Elevation{"/usr/bin/pkexec", {kProgram.string(), "service"}}));
}

TEST(Escalate, WhatAFailedElevationSays) {
    struct Case {
        bool osascript;
        int status;
        const char* out;
        const char* err;
        std::string text;
    };
    // Trimmed standard error wins over standard output, and the status is named only when both are
    // blank. Cancelling is recognised per prompt program: -128 counts only for osascript and 126
    // only for pkexec, so "code -128 here" from pkexec is passed on as it is.
    const Case cases[] = {
        {true, 1, "", "0:64: execution error: User canceled. (-128)\n", "Cancelled."},
        {true, 1, "x ", "", "x"},
        {true, 1, "out", " No helper is paired in /h\n", "No helper is paired in /h"},
        {true, 1, "", " \n", "The administrator step ended without saying why (status 1)."},
        {false, 126, "", "Error executing command as another user: Request dismissed\n", "Cancelled."},
        {false, 127, "", " No authentication agent found.\n",
         "could not ask for the admin password: No authentication agent found."},
        {false, 1, "x ", "", "x"},
        {false, 1, "", "code -128 here", "code -128 here"},
        {false, 3, "", "", "The administrator step ended without saying why (status 3)."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.err);
        EXPECT_EQ(escalate::failure_text(k.osascript, k.status, k.out, k.err), k.text);
    }
}

class EscalateRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The script takes its answer from the environment and exits with 0 when CODE is unset or
        // empty. Its echo writes a newline even for an empty ERR, so the cases that expect OUT
        // also show that a blank standard error is passed over.
        vesparol_testkit::write_recorder(recorder, log, "echo \"$ERR\" >&2; printf '%s' \"$OUT\"; exit ${CODE:-0}");
        programs.edit([&](vesparol_common::system::Programs& table) {
            // Picks the pkexec route on a Mac too, so the recorder is what runs.
            table.system_osascript = false;
            table.pkexec = recorder.string();
        });
    }
    // Sets variables of the test process for the recorder to inherit, so it has to be called
    // before the run.
    void answer(const char* code, const char* out = "", const char* err = "") {
        ::setenv("CODE", code, 1);
        ::setenv("OUT", out, 1);
        ::setenv("ERR", err, 1);
    }
    void TearDown() override {
        // The variables belong to the whole process and would otherwise carry over into later
        // tests.
        for (const char* name : {"CODE", "OUT", "ERR"}) ::unsetenv(name);
    }

    TempHome home;
    fs::path log = home.path() / "runs.log";
    fs::path recorder = home.path() / "bin" / "pkexec";
    ProgramsGuard programs;
};

TEST_F(EscalateRun, TheElevatedProgramGetsEveryWordAsOneArgument) {
    answer("0");
    auto ran = escalate::run_elevated(kProgram, escalate::install_words(kOddHome, "ann"));
    EXPECT_TRUE(ran) << ran.error();
    std::vector<std::string> argv{kProgram.string()};
    for (auto& word : escalate::install_words(kOddHome, "ann")) argv.push_back(word);
    // A single run is expected, with the odd home arriving unchanged as one argument.
    EXPECT_EQ(vesparol_testkit::recorded_runs(log), std::vector<std::vector<std::string>>{argv});
}

TEST_F(EscalateRun, OutcomesOfTheRun) {
    struct Case {
        const char* code;
        const char* out;
        const char* err;
        std::string text;
    };
    const Case cases[] = {
        {"126", "", "Request dismissed", "Cancelled."},
        {"127", "", "no agent ", "could not ask for the admin password: no agent"},
        {"1", "x ", "", "x"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        // For 127 the recorder writes "no agent " and a newline; the trimmed text follows the
        // fixed prefix.
        answer(k.code, k.out, k.err);
        auto ran = escalate::uninstall(home.path());
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error(), k.text);
    }
}

TEST_F(EscalateRun, NothingRunsWithoutAnAccountOrAProgram) {
    EXPECT_EQ(escalate::install(home.path(), std::nullopt).error(), "could not tell which account this is");
    EXPECT_EQ(escalate::run_elevated(std::unexpected(std::string("could not find this program: gone")), {"service"})
                  .error(),
              "could not find this program: gone");
    // Checked before the table is changed below, while a start would still have reached the
    // recorder and its log.
    EXPECT_TRUE(vesparol_testkit::recorded_runs(log).empty());

    // With no file at this path the start itself fails, and the system's reason follows the same
    // prefix as a missing agent.
    programs.edit([&](vesparol_common::system::Programs& table) { table.pkexec = (home.path() / "none").string(); });
    EXPECT_EQ(escalate::run_elevated(kProgram, {"service"}).error(),
              "could not ask for the admin password: No such file or directory");
}

TEST_F(EscalateRun, InstallNamesTheAccountOfTheRealUser) {
    answer("0");
    auto account = escalate::account();
    ASSERT_TRUE(account.has_value());
    ASSERT_TRUE(escalate::install(home.path()));
    auto runs = vesparol_testkit::recorded_runs(log);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].back(), *account);
    // The program and the seven words of install_words make eight, with the account last.
    EXPECT_EQ(runs[0].size(), 8u);
}

}  // namespace
