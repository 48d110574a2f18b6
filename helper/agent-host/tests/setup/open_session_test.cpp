// Opening a session end to end: the agent's stored token, the tool server of a fake
// workspace, fake adapters through the real connection manager, and real repositories for
// tasks.
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/agent/scratch.hpp"
#include "agent-host/src/setup/session.hpp"
#include "agent-host/tests/agent/sessions_fixture.hpp"
#include "agent-host/tests/worktree/worktree_fixture.hpp"
#include "common/proc.hpp"
#include "testkit/fake_host_env.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/git_repo.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/wait.hpp"

namespace vesparol_agent_host::manager_testing {
namespace {

namespace proc = vesparol_common::proc;
using vesparol_agent_host_tests::TaskRepo;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeHostEnv;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::GitRepo;
using vesparol_testkit::wait_until;

// A distinctive value, so that a plain text search can tell whether the agent's token reached a
// header, the adapter's settings or a log line.
constexpr std::string_view kAgentToken = "vp_agenttoken77";
constexpr std::string_view kSettingsPath = "/api/collections/settings/records";
// Compared in full with the error. It is the outcome for an agent whose ids are well formed but
// for whom the host holds no token under the workspace address.
constexpr std::string_view kNoCredential = "no credential for this agent on this computer - provision it first";

// Keys come in the object's own iteration order, so comparing the result with a vector fixes their
// order as well as their set, and an extra key fails the test too.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Wraps the records in the list shape of a collection answer. An empty array stands for a
// workspace that has no settings record at all.
Answer settings_answer(Json items) { return Answer::json({{"items", std::move(items)}}); }

// Gathers in prep_ what open_session needs: the connection manager, the workspace client, the host
// environment, a log sink and short timings. The tests change the fakes behind it and then call
// open_with, so one opening can be compared with what the workspace was asked and what the adapter
// was sent.
class OpenSession : public SessionsFixture {
protected:
    void SetUp() override {
        SessionsFixture::SetUp();
        // A skip raised in the base SetUp only returns from that function, so it has to be asked
        // about here before more is built on it.
        if (IsSkipped()) return;
        settings_.workspace = ws_.address();
        host_->set_settings(settings_);
        // Tokens are kept by workspace address and agent id together. The address must be spelled
        // exactly as in the settings, or the lookup finds nothing.
        host_->put_token(ws_.address(), "a1", std::string(kAgentToken));
        // The probe takes a 401 as proof that a tool server is there, so openings go on by
        // default. Tests that need an unreachable server replace this answer with a 503.
        ws_.script_default("POST", "/mcp", Answer::empty(401));
        auto source = vesparol_testkit::FakeSessionSource::minting(ws_, "u1");
        auto client = block_on(runtime_, pb::Pb::connect(ws_.address(), source));
        ASSERT_TRUE(client) << client.error();
        // Called before manager_ is copied into prep_. A test that restarts the manager has to
        // repeat both steps, or prep_ would go on holding the old one.
        manager();
        prep_.manager = manager_;
        prep_.client = *client;
        prep_.env = host_;
        prep_.log = lines_.sink();
        // Short limits keep the failing probes quick, since a 503 is asked a second time before
        // the opening gives up.
        prep_.timings.probe_attempt = 2s;
        prep_.timings.probe_pause = 100ms;
    }
    // Lets go of answers that are still held, so that no request is left waiting while the fixture
    // is taken down.
    void TearDown() override { ws_.release(); }

    // Runs the opening to its end on the test's runtime and returns its result. prep_ is read at
    // the time of the call, so changes made to it between two openings count for the second.
    std::expected<Json, std::string> open_with(setup::SessionRequest request) {
        return block_on(runtime_, setup::open_session(prep_, std::move(request)));
    }
    // The smallest request that opens. It has no task, which gives the tools board scope, and with
    // an empty folder the session runs in a scratch folder.
    setup::SessionRequest chat(std::string folder = "") {
        setup::SessionRequest request;
        request.agent = "a1";
        request.board = "b1";
        request.folder = std::move(folder);
        // Reaches the tool server as the X-Vesparol-Session header.
        request.tool_session = "rec_9";
        request.key = codex_;
        return request;
    }
    // A chat request with a task added. The TaskSpec is what turns the tool scope from board to
    // task and makes a worktree possible. The branch is a parameter so that tests can pass one git
    // refuses.
    setup::SessionRequest task(std::string folder, std::string branch = "task/ab12") {
        auto request = chat(std::move(folder));
        request.task = setup::TaskSpec{"ab12", std::move(branch)};
        return request;
    }
    // The parameters of the newest session/new, or a null value if the adapter was never asked for
    // a session. In a loop this is the session of the current round.
    static Json last_new(const FakeAgent& fake) {
        auto opened = requests(fake, "session/new");
        return opened.empty() ? Json() : opened.back();
    }
    // Looks in the first tool server and matches the name exactly, case included. A missing header
    // gives an empty string, so a comparison with the expected value fails with a readable
    // message.
    static std::string header(const Json& params, std::string_view name) {
        for (const auto& h : params["mcpServers"][0]["headers"])
            if (h["name"] == name) return h["value"];
        return "";
    }

    FakeWorkspace ws_;
    // The test's own copy. A change here has no effect until it is handed over again with
    // set_settings.
    env::HostSettings settings_;
    // Shared with prep_.env, so settings and tokens changed through this pointer after SetUp are
    // seen by the next opening.
    std::shared_ptr<FakeHostEnv> host_ = std::make_shared<FakeHostEnv>();
    vesparol_testkit::LineCollector lines_;
    setup::Preparation prep_;
};

// Each refusal has its own exact message, which shows which check stopped the opening, and the two
// checks at the end show that it stopped before the network and before an adapter start.
TEST_F(OpenSession, IdsAndTheCredentialAreCheckedBeforeAnythingIsAsked) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    struct Case {
        std::string agent;
        std::string board;
        std::string failure;
    };
    // The length limit is tried on both sides: 41 characters are refused, while 40 pass and reach
    // the credential check. A dot, a space and a two-byte letter are refused as well. Agents other
    // than a1 have no token, so for them the credential error proves that both ids were accepted.
    const Case cases[] = {
        {std::string(41, 'a'), "b1", "invalid agent id"},
        {"", "b1", "invalid agent id"},
        {"a.1", "b1", "invalid agent id"},
        {"a\xC3\xA9", "b1", "invalid agent id"},
        {"a1", std::string(41, 'b'), "invalid board id"},
        {"a1", "b 1", "invalid board id"},
        // An empty board passes; the missing credential is what stops this one.
        {"a2", "", std::string(kNoCredential)},
        {std::string(40, 'a'), std::string(40, 'b'), std::string(kNoCredential)},
    };
    // SetUp has already connected a client to this workspace, so its requests are cleared before
    // the count that must stay at zero.
    ws_.clear_requests();
    for (const auto& c : cases) {
        auto request = chat();
        request.agent = c.agent;
        request.board = c.board;
        auto opened = open_with(request);
        ASSERT_FALSE(opened) << c.agent << " / " << c.board;
        EXPECT_EQ(opened.error(), c.failure) << c.agent << " / " << c.board;
    }
    EXPECT_TRUE(ws_.requests().empty());
    EXPECT_TRUE(codex.starts().empty());
}

// A chat without a folder, followed from the result through the session/new parameters to the
// probe. The tool scope, the session id and the token travel as headers of the one tool server.
TEST_F(OpenSession, AChatCarriesTheToolServerWithTheAgentsTokenUnderBoardScope) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    auto opened = open_with(chat());
    ASSERT_TRUE(opened) << opened.error();
    // A chat result has no worktree key, not even an empty one.
    EXPECT_EQ(keys_of(*opened), (std::vector<std::string>{"session_id", "modes", "models", "cwd", "cwd_kind"}));
    EXPECT_EQ((*opened)["cwd_kind"], "scratch");

    auto params = last_new(codex);
    ASSERT_TRUE(params.is_object());
    EXPECT_EQ(params["mcpServers"][0]["url"], ws_.address() + "/mcp");
    EXPECT_EQ(header(params, "Authorization"), "Bearer " + std::string(kAgentToken));
    EXPECT_EQ(header(params, "X-Vesparol-Tools"), "board");
    EXPECT_EQ(header(params, "X-Vesparol-Session"), "rec_9");
    EXPECT_FALSE(params.contains("_meta")) << "only Claude takes the token in its settings";
    // The probe went first, with the agent's token, never the person's.
    auto probes = ws_.requests("POST", "/mcp");
    // Exactly one, because the 401 settles the probe at the first attempt.
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].header("Authorization"), "Bearer " + std::string(kAgentToken));
}

// The header keeps the variable reference as literal text, and the value travels apart from it in
// the session's env under the same name. The two names must stay equal, or the reference would
// have nothing to resolve to.
TEST_F(OpenSession, ClaudeGetsThePlaceholderInItsHeaderAndTheTokenInItsSettings) {
    auto& claude = fake("claude-agent-acp", script_with(Json::object()));
    auto request = chat();
    request.key = RuntimeKey::of("claude", "", "");
    auto opened = open_with(request);
    ASSERT_TRUE(opened) << opened.error();
    auto params = last_new(claude);
    EXPECT_EQ(header(params, "Authorization"), "Bearer ${VESPAROL_SESSION_TOKEN}");
    EXPECT_EQ(params["_meta"]["claudeCode"]["options"]["env"]["VESPAROL_SESSION_TOKEN"], kAgentToken);
    EXPECT_EQ(header(params, "X-Vesparol-Tools"), "board");
}

// The address is used in two ways: as held for finding the token, and without its trailing slashes
// for building the tool URL. Trimming it before the lookup would lose the tokens stored under the
// longer spelling.
TEST_F(OpenSession, AnAddressEndingInSlashesGivesTheSameToolAddressButKeepsItsTokenKey) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    settings_.workspace = ws_.address() + "//";
    host_->set_settings(settings_);
    auto first = open_with(chat());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), kNoCredential) << "the token is stored under the address as held";

    host_->put_token(ws_.address() + "//", "a1", std::string(kAgentToken));
    auto opened = open_with(chat());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(last_new(codex)["mcpServers"][0]["url"], ws_.address() + "/mcp");
    auto probes = ws_.requests("POST", "/mcp");
    // Two openings but one probe: the first stopped at the missing credential, which is therefore
    // checked before the tool server is asked.
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].target, "/mcp");
}

// A task with a folder is used here because it has the most steps left after the probe. None of
// them may start: no settings are read for pruning and no adapter is launched.
TEST_F(OpenSession, AnUnreachableToolServerOpensNothing) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    ws_.script_default("POST", "/mcp", Answer::empty(503));
    auto opened = open_with(task(work_.path().string()));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "vesparol tools unreachable: the workspace answered 503");
    // The 503 is tried twice before it becomes the error, which carries the status of the answer.
    EXPECT_EQ(ws_.requests("POST", "/mcp").size(), 2u);
    EXPECT_TRUE(ws_.requests("GET", kSettingsPath).empty()) << "no worktree work after a failed probe";
    EXPECT_TRUE(codex.starts().empty());
}

// Fails the opening at two different depths and looks at the disk after each, then opens for real
// to show that a folder does stay when there is a session to use it.
TEST_F(OpenSession, AChatInAScratchFolderKeepsItOnlyWhenTheSessionOpens) {
    const fs::path scratch_root = data_.path() / std::string(agent::kScratchFolder);
    // The error code overload gives an empty range when the root does not exist yet, so a root
    // that was never made counts as no folders instead of throwing.
    auto scratch_folders = [&] {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(scratch_root, ec)) found.push_back(entry.path());
        return found;
    };
    // An adapter that cannot take the tool server fails the opening after the folder was made.
    const Json no_http = Json::parse(R"({"protocolVersion":1,"agentCapabilities":{},"authMethods":[]})");
    // Only the initialize answer is replaced. It names no HTTP support for tool servers, so the
    // adapter starts normally and is refused afterwards.
    fake("codex-acp", script_with(Json{{"initialize", {{"result", no_http}}}}));
    struct Case {
        std::uint16_t probe_status;
        const char* failure;
    };
    // With 503 the opening ends at the probe. With 401 the probe passes and the opening gets as
    // far as the adapter, which then cannot take the tool server.
    const Case cases[] = {
        {503, "vesparol tools unreachable: the workspace answered 503"},
        {401, "this agent does not support HTTP MCP servers"},
    };
    for (const auto& c : cases) {
        ws_.script_default("POST", "/mcp", Answer::empty(c.probe_status));
        auto opened = open_with(chat());
        ASSERT_FALSE(opened) << c.failure;
        EXPECT_EQ(opened.error(), c.failure);
        EXPECT_TRUE(scratch_folders().empty()) << c.failure << ": the failed opening's folder is removed";
    }

    // The manager has already met an adapter without HTTP support under this name. It is restarted
    // and the file in the search path replaced, so that the next opening starts the working fake,
    // and prep_ is given the new manager.
    restart_manager();
    fs::remove(search_.path() / "codex-acp");
    auto& codex = fake("codex-acp", script_with(Json::object()));
    manager();
    prep_.manager = manager_;
    auto opened = open_with(chat());
    ASSERT_TRUE(opened) << opened.error();
    const auto folders = scratch_folders();
    ASSERT_EQ(folders.size(), 1u);
    // The reported folder, the one on disk and the one the adapter was told must be the same. A
    // removal that ran on success as well would leave the session with a folder that is gone.
    EXPECT_EQ(fs::path((*opened)["cwd"].get<std::string>()), folders[0]);
    EXPECT_TRUE(folders[0].filename().string().starts_with("codex-")) << folders[0];
    EXPECT_EQ(last_new(codex)["cwd"], (*opened)["cwd"]);
}

TEST_F(OpenSession, AChatWhoseScratchFolderCannotBeMadeFailsWithTheFoldersReason) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    // The folder that holds the scratch folders is a file: neither the early making nor the
    // manager's own can succeed, and the opening must neither hang nor open elsewhere.
    write(data_.path() / std::string(agent::kScratchFolder), "a file where the folders go");
    auto opened = open_with(chat());
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("could not create session dir: ")) << opened.error();
    // Asks about sessions and not about starts, since the adapter may well have been launched
    // before the folder failed.
    EXPECT_TRUE(requests(codex, "session/new").empty());
    // The manager must not keep a working folder for a session that never came to be.
    EXPECT_TRUE(block_on(runtime_, manager().session_cwds()).empty());
}

// Adds a real repository with a place for task worktrees. Task openings either get a worktree
// there, fall back to a plain folder with a reason, or end in scratch, and on the way they may
// prune worktrees of tasks that have landed.
class OpenTask : public OpenSession {
protected:
    fs::path main() const { return repo_.main_path; }
    // Opens a session straight through the manager, past open_session, to put an idle session in a
    // folder of choice. It uses EXPECT because ASSERT cannot be used in a function that returns a
    // value. A failure gives an empty id.
    std::string open_id_in(const fs::path& folder) {
        fs::create_directories(folder);
        auto opened = open(codex_, folder);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error());
        return opened ? (*opened)["session_id"].get<std::string>() : std::string();
    }
    // Writes the setting that decides whether the branch of a pruned worktree survives it. The
    // record itself matters too: without one, nothing is pruned.
    void keep_branches(bool keep) {
        ws_.script_default("GET", std::string(kSettingsPath),
                           settings_answer(Json::array({{{"id", "s1"}, {"git_keep_task_branches", keep}}})));
    }

    TaskRepo repo_;
};

// The worktree path is compared in three places: the worktree object, the reported cwd and the cwd
// sent to the adapter. A session left in the main checkout would pass the first and fail the
// others.
TEST_F(OpenTask, ATaskInARepositoryWorksInItsWorktree) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    keep_branches(true);
    auto opened = open_with(task(main().string()));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(keys_of(*opened),
              (std::vector<std::string>{"session_id", "modes", "models", "cwd", "cwd_kind", "worktree"}));
    EXPECT_EQ((*opened)["cwd_kind"], "worktree");
    const Json& made = (*opened)["worktree"];
    // These are the keys of a worktree that was made. The failure case uses a separate
    // worktree_error key beside it and leaves this object out.
    EXPECT_EQ(keys_of(made), (std::vector<std::string>{"path", "branch", "base", "main", "created"}));
    EXPECT_EQ(made["branch"], "task/ab12");
    EXPECT_EQ(made["created"], true);
    ASSERT_TRUE(made["path"].is_string());
    EXPECT_TRUE(fs::is_directory(made["path"].get<std::string>()));
    EXPECT_EQ((*opened)["cwd"], made["path"]);

    auto params = last_new(codex);
    EXPECT_EQ(params["cwd"], made["path"]) << "the session runs in the worktree";
    EXPECT_EQ(header(params, "X-Vesparol-Tools"), "task");
    EXPECT_EQ(header(params, "Authorization"), "Bearer " + std::string(kAgentToken));
}

// The tool scope follows from the task and the folder from the flag, so the two can differ: task
// tools in the main checkout. Leaving out worktree_error matters as well, because not wanting a
// worktree is no failure.
TEST_F(OpenTask, StayingInTheFolderKeepsTheTaskScopeButMakesNoWorktree) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    keep_branches(true);
    auto request = task(main().string());
    request.stay_in_folder = true;
    auto opened = open_with(request);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["cwd_kind"], "folder");
    EXPECT_FALSE(opened->contains("worktree"));
    EXPECT_FALSE(opened->contains("worktree_error"));
    auto params = last_new(codex);
    EXPECT_EQ(params["cwd"], main().string());
    EXPECT_EQ(header(params, "X-Vesparol-Tools"), "task");
    EXPECT_FALSE(fs::exists(repo_.worktrees));
    // The main checkout counts as one, so 1 means that no other was added.
    EXPECT_EQ(repo_.worktree_count(), 1u);
}

// Git allows no two dots in a row in a branch name, so the worktree cannot be made. The opening
// still succeeds in the folder it would have branched from, and worktree_error says why.
TEST_F(OpenTask, AnUnusableBranchOpensInTheFolderWithTheReasonAndTheFoldersKind) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    keep_branches(true);
    // The same repository reached as a local clone of the board's repository.
    const std::string remote = GitRepo::web_remote("git.example", "acme/app");
    TempHome clones;
    // The clone lies at acme/app below the root, the same path as in the remote, and its origin
    // names that remote. This is how the repository case finds a local folder without being given
    // one.
    GitRepo clone = GitRepo::init(clones.path() / "acme" / "app");
    clone.set_origin(remote);
    settings_.clone_roots = {clones.path().string()};
    host_->set_settings(settings_);

    struct Case {
        std::string folder;
        std::string repository;
        std::string kind;
        fs::path cwd;
    };
    // The first case names a folder, the second leaves it empty and gives only the repository. The
    // kind must tell the two apart even though both fell back for the same reason.
    const Case cases[] = {
        {main().string(), "", "folder", main()},
        {"", remote, "repo", clone.path()},
    };
    for (const auto& c : cases) {
        auto request = task(c.folder, "bad..branch");
        request.repository = c.repository;
        auto opened = open_with(request);
        ASSERT_TRUE(opened) << c.kind << ": " << opened.error();
        EXPECT_EQ((*opened)["cwd_kind"], c.kind);
        EXPECT_FALSE(opened->contains("worktree")) << c.kind;
        ASSERT_TRUE((*opened)["worktree_error"].is_string()) << c.kind;
        EXPECT_FALSE((*opened)["worktree_error"].get<std::string>().empty()) << c.kind;
        EXPECT_EQ(last_new(codex)["cwd"], c.cwd.string()) << c.kind;
        EXPECT_EQ(header(last_new(codex), "X-Vesparol-Tools"), "task") << c.kind;
    }
    EXPECT_EQ(repo_.worktree_count(), 1u);
}

// A folder that does not exist is not an error for a task. The session moves to scratch, and since
// no worktree was ever tried there is no worktree_error either.
TEST_F(OpenTask, AFolderThatOpensNothingGivesAScratchSessionWithoutWorktreeKeys) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    keep_branches(true);
    auto opened = open_with(task((repo_.root / "missing").string()));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["cwd_kind"], "scratch");
    EXPECT_FALSE(opened->contains("worktree"));
    EXPECT_FALSE(opened->contains("worktree_error"));
    EXPECT_NE(last_new(codex)["cwd"], (repo_.root / "missing").string());
    EXPECT_TRUE(ws_.requests("GET", kSettingsPath).empty()) << "no worktree, no pruning, nothing asked";
}

// The landed worktree would qualify for removal, as the next test shows. Here the settings are
// asked for once and come back empty, and the missing choice about branches is enough to leave the
// worktree and its idle session alone.
TEST_F(OpenTask, WithoutASettingsRecordNothingIsPruned) {
    fake("codex-acp", script_with(Json::object()));
    ws_.script_default("GET", std::string(kSettingsPath), settings_answer(Json::array()));
    auto landed = repo_.landed_task("task/x1");
    auto idle = open_id_in(landed);
    auto opened = open_with(task(main().string()));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["cwd_kind"], "worktree");
    EXPECT_EQ(ws_.requests("GET", kSettingsPath).size(), 1u);
    EXPECT_TRUE(fs::exists(landed));
    EXPECT_TRUE(has_record(idle));
}

// One opening sets off the whole clean-up of another task's worktree. The test surrounds that
// worktree with things that must go (a session inside it, its branch, a process) and things that
// must stay (a session beside it, the adapter, the new worktree).
TEST_F(OpenTask, ALandedIdleWorktreeIsRemovedItsSessionsClosedAndWhatItLeftRunningReaped) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    keep_branches(false);
    const fs::path landed = repo_.landed_task("task/x1");
    // The session sits in a subfolder, so matching the worktree path alone would miss it. Making
    // that folder does not dirty the worktree, since git does not report empty folders.
    const auto inside = open_id_in(landed / "src");
    // A sibling whose name begins with the removed one's is not inside it.
    const auto beside = open_id_in(landed.string() + "0");
    // Both sessions use the same runtime key. The process id is kept to show at the end that
    // closing one session left the adapter running.
    const pid_t adapter = codex.starts().back()["pid"].get<pid_t>();

    // Something a task started in its worktree, as an adapter's child would carry it.
    proc::SpawnRequest spawn{.program = "/bin/sh",
                             .args = {"-c", "sleep 300; :", "left-behind", (landed / "server").string()},
                             .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "VESPAROL_AGENT_HOST=1"}};
    auto left = proc::spawn(spawn);
    ASSERT_TRUE(left.has_value());

    auto opened = open_with(task(main().string()));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["cwd_kind"], "worktree");
    EXPECT_FALSE(fs::exists(landed));
    EXPECT_TRUE(repo_.app.git({"branch", "--list", "task/x1"}).empty()) << "branches are not kept";
    // Exactly one close reaches the adapter. A plain text prefix match on the path would have
    // closed the sibling too.
    EXPECT_EQ(closed_ids(codex), std::vector<std::string>{inside});
    EXPECT_FALSE(has_record(inside));
    EXPECT_TRUE(has_record(beside));
    EXPECT_TRUE(fs::exists((*opened)["worktree"]["path"].get<std::string>())) << "the new worktree stays";

    // Reaping may go on after the opening has returned, so it is waited for before the process is
    // examined.
    block_on(runtime_, manager_->reaps_ended());
    EXPECT_TRUE(wait_until([&] { return process_dead(left->pid); }));
    // If the reap did not work, this ends the process group so that waitpid below does not sit out
    // the 300 seconds. The test then still fails, by the expectation above and by the signal.
    if (!process_dead(left->pid)) ::kill(-left->pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(left->pid, &status, 0), left->pid);
    // SIGTERM proves that the reap ended it, because the fallback above uses SIGKILL. The test is
    // the parent, so the status stays available until waitpid collects it.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_FALSE(process_dead(adapter)) << "the adapter is never reaped";
}

// Three openings take different ways through the code: a refused branch, a folder name that opens
// nothing, and a worktree that is made while a landed one waits for pruning. Both logs are
// searched, the opening's own and the agent side's.
TEST_F(OpenTask, NoTokenReachesALogLine) {
    fake("codex-acp", script_with(Json::object()));
    keep_branches(false);
    repo_.landed_task("task/x1");
    ASSERT_TRUE(open_with(task(main().string(), "bad..branch")));
    ASSERT_TRUE(open_with(task("vault:nowhere")));
    ASSERT_TRUE(open_with(task(main().string())));
    // Waits for the reaping first, so that lines written late are searched as well.
    block_on(runtime_, manager_->reaps_ended());
    // Without this check the loops below would also pass on an empty log.
    EXPECT_FALSE(lines_.lines().empty()) << "the storage root that does not open is logged";
    for (const auto& line : lines_.lines()) EXPECT_EQ(line.find(kAgentToken), std::string::npos) << line;
    for (const auto& line : agent_lines()) EXPECT_EQ(line.find(kAgentToken), std::string::npos) << line;
}

}  // namespace
}  // namespace vesparol_agent_host::manager_testing
