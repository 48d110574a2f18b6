// Learning a brand's models through a throw-away session on its adapter, with fake adapters.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/tests/agent/sessions_fixture.hpp"
#include "testkit/process_helpers.hpp"

namespace {

namespace fs = std::filesystem;
namespace agent = vesparol_agent_host::agent;
namespace rt = vesparol_agent_host::rt;
using namespace std::chrono_literals;
using agent::Json;
using vesparol_testkit::block_on;
using vesparol_testkit::FakeAgent;
using vesparol_testkit::process_dead;

using vesparol_agent_host::manager_testing::script_with;

// Builds the step for "session/new" in which the first id is also the current model, so callers
// pass at least one id.
Json models_answer(Json ids) {
    Json available = Json::array();
    for (const auto& id : ids) available.push_back({{"modelId", id}, {"name", id}});
    return {{"result", {{"sessionId", "learn-1"}, {"models", {{"currentModelId", ids[0]}, {"availableModels", available}}}}}};
}

class Learning : public vesparol_agent_host::manager_testing::SessionsFixture {
protected:
    // manager() is called for its effect and its result dropped; manager_ is used directly on the
    // next line and has to be set by then. The call returns once learning has ended, so tests can
    // check the lists at once.
    void learn(const std::string& brand) {
        manager();
        block_on(runtime_, manager_->learn_models(brand, learnt_));
    }
    // Hands out a copy made under the lock, so a test can compare it while the manager may still
    // write to the original.
    std::map<std::string, std::vector<std::string>> lists() {
        std::lock_guard lock(learnt_->mutex);
        return learnt_->lists;
    }
    // Other parts of the manager write to the same log, so only the lines with the host's prefix
    // are picked out.
    std::vector<std::string> host_lines() {
        std::lock_guard lock(log_mutex_);
        std::vector<std::string> out;
        for (const auto& line : log_)
            if (line.starts_with("agent host: ")) out.push_back(line);
        return out;
    }
    // Also true when no adapter was ever started, so it shows that nothing was left running, not
    // that something ran.
    static bool all_dead(const FakeAgent& fake) {
        for (const auto& start : fake.starts())
            if (!process_dead(start["pid"].get<pid_t>())) return false;
        return true;
    }
    // The scratch folders left in the data folder.
    std::size_t scratch_left() {
        // The error code keeps a data folder without "agent-sessions" from throwing; the count is
        // then 0, the same as for an empty one.
        std::error_code ec;
        std::size_t count = 0;
        for (auto it = fs::directory_iterator(data_.path() / "agent-sessions", ec); !ec && it != fs::directory_iterator();
             ++it)
            ++count;
        return count;
    }

    // Shared with the manager, which fills it, and guarded by its own mutex on both sides.
    std::shared_ptr<agent::LearntModels> learnt_ = std::make_shared<agent::LearntModels>();
};

// The adapter runs only for the question, so everything made for it has to go: session, process
// and scratch folder. Of the three ids offered two are kept, because "gpt-5[1m]" and "gpt-5" both
// come down to "gpt-5"; the order stays.
TEST_F(Learning, AStartedAdapterTellsItsModelsAndGoes) {
    auto& codex = fake("codex-acp", script_with({{"session/new", models_answer({"gpt-5[1m]", "gpt-5", "o3"})}}));
    learn("codex");
    EXPECT_EQ(lists(), (std::map<std::string, std::vector<std::string>>{{"codex", {"gpt-5", "o3"}}}));

    auto opened = requests(codex, "session/new");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["mcpServers"], Json::array());
    // The session works in a folder of its own directly under "agent-sessions", which is the one
    // scratch_left() counts at the end.
    EXPECT_TRUE(fs::path(opened[0]["cwd"].get<std::string>()).parent_path() == data_.path() / "agent-sessions");
    EXPECT_EQ(closed_ids(codex), std::vector<std::string>{"learn-1"});
    EXPECT_EQ(resident(), 0u);
    // The process may end a little after learn() returns, so its death is waited for and not read
    // once.
    EXPECT_TRUE(codex.wait_until([&] { return all_dead(codex); })) << "the adapter started for it does not stay";
    EXPECT_EQ(scratch_left(), 0u);
    EXPECT_TRUE(host_lines().empty());
}

// The other side of the clean-up rule: an adapter that was running before the question is reused,
// hence one start, and must survive it.
TEST_F(Learning, AnAdapterThatRanBeforeStays) {
    auto& codex = fake("codex-acp", script_with({{"session/new", models_answer({"gpt-5"})}}));
    ASSERT_TRUE(ensure(codex_));
    learn("codex");
    EXPECT_EQ(lists().at("codex"), std::vector<std::string>{"gpt-5"});
    EXPECT_EQ(resident(), 1u);
    ASSERT_EQ(codex.starts().size(), 1u);
    EXPECT_FALSE(process_dead(codex.starts()[0]["pid"].get<pid_t>()));
}

// A list learnt earlier is worth more than no answer, so "kept" has to survive each row. Only the
// refusal is logged; an answer that simply names no models passes in silence.
TEST_F(Learning, AnswersWithoutModelsOrFailuresLeaveTheListsAlone) {
    struct Case {
        const char* name;
        Json step;
        bool logs;
    };
    const Case cases[] = {
        {"no models", {{"result", {{"sessionId", "learn-1"}}}}, false},
        {"empty list", {{"result", {{"sessionId", "learn-1"}, {"models", {{"availableModels", Json::array()}}}}}}, false},
        {"refused", {{"error", {{"code", -32603}, {"message", "no account"}}}}, true},
    };
    for (const Case& c : cases) {
        {
            // Held in a block of its own, because learning and lists() take the same mutex, and
            // locking it twice from one thread would not work.
            std::lock_guard lock(learnt_->mutex);
            learnt_->lists = {{"codex", {"kept"}}};
        }
        auto& codex = fake("codex-acp", script_with({{"session/new", c.step}}));
        learn("codex");
        EXPECT_EQ(lists().at("codex"), std::vector<std::string>{"kept"}) << c.name;
        EXPECT_EQ(resident(), 0u) << c.name;
        EXPECT_TRUE(codex.wait_until([&] { return all_dead(codex); })) << c.name;
        EXPECT_EQ(scratch_left(), 0u) << c.name;
        auto lines = host_lines();
        if (c.logs) {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_TRUE(lines[0].starts_with("agent host: could not read codex's models: ")) << lines[0];
            EXPECT_NE(lines[0].find("no account"), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.name;
        }
        // The next row needs a new manager that has no adapter yet. The log is emptied after the
        // restart, so lines written while the old manager shut down are not counted for the next
        // row.
        restart_manager();
        std::lock_guard lock(log_mutex_);
        log_.clear();
        fs::remove(search_.path() / "codex-acp");
    }
}

// No fake is placed, so there is no adapter to start. The failure ends up in the log and the brand
// gets no entry, not even an empty one.
TEST_F(Learning, AnAdapterStartedForItCannotStartIsLogged) {
    learn("codex");
    auto lines = host_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("agent host: could not read codex's models: ")) << lines[0];
    EXPECT_TRUE(lists().empty());
}

// Learning started this adapter and would normally end it, but a chat opens a session on it before
// the answer arrives. The chat's use has to win over the clean-up.
TEST_F(Learning, AChatThatOpensASessionMeanwhileKeepsTheAdapter) {
    Json first = models_answer({"gpt-5"});
    first["hold"] = "refresh";
    // The steps are taken in the order of the calls: the first "session/new" is the held one for
    // learning, the second serves the chat.
    auto& codex = fake("codex-acp", script_with({{"session/new", {{"calls", {first, Json::object()}}}}}));
    manager();
    auto learning = rt::spawn(runtime_, manager_->learn_models("codex", learnt_));
    // Waiting for the held call settles which request came first; otherwise the chat might take
    // the answer meant for learning.
    ASSERT_TRUE(codex.wait_until([&] { return codex.held().size() == 1; }));

    auto id = open_id(codex_);
    ASSERT_FALSE(id.empty());
    auto prompting = rt::spawn(runtime_, manager_->prompt(id, "hello", std::nullopt));
    // The prompt has to have reached the adapter before learning may finish, so that the session
    // is in use when the manager decides whether to end the process.
    ASSERT_TRUE(codex.wait_until([&] { return requests(codex, "session/prompt").size() == 1; }));
    codex.release("refresh");
    ASSERT_TRUE(block_on(runtime_, learning.join()));
    auto answered = block_on(runtime_, prompting.join());
    ASSERT_TRUE(answered);
    EXPECT_TRUE(*answered) << answered->error();

    EXPECT_EQ(lists().at("codex"), std::vector<std::string>{"gpt-5"});
    EXPECT_EQ(resident(), 1u);
    ASSERT_EQ(codex.starts().size(), 1u);
    EXPECT_FALSE(process_dead(codex.starts()[0]["pid"].get<pid_t>()));
    EXPECT_EQ(scratch_left(), 0u) << "the chat works in its own folder; the refresh's scratch went";
}

}  // namespace
