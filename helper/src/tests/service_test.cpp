// The launchd service: its definition, the choice of scope and account, the checks before
// installing, and launchctl as a recorder program sees it.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "src/config.hpp"
#include "src/service.hpp"
#include "common/system.hpp"
#include "src/tests/programs_guard.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace service = vesparol_helper::service;
namespace config = vesparol_helper::config;
namespace system_programs = vesparol_common::system;
using ::testing::HasSubstr;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;

// A file that is missing or cannot be read comes back as an empty string, so a test that compares
// contents fails on the text and does not stop here.
std::string read(const fs::path& path) {
    auto bytes = vesparol_common::files::read(path);
    return bytes ? *bytes : std::string();
}

// Only text that ends in a newline counts as a line: "a\nb" gives just "a", while an empty line is
// kept as an empty string. The recorder ends each call with a newline, so no call is lost.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

// Compared byte for byte, so tabs, key order and the final newline all matter. A personal
// definition has no UserName key, and it marks its own run with "user" in VESPAROL_HELPER_SERVICE,
// the variable that system_scope reads.
constexpr const char* kPersonalPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Label</key>\n"
    "\t<string>com.vesparol.helper</string>\n"
    "\t<key>ProgramArguments</key>\n"
    "\t<array>\n"
    "\t\t<string>/Applications/Vesparol Helper.app/Contents/MacOS/vesparol-helper</string>\n"
    "\t\t<string>--managed</string>\n"
    "\t\t<string>run</string>\n"
    "\t</array>\n"
    "\t<key>EnvironmentVariables</key>\n"
    "\t<dict>\n"
    "\t\t<key>VESPAROL_HELPER_HOME</key>\n"
    "\t\t<string>/Users/ann/Library/Application Support/vesparol-helper</string>\n"
    "\t\t<key>VESPAROL_HELPER_SERVICE</key>\n"
    "\t\t<string>user</string>\n"
    "\t</dict>\n"
    "\t<key>RunAtLoad</key>\n"
    "\t<true/>\n"
    "\t<key>KeepAlive</key>\n"
    "\t<dict>\n"
    "\t\t<key>SuccessfulExit</key>\n"
    "\t\t<false/>\n"
    "\t</dict>\n"
    "\t<key>StandardOutPath</key>\n"
    "\t<string>/Users/ann/Library/Application Support/vesparol-helper/helper.log</string>\n"
    "\t<key>StandardErrorPath</key>\n"
    "\t<string>/Users/ann/Library/Application Support/vesparol-helper/helper.log</string>\n"
    "</dict>\n"
    "</plist>\n";

// Differs from the personal text in two places: the service variable says "system", and UserName
// sits between the environment and RunAtLoad. The home goes into three slots, once in the
// environment and once in each log path, and must be escaped in all of them.
constexpr const char* kSystemPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Label</key>\n"
    "\t<string>com.vesparol.helper</string>\n"
    "\t<key>ProgramArguments</key>\n"
    "\t<array>\n"
    "\t\t<string>/opt/R&amp;D/vesparol-helper</string>\n"
    "\t\t<string>--managed</string>\n"
    "\t\t<string>run</string>\n"
    "\t</array>\n"
    "\t<key>EnvironmentVariables</key>\n"
    "\t<dict>\n"
    "\t\t<key>VESPAROL_HELPER_HOME</key>\n"
    "\t\t<string>/srv/Tom &amp; Jerry's &lt;home&gt; &quot;x&quot;</string>\n"
    "\t\t<key>VESPAROL_HELPER_SERVICE</key>\n"
    "\t\t<string>system</string>\n"
    "\t</dict>\n"
    "\t<key>UserName</key>\n"
    "\t<string>render&amp;farm</string>\n"
    "\t<key>RunAtLoad</key>\n"
    "\t<true/>\n"
    "\t<key>KeepAlive</key>\n"
    "\t<dict>\n"
    "\t\t<key>SuccessfulExit</key>\n"
    "\t\t<false/>\n"
    "\t</dict>\n"
    "\t<key>StandardOutPath</key>\n"
    "\t<string>/srv/Tom &amp; Jerry's &lt;home&gt; &quot;x&quot;/helper.log</string>\n"
    "\t<key>StandardErrorPath</key>\n"
    "\t<string>/srv/Tom &amp; Jerry's &lt;home&gt; &quot;x&quot;/helper.log</string>\n"
    "</dict>\n"
    "</plist>\n";

TEST(LaunchdPlist, APersonalDefinitionIsExactlyTheTemplate) {
    EXPECT_EQ(service::launchd_plist("com.vesparol.helper", "/Applications/Vesparol Helper.app/Contents/MacOS/vesparol-helper",
                                     "/Users/ann/Library/Application Support/vesparol-helper", std::nullopt),
              kPersonalPlist);
}

// The program, the home and the account each carry an ampersand, so a slot that skips escaping
// shows up as a mismatch. The home adds angle brackets, double quotes and an apostrophe.
TEST(LaunchdPlist, ASystemDefinitionNamesItsAccountAndEscapesEverySlot) {
    EXPECT_EQ(service::launchd_plist("com.vesparol.helper", "/opt/R&D/vesparol-helper",
                                     "/srv/Tom & Jerry's <home> \"x\"", std::string("render&farm")),
              kSystemPlist);
}

TEST(LaunchdPlist, EscapingReplacesAmpersandFirstAndLeavesApostrophes) {
    // The input already holds "&lt;", which must become "&amp;lt;" to read back as it was. Were
    // the ampersand replaced last, "<c>" would first turn into "&lt;c&gt;" and then wrongly into
    // "&amp;lt;c&amp;gt;".
    EXPECT_EQ(service::xml_escape("a&lt;b <c> \"d\" 'e'"), "a&amp;lt;b &lt;c&gt; &quot;d&quot; 'e'");
}

// A launchctl that records each call as one line of its arguments. It fails a bootstrap
// while `fail-bootstrap` exists beside it, and answers `print` only while `loaded` exists.
class LaunchctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        recorder = dir.path() / "bin" / "launchctl";
        fs::create_directories(recorder.parent_path());
        std::ofstream script(recorder);
        // "$*" joins the arguments with spaces, which is why the tests compare a call as one
        // string. The call is recorded before the case statement, so failing calls are recorded
        // too. The switches are files, so a test can change the answers midway without rewriting
        // the script. The spaces around the bootstrap message are there to be trimmed by the code
        // under test.
        script << "#!/bin/sh\n"
               << "printf '%s\\n' \"$*\" >> '" << (dir.path() / "calls").string() << "'\n"
               << "case \"$1\" in\n"
               << "  bootstrap) if [ -e '" << (dir.path() / "fail-bootstrap").string()
               << "' ]; then echo '  Bootstrap failed: 5: Input/output error  ' >&2; exit 5; fi ;;\n"
               << "  print) [ -e '" << (dir.path() / "loaded").string() << "' ] || exit 113 ;;\n"
               << "esac\n"
               << "exit 0\n";
        // Closing writes out the buffered text, so the script is complete before its mode is set
        // and its path handed over.
        script.close();
        ::chmod(recorder.c_str(), 0755);
        use_launchctl(recorder.string());
    }

    // Replaces the launchctl entry alone. Tests call it again after SetUp to swap the recorder for
    // a missing path or for a bare name.
    void use_launchctl(const std::string& program) {
        programs.edit([&](system_programs::Programs& table) { table.launchctl = program; });
    }

    // A person (uid 501) or root, with folders under the test's own folder and a user
    // database that knows "ann" and "root".
    service::Host host(bool root = false) const {
        service::Host h;
        // 501 is the number the tests expect in launchctl targets such as gui/501.
        h.effective_uid = root ? 0 : 501;
        h.real_uid = root ? 0 : 501;
        // Not the folder that account_home gives for "ann", which is Users/ann. An expected path
        // therefore shows which of the two the code went by.
        h.person_home = dir.path() / "ann";
        h.daemons = dir.path() / "LaunchDaemons";
        // The callbacks below outlive this call, so they capture a copy of the path; a reference
        // to this local would dangle.
        fs::path base = dir.path();
        // No value means the account does not exist, which the plan turns into its "There is no
        // account called" refusal.
        h.account_home = [base](const std::string& account) -> std::optional<fs::path> {
            if (account == "ann") return base / "Users" / "ann";
            if (account == "root") return base / "var" / "root";
            return std::nullopt;
        };
        h.helper_home = [base] { return base / "helper-home"; };
        return h;
    }

    // Reads the record afresh, with every call since the test began, in order. Before the first
    // call the file does not exist and the result is empty, which is how tests see that launchctl
    // was not run.
    std::vector<std::string> calls() const { return lines_of(read(dir.path() / "calls")); }

    // A paired place of `home` whose secret lives in its file, or in the keychain.
    void pair(const fs::path& home, const std::string& workspace, const std::string& mode, bool secret_in_file) const {
        config::Place place = config::Place::of(home, workspace);
        config::Config c;
        c.workspace = workspace;
        c.helper_id = "h-" + mode;
        c.name = "Mac";
        c.mode = mode;
        // Only the config says where the secret is; no secret is written here. The install checks
        // in these tests turn on this field and on the mode.
        c.secret_store = secret_in_file ? "file" : "keychain";
        // A fatal assertion needs a function that returns void, and it leaves only this helper:
        // the test is marked as failed but goes on with its next line.
        ASSERT_TRUE(place.save(c).has_value());
    }

    TempHome dir;
    vesparol_helper::system_testing::ProgramsGuard programs;
    // Kept as a full path because a failed call quotes the program as it was run.
    fs::path recorder;
};

TEST_F(LaunchctlTest, TheScopeAccountAndHomeFollowTheRules) {
    struct Case {
        const char* name;
        bool root;
        std::optional<std::string> user;
        std::optional<std::string> sudo_user;
        bool explicit_home;
        // With a plan the row must succeed and `failure` is ignored; without one the row must fail
        // with exactly that text.
        std::optional<service::Plan> plan;
        std::string failure;
    };
    const fs::path helper_home = dir.path() / "helper-home";
    const fs::path ann_home = dir.path() / "Users/ann/Library/Application Support/vesparol-helper";
    // Expected both when no account is given and when SUDO_USER is root: root running sudo names
    // nobody. Root given through --user gets a refusal of its own.
    const std::string name_it = "Name the account it runs as: sudo vesparol-helper service install --user <account>";
    // The names are chosen to show which source was used. "bob" and "carol" are not in the user
    // database, so a person passing --user bob succeeds only if the name is ignored, and root with
    // --user ann under carol's sudo gets ann's home only if --user comes first.
    const std::vector<Case> cases{
        {"a person installs for themself, whoever --user names", false, "bob", std::nullopt, false,
         service::Plan{std::nullopt, helper_home}, ""},
        {"root without an account", true, std::nullopt, std::nullopt, false, std::nullopt, name_it},
        {"sudo by root itself", true, std::nullopt, "root", false, std::nullopt, name_it},
        {"root named by --user", true, "root", "ann", false, std::nullopt,
         "A helper never runs as root: name the account that paired it with --user"},
        {"the account that ran sudo", true, std::nullopt, "ann", false, service::Plan{"ann", ann_home}, ""},
        {"--user wins over sudo", true, "ann", "carol", false, service::Plan{"ann", ann_home}, ""},
        {"an unknown account", true, "bob", std::nullopt, false, std::nullopt,
         "There is no account called bob on this computer"},
        {"an explicit home is kept", true, "ann", std::nullopt, true, service::Plan{"ann", helper_home}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // service::plan takes no argument for this variable, so each row sets it, and the shell
        // that runs the tests cannot change the outcome.
        ScopedEnv env("SUDO_USER", c.sudo_user);
        auto plan = service::plan(c.user, c.explicit_home, host(c.root));
        if (c.plan) {
            // Fatal, because the next line dereferences the plan. A failure here ends the whole
            // test, so later rows do not run.
            ASSERT_TRUE(plan.has_value()) << plan.error();
            EXPECT_EQ(*plan, *c.plan);
        } else {
            ASSERT_FALSE(plan.has_value());
            EXPECT_EQ(plan.error(), c.failure);
        }
    }
}

TEST_F(LaunchctlTest, AnAccountHomeNeedsAKnownNameWithoutNul) {
    EXPECT_EQ(service::home_of("ann", host()), dir.path() / "Users/ann/Library/Application Support/vesparol-helper");
    EXPECT_EQ(service::home_of("nobody-here", host()), std::nullopt);
    // The length is given because a plain literal would end at the NUL and become "ann", a known
    // account. These are the five bytes a, n, n, NUL, x, which a C string function would also cut
    // down to "ann".
    EXPECT_EQ(service::home_of(std::string("ann\0x", 5), host()), std::nullopt);
}

TEST_F(LaunchctlTest, APersonalInstallBootsOutThenWritesAndBootstrapsTheAgent) {
    const fs::path home = dir.path() / "helper-home";
    // A secret in the keychain is accepted here, while a system install refuses it.
    pair(home, "https://acme.vesparol.com", "personal", false);

    auto installed = service::install("/Apps/vesparol-helper", home, std::nullopt, host());
    ASSERT_TRUE(installed.has_value()) << installed.error();
    const fs::path plist = dir.path() / "ann/Library/LaunchAgents/com.vesparol.helper.plist";
    EXPECT_EQ(*installed, fmt::format("Installed {} as a LaunchAgent: it runs whenever you are signed in.\nIts log: {}",
                                      plist.string(), (home / "helper.log").string()));
    // The order is part of the check: bootout clears a job already loaded under this label before
    // bootstrap loads the new file. Bootout names the job inside its domain, while bootstrap takes
    // the domain and the path of the definition.
    EXPECT_EQ(calls(), (std::vector<std::string>{"bootout gui/501/com.vesparol.helper",
                                                  "bootstrap gui/501 " + plist.string()}));
    EXPECT_EQ(read(plist), service::launchd_plist("com.vesparol.helper", "/Apps/vesparol-helper", home, std::nullopt));
    struct stat info {};
    ASSERT_EQ(::stat(plist.c_str(), &info), 0);
    // The mask drops the file type bits, so 0100644 compares as 0644. Launchd refuses a definition
    // that its group or others can write.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(LaunchctlTest, ASystemInstallRunsAsTheAccountInTheSystemDomain) {
    const fs::path home = dir.path() / "helper-home";
    // A system install needs both of these: a place paired as shared, and its secret in a file.
    pair(home, "https://acme.vesparol.com", "shared", true);

    auto installed = service::install("/Apps/vesparol-helper", home, std::string("ann"), host(true));
    ASSERT_TRUE(installed.has_value()) << installed.error();
    const fs::path plist = dir.path() / "LaunchDaemons/com.vesparol.helper.plist";
    EXPECT_EQ(*installed,
              fmt::format("Installed {} as a LaunchDaemon: it runs as ann from when the Mac starts, and again after a "
                          "crash.\nIts log: {}",
                          plist.string(), (home / "helper.log").string()));
    // The system domain has no uid in its target, unlike gui/501.
    EXPECT_EQ(calls(), (std::vector<std::string>{"bootout system/com.vesparol.helper", "bootstrap system " + plist.string()}));
    EXPECT_THAT(read(plist), HasSubstr("\t<key>UserName</key>\n\t<string>ann</string>\n"));
    EXPECT_TRUE(service::system_installed(host(true)));
}

TEST_F(LaunchctlTest, TheChecksBeforeInstallingRefuseWithTheirTexts) {
    // This folder is never created, so a home that does not exist is reported as one with nothing
    // paired.
    const fs::path empty = dir.path() / "empty-home";
    auto nothing = service::install("/Apps/vesparol-helper", empty, std::nullopt, host());
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error(), fmt::format("No helper is paired in {}: pair it first with vesparol-helper pair <workspace>",
                                           empty.string()));

    const fs::path personal = dir.path() / "personal-home";
    // The secret is in a file, so the personal mode is the only thing left to refuse.
    pair(personal, "https://acme.vesparol.com", "personal", true);
    auto unshared = service::install("/Apps/vesparol-helper", personal, std::string("ann"), host(true));
    ASSERT_FALSE(unshared.has_value());
    EXPECT_EQ(unshared.error(),
              "A service for the whole computer takes jobs from the workspaces that paired this computer for the team, "
              "and none did.\nA personal helper installs without sudo, and starts when you sign in.");

    // Two shared places; only the second keeps its secret in the keychain.
    const fs::path shared = dir.path() / "shared-home";
    pair(shared, "https://a.vesparol.com", "shared", true);
    pair(shared, "https://b.vesparol.com", "shared", false);
    auto keychain = service::install("/Apps/vesparol-helper", shared, std::string("ann"), host(true));
    ASSERT_FALSE(keychain.has_value());
    // The path belongs to the second workspace, so one shared place that passes does not end the
    // check.
    EXPECT_EQ(keychain.error(),
              fmt::format("The helper's secret is in the keychain, which a service started with the computer cannot "
                          "read.\nA shared helper moves it to {} the next time it runs: run `vesparol-helper run` once "
                          "as the account that paired it, then install again.",
                          (config::Place::of(shared, "https://b.vesparol.com").dir / "secret").string()));

    // The record adds up over the whole test, so this one check covers all three refusals.
    EXPECT_TRUE(calls().empty()) << "a refused install ran launchctl";
    EXPECT_FALSE(fs::exists(dir.path() / "LaunchDaemons"));
}

TEST_F(LaunchctlTest, WithoutARunnableLaunchctlNothingIsWritten) {
    const fs::path home = dir.path() / "helper-home";
    pair(home, "https://acme.vesparol.com", "personal", false);
    const std::string missing = (dir.path() / "no-such" / "launchctl").string();
    use_launchctl(missing);

    auto installed = service::install("/Apps/vesparol-helper", home, std::nullopt, host());
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), fmt::format("could not run {}: No such file or directory", missing));
    // The failure to run launchctl has to come before the definition is written, so not even the
    // Library folder may appear.
    EXPECT_FALSE(fs::exists(dir.path() / "ann" / "Library"));
}

TEST_F(LaunchctlTest, RunAsRootLaunchctlIsNeverLookedUpInPath) {
    const fs::path home = dir.path() / "helper-home";
    pair(home, "https://acme.vesparol.com", "shared", true);
    // PATH holds only the recorder's folder, so a lookup by name would find the recorder and leave
    // a line in its record. The script itself still works, since it names /bin/sh in full and uses
    // only shell built-ins.
    ScopedEnv path("PATH", (dir.path() / "bin").string());
    use_launchctl("launchctl");

    auto as_root = service::install("/Apps/vesparol-helper", home, std::string("ann"), host(true));
    ASSERT_FALSE(as_root.has_value());
    // Only the start is compared, which leaves the reason after the colon open.
    EXPECT_THAT(as_root.error(), HasSubstr("could not run launchctl: "));
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(fs::exists(dir.path() / "LaunchDaemons"));

    // A person may run the one PATH finds.
    EXPECT_TRUE(service::install("/Apps/vesparol-helper", home, std::nullopt, host()).has_value());
    // One bootout and one bootstrap, both from the person's install.
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(LaunchctlTest, AFailedBootstrapSaysWhatLaunchctlSaidAndLeavesTheFile) {
    const fs::path home = dir.path() / "helper-home";
    pair(home, "https://acme.vesparol.com", "personal", false);
    // Only the existence of the file matters. The temporary stream closes at the end of the
    // statement, so the file is there before install runs.
    std::ofstream(dir.path() / "fail-bootstrap").put('x');

    auto installed = service::install("/Apps/vesparol-helper", home, std::nullopt, host());
    ASSERT_FALSE(installed.has_value());
    const fs::path plist = dir.path() / "ann/Library/LaunchAgents/com.vesparol.helper.plist";
    // The message is the program, its arguments, "failed:" and the error output with its outer
    // spaces and newline trimmed off.
    EXPECT_EQ(installed.error(), fmt::format("{} bootstrap gui/501 {} failed: Bootstrap failed: 5: Input/output error",
                                             recorder.string(), plist.string()));
    // The definition is written before bootstrap runs, and a failure there does not roll it back.
    EXPECT_TRUE(fs::exists(plist));

    // A later removal takes it away.
    auto removed = service::platform::uninstall(host());
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ(*removed, fmt::format("Removed the helper service ({}).", plist.string()));
    EXPECT_FALSE(fs::exists(plist));
    // The switch file still exists but affects bootstrap alone, so this bootout succeeds.
    EXPECT_EQ(calls().back(), "bootout gui/501/com.vesparol.helper");
}

TEST_F(LaunchctlTest, RemovingWhatIsNotThereSucceedsWithoutLaunchctl) {
    // With no definition on disk the removal stops early: it counts as success and sends no
    // bootout.
    auto removed = service::platform::uninstall(host(true));
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, fmt::format("No helper service is installed here ({}).",
                                    (dir.path() / "LaunchDaemons/com.vesparol.helper.plist").string()));
    EXPECT_TRUE(calls().empty());
}

TEST_F(LaunchctlTest, TheStateReportLooksOnlyAtItsOwnScope) {
    const fs::path agent = dir.path() / "ann/Library/LaunchAgents/com.vesparol.helper.plist";
    const fs::path daemon = dir.path() / "LaunchDaemons/com.vesparol.helper.plist";
    EXPECT_EQ(service::platform::status(host()), "not installed");

    // The content is not a definition at all; the report goes by the presence of the file and by
    // launchctl's answer.
    ASSERT_TRUE(service::write_file(daemon, "x").has_value());
    EXPECT_EQ(service::platform::status(host()), "not installed") << "a person's report looked at the system one";
    // `loaded` does not exist yet, so the recorder's print exits with 113, which is reported as
    // "not loaded".
    EXPECT_EQ(service::platform::status(host(true)), fmt::format("installed, not loaded ({})", daemon.string()));

    ASSERT_TRUE(service::write_file(agent, "x").has_value());
    std::ofstream(dir.path() / "loaded").put('x');
    // Both definitions exist by now, so the path shows that the person's report chose the agent,
    // and the call below shows that it asked about the gui domain.
    EXPECT_EQ(service::platform::status(host()), fmt::format("loaded ({})", agent.string()));
    EXPECT_EQ(calls().back(), "print gui/501/com.vesparol.helper");
}

TEST_F(LaunchctlTest, TheServiceVariableDecidesTheScopeOfARun) {
    struct Case {
        std::optional<std::string> value;
        bool installed;
        bool system;
    };
    // "system" and "user" decide alone, against what is installed. An empty or unknown value
    // follows whether the system definition exists. An unset variable means the personal scope
    // even when that definition is there, and so does the byte 0xFF, which is not valid UTF-8.
    const std::vector<Case> cases{
        {std::nullopt, true, false}, {"system", false, true}, {"user", true, false},
        {"", false, false},          {"", true, true},        {"something", true, true},
        {std::string("\xff", 1), true, false},
    };
    const fs::path daemon = dir.path() / "LaunchDaemons/com.vesparol.helper.plist";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        std::error_code ec;
        // A row may have left the definition behind, so each one starts without it. Removing a
        // file that is not there is no error.
        fs::remove(daemon, ec);
        if (c.installed) {
            ASSERT_TRUE(service::write_file(daemon, "x").has_value());
        }
        ScopedEnv env("VESPAROL_HELPER_SERVICE", c.value);
        EXPECT_EQ(service::system_scope(host()), c.system);
    }
}

TEST_F(LaunchctlTest, WritingAndRunningFailWithTheirTexts) {
    // A plain file stands where a folder is needed. The message names the folder that could not be
    // made, not the file that was to go in it.
    const fs::path blocker = dir.path() / "a-file";
    std::ofstream(blocker).put('x');
    auto nested = service::write_file(blocker / "sub" / "x.plist", "x");
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error(), fmt::format("could not create {}: Not a directory", (blocker / "sub").string()));

    const fs::path folder = dir.path() / "a-folder";
    // The target's own name is taken by a folder while its parent exists, so the failure comes
    // from the write and not from making folders.
    fs::create_directories(folder / "x.plist");
    auto over_folder = service::write_file(folder / "x.plist", "x");
    ASSERT_FALSE(over_folder.has_value());
    EXPECT_THAT(over_folder.error(), HasSubstr(fmt::format("could not write {}: ", (folder / "x.plist").string())));

    // A program that cannot start gives "could not run", while one that starts and exits with a
    // nonzero code gives "failed:" with its error output.
    auto unstartable = service::run_quiet((dir.path() / "missing").string(), {"a"});
    ASSERT_FALSE(unstartable.has_value());
    EXPECT_EQ(unstartable.error(), fmt::format("could not run {}: No such file or directory", (dir.path() / "missing").string()));

    EXPECT_TRUE(service::run_quiet("/bin/sh", {"-c", "exit 0"}).has_value());
    // The shell's printf turns \377 into the byte 0xFF, which is not valid UTF-8 and comes back as
    // the replacement character, bytes EF BF BD. The message joins the arguments with spaces and
    // no quoting, and what the command printed to standard output is left out.
    auto failed = service::run_quiet("/bin/sh", {"-c", "printf ' no \\377 way \\n' >&2; echo out; exit 3"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "/bin/sh -c printf ' no \\377 way \\n' >&2; echo out; exit 3 failed: no \xEF\xBF\xBD way");
}

}  // namespace
