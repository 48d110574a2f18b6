#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/tests/turn/turn_support.hpp"

namespace {

using vesparol_testkit::wait_until;
namespace rt = vesparol_agent_host::rt;

// An update is handled in the caller's step only when nothing it needs must be waited for;
// otherwise the caller gets the rest of it to await, and nothing of it is done before.
class TurnUpdateNow : public TurnTest {
protected:
    void SetUp() override {
        TurnTest::SetUp();
        make_turn();
        agents->script_prompt(Script{{}, answer("cancelled"), PromptEnd::on_cancel});
        running.emplace(start("hi"));
        ASSERT_TRUE(wait_until([&] { return !turn->live_cid().empty(); }));
    }
    void TearDown() override {
        if (running) {
            run(turn->stop());
            finish(*running);
        }
        TurnTest::TearDown();
    }

    // `update_now` in a step of the runtime, as the host's consumer calls it.
    std::optional<rt::Task<void>> update_now(Json update, std::string session = kSession) {
        return run([](std::shared_ptr<Turn> turn, Json params) -> rt::Task<std::optional<rt::Task<void>>> {
            co_return turn->update_now(params);
        }(turn, params(std::move(update), std::move(session))));
    }

    // Nobody holds the rows: the run has placed its row and its store pass is over.
    bool rows_free() { return thread->try_lock().has_value(); }

    static std::string content_of(const std::vector<Json>& shown, const std::string& cid) {
        for (const Json& row : shown)
            if (row.value("cid", "") == cid) return row.value("content", "");
        return "(no row)";
    }

    std::optional<rt::JoinHandle<Outcome>> running;
};

TEST_F(TurnUpdateNow, OnlyAnUpdateThatNeedsNoWaitIsDoneAtOnce) {
    const std::string first_row = turn->live_cid();
    struct Case {
        std::string what;
        std::function<void()> before;
        Json update;
        bool at_once;
        std::string session = kSession;
    };
    std::optional<vesparol_agent_host::chat::thread::StateGuard> held;
    const std::vector<Case> cases{
        {"the rows are free", [&] { ASSERT_TRUE(wait_until([&] { return prompts().size() == 1 && rows_free(); })); }, chunk("a"), true},
        {"the rows are held", [&] { held.emplace(run(thread->lock())); }, chunk("b"), false},
        {"a new row opens first", [&] { turn->mark_rotate(); }, chunk("c"), false},
        {"the model is named first", [] {}, Json{{"sessionUpdate", "usage_update"}, {"used", 10}, {"size", 100}}, false},
        {"a mode change", [] {}, Json{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "plan"}}, true},
        {"another session's", [] {}, chunk("x"), true, "L2"},
    };
    for (const Case& one : cases) {
        const std::vector<Json> before = rows();
        one.before();
        std::optional<rt::Task<void>> rest = update_now(one.update, one.session);
        EXPECT_EQ(!rest, one.at_once) << one.what;
        if (held) {
            EXPECT_EQ((*held)->rows, before) << "nothing is written while another holds the rows";
            held.reset();
        }
        if (rest) run(std::move(*rest));
    }
    const std::vector<Json> shown = rows();
    EXPECT_EQ(content_of(shown, first_row), "ab") << "each chunk in its order, none lost while the rows were held";
    ASSERT_NE(turn->live_cid(), first_row) << "the rotation opened a row";
    EXPECT_EQ(content_of(shown, turn->live_cid()), "c");
    EXPECT_EQ(handle->get().mode, "plan");
}

}  // namespace
