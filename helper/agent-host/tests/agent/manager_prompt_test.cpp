// Prompting sessions on fake adapters: what "session/prompt" carries, moving a session to the
// caller's key, the busy mark and the live cap around a prompt, and the one repair of a
// Claude adapter too old for the model, with a recorder standing in for npm.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/agent/upgrade.hpp"
#include "agent-host/src/install/pins.hpp"
#include "agent-host/tests/agent/sessions_fixture.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/recorder.hpp"
#include "testkit/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace agent = vesparol_agent_host::agent;
namespace rt = vesparol_agent_host::rt;
using namespace std::chrono_literals;
using agent::Json;
using agent::RuntimeKey;
using vesparol_testkit::block_on;
using vesparol_testkit::FakeAgent;
using vesparol_testkit::process_dead;
using vesparol_testkit::wait_until;

using vesparol_agent_host::manager_testing::init_result;
using vesparol_agent_host::manager_testing::script_with;

// The repair is set off by this text, not by the error code: other errors in these tests are
// handed back without asking npm.
constexpr std::string_view kTooOld =
    "Claude Code 2.0.1 does not support this model; version 2.1.0 or newer is required";
constexpr std::string_view kPackage = "@agentclientprotocol/claude-agent-acp";

// How a fake answers a prompt with Claude Code's too-old message, and the failure text it makes.
Json too_old_step() { return {{"error", {{"code", -32603}, {"message", std::string(kTooOld)}}}}; }
// What the caller sees for a protocol error is "agent error", the code and the message; the
// repair's own explanations are added behind this text.
const std::string kTooOldFailure = "agent error -32603: " + std::string(kTooOld);

// A failed repair keeps the adapter's message in front and adds the reason, so the caller learns
// both what went wrong and why it was not put right.
std::string upgrade_failed(const std::string& reason) {
    return kTooOldFailure + " Vesparol could not update the local agent adapter: " + reason + ".";
}

// An adapter that reopens sessions by loading, as every reopened session here needs.
Json loading_script(Json methods = Json::object()) {
    // Replaces any "initialize" step the caller passed, so the offer to load sessions is always in
    // the script.
    methods["initialize"] = {{"result", init_result({{"loadSession", true}})}};
    return script_with(std::move(methods));
}

// Reads the bytes unchanged, which the exact comparisons of the pin file need. A file that cannot
// be opened gives an empty text, just like an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Adds a recording npm and two ways to prompt to the sessions fixture: prompt() waits for the
// answer, while spawn_prompt() leaves it running until finish(), for tests in which two prompts
// overlap.
class Prompting : public vesparol_agent_host::manager_testing::SessionsFixture {
protected:
    // The arguments are taken by value because a coroutine keeps its own copies of them. The
    // shared pointer thereby holds the manager until the prompt ends, even when the fixture swaps
    // it for another in the meantime.
    static rt::Task<std::expected<Json, std::string>> prompt_task(std::shared_ptr<agent::AgentManager> manager,
                                                                  std::string id, std::string text,
                                                                  std::optional<RuntimeKey> key) {
        auto prompting = manager->prompt(std::move(id), std::move(text), std::move(key));
        co_return co_await std::move(prompting);
    }
    std::expected<Json, std::string> prompt(const std::string& id, const std::string& text,
                                            std::optional<RuntimeKey> key = std::nullopt) {
        manager();
        return block_on(runtime_, prompt_task(manager_, id, text, std::move(key)));
    }
    rt::JoinHandle<std::expected<Json, std::string>> spawn_prompt(const std::string& id, const std::string& text) {
        manager();
        return rt::spawn(runtime_, prompt_task(manager_, id, text, std::nullopt));
    }
    // A task that ended without a result is turned into an ordinary error, so tests have one kind
    // of failure to look at.
    std::expected<Json, std::string> finish(rt::JoinHandle<std::expected<Json, std::string>>& handle) {
        auto joined = block_on(runtime_, handle.join());
        if (!joined) return std::unexpected(std::string("the prompt's task did not end"));
        return std::move(*joined);
    }
    // Copies the key out through edit_state, the same door by which tests change the state.
    RuntimeKey last_key() {
        RuntimeKey key;
        edit_state([&](agent::ManagerState& state) { key = state.last_key; });
        return key;
    }

    // An npm in the lookup folder that writes down its arguments, PATH, folder, input and
    // process id (and a child's) under `npm_dir_`, then runs `then`.
    void npm(const std::string& then) {
        // The paths are placed between single quotes in the shell text. `cat` returns only at the
        // end of input, so an npm started with an open input would hang here. `then` comes last
        // and so decides the output and the exit status; `$$` is the shell itself, whose children
        // `then` may start.
        const auto d = npm_dir_.path().string();
        vesparol_testkit::write_recorder(search_.path() / "npm", npm_dir_.path() / "argv",
                                         "printf '%s' \"$PATH\" > '" + d + "/path'; pwd -P > '" + d + "/cwd'; cat > '" +
                                             d + "/stdin'; echo $$ > '" + d + "/pid'; " + then);
        // An earlier search may have remembered that there was no npm or another one.
        lookup_.programs()->clear_cache();
    }
    std::vector<std::vector<std::string>> npm_runs() const {
        return vesparol_testkit::recorded_runs(npm_dir_.path() / "argv");
    }
    fs::path pins_file() const { return data_.path() / std::string(agent::kPinsFile); }

    // The key as a caller gives it, with no model. Records hold the canonical form with "fable",
    // so it does not equal the key of a stored session.
    const RuntimeKey claude_ = RuntimeKey::of("claude", "", "");
    vesparol_testkit::TempHome npm_dir_;
};

// ---- The request ----

TEST_F(Prompting, ThePromptCarriesTheLiveIdAndOneTextBlockAndTheAnswerComesBackAsItIs) {
    // The field `n` means nothing to the manager; it is there to show that the answer is passed on
    // whole.
    auto& codex = fake("codex-acp", script_with({{"session/prompt", {{"result", {{"stopReason", "end_turn"}, {"n", 7}}}}}}));
    auto id = open_id(codex_);
    // Moves the test clock on, so that last_used can equal now() only if the prompt has set it.
    advance(5s);
    auto answer = prompt(id, "line one\n\"two\" ü");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"stopReason":"end_turn","n":7})");
    auto sent = requests(codex, "session/prompt");
    ASSERT_EQ(sent.size(), 1u);
    // The expected text goes through the parser and back, so both sides are written the same way
    // and the newline, the quotes and the ü are compared after equal escaping.
    EXPECT_EQ(sent[0].dump(), Json::parse(R"({"sessionId":"fake-session-1","prompt":[{"type":"text","text":"line one\n\"two\" ü"}]})").dump());
    auto stored = record(id);
    EXPECT_FALSE(stored.is_busy());
    EXPECT_EQ(stored.last_used, now()) << "the prompt's end is the session's last use";
}

// ---- Moving to the caller's key ----

TEST_F(Prompting, NoKeyOrTheSessionsOwnKeyParksNothingAndOnlyAKeyBecomesTheLastUsedOne) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    auto id = open_id(codex_);
    const auto generation = record(id).generation;
    const auto other = RuntimeKey::of("codex", "elsewhere", "");
    // Opening the session has already made its key the last-used one. A foreign value here makes
    // both outcomes visible: the prompt without a key leaves it, the one with a key replaces it.
    edit_state([&](agent::ManagerState& state) { state.last_key = other; });

    ASSERT_TRUE(prompt(id, "a"));
    EXPECT_EQ(last_key(), other) << "a prompt without a key leaves the last-used key";
    ASSERT_TRUE(prompt(id, "b", codex_));
    EXPECT_EQ(last_key(), codex_);

    EXPECT_EQ(record(id).generation, generation);
    EXPECT_EQ(record(id).key, codex_);
    EXPECT_TRUE(closed_ids(codex).empty());
    EXPECT_EQ(codex.starts().size(), 1u);
    EXPECT_EQ(requests(codex, "session/prompt").size(), 2u);
}

// Compared as given, claude_ with its empty model would differ from the stored "fable", and each
// such prompt would close the session and start another adapter. Made canonical first, the two are
// equal and nothing moves.
TEST_F(Prompting, AKeyIsComparedOnceCanonicalSoAClaudeKeyWithoutAModelMovesNothing) {
    auto& claude = fake("claude-agent-acp", loading_script());
    auto id = open_id(claude_);
    const auto before = record(id);
    ASSERT_EQ(before.key, RuntimeKey::of("claude", "fable", ""));
    ASSERT_TRUE(prompt(id, "x", claude_));
    EXPECT_EQ(record(id).key, before.key);
    EXPECT_EQ(record(id).generation, before.generation);
    EXPECT_EQ(last_key(), before.key);
    EXPECT_TRUE(closed_ids(claude).empty());
    EXPECT_EQ(claude.starts().size(), 1u);
}

// A move has three parts: the session is closed in the adapter it leaves, a process for the new
// key is started, and the session is loaded there under the same id. The old process stays, since
// it still serves the old key.
TEST_F(Prompting, AnotherModelMovesTheSessionToANewAdapterAndTheOldOneKeepsRunning) {
    auto& claude = fake("claude-agent-acp", loading_script());
    auto id = open_id(claude_);
    const RuntimeKey old_key = record(id).key;
    const auto old_generation = generation_of(old_key);
    const pid_t old_pid = claude.starts()[0]["pid"].get<pid_t>();
    // Only the process started next answers so.
    claude.set_script(loading_script({{"session/prompt", {{"result", {{"stopReason", "new-process"}}}}}}));

    const auto wanted = RuntimeKey::of("claude", "sonnet", "");
    auto answer = prompt(id, "hi", wanted);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["stopReason"], "new-process");

    auto stored = record(id);
    EXPECT_EQ(stored.key.brand, "claude");
    EXPECT_EQ(stored.key.model, "sonnet");
    EXPECT_NE(stored.generation, old_generation);
    EXPECT_EQ(stored.generation, generation_of(stored.key));
    EXPECT_EQ(last_key(), stored.key);
    // The prompt may be answered before the old adapter has noted the close, so this is waited
    // for.
    ASSERT_TRUE(claude.wait_until([&] { return closed_ids(claude) == std::vector<std::string>{id}; }))
        << "parked in the old adapter";
    auto loads = requests(claude, "session/load");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]["sessionId"], id);
    EXPECT_EQ(claude.starts().size(), 2u);
    // The old key still leads to the same running process, unlike after an upgrade, where the old
    // process is ended.
    EXPECT_EQ(generation_of(old_key), old_generation);
    EXPECT_FALSE(process_dead(old_pid));
}

// Moving closes the session in its adapter, which would cut off the prompt running there. The busy
// session is therefore prompted where it is, and the same key moves it once the mark is gone.
TEST_F(Prompting, ABusySessionKeepsItsAdapterAndAnIdleOneMovesLater) {
    auto& codex = fake("codex-acp", loading_script());
    auto id = open_id(codex_);
    const auto generation = record(id).generation;
    block_on(runtime_, manager().mark_busy(id, true));  // another prompt still runs on it

    const auto wanted = RuntimeKey::of("codex", "second", "");
    ASSERT_TRUE(prompt(id, "while busy", wanted));
    EXPECT_EQ(record(id).key, codex_);
    EXPECT_EQ(record(id).generation, generation);
    // The wish is remembered although the session did not follow it.
    EXPECT_EQ(last_key(), wanted);
    EXPECT_TRUE(closed_ids(codex).empty());
    EXPECT_EQ(codex.starts().size(), 1u);

    block_on(runtime_, manager().mark_busy(id, false));
    ASSERT_TRUE(prompt(id, "idle now", wanted));
    EXPECT_EQ(record(id).key, wanted);
    EXPECT_EQ(record(id).generation, generation_of(wanted));
    EXPECT_EQ(codex.starts().size(), 2u);
    EXPECT_EQ(requests(codex, "session/load").size(), 1u);
}

TEST_F(Prompting, AnUnknownBrandFailsBeforeAnythingIsTouched) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    auto id = open_id(codex_);
    const auto before = record(id);
    // Without this step a last_used wrongly set by the failed prompt would equal the old value and
    // go unnoticed.
    advance(1min);
    auto answer = prompt(id, "x", RuntimeKey::of("nope", "m", ""));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "unsupported agent brand `nope`");
    auto after = record(id);
    EXPECT_EQ(after.last_used, before.last_used);
    EXPECT_EQ(after.busy, before.busy);
    EXPECT_EQ(after.key, codex_);
    EXPECT_EQ(last_key(), codex_);
    EXPECT_TRUE(requests(codex, "session/prompt").empty());
}

// The id has no record, and a prompt must not create one. The known session is checked too, so
// that the failure is seen to touch nobody else.
TEST_F(Prompting, AnUnknownSessionIsToldToOpenTheChatAgainAndNoRecordAppears) {
    auto& codex = fake("codex-acp", script_with(Json::object()));
    auto id = open_id(codex_);
    const auto before = record(id);
    advance(1s);
    auto answer = prompt("ghost", "x");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "unknown agent session - open the chat again");
    EXPECT_FALSE(has_record("ghost"));
    EXPECT_EQ(record(id).last_used, before.last_used);
    EXPECT_EQ(record(id).generation, before.generation);
    EXPECT_TRUE(requests(codex, "session/prompt").empty());
}

// ---- Failures that are not repaired ----

TEST_F(Prompting, FailuresOtherThanAClaudeRepairAreGivenBackAfterOneSend) {
    // This npm would offer a far newer version, so the empty list of runs at the end means that it
    // was not asked, not that it had nothing to give.
    npm("echo 9.9.9");
    struct Case {
        const char* name;
        const char* brand;
        const char* program;
        Json step;
        bool override_claude;
        std::string failure;
    };
    // The same too-old message is given back bare for codex, because only Claude is repaired. With
    // an override the repair is refused before npm is asked, as the manager does not replace a
    // program chosen in the settings.
    const std::vector<Case> cases = {
        {"protocol error", "codex", "codex-acp", {{"error", {{"code", -32000}, {"message", "boom"}}}}, false,
         "agent error -32000: boom"},
        {"stream ends", "codex", "codex-acp", {{"exit", 3}}, false, "agent exited before responding"},
        {"codex too old", "codex", "codex-acp", too_old_step(), false, kTooOldFailure},
        {"claude protocol error", "claude", "claude-agent-acp", {{"error", {{"code", 1}, {"message", "no"}}}}, false,
         "agent error 1: no"},
        {"claude override", "claude", "claude-agent-acp", too_old_step(), true,
         upgrade_failed("the adapter path set in Settings is too old for this model - update that install or clear the override")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_manager();
        // The row's name is part of the fake's name, so each row has records of its own. A link
        // then puts it under the program name the lookup searches for, in place of the link from
        // the row before.
        auto& adapter = fake(std::string(c.program) + "-" + c.name, script_with({{"session/prompt", c.step}}));
        fs::remove(search_.path() / c.program);
        fs::create_symlink(adapter.program(), search_.path() / c.program);
        lookup_.programs()->clear_cache();
        if (c.override_claude) manager().set_adapter_overrides(adapter.program().string(), "", "", "", "");
        auto id = open_id(RuntimeKey::of(c.brand, "", ""));
        auto answer = prompt(id, "x");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.failure);
        EXPECT_EQ(requests(adapter, "session/prompt").size(), 1u);
        EXPECT_EQ(adapter.starts().size(), 1u);
        // An adapter that ended may have taken the record with it; where one is left, it must not
        // stay busy.
        if (has_record(id)) {
            EXPECT_FALSE(record(id).is_busy());
        }
    }
    EXPECT_TRUE(npm_runs().empty());
    EXPECT_FALSE(fs::exists(pins_file()));
}

// A busy session is never the one to park, and the cap is checked again when the mark falls. If
// the failure left the mark, the session would count as in use for good.
TEST_F(Prompting, AFailedPromptClearsItsBusyMarkAndAFifthLiveIdleSessionIsParkedRightAfter) {
    auto& codex = fake("codex-acp", script_with({{"session/prompt", {{"error", {{"code", 5}, {"message", "bad"}}}}}}));
    std::vector<std::string> ids;
    // The steps of one second give the sessions different last uses, which makes ids[0] plainly
    // the longest idle.
    for (int i = 0; i < 4; ++i) {
        ids.push_back(open_id(codex_));
        advance(1s);
    }
    add_live("fifth", codex_);
    advance(1s);
    EXPECT_FALSE(prompt(ids[3], "x"));
    EXPECT_FALSE(record(ids[3]).is_busy());
    EXPECT_TRUE(logged("[vesparol agent] 4 idle sessions live, parking the longest-idle one (" + ids[0] + ")"));
    // Generation 0 marks a parked session: the record stays but belongs to no running adapter.
    EXPECT_EQ(record(ids[0]).generation, 0u);
    EXPECT_NE(record(ids[3]).generation, 0u);
    ASSERT_TRUE(codex.wait_until([&] { return closed_ids(codex) == std::vector<std::string>{ids[0]}; }));
}

// ---- The Claude adapter upgrade ----

TEST_F(Prompting, EachReasonAnUpgradeFailsForIsToldAndNothingIsPinnedOrRestarted) {
    // Keeps the hanging row short.
    timings_.npm_query = 500ms;
    auto& claude = fake("claude-agent-acp", loading_script({{"session/prompt", too_old_step()}}));
    // An adapter started after an upgrade would come through npx, so its empty list of starts
    // shows that no row got that far.
    auto& npx = fake("npx", loading_script());
    auto id = open_id(claude_);
    struct Case {
        const char* name;
        std::string npm;  // empty: no npm at all
        std::string reason;
    };
    // "exit 1" prints a good version first, so the exit status outweighs the output. The last two
    // rows are readable but not newer than the built-in 0.109.0: equal is refused, and 0.108.9 is
    // less, once its quotes are taken off.
    const std::vector<Case> cases = {
        {"no npm", "", "npm is not installed"},
        {"exit 1", "echo 0.200.0; exit 1", "the npm registry could not be reached"},
        {"hang", "sleep 60 & echo $! > '" + npm_dir_.path().string() + "/child'; wait", "the npm registry did not answer in time"},
        {"shell text", "echo '1.2.3 && x'", "npm returned an unexpected version `1.2.3 && x`"},
        {"no version", "echo", "npm returned an unexpected version ``"},
        {"same version", "echo 0.109.0", "no newer adapter is published yet (latest is 0.109.0)"},
        {"older version", "echo '\"0.108.9\"'", "no newer adapter is published yet (latest is 0.108.9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(search_.path() / "npm");
        // Files left by the row before would make the check below look at its processes, so both
        // are removed.
        fs::remove(npm_dir_.path() / "pid");
        fs::remove(npm_dir_.path() / "child");
        lookup_.programs()->clear_cache();
        if (!c.npm.empty()) npm(c.npm);
        // The adapter's records grow over the rows, so the one send expected is measured as a
        // difference.
        const auto prompts_before = requests(claude, "session/prompt").size();
        auto answer = prompt(id, "x");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), upgrade_failed(c.reason));
        EXPECT_EQ(requests(claude, "session/prompt").size(), prompts_before + 1);
        EXPECT_FALSE(record(id).is_busy());
        if (fs::exists(npm_dir_.path() / "child")) {
            // The whole group is ended at the limit, not just npm.
            pid_t shell = std::stoi(read_file(npm_dir_.path() / "pid"));
            // The script's background sleep. Ending the shell alone would leave it running for a
            // minute.
            pid_t child = std::stoi(read_file(npm_dir_.path() / "child"));
            EXPECT_TRUE(wait_until([&] { return process_dead(shell) && process_dead(child); }));
        }
    }
    // Every row but the first has an npm, and each of those asks it once.
    EXPECT_EQ(npm_runs().size(), cases.size() - 1);
    EXPECT_FALSE(fs::exists(pins_file()));
    EXPECT_EQ(manager().settings().claude_adapter_version().first, "0.109.0");
    EXPECT_EQ(claude.starts().size(), 1u);
    EXPECT_TRUE(npx.starts().empty());
    EXPECT_FALSE(logged("[vesparol agent] Claude adapter moved 0.109.0 -> 0.200.0 (model needs a newer Claude Code)"));
}

// Traces the whole repair: the adapter on PATH refuses, npm names 0.110.0, the pin is written, and
// because it is newer than the built-in version npx is now preferred to the program on PATH. The
// session is loaded there and the same text sent again.
TEST_F(Prompting, ASuccessfulUpgradePinsTheNewAdapterRestartsItAndSendsThePromptOnceMore) {
    auto& claude = fake("claude-agent-acp", loading_script({{"session/prompt", too_old_step()}}));
    auto& npx = fake("npx", loading_script({{"session/prompt", {{"result", {{"stopReason", "upgraded"}}}}}}));
    npm(R"(printf '"0.110.0"\n')");
    auto id = open_id(claude_);
    const pid_t old_pid = claude.starts()[0]["pid"].get<pid_t>();

    auto answer = prompt(id, "hello");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"stopReason":"upgraded"})");

    // npm was asked once, as a plain child: no input, PATH of the lookup, a folder of its own.
    auto runs = npm_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"view", std::string(kPackage), "version"}));
    EXPECT_EQ(read_file(npm_dir_.path() / "path"), lookup_.programs()->launch_path());
    // `pwd -P` prints the path with links resolved, so the expected folder is made canonical as
    // well; the newline is the one pwd adds.
    EXPECT_EQ(read_file(npm_dir_.path() / "cwd"), fs::canonical(fs::temp_directory_path()).string() + "\n");
    EXPECT_EQ(read_file(npm_dir_.path() / "stdin"), "");

    auto moved = agent_lines();
    EXPECT_EQ(std::count(moved.begin(), moved.end(),
                         "[vesparol agent] Claude adapter moved 0.109.0 -> 0.110.0 (model needs a newer Claude Code)"),
              1);
    // The exact bytes of the file: indented by two, with no newline at the end.
    EXPECT_EQ(read_file(pins_file()), "{\n  \"claude\": \"0.110.0\"\n}");
    EXPECT_EQ(manager().settings().claude_adapter_version().first, "0.110.0");

    ASSERT_EQ(npx.starts().size(), 1u);
    auto argv = npx.starts()[0]["argv"];
    EXPECT_NE(std::find(argv.begin(), argv.end(), std::string(kPackage) + "@0.110.0"), argv.end()) << argv.dump();
    EXPECT_NE(std::find(argv.begin(), argv.end(), "-y"), argv.end()) << argv.dump();

    // One send on each adapter; the refused prompt is repeated on the new process and not tried on
    // the old one again.
    EXPECT_EQ(requests(claude, "session/prompt").size(), 1u);
    auto second = requests(npx, "session/prompt");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["prompt"][0]["text"], "hello");
    // The new process does not know the session, so it has to load it under its old id before the
    // prompt can be sent.
    auto loads = requests(npx, "session/load");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]["sessionId"], id);

    auto stored = record(id);
    EXPECT_FALSE(stored.is_busy());
    EXPECT_EQ(stored.generation, generation_of(stored.key));
    EXPECT_TRUE(wait_until([&] { return process_dead(old_pid); })) << "no prompt ran on the old adapter";
}

// The repair is tried once per prompt. A second too-old answer gets its own closing sentence and
// starts no further upgrade; any other error is given back as it is.
TEST_F(Prompting, TheSecondSendsOutcomeAfterAnUpgrade) {
    struct Case {
        const char* name;
        Json step;
        std::string failure;  // empty: success
    };
    const std::vector<Case> cases = {
        {"still too old", too_old_step(),
         kTooOldFailure +
             " Vesparol updated the local agent adapter to the newest version and it still cannot run this model."},
        {"another failure", {{"error", {{"code", -32000}, {"message", "quota"}}}}, "agent error -32000: quota"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager with no pin starts the built-in adapter again.
        restart_manager();
        fs::remove(pins_file());
        // Takes away both fakes and npm of the row before, so each name is free for this row's
        // own.
        fs::remove_all(search_.path());
        fs::create_directories(search_.path());
        fake("claude-agent-acp", loading_script({{"session/prompt", too_old_step()}}));
        auto& npx = fake("npx", loading_script({{"session/prompt", c.step}}));
        const std::string latest = "0.110.0";
        npm("echo " + latest);
        auto id = open_id(claude_);
        auto answer = prompt(id, "x");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.failure);
        // One prompt on the new adapter, so its failure was not followed by another try.
        EXPECT_EQ(requests(npx, "session/prompt").size(), 1u);
        EXPECT_EQ(read_file(pins_file()), "{\n  \"claude\": \"" + latest + "\"\n}") << "the pin stays";
        EXPECT_FALSE(record(id).is_busy());
    }
}

// Both prompts fail for the same reason at nearly the same time. The one that comes second must
// find the upgrade done and simply move, or npm would be asked twice and the new adapter restarted
// under the first.
TEST_F(Prompting, TwoTooOldPromptsOnOneAdapterUpgradeItOnce) {
    auto& claude = fake("claude-agent-acp",
                        loading_script({{"session/prompt", {{"hold", "both"}, {"error", too_old_step()["error"]}}}}));
    auto& npx = fake("npx", loading_script());
    npm("echo 0.110.0");
    auto a = open_id(claude_);
    auto b = open_id(claude_);
    const pid_t old_pid = claude.starts()[0]["pid"].get<pid_t>();
    auto first = spawn_prompt(a, "a");
    auto second = spawn_prompt(b, "b");
    // Both have to be on the old adapter before either is answered; otherwise the second might
    // start after the upgrade and never meet the error.
    ASSERT_TRUE(claude.wait_until([&] { return claude.held().size() == 2; }));
    claude.release("both");
    auto answer_a = finish(first);
    auto answer_b = finish(second);
    ASSERT_TRUE(answer_a) << answer_a.error();
    ASSERT_TRUE(answer_b) << answer_b.error();
    EXPECT_EQ(npm_runs().size(), 1u);
    EXPECT_EQ(npx.starts().size(), 1u);
    EXPECT_EQ(requests(npx, "session/prompt").size(), 2u);
    auto moved = agent_lines();
    EXPECT_EQ(std::count_if(moved.begin(), moved.end(),
                            [](const std::string& line) { return line.find("Claude adapter moved") != std::string::npos; }),
              1);
    // The prompt that waited was reopened on the new adapter; the old one serves nobody now.
    EXPECT_TRUE(wait_until([&] { return process_dead(old_pid); }));
}

// After an upgrade the old process lives on for the prompt it still holds. It no longer serves new
// work, yet the manager has to keep track of it so that shutting down ends it too.
TEST_F(Prompting, ARetiringAdapterEndsAtShutDownEvenWithItsPromptStillHeld) {
    auto& claude = fake("claude-agent-acp",
                        loading_script({{"session/prompt",
                                         {{"calls", Json::array({{{"hold", "b"}, {"result", Json::object()}}, too_old_step()})}}}}));
    fake("npx", loading_script());
    npm("echo 0.110.0");
    auto a = open_id(claude_);
    auto b = open_id(claude_);
    const pid_t old_pid = claude.starts()[0]["pid"].get<pid_t>();
    // Sent first and waited for, so that it takes the held step and a's prompt the too-old one.
    auto held = spawn_prompt(b, "b");
    ASSERT_TRUE(claude.wait_until([&] { return claude.held().size() == 1; }));
    ASSERT_TRUE(prompt(a, "a"));
    ASSERT_FALSE(process_dead(old_pid));
    // The held step is never released, so the process ends by the shutdown and not by finishing
    // its work.
    restart_manager();
    EXPECT_TRUE(wait_until([&] { return process_dead(old_pid); }));
    auto answer_b = finish(held);
    EXPECT_FALSE(answer_b) << "its adapter ended under it";
}

// Prompt a is repaired while b is still being answered. Ending the old adapter at once would lose
// b's answer, so it is ended only when the last prompt on it is done.
TEST_F(Prompting, AnUpgradeLeavesTheOldAdapterToAPromptStillRunningOnIt) {
    auto& claude = fake("claude-agent-acp",
                        loading_script({{"session/prompt",
                                         {{"calls", Json::array({{{"hold", "b"}, {"result", {{"stopReason", "old-b"}}}},
                                                                 too_old_step()})}}}}));
    auto& npx = fake("npx", loading_script({{"session/prompt", {{"result", {{"stopReason", "new"}}}}}}));
    npm("echo 0.110.0");
    auto a = open_id(claude_);
    auto b = open_id(claude_);
    const pid_t old_pid = claude.starts()[0]["pid"].get<pid_t>();

    auto held = spawn_prompt(b, "b");
    ASSERT_TRUE(claude.wait_until([&] { return claude.held().size() == 1; }));
    auto answer_a = prompt(a, "a");
    ASSERT_TRUE(answer_a) << answer_a.error();
    EXPECT_EQ((*answer_a)["stopReason"], "new");
    EXPECT_EQ(npx.starts().size(), 1u);
    EXPECT_FALSE(process_dead(old_pid)) << "B's prompt still runs there";
    // Together with the live process this shows that the upgrade neither ended nor answered b.
    EXPECT_FALSE(held.is_finished());

    claude.release("b");
    auto answer_b = finish(held);
    ASSERT_TRUE(answer_b) << answer_b.error();
    // The answer comes from the old process, so b was not sent again on the new adapter, which
    // would have said "new".
    EXPECT_EQ((*answer_b)["stopReason"], "old-b");
    EXPECT_TRUE(wait_until([&] { return process_dead(old_pid); })) << "ended once B's prompt ended";
    // b's prompt and a's refused one; the third send, a's repeat, went to npx.
    EXPECT_EQ(requests(claude, "session/prompt").size(), 2u);
    EXPECT_EQ(requests(npx, "session/prompt").size(), 1u);
}

// ---- npm's answer ----

TEST(NpmVersion, OnlyAPlainVersionIsTaken) {
    // Longer than the 200 characters an error quotes, so the cut can be seen.
    const std::string long_text(300, 'v');
    struct Case {
        std::string output;
        std::string version;  // empty: refused with `quoted`
        std::string quoted;
    };
    // Blanks are trimmed first and quotes after, so a blank inside the quotes stays and makes the
    // text unfit. The byte 0xFF is not valid UTF-8 and is quoted as the replacement character,
    // whose three bytes are EF BF BD. Two lines are refused whole; the first is not taken by
    // itself.
    const std::vector<Case> cases = {
        {"0.110.0\n", "0.110.0", ""},
        {"\"0.110.0\"\n", "0.110.0", ""},
        {"  \"\"1.2.3-beta.1\"\" \r\n", "1.2.3-beta.1", ""},
        {"1.2.3+build-7", "1.2.3+build-7", ""},
        {"1.2.3 && x", "", "1.2.3 && x"},
        {"1.2.3;rm -rf /", "", "1.2.3;rm -rf /"},
        {"\" 1.2.3\"", "", " 1.2.3"},
        {"1.2", "", "1.2"},
        {"", "", ""},
        {"1.2.3\n4.5.6", "", "1.2.3\n4.5.6"},
        {"1.2.\xff", "", "1.2.\xEF\xBF\xBD"},
        {long_text, "", long_text.substr(0, 200)},
    };
    for (const auto& c : cases) {
        // Judges only the form of the output. Whether the version is newer than the present one is
        // decided elsewhere, as the upgrade tests show.
        auto got = agent::npm_version(c.output);
        if (!c.version.empty()) {
            ASSERT_TRUE(got) << c.output << ": " << got.error();
            EXPECT_EQ(*got, c.version);
        } else {
            ASSERT_FALSE(got) << c.output << " taken as " << *got;
            EXPECT_EQ(got.error(), "npm returned an unexpected version `" + c.quoted + "`");
        }
    }
}

}  // namespace
