/*
 * Gives tests of a turn an open session, a thread over a fake store and builders for the JSON an
 * agent sends. Setup only opens the session; a test then calls make_turn, scripts a prompt on
 * agents, starts the run and collects its outcome with finish. Scripted updates travel from the
 * runtime through the consumer's queue to the turn, which writes the rows that tests read back
 * under the thread's lock. Fixtures that derive from this one change single timings or members
 * before they build the turn.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/task.hpp"
#include "agent-host/src/session/session.hpp"
#include "agent-host/src/session/state.hpp"
#include "agent-host/src/turn/turn.hpp"
#include "testkit/block_on.hpp"
#include "testkit/fake_session.hpp"
#include "testkit/fake_store.hpp"
#include "testkit/fake_turn.hpp"
#include "testkit/json_text.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/wait.hpp"

// A turn over a real session handle and a real thread, with a scripted runtime and opener,
// a FakeTurnApi, a consumer that hands the agent's updates to the turn, and short timings.
class TurnTest : public ::testing::Test {
public:
    using Json = vesparol_agent_host::turn::Json;
    using Turn = vesparol_agent_host::turn::Turn;
    using Outcome = vesparol_agent_host::turn::Outcome;
    using Timings = vesparol_agent_host::turn::Timings;
    using Runtime = vesparol_testkit::FakeSessionRuntime;
    using Op = Runtime::Op;
    using Script = Runtime::ScriptedPrompt;
    using Step = Runtime::PromptStep;
    using PromptEnd = Runtime::PromptEnd;
    using ms = std::chrono::milliseconds;

    // The scripted opener, the held session and the default of params share this id, so an update
    // belongs to the open session unless a test names another.
    static constexpr const char* kSession = "L1";

    // Waits of 300 ms let a test reach a time-out quickly, while silence_limit stays at a minute,
    // far beyond them. Derived fixtures take this set and replace single fields, such as a
    // ten-minute drain that must not end by itself.
    static Timings short_timings() {
        Timings timings;
        timings.silence = ms(300);
        timings.cancel_wait = ms(300);
        timings.tick = ms(20);
        timings.cancel_timeout = ms(300);
        timings.drain = ms(300);
        timings.persist_pace = ms(800);
        timings.silence_limit = ms(60'000);
        return timings;
    }

    // ---- Updates as an agent sends them ------------------------------------------------------

    static Json chunk(std::string text) {
        return Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", std::move(text)}}}};
    }
    static Json thought(std::string text) {
        return Json{{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", std::move(text)}}}};
    }
    // `kind` fills "sessionUpdate", the name of the update; the "kind" key in the body is the
    // tool's own and stays "read".
    static Json tool_call(std::string id, std::string status, std::string kind = "tool_call") {
        return Json{{"sessionUpdate", std::move(kind)}, {"toolCallId", std::move(id)}, {"title", "Read file"},
                    {"kind", "read"},                  {"status", std::move(status)}};
    }
    // Keeps the whole body of tool_call, title included, and changes only the update's name. The
    // id must be that of the earlier call for both to mean the same tool call.
    static Json tool_update(std::string id, std::string status) { return tool_call(std::move(id), std::move(status), "tool_call_update"); }
    static Json params(Json update, std::string session = kSession) {
        return Json{{"sessionId", std::move(session)}, {"update", std::move(update)}};
    }
    static Json answer(std::string stop_reason) { return Json{{"stopReason", std::move(stop_reason)}}; }

    // A prompt that says `updates` and then answers `result`.
    static Script saying(std::vector<Json> updates, std::expected<Json, std::string> result, ms gap = ms(0)) {
        Script script;
        for (auto& update : updates) script.steps.push_back(Step{gap, std::move(update), nullptr});
        script.answer = std::move(result);
        return script;
    }

protected:
    void SetUp() override { open_session(); }

    // The consumer goes first because it serves the turn. Fixtures that started a run end it
    // before they call this.
    void TearDown() override {
        consumer.reset();
        turn.reset();
    }

    // Opens the agent session kSession for the agent "a1" ("Ada") of `brand`.
    void open_session(std::string brand = "claude") {
        handle->with([&](vesparol_agent_host::session::SessionState& state) noexcept {
            vesparol_agent_host::session::adopt_agent(state, "a1", "Ada", brand);
        });
        handle->read_thread(thread);
        agents->hold(kSession);
        // Scripted before ensure, which opens the session through this opener.
        opener->script_open(vesparol_testkit::opened_session(kSession, brand));
        auto opened = run(handle->ensure({}));
        // A failed ASSERT leaves only this function, so a derived SetUp has to check
        // HasFatalFailure before it builds on the session.
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
    }

    // Builds the turn (once) with `timings`, wired to the consumer and the scripted runtime.
    std::shared_ptr<Turn> make_turn(Timings timings = short_timings(),
                                    std::optional<vesparol_agent_host::turn::Clocks> clocks = std::nullopt) {
        consumer = std::make_unique<vesparol_testkit::FakeEventConsumer>(runtime);
        // The turn receives `api` and `locale` here, so a test that wants others sets them before
        // make_turn.
        turn = Turn::create(thread, handle, api, locale, "m1", timings, clocks.value_or(vesparol_agent_host::turn::system_clocks()),
                            lines.sink());
        // The turn and the scripted runtime send into one queue, so a barrier from the turn lines
        // up behind the updates already there. A test can set another queue afterwards to receive
        // the barriers itself.
        turn->set_event_queue(consumer->sender());
        agents->send_events_to(consumer->sender());
        consumer->serve(turn);
        return turn;
    }

    // Blocks the test's thread until the task ends. Don't pass a wait that only this thread can
    // end, such as the thread's lock while the test holds it.
    template <class T>
    T run(vesparol_agent_host::rt::Task<T> task) {
        return vesparol_testkit::block_on(runtime, std::move(task));
    }

    // Starts `turn->run(prompt)` as a task of its own.
    vesparol_agent_host::rt::JoinHandle<Outcome> start(std::string prompt) {
        // Needs make_turn first, as `turn` is null until then.
        return vesparol_agent_host::rt::spawn(runtime, turn->run(std::move(prompt)));
    }
    // A failed join is recorded as a test failure, and Quiet is returned only so that the test can
    // go on.
    Outcome finish(vesparol_agent_host::rt::JoinHandle<Outcome>& running) {
        auto ended = run(running.join());
        EXPECT_TRUE(ended.has_value());
        return ended.value_or(Outcome::Quiet);
    }

    // Returns a copy taken under the lock, so later writes don't show in it. A test that already
    // holds the lock must read through its own guard instead.
    std::vector<Json> rows() {
        auto state = run(thread->lock());
        return state->rows;
    }
    void add_row(Json row) {
        auto state = run(thread->lock());
        state->rows.push_back(std::move(row));
    }
    // Its size tells how many prompts have reached the runtime, which tests wait on before they
    // act.
    std::vector<std::string> prompts() const {
        std::vector<std::string> texts;
        for (auto& call : agents->calls(Op::prompt)) texts.push_back(call.text);
        return texts;
    }
    bool live() const { return turn && !turn->live_cid().empty(); }

    // Declared first and so destroyed last: the members below may still use it while they go.
    vesparol_agent_host::rt::Runtime runtime;
    std::shared_ptr<vesparol_testkit::FakeStore> store = std::make_shared<vesparol_testkit::FakeStore>();
    std::shared_ptr<vesparol_agent_host::chat::thread::Thread> thread = vesparol_agent_host::chat::thread::Thread::create(
        store, "d1", {}, std::make_shared<vesparol_agent_host::chat::thread::CreateBudget>());
    std::shared_ptr<Runtime> agents = std::make_shared<Runtime>();
    std::shared_ptr<vesparol_testkit::FakeOpener> opener = std::make_shared<vesparol_testkit::FakeOpener>();
    // Built from `agents` and `opener`, which must therefore be declared above it.
    std::shared_ptr<vesparol_agent_host::session::Session> handle =
        vesparol_agent_host::session::Session::make(agents, opener, "", "");
    std::shared_ptr<vesparol_testkit::FakeTurnApi> api = std::make_shared<vesparol_testkit::FakeTurnApi>();
    vesparol_testkit::LineCollector lines;
    std::unique_ptr<vesparol_testkit::FakeEventConsumer> consumer;
    // The person's language the turn writes its own texts in.
    std::string locale = "en";
    std::shared_ptr<Turn> turn;
};
