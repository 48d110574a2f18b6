/*
 * Feeds agent events to a host and checks what becomes of them: turn updates, recorded modes,
 * approval rows, form answers and the expiry of approvals when a connection closes. Some tests
 * call `on_agent_event` directly, with no queue between; others start the consumer with `consume`,
 * push events through the channel and wait behind a barrier with `drain`. A mode lives in two
 * places, the manager's table and the chat's session, and several tests compare the two. Tests
 * that need updates to reach a turn start a run with `live_run` and finish it with `end_run`.
 */
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/rt/notify.hpp"
#include "agent-host/src/stream/cards.hpp"
#include "agent-host/tests/host/host_rig.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace agent = vesparol_agent_host::agent;
namespace rt = vesparol_agent_host::rt;
using vesparol_agent_host::session::SessionState;
using vesparol_testkit::wait_until;

class HostEvents : public HostRigTest {
protected:
    // A test that never calls `consume` leaves `manager_` null, hence the guard. The consumer's
    // handle is let go before the manager it works with is shut down. This body runs before the
    // base class is torn down, so `rig_` can still run the shutdown.
    ~HostEvents() override {
        consumer_.reset();
        if (manager_) rig_.run(0, manager_->shutdown());
    }

    void set_state(const std::shared_ptr<Chat>& chat, std::function<void(SessionState&)> change) {
        // The lambda is noexcept, so a `change` that throws ends the whole test program instead of
        // failing one test.
        chat->session()->with([&](SessionState& state) noexcept { change(state); });
    }

    // A connection manager that starts no adapter, its sessions written into its table, and
    // the host's consumer taking the events of its channel.
    agent::AgentManager& consume() {
        // Call this once per test: the receiving end of `events_` is moved into the consumer and
        // cannot be taken again. The sending end is passed without a move, so `send` and the
        // manager feed the same channel and share one order of events.
        auto options = agent::ManagerOptions::standard(data_.path());
        options.log = [](std::string_view) {};
        manager_ = agent::AgentManager::create(*rig_.computer(0).runtime, events_.first, data_.path(), options);
        consumer_.emplace(rt::spawn(*rig_.computer(0).runtime, host_->consume_agent_events(std::move(events_.second), manager_)));
        return *manager_;
    }
    // `consume`, with the agent session `id` in the manager's table in mode "ask".
    agent::AgentManager& consume_in_mode_ask(const std::string& id) {
        auto& manager = consume();
        // Indexing creates the entry when the id is new. Only the manager's table gets the mode;
        // the chat's own session is untouched, so the chat's mode still tells whether an event
        // reached its turn.
        edit_manager([&](agent::ManagerState& state) {
            state.sessions[id].id = id;
            state.sessions[id].modes = Json{{"currentModeId", "ask"}, {"availableModes", Json::array()}};
        });
        return manager;
    }
    void edit_manager(std::function<void(agent::ManagerState&)> change) {
        // The lambda captures nothing and takes the manager and the edit by value. A coroutine
        // keeps its parameters in its own frame, but captures would stay in the closure object,
        // whose life the coroutine does not extend.
        rig_.run(0, [](std::shared_ptr<agent::AgentManager> manager,
                       std::function<void(agent::ManagerState&)> edit) -> rt::Task<void> {
            auto locking = manager->lock_state();
            auto lock = co_await std::move(locking);
            // The lock is held until the coroutine ends, so the edit has the state to itself. It
            // must not call `edit_manager` or `modes_of`, which would wait for this same lock.
            edit(*lock);
        }(manager_, std::move(change)));
    }
    Json modes_of(const std::string& id) {
        Json modes;
        // The modes are copied out under the lock, so the result can be read after it is released.
        // An id without an entry gets an empty one from the indexing.
        edit_manager([&](agent::ManagerState& state) { modes = state.sessions[id].modes; });
        return modes;
    }
    // A failed ASSERT leaves only this helper, not the test that called it, so the test runs on
    // after a failed send.
    void send(AgentEvent event) { ASSERT_TRUE(events_.first.send(std::move(event))); }
    // Every event sent before has been handled.
    void drain() {
        // The barrier queues behind the events already sent, and its notify fires when the
        // consumer comes to it. Without a prior `consume` nobody would take the barrier and this
        // would wait for good.
        auto notify = std::make_shared<rt::Notify>();
        send(AgentEvent{AgentEvent::Barrier{notify}});
        rig_.run(0, notify->notified());
    }

    // A run of the chat's turn that waits for a cancel: updates reach a turn only while one
    // runs. Gives the run and its agent session id.
    std::pair<rt::JoinHandle<vesparol_agent_host::turn::Outcome>, std::string> live_run(const std::shared_ptr<Chat>& chat) {
        using Fake = vesparol_testkit::FakeSessionRuntime;
        open_chat(chat, "as-live");
        agents().hold("as-live");
        // The scripted prompt has no updates of its own and ends only on a cancel, so whatever a
        // test finds in the chat comes from the events it sent.
        agents().script_prompt(Fake::ScriptedPrompt{{}, Json{{"stopReason", "cancelled"}}, Fake::PromptEnd::on_cancel});
        auto running = rt::spawn(*rig_.computer(0).runtime, chat->turn()->run("hi"));
        // The run goes on in its own task, so the helper waits until the turn has a live row id
        // and the session an id; an event sent sooner could find no turn to reach. EXPECT is used
        // because ASSERT cannot stand in a function that returns a value.
        EXPECT_TRUE(wait_until([&] { return !chat->turn()->inner().live_cid.empty() && !chat->session()->id().empty(); }));
        return {std::move(running), chat->session()->id()};
    }
    void end_run(const std::shared_ptr<Chat>& chat, rt::JoinHandle<vesparol_agent_host::turn::Outcome> running) {
        // The stop must come before the join: the scripted prompt waits for a cancel, so joining
        // first would never return.
        run(chat->turn()->stop());
        EXPECT_TRUE(run(running.join()));
    }

    static Json mode_update(std::string session, std::string mode) {
        return Json{{"sessionId", std::move(session)},
                    {"update", Json{{"sessionUpdate", "current_mode_update"}, {"currentModeId", std::move(mode)}}}};
    }

    vesparol_testkit::TempHome data_;
    std::pair<agent::EventSender, rt::Receiver<AgentEvent>> events_ = rt::channel<AgentEvent>();
    std::shared_ptr<agent::AgentManager> manager_;
    std::optional<rt::JoinHandle<void>> consumer_;
};

TEST_F(HostEvents, AnUpdateReachesATurnOnlyOnceAChatHoldsItsSession) {
    rig_.add_thread("s1");
    auto chat = run(host_->workspace_chat("s1"));
    auto [running, id] = live_run(chat);
    // The run stays live and only the session id is taken away, so a lost update is due to the
    // missing holder and not to a missing run.
    set_state(chat, [](SessionState& state) { state.session_id.clear(); });
    run(host_->on_agent_event(update_event(mode_update(id, "plan"))));
    EXPECT_EQ(chat->session()->get().mode, "") << "no chat holds the session: the update is lost";

    // `id` is a structured binding, so it is copied into the lambda under its own name. The same
    // update is sent again below, because giving the id back does not bring back the one that was
    // lost.
    set_state(chat, [id = id](SessionState& state) { state.session_id = id; });
    run(host_->on_agent_event(update_event(mode_update(id, "plan"))));
    EXPECT_EQ(chat->session()->get().mode, "plan");
    end_run(chat, std::move(running));
}

// The consumer keeps a table of which chat holds which agent session; every step below
// follows a lookup, so a table left over from before the step would answer wrong.
TEST_F(HostEvents, TheChatOfAnAgentSessionFollowsEveryChangeOfTheChatsAndTheirSessions) {
    rig_.add_thread("s1");
    rig_.add_thread("s2");
    auto first = run(host_->workspace_chat("s1"));
    auto second = run(host_->workspace_chat("s2"));
    auto set_id = [&](const std::shared_ptr<Chat>& chat, std::string id) {
        set_state(chat, [&](SessionState& state) { state.session_id = id; });
    };
    struct Step {
        std::string what;
        std::function<void()> change;
        // The threads of the chats found for "as1" and "as2"; empty for none.
        std::string holder1;
        std::string holder2;
    };
    // The steps build on each other and cannot be reordered. After the third, both chats hold
    // "as1" and s1 wins; once s1 forgets it, the answer must move to s2, and once s2 is deleted,
    // to nobody, while s1 still answers for "as2".
    const std::vector<Step> steps{
        {"no chat holds it", [] {}, "", ""},
        {"the first chat takes it", [&] { set_id(first, "as1"); }, "s1", ""},
        {"both hold it: the first in the registry", [&] { set_id(second, "as1"); }, "s1", ""},
        {"the first lets go of it", [&] { first->session()->forget(); }, "s2", ""},
        {"the first holds another", [&] { set_id(first, "as2"); }, "s2", "s1"},
        {"the second's thread is deleted", [&] { dispatch("ai_chat_sessions", "delete", Json{{"id", "s2"}}); }, "", "s1"},
        {"the first takes it again", [&] { set_id(first, "as1"); }, "s1", ""},
    };
    // A missing chat becomes an empty string, so a single comparison checks both the right holder
    // and the lack of one.
    auto holder = [&](const std::string& id) {
        auto found = run(host_->chat_of_agent_session(id));
        return found ? found->thread()->session_id_now() : std::string();
    };
    // Both ids are looked up after each step, even when the step touched only one, so a change
    // that disturbs the other id's answer shows up as well.
    for (const auto& step : steps) {
        step.change();
        EXPECT_EQ(holder("as1"), step.holder1) << step.what;
        EXPECT_EQ(holder("as2"), step.holder2) << step.what;
    }
    EXPECT_FALSE(run(host_->chat_of_agent_session(""))) << "an empty id names no session";
}

TEST_F(HostEvents, ATopLevelModeChangeIsRecordedAndAChildsIsNot) {
    rig_.add_thread("s1");
    auto chat = run(host_->workspace_chat("s1"));
    auto [running, id] = live_run(chat);
    auto& manager = consume_in_mode_ask(id);
    // The link must be in place before the event is sent, since it is what marks "child1" as a
    // child of the live session and not a top-level one.
    manager.set_child("child1", agent::ChildLink{id, true});
    send(update_event(mode_update("child1", "plan")));
    drain();
    // The drain comes first, so an unchanged "ask" means the child's event was handled and left
    // the parent alone, not that it was still in the queue.
    EXPECT_EQ(modes_of(id)["currentModeId"], "ask");
    EXPECT_EQ(chat->session()->get().mode, "") << "a child's mode is not its parent's";

    send(update_event(mode_update(id, "code")));
    drain();
    // The same kind of update under the parent's own id changes both places: the record goes from
    // "ask" to "code" and the chat from no mode to "code".
    EXPECT_EQ(modes_of(id)["currentModeId"], "code");
    EXPECT_EQ(chat->session()->get().mode, "code");
    end_run(chat, std::move(running));
}

// The consumer records a mode on the spot when the manager's state is free, and waits for
// the state otherwise; either way the record has the mode before the chat's turn sees it.
TEST_F(HostEvents, AModeChangeIsRecordedBeforeItsTurnSeesItWhetherOrNotTheStateIsLocked) {
    rig_.add_thread("s1");
    auto chat = run(host_->workspace_chat("s1"));
    auto [running, id] = live_run(chat);
    auto& manager = consume_in_mode_ask(id);
    struct Case {
        bool locked;
        std::string mode;
    };
    // Holds the mode the chat had before the current case. It starts empty because
    // `consume_in_mode_ask` sets the table only; in the locked case it is "plan", left by the case
    // before.
    std::string seen = "";
    for (const Case& one : {Case{false, "plan"}, Case{true, "code"}, Case{false, "ask"}}) {
        std::optional<agent::StateLock> lock;
        // Taken before the event is sent, so the consumer is sure to find the state locked when it
        // gets there.
        if (one.locked) lock.emplace(rig_.run(0, manager.lock_state()));
        send(update_event(mode_update(id, one.mode)));
        if (lock) {
            // One waiter proves that the consumer has taken the event and stands at the lock.
            // Without this wait the checks below could pass simply because the event had not been
            // looked at yet.
            ASSERT_TRUE(wait_until([&] { return manager.state_waiters() == 1; })) << one.mode;
            EXPECT_EQ(chat->session()->get().mode, seen) << "the turn waits for the record: " << one.mode;
            // Read through the lock already held: `modes_of` would wait for that same lock and
            // never return.
            EXPECT_NE((*lock)->sessions[id].modes["currentModeId"], one.mode) << one.mode;
            // Must come before the drain, because the consumer cannot reach the barrier while it
            // waits for this lock.
            lock.reset();
        }
        drain();
        EXPECT_EQ(modes_of(id)["currentModeId"], one.mode) << one.mode;
        EXPECT_EQ(chat->session()->get().mode, one.mode) << one.mode;
        seen = one.mode;
    }
    end_run(chat, std::move(running));
}

// Updates whose rows are free reach them in the consumer's own step; one that must wait (for
// a new row, or for rows someone else holds) holds back every later event until it is placed.
TEST_F(HostEvents, UpdatesThatMustWaitArePlacedInTheirOrderBeforeLaterEvents) {
    rig_.add_thread("s1");
    auto chat = run(host_->workspace_chat("s1"));
    auto [running, id] = live_run(chat);
    consume();
    auto chunk = [id = id](std::string text) {
        return Json{{"sessionId", id},
                    {"update", Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", std::move(text)}}}}}};
    };
    // A missing row gives a text of its own, so it cannot be mistaken for a row whose content is
    // empty.
    auto content = [&](const std::string& cid) {
        for (const Json& row : rows_of(chat))
            if (row.value("cid", "") == cid) return row.value("content", "");
        return std::string("(no row)");
    };
    send(update_event(chunk("a")));
    drain();
    // Kept now because the live row id changes once a chunk opens a new row.
    const std::string first = chat->turn()->live_cid();
    EXPECT_EQ(content(first), "a");

    // After the mark, "b" needs a new row and has to wait for it. "c" and the mode change are
    // already queued behind it: had "c" overtaken "b", the new row would not read "bc", or "c"
    // would have landed in the first row.
    chat->turn()->mark_rotate();
    send(update_event(chunk("b")));
    send(update_event(chunk("c")));
    send(update_event(mode_update(id, "plan")));
    drain();
    const std::string second = chat->turn()->live_cid();
    ASSERT_NE(second, first) << "the chunk after the mark opened a row";
    EXPECT_EQ(content(first), "a");
    EXPECT_EQ(content(second), "bc");
    EXPECT_EQ(chat->session()->get().mode, "plan");

    // Holding the thread's lock makes the rows busy, which is the other reason to wait: no new row
    // is needed this time.
    auto held = run(chat->thread()->lock());
    send(update_event(chunk("d")));
    send(update_event(chunk("e")));
    // Once someone waits for the lock, "d" has been taken from the queue and is stuck, with "e"
    // behind it. The lock is released before the drain, which could not finish otherwise.
    ASSERT_TRUE(wait_until([&] { return chat->thread()->lock_waiting() >= 1; }));
    held.unlock();
    drain();
    EXPECT_EQ(content(second), "bcde");
    end_run(chat, std::move(running));
}

TEST_F(HostEvents, ReadingToolCallsAreAllowedAtOnceAtEveryLevel) {
    rig_.add_thread("s1");
    auto chat = open_chat(run(host_->workspace_chat("s1")), "as1");
    const auto rows_before = rows_of(chat).size();
    std::size_t n = 0;
    // Three levels times four kinds make twelve requests, "r0" to "r11". Each gets its own id so
    // that the last answer can be matched to the request just sent.
    for (const std::string level : {"ask", "accept_edits", "autonomous"})
        for (const std::string kind : {"read", "fetch", "think", "search"}) {
            set_state(chat, [&](SessionState& state) { state.level = level; });
            const std::string request = "r" + std::to_string(n++);
            run(host_->on_agent_event(permission_event(permission(request, "as1", kind))));
            auto answers = agents().calls(Op::respond_permission);
            // The fake keeps the calls of the whole test, so after the n-th request there must be
            // exactly n answers; a missing or doubled one stops the test at the level and kind
            // that caused it.
            ASSERT_EQ(answers.size(), n) << level << " " << kind;
            EXPECT_EQ(answers.back().session_id, "as1");
            EXPECT_EQ(answers.back().text, request);
            EXPECT_EQ(answers.back().option_id, "o1") << level << " " << kind;
        }
    EXPECT_EQ(rows_of(chat).size(), rows_before) << "no row for an answer given at once";
}

TEST_F(HostEvents, APersonsRequestBecomesOneStampedRowAndAnEscalation) {
    rig_.add_card("c1");
    auto chat = open_chat(run(host_->card_chat("c1", "b1")), "as1", true);
    set_state(chat, [](SessionState& state) {
        state.agent_id = "a1";
        state.agent_name = "Ada";
        state.kickoff_push = "k1";
        state.timeout_min = 5;
    });
    const Json request = permission("r1", "as1");
    run(host_->on_agent_event(permission_event(request)));
    EXPECT_TRUE(agents().calls(Op::respond_permission).empty());
    auto rows = rows_of(chat);
    ASSERT_EQ(rows.size(), 1u);
    const Json& row = rows[0];

    // The expected row is built from the same request by `permission_msg`, then given the keys the
    // turn adds. The cid is taken from the row itself, as it is not known beforehand; only its
    // being non-empty is checked.
    Json expected = vesparol_agent_host::stream::permission_msg(request);
    const std::string cid = row.value("cid", "");
    EXPECT_FALSE(cid.empty());
    expected["cid"] = cid;
    expected["by"] = chat->turn()->stamp();
    expected["board_id"] = "b1";
    EXPECT_EQ(row.dump(), expected.dump()) << "the three keys are set last, in that order";
    EXPECT_EQ(row["by"]["name"], "Ada");

    auto inner = chat->turn()->inner();
    ASSERT_EQ(inner.escalations.size(), 1u);
    // The escalation carries the row's cid, which is what ties it to the approval shown in the
    // chat.
    EXPECT_EQ(inner.escalations[0].cid, cid);
    EXPECT_TRUE(inner.rotate);
    // The row is in the chat at once, but its write is polled for, since it need not have arrived
    // when the event call returns. Other messages may go to the same path, so the kind picks out
    // the approval.
    EXPECT_TRUE(wait_until([&] {
        for (const auto& sent : ws().requests("POST", "/api/collections/ai_chat_messages/records"))
            if (sent.json().value("kind", "") == "approval") return true;
        return false;
    })) << "the row is stored";
}

TEST_F(HostEvents, FormRequestsAreAcceptedShownOrDeclined) {
    rig_.add_thread("s1");
    auto chat = open_chat(run(host_->workspace_chat("s1")), "as1");
    set_state(chat, [](SessionState& state) { state.brand = "cursor"; });
    const Json schema = Json::parse(R"({"type":"object","properties":{"a":{"type":"string","title":"Which?"}}})");
    const Json tool_approval{{"requestId", "e1"},
                             {"sessionId", "as1"},
                             {"message", "Allow the github MCP server to run tool \"list_issues\"?"},
                             {"requestedSchema", schema},
                             {"_meta", Json{{"codex_approval_kind", "mcp_tool_call"}}}};
    // Makes sure the form could be shown as a row. The acceptance below is then due to the level
    // alone, not to a form that cannot be shown.
    ASSERT_FALSE(vesparol_agent_host::stream::elicitation_msg(tool_approval).is_null());

    set_state(chat, [](SessionState& state) { state.level = "autonomous"; });
    run(host_->on_agent_event(AgentEvent{AgentEvent::Elicitation{tool_approval}}));
    auto answers = agents().calls(Op::respond_elicitation);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].text, "e1");
    EXPECT_EQ(answers[0].answer.dump(), R"({"action":"accept","content":{"persist":"once"}})");
    EXPECT_TRUE(rows_of(chat).empty());

    // The same request at level "ask" is left for a person: the count of answers stays at one and
    // a row appears instead.
    set_state(chat, [](SessionState& state) { state.level = "ask"; });
    run(host_->on_agent_event(AgentEvent{AgentEvent::Elicitation{tool_approval}}));
    EXPECT_EQ(agents().calls(Op::respond_elicitation).size(), 1u);
    auto rows = rows_of(chat);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["kind"], "ask");
    EXPECT_FALSE(rows[0].value("cid", "").empty());
    EXPECT_TRUE(chat->turn()->inner().escalations.empty()) << "an ask row has no escalation";

    // The level is still "ask", but the field is now an object and the message no longer names a
    // tool. The form is declined at once and adds no row, so the agent is not left waiting.
    Json unshowable = tool_approval;
    unshowable["requestId"] = "e2";
    unshowable["message"] = "Pick";
    unshowable["requestedSchema"] = Json::parse(R"({"properties":{"a":{"type":"object"}}})");
    run(host_->on_agent_event(AgentEvent{AgentEvent::Elicitation{unshowable}}));
    answers = agents().calls(Op::respond_elicitation);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].text, "e2");
    EXPECT_EQ(answers[1].answer.dump(), R"({"action":"decline"})");
    EXPECT_EQ(rows_of(chat).size(), 1u);
}

TEST_F(HostEvents, RequestsNoChatTakesAreAnsweredSoTheAgentDoesNotWait) {
    rig_.add_thread("s1");
    auto chat = open_chat(run(host_->workspace_chat("s1")), "as1");
    // A chat is open, but for "as1", so neither request below finds a taker. The permission is
    // answered without an option and the form with a decline.
    run(host_->on_agent_event(permission_event(permission("r1", "as7"))));
    run(host_->on_agent_event(AgentEvent{AgentEvent::Elicitation{Json{{"requestId", "e1"}, {"sessionId", "as7"}}}}));
    auto permissions = agents().calls(Op::respond_permission);
    ASSERT_EQ(permissions.size(), 1u);
    EXPECT_EQ(permissions[0].session_id, "as7");
    EXPECT_EQ(permissions[0].text, "r1");
    EXPECT_FALSE(permissions[0].option_id.has_value()) << "cancelled";
    auto forms = agents().calls(Op::respond_elicitation);
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].session_id, "as7");
    EXPECT_EQ(forms[0].answer.dump(), R"({"action":"decline"})");

    // A request naming another agent session than the turn's own is not the turn's.
    EXPECT_FALSE(run(chat->turn()->on_permission(permission("r2", "as8"))));
    EXPECT_TRUE(rows_of(chat).empty());
}

TEST_F(HostEvents, AClosedConnectionExpiresTheApprovalsOfItsSessionsAndOfChatsWithoutOne) {
    rig_.add_thread("s1");
    rig_.add_thread("s2");
    rig_.add_thread("s3");
    auto on_closed = open_chat(run(host_->workspace_chat("s1")), "as1");
    auto elsewhere = open_chat(run(host_->workspace_chat("s2")), "as2");
    // Never opened with an agent session, so its id is empty, and the approval below is put to its
    // turn under that empty id.
    auto without = run(host_->workspace_chat("s3"));
    for (auto& chat : {on_closed, elsewhere, without})
        ASSERT_TRUE(run(chat->turn()->on_permission(permission("r1", chat->session()->id()))));
    auto& manager = consume();
    (void)manager;
    // The generation ties a session to its connection: "as1" belongs to connection 5 and "as2" to
    // 6, which has no entry. Closing 5 must therefore expire the approval of the first chat and
    // spare the second.
    edit_manager([](agent::ManagerState& state) {
        state.connections[agent::RuntimeKey::of("claude", "", "")].generation = 5;
        state.sessions["as1"].generation = 5;
        state.sessions["as2"].generation = 6;
    });
    // An empty result means the approval is still open. `at` throws if the chat has no row, so a
    // lost row cannot pass as an undecided one.
    auto decided = [&](const std::shared_ptr<Chat>& chat) { return rows_of(chat).at(0).value("decided", ""); };

    // No connection or session has generation 99, so both chats with a session keep their
    // approvals.
    send(AgentEvent{AgentEvent::Closed{"agent stream closed", 99}});
    drain();
    EXPECT_EQ(decided(on_closed), "");
    EXPECT_EQ(decided(elsewhere), "");
    EXPECT_EQ(decided(without), "expired") << "an unknown connection still reaches chats without a session";

    send(AgentEvent{AgentEvent::Closed{"agent stream closed", 5}});
    drain();
    EXPECT_EQ(decided(on_closed), "expired");
    EXPECT_EQ(decided(elsewhere), "");
    // The close of generation 5 also removes its entry from the table, which held no other.
    edit_manager([](agent::ManagerState& state) { EXPECT_TRUE(state.connections.empty()); });
}

TEST_F(HostEvents, ABarrierWakesOnlyAfterEveryEarlierUpdateReachedItsTurn) {
    rig_.add_thread("s1");
    auto chat = run(host_->workspace_chat("s1"));
    auto [running, id] = live_run(chat);
    consume();
    // The updates differ only in their mode, "m1" to "m1000". If the barrier overtook even the
    // last one, the chat would still show an earlier mode.
    for (int i = 1; i <= 1000; ++i) send(update_event(mode_update(id, "m" + std::to_string(i))));
    drain();
    EXPECT_EQ(chat->session()->get().mode, "m1000");
    end_run(chat, std::move(running));
}

}  // namespace
