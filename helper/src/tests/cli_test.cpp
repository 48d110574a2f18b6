// The commands of the command line against temporary homes and fake workspaces: what each
// prints on which stream, and its exit code.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "src/cli.hpp"
#include "src/config.hpp"
#include "src/constants.hpp"
#include "src/lib.hpp"
#include "common/system.hpp"
#include "src/tests/cli_support.hpp"
#include "src/update.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/loopback.hpp"
#include "src/agents.hpp"
#include "common/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace cli = vesparol_helper::cli;
namespace config = vesparol_helper::config;
namespace system_programs = vesparol_common::system;
using namespace vesparol_helper::cli_testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vesparol_common::json::Json;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;

// Compared as a whole stream, newline included, so a change of wording in the program has to be
// made here too. The same text serves two results below: on stderr with code 2 for commands that
// need a pairing, and on stdout with code 0 for `unpair`.
constexpr const char* kNotPaired = "This computer is not paired yet. Run: vesparol-helper pair <workspace>\n";

// Adds pairings written straight to disk to what CliTest sets up. No workspace takes part in
// making them, so a test can pair with an address that nothing answers and still reach the code
// behind the pairing check.
class CliCommands : public CliTest {
protected:
    // A place of the home paired with `workspace`, its secret in its file.
    config::Place paired(const std::string& workspace, const std::string& name = "Studio Mac",
                         const std::string& helper_id = "h1", const std::string& mode = "personal",
                         bool with_secret = true) {
        // The place follows from the home and the workspace address alone, which is why other
        // tests can compute it again with the same call instead of keeping the returned value.
        config::Place place = config::Place::of(home_path(), workspace);
        config::Config c;
        c.workspace = workspace;
        c.helper_id = helper_id;
        c.name = name;
        c.mode = mode;
        // Names the store the secret is read back from. It has to agree with the file written
        // below, and it is what `status` shows as "kept in the workspace's folder".
        c.secret_store = "file";
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns a Place.
        EXPECT_TRUE(place.save(c).has_value());
        // Without the secret the place still counts as paired, since its configuration names a
        // helper, but it has nothing to sign a request with. The status and update tests use this
        // for a workspace that cannot be asked.
        if (with_secret) {
            EXPECT_TRUE(config::write_secret_file(place, "s3cret").has_value());
        }
        return place;
    }
};

// ---- selection and start-up ----

TEST_F(CliCommands, CommandsAboutPairedWorkspacesNeedOne) {
    // Each of these stops with code 2 and an empty stdout, so a script reading the output gets
    // nothing it could take for a result.
    for (const auto& words : std::vector<std::vector<std::string>>{{"status"}, {"actions"}, {"run"}, {"update"}}) {
        auto printed = run(words);
        EXPECT_EQ(printed.code, 2) << words[0];
        EXPECT_EQ(printed.out, "") << words[0];
        EXPECT_EQ(printed.err, kNotPaired) << words[0];
    }
    auto rename = run({"rename", "X"});
    EXPECT_EQ(rename.code, 2);
    EXPECT_EQ(rename.err, kNotPaired);
    // With nothing paired there is nothing to unpair.
    auto unpair = run({"unpair"});
    // The state the caller wanted is already there, so this is a success: the text moves to stdout
    // and the code is 0, where the commands above give 2 for the same words.
    EXPECT_EQ(unpair.code, 0);
    EXPECT_EQ(unpair.out, kNotPaired);
    EXPECT_EQ(unpair.err, "");
}

// Two pairings are needed here: they show that the lookup's text lists both addresses, and they
// make a `rename` without `--workspace` ambiguous, which a single pairing would not.
TEST_F(CliCommands, AWorkspaceValueMustNameAPairedWorkspace) {
    paired("https://a.vesparol.test");
    paired("https://b.vesparol.test");
    const std::string not_it =
        "This computer is not paired with nope; it is paired with https://a.vesparol.test, https://b.vesparol.test.\n";
    // An unmatched value ends with code 2 even for `status` and `actions`, which go through both
    // workspaces when no value is given. `unpair` is in the list too: its success with code 0 is
    // for a computer with no pairing at all.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"status", "--workspace", "nope"}, {"actions", "--workspace", "nope"}, {"run", "--workspace", "nope"},
             {"rename", "X", "--workspace", "nope"}, {"unpair", "--workspace", "nope"}}) {
        auto printed = run(words);
        EXPECT_EQ(printed.code, 2) << words[0];
        EXPECT_EQ(printed.err, not_it) << words[0];
    }
    // `rename` changes one workspace's record, so with two paired it asks for a choice instead of
    // taking the first or renaming in both.
    auto ambiguous = run({"rename", "X"});
    EXPECT_EQ(ambiguous.code, 2);
    EXPECT_EQ(ambiguous.err,
              "This computer is paired with https://a.vesparol.test, https://b.vesparol.test: name one with --workspace.\n");

    // Whatever the value says, a computer that is paired has something to unpair.
    auto odd = run({"unpair", "--workspace", "not paired yet"});
    // The value repeats words of the "not paired yet" text. Code that told the two cases apart by
    // searching the message would take this for the unpaired computer and end with 0, so the
    // result has to come from the pairings themselves.
    EXPECT_EQ(odd.code, 2);
    EXPECT_EQ(odd.out, "");
    EXPECT_EQ(odd.err, "This computer is not paired with not paired yet; it is paired with https://a.vesparol.test, "
                       "https://b.vesparol.test.\n");
}

TEST_F(CliCommands, HomeAndManagedApplyBeforeTheCommand) {
    vesparol_testkit::TempHome other;
    // `apps` works without a pairing, so an empty second home is enough and the exit code depends
    // on nothing but the options and the listing.
    auto printed = run({"--home", other.path().string(), "--managed", "apps"});
    EXPECT_EQ(printed.code, 0);
    // `--home` is passed on through the environment, so code that later asks for the home gets the
    // one given here. The fixture's own home was set before, so this also shows that the option
    // wins over it.
    EXPECT_EQ(std::getenv("VESPAROL_HELPER_HOME"), other.path().string());
    EXPECT_THAT(printed.out, HasSubstr((other.path() / "config.json").string()));
    EXPECT_TRUE(vesparol_helper::MANAGED.load());
}

// A POSIX parent sees the low eight bits of an exit code, so an unlimited 256 would arrive as 0
// and read as success. Values above 255 therefore become 255, and negative ones become 0.
TEST(CliCodes, ResultsAreLimitedToAnExitCode) {
    const std::vector<std::pair<long long, int>> cases{{-5, 0}, {0, 0}, {3, 3}, {130, 130}, {255, 255}, {256, 255}, {99999, 255}};
    for (auto [given, wanted] : cases) EXPECT_EQ(cli::clamp_code(given), wanted) << given;
}

// ---- status ----

TEST_F(CliCommands, StatusReportsOneWorkspaceWithItsStorage) {
    // The four roots take one branch each: footage has a path that exists, renders has a path that
    // does not, the third entry has no name and is left out, and archive has no path for this
    // system. The output therefore has three storage rows.
    FakeWorkspace ws;
    const fs::path footage = scratch.path() / "footage";
    // Made for real because `status` looks on the disk: without the folder this row would read "is
    // not there", like the one for renders.
    fs::create_directories(footage);
    ws.script_default("GET", "/v1/helpers/self",
                      Answer::json({{"helper", {{"id", "h1"}, {"mode", "personal"}, {"owner_name", "Ann"}, {"online", true}}},
                                    {"roots", Json::array({{{"name", "footage"}, {"macos", footage.string()}},
                                                           {{"name", "renders"}, {"macos", "/nowhere/renders"}},
                                                           {{"label", "no name"}},
                                                           {{"name", "archive"}}})},
                                    {"apps", nullptr}}));
    config::Place place = paired(ws.address());

    auto printed = run({"status"});
    EXPECT_EQ(printed.code, 0);
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(printed.out, fmt::format("Workspace  {}\n"
                                       "Helper     Studio Mac (h1)\n"
                                       "Secret     kept in the workspace's folder\n"
                                       "Paired     yes, a personal helper of Ann\n"
                                       "Online     yes\n"
                                       "Storage    footage at {}\n"
                                       "           renders: /nowhere/renders is not there\n"
                                       "           archive: no path for this system\n"
                                       "Actions    {}\n"
                                       "\n"
                                       "Apps       none found\n"
                                       "Service    not installed\n",
                                       ws.address(), footage.string(), (place.dir / "actions").string()));
    auto asked = ws.requests("GET", "/v1/helpers/self");
    // One answer supplies the pairing, online and storage lines, so one request per workspace is
    // enough. The header below shows that it was signed with the secret from the place's file.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("Authorization"), "Helper s3cret");
}

// One workspace answers with odd values, one refuses the helper and one has no secret stored. None
// of them keeps the others from being shown, and the code stays 0, because a report that a
// workspace is in trouble is still a complete report.
TEST_F(CliCommands, StatusGoesOnThroughEveryWorkspace) {
    FakeWorkspace online, removed;
    // The mode is a number, and the owner and online fields are absent. Both texts then read as
    // empty, which is where the two spaces in "a  helper of " come from, and the missing online
    // value reads as no. Empty roots leave out the storage rows.
    online.script_default("GET", "/v1/helpers/self",
                          Answer::json({{"helper", {{"mode", 7}}}, {"roots", Json::array()}, {"apps", nullptr}}));
    removed.script_default("GET", "/v1/helpers/self", Answer::json(401, {{"detail", "Unknown helper."}}));
    fs::create_directories(scratch.path() / "Applications" / "Blender.app");
    config::Place a = paired(online.address(), "One");
    config::Place b = paired(removed.address(), "Two", "h2");
    // This place has no secret, so its block carries the error of reading one and not that of a
    // failed connection. The expected text is taken from `read_secret` itself, so it follows that
    // function's wording.
    config::Place c = paired("https://gone.vesparol.test", "Three", "h3", "personal", false);

    auto printed = run({"status"});
    EXPECT_EQ(printed.code, 0);
    // Keyed by folder because the blocks are printed in the order of `config::places`, which need
    // not be the order in which this test paired them. The loop below walks the same list to join
    // the expected text.
    std::map<fs::path, std::string> blocks{
        {a.dir, fmt::format("Workspace  {}\nHelper     One (h1)\nSecret     kept in the workspace's folder\n"
                            "Paired     yes, a  helper of \nOnline     no (run `vesparol-helper run`)\nActions    {}\n",
                            online.address(), (a.dir / "actions").string())},
        {b.dir, fmt::format("Workspace  {}\nHelper     Two (h2)\nSecret     kept in the workspace's folder\n"
                            "Paired     no: the workspace removed this helper\nActions    {}\n",
                            removed.address(), (b.dir / "actions").string())},
        {c.dir, fmt::format("Workspace  https://gone.vesparol.test\nHelper     Three (h3)\nSecret     kept in the "
                            "workspace's folder\nPaired     unknown: {}\nActions    {}\n",
                            config::read_secret(c, *c.load()).error(), (c.dir / "actions").string())},
    };
    std::string expected;
    for (const auto& place : config::places(home_path())) {
        // The blank line stands between blocks, so there is none before the first.
        if (!expected.empty()) expected += "\n";
        expected += blocks.at(place.dir);
    }
    // Applications and the service belong to the computer and not to a workspace, so they are
    // expected once, after the last block.
    expected += "\nApps       Blender\nService    not installed\n";
    EXPECT_EQ(printed.out, expected);

    auto only = run({"status", "--workspace", removed.address()});
    // Starting with this block and going straight on to "Apps" leaves no room for another
    // workspace's block before or after it.
    EXPECT_THAT(only.out, StartsWith(blocks.at(b.dir) + "\nApps"));
}

// A damaged configuration or secret file is named as what it is: never "not paired",
// never "removed".
TEST_F(CliCommands, DamagedFilesAreNamedNotTakenForAnUnpairedOrRemovedHelper) {
    FakeWorkspace ws;
    // The workspace refuses an empty secret, as it refuses one it no longer knows.
    ws.script_default("GET", "/v1/helpers/self", Answer::json(401, {{"detail", "Unknown helper."}}));
    config::Place place = paired(ws.address());
    const std::string config_path = (place.dir / "config.json").string();
    const std::string secret_path = (place.dir / "secret").string();

    // Opening with `trunc` leaves a file of zero bytes, which differs from a missing one. If the
    // empty secret were sent, the scripted 401 would make `status` say "removed", so the expected
    // "unknown" shows that the local read decided.
    std::ofstream(place.dir / "secret", std::ios::trunc).flush();
    auto status = run({"status"});
    EXPECT_EQ(status.code, 0);
    EXPECT_THAT(status.out, HasSubstr("Paired     unknown: " + secret_path + " is empty\n"));
    EXPECT_THAT(status.out, Not(HasSubstr("removed")));

    // JSON cut off in the middle, as a half-written file would be. Unlike the empty secret, this
    // leaves nothing to report on, so `status` fails as well.
    std::ofstream(place.dir / "config.json", std::ios::trunc) << "{\"workspace\": ";
    // The third row names the place by its own id, so even a value that belongs to this place has
    // to end in the file's error and not in the lookup's "not paired with" text.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"status"}, {"run"}, {"status", "--workspace", place.id()}, {"rename", "X"}}) {
        auto printed = run(words);
        EXPECT_NE(printed.code, 0) << words[0];
        EXPECT_THAT(printed.err, StartsWith(config_path + " is not valid: ")) << words[0];
        EXPECT_THAT(printed.err, Not(HasSubstr("not paired"))) << words[0];
    }
}

// ---- pair ----

class CliPair : public CliCommands {
protected:
    // Queues one answer to the pairing request, good for one `pair`; a test that pairs a second
    // time has to script another. The code is what the person sees, while the id goes into the
    // path that is then polled for approval.
    void SetUp() override { ws.script("POST", "/v1/helpers/pair", Answer::json({{"pairing", {{"code", "K7-Q2"}, {"id", "p1"}}}})); }

    // The whole stdout of a `pair` up to the point where it waits, blank lines included. Tests of
    // a pairing that fails compare it exactly, so anything printed after it would show.
    std::string code_block() const {
        return fmt::format("\nPair this computer with {0}\n\n    K7-Q2\n\n"
                           "Enter the code in Vesparol under Integrations > Vesparol Helper, or open:\n"
                           "    {0}/?integrations=helpers&code=K7-Q2\n"
                           "The code lasts 10 minutes.\n\n",
                           ws.address());
    }
    // Where `pair` stores this workspace, computed without asking whether it did, so it also
    // serves to look for leftovers of a pairing that failed.
    config::Place place() const { return config::Place::of(home_path(), ws.address()); }

    FakeWorkspace ws;
};

TEST_F(CliPair, ThroughApprovalPrintsTheCodeAndThePairing) {
    // The looks are answered in the order scripted: 502, 502, pending, 503, approved. A failed
    // look does not end the pairing. The two 502s share one notice, the pending answer ends that
    // run of failures, and the 503 begins a new one, which makes two notices in all.
    ws.script("GET", "/v1/helpers/pair/p1", Answer::json(502, {{"detail", "busy"}}));
    ws.script("GET", "/v1/helpers/pair/p1", Answer::json(502, {{"detail", "busy"}}));
    ws.script("GET", "/v1/helpers/pair/p1", Answer::json({{"status", "pending"}}));
    ws.script("GET", "/v1/helpers/pair/p1", Answer::json(503, {{"detail", "busy"}}));
    ws.script("GET", "/v1/helpers/pair/p1",
              Answer::json({{"status", "approved"},
                            {"helper", {{"id", "h9"}, {"name", "Edit \"Bay\""}, {"mode", "personal"}, {"owner_name", "Ann"}}}}));

    // `--no-run` makes the command end after the pairing; without it `pair` goes on to take jobs
    // and the exit code would be that of the run.
    auto printed = run({"pair", ws.address(), "--no-browser", "--no-run", "--name", "Edit Bay"});
    EXPECT_EQ(printed.code, 0) << printed.err;
    EXPECT_EQ(printed.err, "");
    // The name shown is the one the workspace answered with, not the "Edit Bay" that was sent, and
    // the quotes inside it are escaped so that the surrounding ones stay readable.
    EXPECT_EQ(printed.out, code_block() + fmt::format("Paired with {} as \"Edit \\\"Bay\\\"\", a personal helper of Ann.\n"
                                                      "Its actions go in {}\n"
                                                      "Start taking jobs with: vesparol-helper run\n",
                                                      ws.address(), (place().dir / "actions").string()));
    // One line per run of failed looks.
    EXPECT_EQ(lines->count("the workspace answered 502: busy. Still waiting."), 1u);
    EXPECT_EQ(lines->count("the workspace answered 503: busy. Still waiting."), 1u);
    // Nothing else was logged. The notices go to the log lines and not to stderr, which was found
    // empty above.
    EXPECT_EQ(lines->all().size(), 2u);

    auto stored = place().load();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->helper_id, "h9");
    EXPECT_EQ(ws.requests("POST", "/v1/helpers/pair").at(0).json()["name"], "Edit Bay");
}

// Missing fields get words of their own here, "personal" and "its owner", where `status` leaves
// the gaps empty.
TEST_F(CliPair, AnApprovalWithoutModeOrOwnerReadsAsPersonalOfItsOwner) {
    ws.script("GET", "/v1/helpers/pair/p1", Answer::json({{"status", "approved"}, {"helper", {{"id", "h9"}, {"name", "M"}}}}));
    auto printed = run({"pair", ws.address(), "--no-browser", "--no-run"});
    EXPECT_EQ(printed.code, 0);
    EXPECT_THAT(printed.out, HasSubstr(fmt::format("Paired with {} as \"M\", a personal helper of its owner.\n", ws.address())));
}

TEST_F(CliPair, AnExpiredOrUnansweredCodeIsAbandoned) {
    const std::string expired = "The code expired before anyone entered it. Run pair again for a new one.\n";
    // Two ways for a code to run out: here the workspace answers 410, and further down it keeps
    // answering "pending" until the helper's own deadline passes. Both give the same text and code
    // 1.
    ws.script("GET", "/v1/helpers/pair/p1", Answer::empty(410));
    auto gone = run({"pair", ws.address(), "--no-browser"});
    EXPECT_EQ(gone.code, 1);
    EXPECT_EQ(gone.out, code_block());
    EXPECT_EQ(gone.err, expired);
    EXPECT_TRUE(config::paired(home_path()).empty());
    EXPECT_FALSE(fs::exists(place().dir / "secret")) << "an abandoned pairing kept its secret";

    // The first `pair` used up the answer that SetUp queued.
    ws.script("POST", "/v1/helpers/pair", Answer::json({{"pairing", {{"code", "K7-Q2"}, {"id", "p1"}}}}));
    // A default and not a queue, because the number of looks is not fixed: at a 5 ms interval and
    // a 40 ms deadline it is about eight, and fewer on a slow machine.
    ws.script_default("GET", "/v1/helpers/pair/p1", Answer::json({{"status", "pending"}}));
    auto late = run_with({"pair", ws.address(), "--no-browser"},
                         [](cli::Context& c) { c.timings.pair_deadline = std::chrono::milliseconds(40); });
    EXPECT_EQ(late.code, 1);
    EXPECT_EQ(late.err, expired);
    EXPECT_TRUE(config::paired(home_path()).empty());
}

// Code 2 means that the pairing could not begin with what was typed; code 1 means that a workspace
// was asked and did not agree.
TEST_F(CliPair, AnUnusableAddressCannotStartAndARefusalFails) {
    struct Case {
        std::string address;
        int code;
        std::string err;
    };
    // The first has a scheme that is not a web one. The second is nothing but spaces and is
    // treated as no address given, so it gets the hint with an example instead of being quoted
    // back.
    const std::vector<Case> cases{
        {"ftp://acme.test", 2, "ftp://acme.test is not a web address\n"},
        {"  ", 2, "Name the workspace, for example https://acme.vesparol.com\n"},
    };
    for (const auto& c : cases) {
        auto printed = run({"pair", c.address, "--no-browser"});
        EXPECT_EQ(printed.code, c.code) << c.address;
        EXPECT_EQ(printed.err, c.err) << c.address;
        EXPECT_EQ(printed.out, "");
    }
    // A workspace of its own, since the fixture's already has a successful pairing answer queued,
    // which would be served first.
    FakeWorkspace refusing;
    refusing.script("POST", "/v1/helpers/pair", Answer::json(500, {{"detail", "down"}}));
    auto refused = run({"pair", refusing.address(), "--no-browser"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, fmt::format("Could not start pairing with {}: the workspace answered 500: down\n", refusing.address()));
}

TEST_F(CliPair, OpensTheApprovalPageAndGoesOnToTakeJobs) {
    // Where `open` is not the system's own, addresses go to xdg-open.
    const fs::path by_open = scratch.path() / "opened-by-open";
    const fs::path by_xdg_open = scratch.path() / "opened-by-xdg-open";
    // Writes a script that appends each of its arguments to the log on a line of its own.
    // Appending matters: a second opening would add a second line, and the exact comparison below
    // would fail instead of missing it.
    auto recorder = [&](const std::string& name, const fs::path& log) {
        return write_script(scratch.path() / name, fmt::format("printf '%s\\n' \"$@\" >> '{}'", log.string())).string();
    };
    // The workspace loop that pairing goes on to starts with the helper's record: this
    // workspace has already removed the helper again, so the run ends with 3.
    ws.script_default("GET", "/v1/helpers/self", Answer::json(401, {{"detail", "Unknown helper."}}));

    for (bool system_open : {false, true}) {
        SCOPED_TRACE(system_open ? "system open" : "xdg-open");
        programs.edit([&](system_programs::Programs& table) {
            table.system_open = system_open;
            table.open = recorder("open", by_open);
            table.xdg_open = recorder("xdg-open", by_xdg_open);
        });
        // The logs outlive a round, so both are cleared before the next one; otherwise the check
        // that the other opener did not run would find the file left by the round before.
        fs::remove(by_open);
        fs::remove(by_xdg_open);
        if (system_open) {
            // Paired by the round before: start over.
            fs::remove_all(place().dir);
            ws.script("POST", "/v1/helpers/pair", Answer::json({{"pairing", {{"code", "K7-Q2"}, {"id", "p1"}}}}));
        }
        ws.script("GET", "/v1/helpers/pair/p1", Answer::json({{"status", "approved"}, {"helper", {{"id", "h9"}, {"name", "M"}}}}));

        auto printed = run({"pair", ws.address()});
        // The 3 comes from the run that follows the pairing. Had `pair` stopped after its own
        // work, the code would be 0 and the hint to start taking jobs would have been printed.
        EXPECT_EQ(printed.code, 3);
        EXPECT_THAT(printed.out, HasSubstr("Paired with"));
        EXPECT_THAT(printed.out, Not(HasSubstr("Start taking jobs with")));
        const fs::path& opened = system_open ? by_open : by_xdg_open;
        // The opener is a separate process and may write its log after the command has returned,
        // so its text is waited for before it is compared.
        EXPECT_TRUE(wait_until([&] { return !read_file(opened).empty(); }));
        EXPECT_EQ(read_file(opened), fmt::format("{}/?integrations=helpers&code=K7-Q2\n", ws.address()));
        EXPECT_FALSE(fs::exists(system_open ? by_xdg_open : by_open)) << "the other opener ran";
    }
}

// ---- rename and unpair ----

TEST_F(CliCommands, RenameSaysTheNameTheWorkspaceKept) {
    FakeWorkspace ws;
    config::Place place = paired(ws.address());
    ws.script("PATCH", "/v1/helpers/self", Answer::json({{"helper", {{"name", "Edit Bay 2"}}}}));
    auto printed = run({"rename", " Edit Bay "});
    EXPECT_EQ(printed.code, 0);
    EXPECT_EQ(printed.out, "This computer is now Edit Bay 2.\n");
    EXPECT_EQ(ws.requests("PATCH", "/v1/helpers/self").at(0).json(), (Json{{"name", "Edit Bay"}}));
    EXPECT_EQ(place.load()->name, "Edit Bay 2");

    // The workspace's sentence is passed on as it is, without the "the workspace answered" prefix
    // that a failed start of pairing gets.
    ws.script("PATCH", "/v1/helpers/self", Answer::json(403, {{"detail", "Only the owner can rename it."}}));
    auto refused = run({"rename", "Other"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Only the owner can rename it.\n");

    // With the secret alone gone the computer is still paired, so this is a failure with code 1
    // and not the "not paired" result with code 2.
    fs::remove(place.dir / "secret");
    auto no_secret = run({"rename", "Other"});
    EXPECT_EQ(no_secret.code, 1);
    EXPECT_THAT(no_secret.err, StartsWith("could not read"));
}

// Forgetting a workspace does not depend on its consent: when it answers 500, the place is dropped
// all the same, the command ends with 0 and the trouble goes to stderr as a warning.
TEST_F(CliCommands, UnpairForgetsTheWorkspaceAndPassesOnAWarning) {
    FakeWorkspace ws;
    config::Place place = paired(ws.address());
    ws.script("DELETE", "/v1/helpers/self", Answer::empty(204));
    auto printed = run({"unpair"});
    EXPECT_EQ(printed.code, 0);
    EXPECT_EQ(printed.out, fmt::format("This computer is no longer paired with {}.\n", ws.address()));
    EXPECT_EQ(printed.err, "");
    EXPECT_TRUE(config::paired(home_path()).empty());

    // The first `unpair` removed the place, so it has to be written again before the second.
    paired(ws.address());
    ws.script("DELETE", "/v1/helpers/self", Answer::json(500, {{"detail", "down"}}));
    auto warned = run({"unpair"});
    EXPECT_EQ(warned.code, 0);
    // Since the workspace may still list the helper, the warning says which entry to remove there,
    // using the name from the configuration that is being forgotten.
    EXPECT_EQ(warned.err, "Could not tell the workspace (the workspace answered 500: down). Remove \"Studio Mac\" under "
                          "Integrations > Vesparol Helper.\n");
    EXPECT_EQ(warned.out, fmt::format("This computer is no longer paired with {}.\n", ws.address()));
}

// ---- apps ----

TEST_F(CliCommands, AppsAreListedAddedRemovedAndRestored) {
    // The fixture points the applications folder into the scratch directory, so what is installed
    // on the machine running the test does not show up.
    const std::string none = fmt::format("No apps found. Add your own under \"apps\" in {}\n",
                                         (home_path() / "config.json").string());
    EXPECT_EQ(run({"apps"}).out, none);
    EXPECT_EQ(run({"apps", "list"}).code, 0);

    const fs::path blender = scratch.path() / "Applications" / "Blender.app";
    fs::create_directories(blender);
    // Outside the applications folder, so the search does not find it and `apps add` is the way it
    // enters the list.
    const fs::path tool = scratch.path() / "tools" / "Unreal.app";
    fs::create_directories(tool);

    auto added = run({"apps", "add", tool.string()});
    ASSERT_EQ(added.code, 0) << added.err;
    auto computer = config::load_computer(home_path());
    // ASSERT, because the next line reads the first entry. The id is chosen by the program, so it
    // is taken from the stored configuration and not written into the test.
    ASSERT_TRUE(computer && computer->apps.size() == 1);
    const std::string id = computer->apps[0].id;
    EXPECT_EQ(added.out, fmt::format("Added Unreal as {}.\n", id));

    // The columns are padded to 24, 28 and 10 characters and the path is not padded. A longer
    // value pushes the rest to the right instead of being cut.
    auto row = [](const std::string& id, const std::string& name, const std::string& state, const fs::path& path) {
        return fmt::format("{:<24} {:<28} {:<10} {}\n", id, name, state, path.string());
    };
    EXPECT_EQ(run({"apps"}).out, row("blender", "Blender", "found", blender) + row(id, "Unreal", "added", tool));

    // A found application is hidden by its id, and comes back by it.
    EXPECT_EQ(run({"apps", "remove", "blender"}).out, "Removed blender.\n");
    // A hidden application stays in the list, marked "removed", which is where a person finds the
    // id needed to restore it.
    EXPECT_EQ(run({"apps", "list"}).out, row("blender", "Blender", "removed", blender) + row(id, "Unreal", "added", tool));
    EXPECT_EQ(run({"apps", "restore", "blender"}).out, "Put blender back.\n");
    EXPECT_EQ(run({"apps", "list"}).out, row("blender", "Blender", "found", blender) + row(id, "Unreal", "added", tool));

    // An added one goes from the list.
    EXPECT_EQ(run({"apps", "remove", id}).out, fmt::format("Removed {}.\n", id));
    EXPECT_EQ(run({"apps", "list"}).out, row("blender", "Blender", "found", blender));

    auto unknown = run({"apps", "remove", "no \"such\""});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, "This computer has no app called \"no \\\"such\\\"\". See vesparol-helper apps list.\n");
    // Blender was put back above, so it is no longer hidden and there is nothing to restore.
    auto not_hidden = run({"apps", "restore", "blender"});
    EXPECT_EQ(not_hidden.code, 1);
    EXPECT_EQ(not_hidden.err, "That app is not removed on this computer.\n");

    // A path on disk that nothing detects is hidden as it is.
    EXPECT_EQ(run({"apps", "remove", tool.string()}).code, 0);
    // The exact list also shows that restoring Blender took its id out again, and that removing
    // the added application by its id left no entry here.
    EXPECT_EQ(config::load_computer(home_path())->hidden_apps, (std::vector<std::string>{tool.string()}));
}

// Hiding an application builds on the stored configuration, so one that cannot be read ends the
// command with an error naming the file.
TEST_F(CliCommands, AppsRemoveNeedsAReadableConfiguration) {
    std::ofstream(home_path() / "config.json") << "{not json";
    auto printed = run({"apps", "remove", "x"});
    EXPECT_EQ(printed.code, 1);
    EXPECT_THAT(printed.err, HasSubstr("config.json"));
}

// ---- actions ----

TEST_F(CliCommands, ActionsAreListedPerWorkspaceAndSkippedFilesFail) {
    config::Place a = paired("https://a.vesparol.test");
    config::Place b = paired("https://b.vesparol.test");
    fs::create_directories(a.dir / "actions");
    std::ofstream(a.dir / "actions" / "render.py") << "from vesparol import action\n\n"
                                                      "@action(applies_to=\"task\")\n"
                                                      "def render_preview(run):\n    return None\n";
    fs::create_directories(b.dir / "actions");
    // This line does parse as Python, as an `is not` comparison of two names. Neither is defined,
    // so it fails once it is evaluated, and the test leaves the reason after "Skipped broken.py: "
    // open.
    std::ofstream(b.dir / "actions" / "broken.py") << "this is not python\n";

    auto printed = run({"actions"});
    // One skipped file makes the code 1, though the actions that could be read are still listed on
    // stdout. The reason goes to stderr, so the list stays usable.
    EXPECT_EQ(printed.code, 1);
    // With two workspaces each list gets its address as a heading, and the second has a heading
    // without rows. The label comes from the function name: `render_preview` becomes "Render
    // preview".
    EXPECT_EQ(printed.out, fmt::format("https://a.vesparol.test\n{:<24} {:<32} {:<6} {:<10} {}\n\nhttps://b.vesparol.test\n",
                                       "render_preview", "Render preview", "task", "python", "render.py"));
    EXPECT_THAT(printed.err, StartsWith("Skipped broken.py: "));

    auto one = run({"actions", "--workspace", "https://a.vesparol.test"});
    EXPECT_EQ(one.code, 0) << one.err;
    // With one workspace chosen there is no heading, so the output starts with the row itself.
    EXPECT_THAT(one.out, StartsWith("render_preview "));

    fs::remove(a.dir / "actions" / "render.py");
    auto empty = run({"actions", "--workspace", "https://a.vesparol.test"});
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.out, fmt::format("No actions yet. Put Python files that use `import vesparol` in {}\n",
                                     (a.dir / "actions").string()));
}

// ---- update ----

class CliUpdate : public CliCommands {
protected:
    // Cleared before and after each test, so that update state left by an earlier test does not
    // reach this one, nor this one's a later test.
    void SetUp() override { vesparol_helper::update::reset_for_tests(); }
    void TearDown() override { vesparol_helper::update::reset_for_tests(); }

    // The checksum has the length of a SHA-256 in hex, 64 digits, so the offer is well formed. The
    // address is on this computer, and the install test below relies on the download from it
    // failing.
    static Answer offer(const std::string& version, const std::string& kind = "binary") {
        return Answer::json({{"update",
                              {{"version", version},
                               {"kind", kind},
                               {"url", "https://127.0.0.1:9/helper.zip"},
                               {"sha256", std::string(64, 'a')}}}});
    }
};

// Both workspaces are asked and the higher version wins: 0.2.30 over 0.2.28. The helper's own
// version and build are written out in the expected text, so these tests change together with
// them.
TEST_F(CliUpdate, CheckSaysWhatTheNewestOfferIs) {
    FakeWorkspace a, b;
    a.script_default("GET", "/v1/helpers/self/update", offer("0.2.28"));
    b.script_default("GET", "/v1/helpers/self/update", offer("0.2.30"));
    paired(a.address());
    paired(b.address());

    auto checked = run({"update", "--check"});
    EXPECT_EQ(checked.code, 0);
    EXPECT_EQ(checked.out, "Version 0.2.30 is available; this is 0.2.27 (d169d76).\n");
    // The kind follows from where the program sits: outside a bundle it asks for "binary", and in
    // the bundle tests for "app".
    EXPECT_EQ(a.requests("GET", "/v1/helpers/self/update").at(0).param("kind"), "binary");

    // A program outside an application bundle cannot replace itself.
    auto download = run({"update"});
    EXPECT_EQ(download.code, 0);
    EXPECT_EQ(download.out,
              "Version 0.2.30 is available. Download Vesparol Helper from Integrations > Vesparol Helper in Vesparol.\n");
}

// The two ways of having nothing to offer: 204 without a body, and an offer of the version that
// already runs. 0.2.27 against 0.2.27 is not newer, so no update is announced.
TEST_F(CliUpdate, NothingNewerIsTheNewest) {
    FakeWorkspace a, b;
    a.script_default("GET", "/v1/helpers/self/update", Answer::empty(204));
    b.script_default("GET", "/v1/helpers/self/update", offer("0.2.27"));
    paired(a.address());
    paired(b.address());
    auto printed = run({"update", "--check"});
    EXPECT_EQ(printed.code, 0);
    EXPECT_EQ(printed.out, "This is the newest helper your workspaces offer: 0.2.27 (d169d76).\n");
}

TEST_F(CliUpdate, AWorkspaceThatCannotBeAskedIsNamedAndNoneAtAllFails) {
    FakeWorkspace a;
    a.script_default("GET", "/v1/helpers/self/update", offer("0.2.28"));
    const std::string closed = closed_address();
    paired(a.address());
    paired(closed);
    paired("https://no-secret.vesparol.test", "M", "h3", "personal", false);

    auto partly = run({"update", "--check"});
    // One workspace that answers is enough for a success. The one that could not be reached is
    // named on stderr, while stdout holds the result alone.
    EXPECT_EQ(partly.code, 0);
    EXPECT_EQ(partly.out, "Version 0.2.28 is available; this is 0.2.27 (d169d76).\n");
    EXPECT_THAT(partly.err, StartsWith(fmt::format("Could not ask {}: could not reach the workspace: ", closed)));
    // The place without a secret cannot be asked and is passed over without a word, so it is not
    // listed among those that failed to answer.
    EXPECT_THAT(partly.err, Not(HasSubstr("no-secret")));

    // Takes away the one workspace that answered. What remains is the closed address and the place
    // without a secret, so no workspace answers and the command fails.
    fs::remove_all(config::Place::of(home_path(), a.address()).dir);
    auto none = run({"update", "--check"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_THAT(none.err, testing::EndsWith("\nCould not reach your workspaces.\n"));
}

// The running program sits in a signed application bundle, so it updates itself.
class CliUpdateBundle : public CliUpdate {
protected:
    // Has to be called before `run`, because the command's context takes a copy of `program_path`
    // when it is built. With `on_disk` false the path is set but no folder is made.
    void in_bundle(const fs::path& app, bool on_disk) {
        program_path = app / "Contents" / "MacOS" / "vesparol-helper";
        if (on_disk) {
            fs::create_directories(program_path.parent_path());
            // The content is a mark: the install test reads it back to see that a failed update
            // left the program alone.
            std::ofstream(program_path) << "x";
            std::ofstream(app / "Contents" / "Info.plist")
                << "<?xml version=\"1.0\"?><plist><dict><key>CFBundleShortVersionString</key><string>0.2.27</string>"
                   "</dict></plist>";
        }
        programs.edit([&](system_programs::Programs& table) {
            // Answers `-dv` with a team identifier on stderr, where the real tool prints its
            // details, and ends with 0 for every call, so signature checks through it succeed.
            table.codesign = write_script(scratch.path() / "codesign",
                                          "if [ \"$1\" = -dv ]; then printf 'TeamIdentifier=ABCDE12345\\n' >&2; fi; exit 0")
                                 .string();
        });
        ws.script_default("GET", "/v1/helpers/self/update", offer("0.2.28", "app"));
        paired(ws.address());
    }

    FakeWorkspace ws;
};

// The bundle is there and its folder can be written, so the update gets as far as the download and
// fails at that step.
TEST_F(CliUpdateBundle, AnInstallThatFailsSaysWhy) {
    in_bundle(scratch.path() / "Apps" / "Vesparol Helper.app", true);
    auto printed = run({"update"});
    EXPECT_EQ(printed.code, 1);
    EXPECT_EQ(printed.out, "");
    EXPECT_THAT(printed.err, StartsWith("Could not update: could not download https://127.0.0.1:9/helper.zip"));
    EXPECT_EQ(ws.requests("GET", "/v1/helpers/self/update").at(0).param("kind"), "app");
    EXPECT_EQ(read_file(program_path), "x") << "a failed install touched the program";

    // Replaces the lookup of the running program with one that fails. Without that path the helper
    // cannot tell whether it sits in a bundle, so the update ends with the lookup's own error.
    auto unknown = run_with({"update"}, [](cli::Context& c) {
        c.program = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("gone")); };
    });
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, "could not find this program: gone\n");
}

TEST_F(CliUpdateBundle, AFolderThisAccountCannotChangeIsLeftToAnAdmin) {
    // A bundle whose folder cannot be written (here: is not there) cannot be replaced.
    const fs::path folder = scratch.path() / "locked";
    // Neither the bundle nor its folder is created. The account then has nowhere to put a new
    // version, whatever rights the user running the test has.
    in_bundle(folder / "Vesparol Helper.app", false);
    auto printed = run({"update"});
    EXPECT_EQ(printed.code, 1);
    EXPECT_EQ(printed.err, fmt::format("Could not update: this account cannot change {}. An admin has to install 0.2.28.\n",
                                       folder.string()));
    // The attempt leaves a note in the home with the offered version and the folder that could not
    // be changed, so the outcome can be read after the command has ended.
    Json note = vesparol_helper::update::read_note(home_path());
    EXPECT_EQ(note["version"], "0.2.28");
    EXPECT_EQ(note["folder"], folder.string());

    // Asking only says what there is, and installs nothing.
    auto checked = run({"update", "--check"});
    EXPECT_EQ(checked.code, 0);
    EXPECT_EQ(checked.out, "Version 0.2.28 is available; this is 0.2.27 (d169d76).\n");
}

// ---- service and agents ----

TEST_F(CliCommands, ServiceCommandsInstallReportAndRemove) {
    const fs::path calls = scratch.path() / "calls";
    programs.edit([&](system_programs::Programs& table) {
        // Writes the arguments of a call on one line and ends with 0. Because `print` succeeds
        // too, an installed service shows as "loaded".
        table.launchctl =
            write_script(scratch.path() / "launchctl", fmt::format("printf '%s\\n' \"$*\" >> '{}'", calls.string())).string();
    });
    const fs::path plist = scratch.path() / "person/Library/LaunchAgents/com.vesparol.helper.plist";

    EXPECT_EQ(run({"service", "status"}).out, "Service    not installed\n");
    // Checked before launchctl is used: the list of calls at the end holds nothing for this
    // attempt.
    auto unpaired = run({"service", "install"});
    EXPECT_EQ(unpaired.code, 1);
    EXPECT_EQ(unpaired.err, fmt::format("No helper is paired in {}: pair it first with vesparol-helper pair <workspace>\n",
                                        home_path().string()));

    paired("https://acme.vesparol.test");
    // The fixture's person is uid 501 and not root. The account named with `--user` does not
    // change the result: the plist still goes to the person's own LaunchAgents.
    auto installed = run({"service", "install", "--user", "someone-else"});
    EXPECT_EQ(installed.code, 0) << installed.err;
    EXPECT_EQ(installed.out, fmt::format("Installed {} as a LaunchAgent: it runs whenever you are signed in.\nIts log: {}\n",
                                         plist.string(), (home_path() / "helper.log").string()));
    EXPECT_THAT(read_file(plist), HasSubstr(fmt::format("<string>{}</string>", program_path.string())));
    EXPECT_EQ(run({"service", "status"}).out, fmt::format("Service    loaded ({})\n", plist.string()));

    EXPECT_EQ(run({"service", "uninstall"}).out, fmt::format("Removed the helper service ({}).\n", plist.string()));
    // A second removal finds no plist and says so without calling launchctl.
    EXPECT_EQ(run({"service", "uninstall"}).out, fmt::format("No helper service is installed here ({}).\n", plist.string()));
    // Four calls: the install does `bootout` and then `bootstrap`, since launchd refuses to load a
    // label that is already loaded; the status does `print`; the first uninstall does `bootout`.
    // The status before the install adds none.
    EXPECT_EQ(read_file(calls), fmt::format("bootout gui/501/com.vesparol.helper\nbootstrap gui/501 {}\n"
                                            "print gui/501/com.vesparol.helper\nbootout gui/501/com.vesparol.helper\n",
                                            plist.string()));

    auto windows = run({"service", "run"});
    EXPECT_EQ(windows.code, 1);
    EXPECT_EQ(windows.err, "Only the Windows service manager starts it this way: use vesparol-helper service install\n");
}

// The fixture's launchctl path points to a file that does not exist, so starting it fails with the
// system's "No such file or directory". No plist may stay behind, as it would make the service
// look installed.
TEST_F(CliCommands, ServiceInstallWithoutLaunchctlFailsAndWritesNothing) {
    paired("https://acme.vesparol.test");
    auto printed = run({"service", "install"});
    EXPECT_EQ(printed.code, 1);
    EXPECT_EQ(printed.err, fmt::format("could not run {}: No such file or directory\n",
                                       (scratch.path() / "no-launchctl").string()));
    EXPECT_FALSE(fs::exists(scratch.path() / "person" / "Library"));
}

// ---- agents ----

class CliAgents : public CliCommands {
protected:
    CliAgents() {
        // No coding tool is found: no login shell answers and the home holds nothing.
        tools_env.set("SHELL", "/bin/false").set("HOME", (scratch.path() / "person").string());
    }
    vesparol_testkit::ScopedEnv tools_env;
};

// Names are matched exactly, so "Claude" with a capital is refused like an unknown tool. The
// refusal comes before anything is stored, which is why no agents.json appears.
TEST_F(CliAgents, ToolNamesOutsideTheFiveAreRefused) {
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"agents", "link", "vim"}, {"agents", "unlink", "vim"}, {"agents", "link", "Claude"}}) {
        auto printed = run(words);
        EXPECT_EQ(printed.code, 1);
        EXPECT_EQ(printed.out, "");
        EXPECT_EQ(printed.err, "Name one of: claude, codex, cursor, grok, antigravity.\n");
    }
    EXPECT_FALSE(fs::exists(home_path() / "agents.json"));
}

// The end state is what was asked for, so this succeeds. No agents.json exists before the command,
// which shows that the file is written without a check for a change.
TEST_F(CliAgents, UnlinkRewritesTheFileEvenForAToolNotLinked) {
    auto printed = run({"agents", "unlink", "grok"});
    EXPECT_EQ(printed.code, 0);
    EXPECT_EQ(printed.out, "Unlinked. Your agents no longer run with it here.\n");
    EXPECT_TRUE(fs::exists(home_path() / "agents.json"));
}

TEST_F(CliAgents, StatusListsPlacesThenTools) {
    paired("https://personal.vesparol.test");
    paired("https://team.vesparol.test", "Studio Mac", "h2", "shared");
    auto printed = run({"agents"});
    EXPECT_EQ(printed.code, 0);
    EXPECT_EQ(printed.err, "");
    // This local name hides the fixture's `lines`, the recorder of log lines, for the rest of the
    // test.
    auto lines = vesparol_common::text::split(printed.out, '\n');
    // Two places, a blank line and five tools make eight. It is an ASSERT because the checks below
    // index into the list.
    ASSERT_GE(lines.size(), 8u) << printed.out;
    EXPECT_EQ(lines[0], fmt::format("{:<28} not running: start the helper (vesparol-helper run)",
                                    "https://personal.vesparol.test"));
    // The mode decides this line: a shared helper is told "never here", while the personal one is
    // told how to start.
    EXPECT_EQ(lines[1], fmt::format("{:<28} never here: this computer runs the team's jobs for it",
                                    "https://team.vesparol.test"));
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "  Claude Code  not on this computer");
    EXPECT_EQ(lines[4], "  Codex        not on this computer");
    EXPECT_EQ(run({"agents", "status"}).out, printed.out);

    auto none = run({"agents", "--workspace", "https://other.vesparol.test"});
    EXPECT_EQ(none.code, 2);
}

TEST_F(CliAgents, SwitchOnAndOff) {
    FakeWorkspace workspace;
    workspace.script("PUT", "/v1/helpers/self/agents", Answer::json(Json::object()));
    // Stored with a trailing slash on purpose: the request must still reach the plain path, while
    // the message and the recheck mark use the address exactly as stored.
    paired(workspace.address() + "/");
    auto on = run({"agents", "on"});
    EXPECT_EQ(on.code, 0) << on.err;
    EXPECT_EQ(on.out, fmt::format("Run my agents here is on for this computer in {}/: a running helper starts them in a moment.\n",
                                  workspace.address()));
    auto sent = workspace.requests("PUT", "/v1/helpers/self/agents");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"on":true})");
    EXPECT_EQ(sent[0].header("Authorization"), "Helper s3cret");
    // Taking the mark also clears it. The check after the refused `off` relies on that: a mark
    // still standing from this success would look like one set by the failure.
    EXPECT_TRUE(vesparol_helper::agents::take_recheck(workspace.address() + "/")) << "rechecked as stored";

    // Here the detail is an object with a message, not a plain string as in the rename test, and
    // its message is what has to be shown.
    workspace.script("PUT", "/v1/helpers/self/agents", Answer::json(403, Json{{"detail", {{"message", "Only the owner can."}}}}));
    auto off = run({"agents", "off"});
    EXPECT_EQ(off.code, 1);
    EXPECT_EQ(off.err, "Could not change Run my agents here: Only the owner can.\n");
    EXPECT_EQ(workspace.requests("PUT", "/v1/helpers/self/agents")[1].body, R"({"on":false})");
    EXPECT_FALSE(vesparol_helper::agents::rechecking(workspace.address() + "/")) << "no recheck after a failure";

    // With an empty body there is no sentence to pass on, so the text falls back to the status
    // code and its standard phrase.
    workspace.script("PUT", "/v1/helpers/self/agents", Answer::empty(404));
    auto missing = run({"agents", "off"});
    EXPECT_EQ(missing.err, "Could not change Run my agents here: the workspace answered 404 Not Found\n");
    workspace.script("PUT", "/v1/helpers/self/agents", Answer::json(Json::object()));
    EXPECT_EQ(run({"agents", "off"}).out,
              fmt::format("Run my agents here is off for this computer in {}/.\n", workspace.address()));
}

// The stored mode settles this on the computer, so the workspace is not asked: its list of
// requests has to be empty.
TEST_F(CliAgents, ASharedHelperNeverTurnsAgentsOn) {
    FakeWorkspace workspace;
    paired(workspace.address(), "Studio Mac", "h1", "shared");
    auto printed = run({"agents", "on"});
    EXPECT_EQ(printed.code, 1);
    EXPECT_EQ(printed.err, "A shared helper never runs anyone's agents: pair this computer for yourself to run yours.\n");
    EXPECT_TRUE(workspace.requests().empty());
}

TEST_F(CliAgents, AnUnreachableWorkspaceIsNamedNeitherByAddressNorSecret) {
    // A loopback port that nothing listens on makes the connection fail at once, without waiting
    // for a timeout.
    auto port = vesparol_testkit::unused_loopback_port();
    ASSERT_TRUE(port);
    paired(fmt::format("http://127.0.0.1:{}", *port));
    auto printed = run({"agents", "on"});
    EXPECT_EQ(printed.code, 1);
    EXPECT_THAT(printed.err, StartsWith("Could not change Run my agents here: could not reach the workspace: "));
    // The port is the part of the address that sets it apart, so looking for it is enough to
    // notice the address in the error. The failed update check above does name the address.
    EXPECT_THAT(printed.err, Not(HasSubstr(std::to_string(*port))));
    EXPECT_THAT(printed.err, Not(HasSubstr("s3cret")));
}

}  // namespace
