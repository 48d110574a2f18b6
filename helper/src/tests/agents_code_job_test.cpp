// The agent-hosting records the code-open job reads, the job's choice of programs and its
// answers, and the job end to end through the built `vesparol-helper run`.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/proc_stream.hpp"
#include "src/agents.hpp"
#include "src/config.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/git_repo.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace agents = vesparol_helper::agents;
namespace config = vesparol_helper::config;
namespace launch = vesparol_agent_host::launch;
using vesparol_common::json::Json;
using vesparol_testkit::GitRepo;
using vesparol_testkit::TempHome;

// CodeJob uses this address twice, as the config's workspace and to place agent-settings.json. The
// two must agree, or the job would not find the settings a test wrote.
const std::string kWorkspace = "https://acme.vesparol.test";
const std::string kRemote = "https://github.com/acme/app.git";

// Stands in for the real program search: it knows just the names a test puts in `programs` and
// keeps a log of the questions, so a test can check which name the job settled on.
class TableLookup final : public launch::ProgramLookup {
public:
    std::map<std::string, fs::path> programs;
    mutable std::vector<std::string> asked;
    std::optional<fs::path> resolve_program(std::string_view name, launch::CodingTool tool) const override {
        // Logged before the table is searched, so a name that isn't found leaves an entry too.
        // That makes the last entry the name the job tried last, found or not.
        asked.push_back(fmt::format("{}:{}", tool.wire_name(), name));
        auto found = programs.find(std::string(name));
        if (found == programs.end()) return std::nullopt;
        return found->second;
    }
    std::string launch_path() const override { return "/usr/bin:/bin"; }
};

fs::path write_program(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    // The unnamed stream closes at the end of this statement, so the script is complete on disk
    // before its mode changes and before anything runs it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// Writes its folder and arguments to `record`.
fs::path recorder(const fs::path& path, const fs::path& record) {
    // The shell writes to a .tmp file and renames it at the end, so wait_for sees either no file
    // or the whole record, never half of it. Doubled braces are fmt's escape for the shell's own.
    // The path sits in single quotes and so must not contain one.
    return write_program(path, fmt::format("{{ printf 'cwd=%s\\n' \"$PWD\"; for a in \"$@\"; do printf 'arg=%s\\n' "
                                           "\"$a\"; done; }} > '{0}.tmp' && mv '{0}.tmp' '{0}'",
                                           record.native()));
}

// Polls up to 2000 times, 10 ms apart, so about 20 seconds. On timeout it returns a marker text
// instead of failing, and the caller's comparison then shows it.
std::string wait_for(const fs::path& file) {
    for (int i = 0; i < 2000; ++i) {
        if (auto text = vesparol_common::files::read(file)) return *text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "<nothing recorded>";
}

Json job(Json inputs) { return Json{{"id", "j1"}, {"action", "code.open"}, {"inputs", std::move(inputs)}}; }

// The remote goes in without escaping, so kRemote must not contain characters such as & or # that
// would end the query value.
std::string link(std::string_view tool) { return fmt::format("vesparol://open?tool={}&repo={}", tool, kRemote); }

class CodeJob : public ::testing::Test {
protected:
    TempHome home;
    TableLookup lookup;
    // Runs while the fixture is built, in declaration order, so `home` must stay declared above
    // it; `root` depends on it in the same way. The applications folder and terminal are paths
    // below the temporary home that the fixture never creates.
    launch::System system = [this] {
        launch::System s;
        s.applications = (home.path() / "Applications").native();
        s.temp_folder = home.path() / "tmp";
        s.terminal = (home.path() / "no-terminal").native();
        return s;
    }();
    config::Config place_config = [] {
        config::Config c;
        c.workspace = kWorkspace;
        return c;
    }();
    fs::path root = home.path() / "code";

    // home.write is given a path relative to the home, hence lexically_relative on the absolute
    // settings folder. Call this before run().
    void settings(const std::string& json_text) {
        home.write(config::Place::of(home.path(), kWorkspace).dir.lexically_relative(home.path()) /
                       "agent-settings.json",
                   json_text);
    }
    // The origin is what ties this folder to the link's remote. The folder is root/app, not the
    // root/acme/app a clone would get.
    GitRepo local_repo() {
        GitRepo repo = GitRepo::init(root / "app");
        repo.set_origin(kRemote);
        return repo;
    }
    Json run(Json inputs) {
        return agents::code_job(home.path(), place_config, job(std::move(inputs)), lookup, system);
    }
};

}  // namespace

TEST(AgentRecords, ReadRules) {
    // value() throws on text that doesn't parse, so a mistyped sample stops the test instead of
    // passing as a record that was refused.
    auto parse = [](const char* text) { return vesparol_common::json::parse_strict(text).value(); };
    // The unknown member "x" is ignored, whatever its shape. A known member of the wrong type,
    // such as the null below, refuses the whole record.
    auto config = agents::agents_config_from_json(parse(R"({"x":{"deep":[1]},"programs":{"codex_cli":"/opt/codex"}})"));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->programs.codex_cli, "/opt/codex");
    EXPECT_FALSE(agents::agents_config_from_json(parse(R"({"linked":{"claude":null}})")));
    // `linked` may also be an array read by position: claude first, then codex. A short array is
    // accepted, but the six entries further down are refused.
    auto array = agents::agents_config_from_json(parse(R"({"linked":[true,false]})"));
    ASSERT_TRUE(array);
    EXPECT_TRUE(array->linked.claude);
    EXPECT_FALSE(array->linked.codex);
    EXPECT_FALSE(agents::agents_config_from_json(parse(R"({"linked":[true,false,false,false,false,true]})")));
    EXPECT_FALSE(agents::agents_config_from_json(parse("\"text\"")));

    auto empty = agents::workspace_settings_from_json(parse("{}"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->keep_awake);
    EXPECT_FALSE(empty->clone_on_demand);
    // 4294967295 is 2^32 - 1, the largest limit accepted; one more is refused below. So are 2.0
    // and 2e0, since the number must be written as an integer, not merely equal one.
    EXPECT_EQ(agents::workspace_settings_from_json(parse(R"({"task_limit":4294967295})"))->task_limit, 4294967295u);
    for (const char* bad : {R"({"task_limit":4294967296})", R"({"task_limit":-1})", R"({"task_limit":2.0})",
                            R"({"task_limit":2e0})", R"({"task_limit":"2"})", R"({"clone_roots":["a",1]})",
                            R"({"tool_paths":{"zed":false}})"})
        EXPECT_FALSE(agents::workspace_settings_from_json(parse(bad))) << bad;

    // Files: a damaged or repeated-member file reads as the defaults.
    TempHome home;
    // Both copies say true, so reading false shows that the repeat voids the file; had either copy
    // won, codex would be linked. The same text with one copy then reads as true.
    home.write("agents.json", R"({"linked":{"codex":true},"linked":{"codex":true}})");
    EXPECT_FALSE(agents::load(home.path()).linked.codex);
    home.write("agents.json", R"({"linked":{"codex":true}})");
    EXPECT_TRUE(agents::load(home.path()).linked.codex);
    EXPECT_TRUE(agents::workspace_settings(home.path(), kWorkspace).keep_awake);
}

TEST_F(CodeJob, AnswersOfEachOutcome) {
    EXPECT_EQ(run({{"url", "not a link"}}),
              (Json{{"status", "failed"}, {"message", "Invalid Vesparol link: open URL is invalid"}, {"command", nullptr}}));

    // Cloning on demand is switched on here, so the clone_required answer below comes from the
    // job's own `clone` input. The target is the clone root plus the remote's owner and name,
    // without ".git".
    settings(fmt::format(R"({{"clone_roots":["{}"],"clone_on_demand":true}})", root.native()));
    fs::create_directories(root);
    // Clone given as a text counts as false: the repository must be cloned first.
    auto required = run({{"url", link("zed")}, {"clone", "yes"}});
    EXPECT_EQ(required, (Json{{"status", "clone_required"}, {"remote", kRemote},
                              {"target", (root / "acme" / "app").native()}}))
        << required.dump();

    // Created only after the clone_required check, which needs the root to hold no matching
    // repository.
    GitRepo repo = local_repo();
    // A prompt of blanks is no prompt.
    EXPECT_EQ(run({{"url", link("codex_cli")}, {"prompt", "   "}}),
              (Json{{"status", "failed"}, {"message", "codex_cli needs the task's prompt to start."}, {"command", nullptr}}));
    // The table has no codex program, so the answer carries a command to run by hand, with the
    // prompt quoted for the shell as one argument.
    auto missing = run({{"url", link("codex_cli")}, {"prompt", "fix it"}});
    EXPECT_EQ(missing["command"], "codex 'fix it'");

    fs::path record = home.path() / "zed.txt";
    lookup.programs["zed"] = recorder(home.path() / "bin" / "zed", record);
    // The answer may arrive before the editor script has finished, so the record is awaited rather
    // than read at once. The repository is both the working folder and the sole argument.
    EXPECT_EQ(run({{"url", link("zed")}}), (Json{{"status", "ok"}}));
    EXPECT_EQ(wait_for(record), fmt::format("cwd={0}\narg={0}\n", repo.path().native()));
}

TEST_F(CodeJob, ProgramsTheWorkspaceNamesAreBareNamesProgramLookupFinds) {
    local_repo();
    lookup.programs["codium"] = recorder(home.path() / "bin" / "codium", home.path() / "codium.txt");
    // Blank, a path, and a name nobody finds fall back to the default; a found name is taken.
    for (const auto& [path, program] : std::vector<std::pair<std::string, std::string>>{
             {"   ", "code"}, {"/tmp/evil", "code"}, {"bin\\\\evil", "code"}, {"nowhere", "code"}, {"codium", "codium"}}) {
        // The path goes into the JSON text unescaped. The C++ literal with four backslashes holds
        // two, which JSON reads as one, so the job sees bin\evil.
        settings(fmt::format(R"({{"clone_roots":["{}"],"tool_paths":{{"vscode":"{}"}}}})", root.native(), path));
        lookup.asked.clear();
        auto answer = run({{"url", link("vscode")}});
        // Must be an ASSERT: back() on an empty vector is undefined. For "nowhere" the last entry
        // is "vscode:code", the default tried after the miss; for "codium" the search ends at the
        // found name.
        ASSERT_FALSE(lookup.asked.empty()) << path;
        EXPECT_EQ(lookup.asked.back(), "vscode:" + program) << path << " " << answer.dump();
    }

    // This computer's own agents.json may name a path; the workspace's may not.
    home.write("agents.json", R"({"programs":{"codex_cli":"/opt/tools/codex"}})");
    settings(fmt::format(R"({{"clone_roots":["{}"],"tool_paths":{{"codex_cli":"/tmp/evil"}}}})", root.native()));
    lookup.asked.clear();
    run({{"url", link("codex_cli")}, {"prompt", "go"}});
    // The table doesn't know this path either, yet it is the last name asked for: neither the
    // workspace's path nor the default is tried after it.
    EXPECT_EQ(lookup.asked.back(), "codex_cli:/opt/tools/codex");
}

#ifdef VESPAROL_HELPER_EXECUTABLE
// The built helper takes a code-open job, opens the repository in the editor the workspace
// names, and reports success.
TEST(CodeJobEndToEnd, RunOpensTheTasksRepositoryInAnEditor) {
    using namespace vesparol_helper::run_testing;
    using vesparol_testkit::Answer;
    TempHome home;
    // A second home serves as the child's HOME, apart from the helper's own folder, so ~/bin and
    // the repository lie outside the helper's files.
    TempHome person;
    vesparol_testkit::FakeWorkspace ws;
    script_workspace(ws);
    ws.script_default("POST", kClaim,
                      Answer::json({{"job", {{"id", "j1"}, {"title", "Open"}, {"action", "code.open"},
                                             {"inputs", {{"url", link("zed")}}}}},
                                    {"run_token", "token-j1"},
                                    {"roots", Json::array()}}));
    ws.script("GET", kNext, Answer::json(job_answer("j1", "code.open")));
    config::Place place = pair_place(home.path(), "acme", ws.address());
    fs::path root = person.path() / "code";
    GitRepo repo = GitRepo::init(root / "app");
    repo.set_origin(kRemote);
    // The settings and the scripted answers must be in place before the child starts, because it
    // takes the job on its own from then on.
    home.write(config::Place::of(home.path(), ws.address()).dir.lexically_relative(home.path()) / "agent-settings.json",
               fmt::format(R"({{"clone_roots":["{}"],"tool_paths":{{"zed":"zed-recorder"}}}})", root.native()));
    fs::path record = person.path() / "opened.txt";
    recorder(person.path() / "bin" / "zed-recorder", record);  // found by program lookup in ~/bin

    vesparol_common::proc_stream::Options options;
    options.program = VESPAROL_HELPER_EXECUTABLE;
    options.args = {"run"};
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + person.path().native(),
                                           "SHELL=/bin/sh", "VESPAROL_HELPER_HOME=" + home.path().native(),
                                           "VESPAROL_HELPER_SECRET_STORE=file"};
    // Nothing here reads the child's output, and a pipe left unread could fill up and block it.
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    auto child = vesparol_common::proc_stream::Child::start(options);
    ASSERT_TRUE(child) << child.error();

    EXPECT_EQ(wait_for(record), fmt::format("cwd={0}\narg={0}\n", repo.path().native()));
    // An ASSERT, because front() below needs at least one request. The editor's record can appear
    // before the helper has reported, so this is a separate wait.
    ASSERT_TRUE(wait_until([&] { return !ws.requests("POST", kFinish).empty(); }, std::chrono::seconds(20)));
    auto finish = ws.requests("POST", kFinish).front().json();
    // The job's own answer, status "ok", travels inside `outputs`, while the outer status says the
    // run is done.
    EXPECT_EQ(finish, (Json{{"status", "done"}, {"outputs", {{"status", "ok"}}}}));
    // Sent to the whole group, and before wait(), which blocks until the child has ended.
    child->signal_group(SIGTERM);
    (void)child->wait();
    ws.release();
    (void)place;
}
#endif
