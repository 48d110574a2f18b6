/*
 * Checks three things: the JSON rows that say what a tool still needs, the search for an installed
 * skill file, and the time-limited run of a child program. The row tests pass plain values in and
 * compare compact JSON text, so key order and left-out fields count. The skill tests point HOME at
 * a temporary folder before they ask. The run tests start real processes, so their limits are real
 * time and the scripts must be able to finish within them.
 */
#include "agent-host/src/tools/tools.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agent-host/src/tools/programs.hpp"
#include "common/json.hpp"
#include "testkit/recorder.hpp"
#include "testkit/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tools = vesparol_agent_host::tools;
namespace programs = vesparol_agent_host::programs;
using tools::VendorAuth;
using vesparol_common::json::compact;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;
using vesparol_testkit::write_script;

TEST(ToolRequirements, ExampleListByteForByte) {
    // The byte count is reported in units of 1,048,576, so 57,671,680 becomes 55. An unknown
    // sign-in gives a null "ok", which keeps it apart from a definite false.
    auto rows = tools::tool_requirements(true, VendorAuth::unknown, false, true, 57'671'680, false);
    EXPECT_EQ(compact(rows),
              R"([{"key":"cli","ok":true,"code":"found"},{"key":"auth","ok":null,"code":"unknown"},)"
              R"({"key":"runtime","ok":true,"code":"will_download","size_mb":55},{"key":"skill","ok":false,"code":"missing"}])");
}

TEST(ToolRequirements, EveryRow) {
    struct Case {
        tools::Json rows;
        std::size_t index;
        const char* row;
    };
    // Each entry pins one row of one builder's result. Sizes round down: 1,048,575 bytes is one
    // short of a full unit and gives 0, yet size_mb is still written. The 300 of the server row
    // comes from no argument passed here.
    const Case cases[] = {
        {tools::cli_requirements(true, VendorAuth::signed_in), 0, R"({"key":"cli","ok":true,"code":"found"})"},
        {tools::cli_requirements(false, VendorAuth::signed_in), 0, R"({"key":"cli","ok":false,"code":"not_found"})"},
        {tools::cli_requirements(false, VendorAuth::signed_in), 1, R"({"key":"auth","ok":true,"code":"signed_in"})"},
        {tools::cli_requirements(true, VendorAuth::signed_out), 1, R"({"key":"auth","ok":false,"code":"signed_out"})"},
        {tools::cli_requirements(true, VendorAuth::unknown), 1, R"({"key":"auth","ok":null,"code":"unknown"})"},
        // An installed adapter wins over a possible download, whatever is owed.
        {tools::tool_requirements(true, VendorAuth::signed_in, true, true, 1 << 30, true), 2,
         R"({"key":"runtime","ok":true,"code":"installed"})"},
        {tools::tool_requirements(true, VendorAuth::signed_in, false, true, 1'048'575, true), 2,
         R"({"key":"runtime","ok":true,"code":"will_download","size_mb":0})"},
        {tools::tool_requirements(true, VendorAuth::signed_in, false, false, 1 << 30, true), 2,
         R"({"key":"runtime","ok":false,"code":"node_missing"})"},
        {tools::tool_requirements(true, VendorAuth::signed_in, true, true, 0, true), 3,
         R"({"key":"skill","ok":true,"code":"installed"})"},
        {tools::antigravity_requirements(true, true, VendorAuth::signed_in), 0,
         R"({"key":"server","ok":true,"code":"installed"})"},
        {tools::antigravity_requirements(true, false, VendorAuth::signed_in), 0,
         R"({"key":"server","ok":true,"code":"will_download","size_mb":300})"},
        {tools::antigravity_requirements(false, false, VendorAuth::signed_in), 0,
         R"({"key":"server","ok":false,"code":"unsupported"})"},
        {tools::antigravity_requirements(false, true, VendorAuth::signed_in), 1, R"({"key":"key","ok":true,"code":"set"})"},
        {tools::antigravity_requirements(false, true, VendorAuth::signed_out), 1,
         R"({"key":"key","ok":false,"code":"missing"})"},
        {tools::antigravity_requirements(false, true, VendorAuth::unknown), 1,
         R"({"key":"key","ok":null,"code":"unknown"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        // The ASSERT forms guard the indexing below; a failure ends the whole test, so the later
        // cases are then not run.
        ASSERT_TRUE(c.rows.is_array());
        ASSERT_LT(c.index, c.rows.size());
        EXPECT_EQ(compact(c.rows[c.index]), c.row);
    }
    // A requirement that is met keeps its row, so the count stays four even when nothing is left
    // to do.
    EXPECT_EQ(tools::tool_requirements(true, VendorAuth::signed_in, true, true, 0, true).size(), 4u);
    // Comparing whole arrays also fixes the order of the rows and shows that no further row is
    // added, which the indexed cases above cannot.
    EXPECT_EQ(compact(tools::cli_requirements(true, VendorAuth::signed_out)),
              R"([{"key":"cli","ok":true,"code":"found"},{"key":"auth","ok":false,"code":"signed_out"}])");
    EXPECT_EQ(compact(tools::antigravity_requirements(true, false, VendorAuth::signed_out)),
              R"([{"key":"server","ok":true,"code":"will_download","size_mb":300},{"key":"key","ok":false,"code":"missing"}])");
}

TEST(ToolRequirements, SkillPresentPerBrandAndPath) {
    struct Case {
        const char* file;
        const char* brand;
        bool present;
    };
    // The shared .agents folder counts for claude and codex, and each of them also has a folder of
    // its own that the other ignores. A brand outside these two finds nothing, even in the shared
    // folder.
    const Case cases[] = {
        {".claude/skills/vesparol/SKILL.md", "claude", true}, {".agents/skills/vesparol/SKILL.md", "claude", true},
        {".codex/skills/vesparol/SKILL.md", "claude", false}, {".agents/skills/vesparol/SKILL.md", "codex", true},
        {".codex/skills/vesparol/SKILL.md", "codex", true},   {".claude/skills/vesparol/SKILL.md", "codex", false},
        {".agents/skills/vesparol/SKILL.md", "cursor", false}, {".agents/skills/vesparol/SKILL.md", "", false},
        {".claude/skills/other/SKILL.md", "claude", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.brand) + " " + c.file);
        // A new home for each case keeps a skill written by an earlier case from answering for
        // this one.
        TempHome home;
        ScopedEnv env("HOME", home.path().string());
        home.write(c.file, "# skill\n");
        EXPECT_EQ(tools::skill_present(c.brand), c.present);
        // The file is still on disk here, so a false result can only come from HOME being unset.
        env.set("HOME", std::nullopt);
        EXPECT_FALSE(tools::skill_present(c.brand)) << "no home folder";
    }

    TempHome home;
    ScopedEnv env("HOME", home.path().string());
    fs::create_directories(home.path() / ".claude/skills/vesparol");
    // The target "gone" is never created, so the link itself exists but following it leads
    // nowhere.
    fs::create_symlink(home.path() / "gone", home.path() / ".claude/skills/vesparol/SKILL.md");
    EXPECT_FALSE(tools::skill_present("claude")) << "a dangling link is absent";
    // Asking for codex keeps the dangling link under .claude out of this check.
    fs::create_directories(home.path() / ".codex/skills/vesparol/SKILL.md");
    EXPECT_TRUE(tools::skill_present("codex")) << "any entry counts, a folder too";
}

class RunWithTimeout : public testing::Test {
protected:
    // The default limit is only a ceiling for scripts that end by themselves; the tests about
    // hanging pass a short one.
    static std::optional<std::string> run(const std::string& script, std::chrono::milliseconds limit = 10s) {
        return tools::run_with_timeout(programs::Lookup{}, {.program = "/bin/sh", .args = {"-c", script}}, limit);
    }
};

TEST_F(RunWithTimeout, OutputWhateverTheExitStatus) {
    // The text sent to stderr is missing from the result, and exit status 1 does not discard what
    // was printed.
    EXPECT_EQ(run(R"(printf '{"loggedIn":true}'; echo oops >&2; exit 1)"), R"({"loggedIn":true})");
    // One mebibyte is more than a pipe normally buffers, so the output has to be read while the
    // child runs. Waiting for the exit first would leave the child blocked in its write until the
    // limit.
    auto big = run("head -c 1048576 /dev/zero | tr '\\0' x; exit 0");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 1'048'576u);
    EXPECT_EQ(big->find_first_not_of('x'), std::string::npos);
    // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. The whole result is dropped rather
    // than repaired.
    EXPECT_EQ(run("printf '\\377'"), std::nullopt) << "not UTF-8";
}

TEST_F(RunWithTimeout, NothingPastTheLimitOrWithoutAProgram) {
    auto started = std::chrono::steady_clock::now();
    // The shell ignores TERM and sleep inherits that, so a polite stop request would not end
    // either of them. The text printed before the limit is dropped as well.
    EXPECT_EQ(run("echo early; trap '' TERM; sleep 30", 200ms), std::nullopt);
    // The bound lies well above the 200 ms limit, to allow for a slow machine, but below the 30 s
    // sleep, so waiting for the sleep to end would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // Done, but a descendant still holds the output open: reading it is bounded by the limit too.
    EXPECT_EQ(run("sleep 30 & echo started", 200ms), std::nullopt);
    // A program that cannot be started gives the same empty result as a timeout; the caller cannot
    // tell them apart.
    EXPECT_EQ(tools::run_with_timeout(programs::Lookup{}, {.program = "/nonexistent/claude"}, 10s), std::nullopt);
}

TEST_F(RunWithTimeout, ChildSeesTheLaunchPathAndNullStreams) {
    TempHome dir;
    ScopedEnv env("PATH", "/usr/bin:/bin");
    // Inside the script $$ is the shell's own process id, so readlink reports the streams the
    // shell was given, not those of the readlink process.
    fs::path program = write_script(dir.path() / "probe",
                                    "printf '%s\\n' \"$PATH\" \"$EXTRA\"; readlink /proc/$$/fd/0 /proc/$$/fd/2");
    programs::Lookup lookup;
    // EXTRA must reach the child, while the PATH given here must lose to the lookup's launch path.
    auto out = tools::run_with_timeout(lookup, {.program = program, .env = {{"EXTRA", "yes"}, {"PATH", "/elsewhere"}}},
                                       10s);
    // The lines follow the probe's order: PATH, EXTRA, stdin, stderr. The final newline is part of
    // the result, so the output is not trimmed.
    EXPECT_EQ(out, lookup.launch_path() + "\nyes\n/dev/null\n/dev/null\n");
}

}  // namespace
