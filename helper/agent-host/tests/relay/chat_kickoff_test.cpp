/*
 * Follows a task card's kickoff from its offer to the end of its run, against a faked workspace,
 * session opener and agent. An offer first passes the computer's task cap, then asks the service
 * for the claim, opens a session and sends the prompt; a refusal by the cap or by the opener hands
 * the kickoff back through a defer with a reason. Offers return before that work is done, so tests
 * poll for a count together with an idle chat and only then compare exact numbers. The tests of
 * tuning and run policy skip the offer and call those steps directly.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/policy.hpp"
#include "agent-host/src/relay/chat.hpp"
#include "agent-host/tests/relay/chat_support.hpp"
#include "testkit/json_text.hpp"
#include "testkit/relay_rig.hpp"
#include "testkit/wait.hpp"

namespace {

namespace relay = vesparol_agent_host::relay;
namespace session = vesparol_agent_host::session;
using relay::Json;
using vesparol_testkit::FakeSessionRuntime;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::RelayRig;
using vesparol_testkit::RigOptions;
using vesparol_testkit::j;
using vesparol_testkit::wait_until;
using namespace std::chrono_literals;

// The id k1 is fixed throughout: it stands here, in the defer path and in the default kickoff and
// message of Card, and they have to agree.
const std::string kClaimPath = "/v1/agent-kickoffs/k1/claim";


// One computer alone with a task card whose kickoff k1 waits as message m1.
struct Card {
    // The kickoff, the card and the message are in the workspace before the chat is fetched. The
    // message's kickoff_push ties it to the kickoff's id, so a test that replaces one default must
    // keep the two matching.
    explicit Card(RigOptions options = defaults(), Json kickoff = j(R"({"id":"k1"})"),
                  Json extra = j(R"({"kickoff":true,"kickoff_push":"k1"})"))
        : rig(std::move(options)) {
        rig.workspace().add_kickoffs({std::move(kickoff)});
        rig.add_card("c1");
        // The card c1 has its messages under the session "sc-c1". The record id kept here is also
        // the base of the local row's cid, "r_" plus id.
        id = rig.post("sc-c1", "m1 build it", std::move(extra))["id"];
        chat = rig.card_chat(0, "c1", "b1");
    }
    static RigOptions defaults() {
        RigOptions options;
        options.computers = 1;
        // With the feed off, nothing is picked up until a test offers it.
        options.feed = false;
        return options;
    }
    // True means the offer was accepted for handling, not that the kickoff was won: it is also
    // true when another computer holds it or the cap refuses it.
    bool offer() { return rig.run(0, chat->pickup_kickoff("k1")); }
    // Says that no pickup or answer is under way, not that one has happened. Waits therefore pair
    // it with a count of asks, defers or prompts.
    bool idle() const { return chat->relay_state().taking.empty() && !chat->answering(); }
    Json row() {
        auto reading = [](std::shared_ptr<relay::Chat> chat, std::string cid) -> vesparol_agent_host::rt::Task<Json> {
            auto locking = chat->thread()->lock();
            auto state = co_await std::move(locking);
            // find() gives a pointer into the thread's rows, so the row is copied while the lock
            // is still held. A missing row comes back as null.
            const Json* row = state->find(cid);
            co_return row ? *row : Json(nullptr);
        };
        return rig.run(0, reading(chat, "r_" + id));
    }
    std::vector<Json> rows() {
        auto reading = [](std::shared_ptr<relay::Chat> chat) -> vesparol_agent_host::rt::Task<std::vector<Json>> {
            auto locking = chat->thread()->lock();
            auto state = co_await std::move(locking);
            co_return state->rows;
        };
        return rig.run(0, reading(chat));
    }
    // Counts each request sent, including those answered with a fault, which is why two refusals
    // and a success make three.
    std::size_t asks() { return rig.workspace().requests("POST", kClaimPath).size(); }
    std::vector<std::string> defers() {
        std::vector<std::string> reasons;
        // Lists the reasons in sending order. A defer without a reason shows up as an empty string
        // and is not skipped.
        for (const auto& request : rig.workspace().requests("POST", "/v1/agent-kickoffs/k1/defer"))
            reasons.push_back(request.json().value("reason", ""));
        return reasons;
    }

    // Declared before the chat, so the chat pointer is released before the rig is destroyed.
    RelayRig rig;
    std::string id;
    std::shared_ptr<relay::Chat> chat;
};

// prompts doubles as the sign of a won kickoff: it is 1 or 0, and the expected reads and writes of
// the record are derived from it. noted is the device that the local row names as the holder,
// empty if none.
struct AskCase {
    std::string name;
    std::string held_by;  // the kickoff's holder before the ask
    int refusals;         // 503s before the service answers
    std::size_t prompts;
    std::size_t asks;
    std::string noted;
    Json answer = nullptr;  // what the service answers the first ask, when scripted
};

TEST(ChatKickoff, TheServiceAloneDecidesWhoTakesAKickoff) {
    // A kickoff already held by dA is won again by dA, so an answer lost on the way does not
    // strand it. After three 503s the fourth ask still comes without a new offer, giving 3 + 1 = 4
    // asks. An answer of {"claimed":false} names no holder, so the row notes none.
    std::vector<AskCase> cases{
        {"claimed", "", 0, 1, 1, "dA"},
        {"held by another computer", "dB", 0, 0, 1, "dB"},
        {"held by this computer from an answer that was lost", "dA", 0, 1, 1, "dA"},
        {"two refusals, then claimed", "", 2, 1, 3, "dA"},
        {"three refusals: tried again later", "", 3, 1, 4, "dA"},
        {"held by an unnamed computer", "", 0, 0, 1, "", j(R"({"claimed":false})")},
    };
    for (const AskCase& c : cases) {
        SCOPED_TRACE(c.name);
        Card card(Card::defaults(), Json{{"id", "k1"}, {"claimed_by", c.held_by}});
        if (!c.answer.is_null()) card.rig.workspace().script("POST", kClaimPath, vesparol_testkit::Answer::json(c.answer));
        // Each seeded fault uses up one ask, after which the workspace answers normally.
        for (int i = 0; i < c.refusals; ++i)
            card.rig.workspace().seed_fault("POST", kClaimPath, FakeWorkspace::Fault{FakeWorkspace::Fault::Kind::Unavailable});
        ASSERT_TRUE(card.offer());
        // Waits for at least the expected numbers; the exact comparison follows once everything
        // has settled, so that an extra ask or prompt is caught.
        ASSERT_TRUE(wait_until([&] { return card.asks() >= c.asks && card.idle() && card.rig.prompts().size() >= c.prompts; }));
        // idle() does not look at in_flight, and a message between two tries may still be there,
        // so that set is checked as well.
        ASSERT_TRUE(wait_until([&] { return card.idle() && card.chat->relay_state().in_flight.empty(); }));
        EXPECT_EQ(card.rig.prompts().size(), c.prompts);
        EXPECT_EQ(card.asks(), c.asks);
        const Json claim = card.row().value("relay_claim", Json::object());
        // value() throws on anything that is not an object, and the row's claim may be null, hence
        // the check first.
        EXPECT_EQ(claim.is_object() ? claim.value("device", "") : "", c.noted);
        auto reads = card.rig.workspace().requests("GET", chat_support::path_of(card.id));
        auto writes = card.rig.workspace().requests("PATCH", chat_support::path_of(card.id));
        // A won kickoff writes the record's claim once, with no read-back; a lost one leaves it.
        EXPECT_EQ(reads.size(), c.prompts);
        // Follows from the prompts: 1 write for a won kickoff, 0 for a lost one.
        EXPECT_EQ(writes.size(), c.prompts);
        // Three refusals are the point where the asking is put off and logged. The comparison
        // works both ways, so with two refusals the log line must be absent.
        const bool retried_later = c.refusals >= 3;
        EXPECT_EQ(retried_later, std::ranges::any_of(card.rig.computer(0).lines(), [](const std::string& line) {
                      return line.starts_with("agent host: could not ask for the kickoff, trying again later: ");
                  }));
    }
}

// One task is running and the limit is one, so there is no room. The cap is checked before the
// service is asked, which is why no claim request may appear.
TEST(ChatKickoff, TheGateRefusesEveryOfferOverTheCap) {
    RigOptions options = Card::defaults();
    options.task_limit = 1;
    options.running = 1;
    Card card(options);
    ASSERT_TRUE(card.offer());
    ASSERT_TRUE(wait_until([&] { return card.defers().size() == 1 && card.idle(); }));
    EXPECT_EQ(card.defers(), std::vector<std::string>{"computer_cap"});
    // The refusal is not remembered: a second offer goes through the cap again and sends a second
    // defer.
    ASSERT_TRUE(card.offer());
    ASSERT_TRUE(wait_until([&] { return card.defers().size() == 2 && card.idle(); }));
    EXPECT_EQ(card.defers(), (std::vector<std::string>{"computer_cap", "computer_cap"})) << "the gate is asked again";
    EXPECT_EQ(card.asks(), 0u) << "nothing was taken";
    EXPECT_TRUE(card.rig.prompts().empty());
}

TEST(ChatKickoff, ABusyLaneGetsTheKickoffBackWithoutAClaimAndItIsTakenWhenOfferedAgain) {
    Card card;
    // Scripts a single failed open. The second offer in this test therefore opens normally.
    card.rig.computer(0).opener->script_open(std::unexpected(session::SetupError::make("lane_busy", "the lane runs k0")));
    ASSERT_TRUE(card.offer());
    ASSERT_TRUE(wait_until([&] { return card.defers().size() == 1 && card.idle(); }));
    EXPECT_EQ(card.defers(), std::vector<std::string>{"lane_busy"});
    // The claim was won before the session was opened, so handing the kickoff back has to take the
    // claim off both the record and the local row.
    EXPECT_FALSE(card.rig.message_record(card.id)["extra"].contains("relay_claim")) << "the record's claim is removed";
    EXPECT_FALSE(card.row().contains("relay_claim"));
    EXPECT_TRUE(card.rig.prompts().empty());

    ASSERT_TRUE(card.offer());
    ASSERT_TRUE(wait_until([&] { return card.rig.prompts().size() == 1 && card.idle(); }));
    EXPECT_EQ(card.rig.prompts()[0], "m1 build it");
    EXPECT_EQ(card.rig.message_record(card.id)["extra"]["relay_claim"]["device"], "dA");
    // Still the one defer from the first offer: the second was taken without being handed back.
    EXPECT_EQ(card.defers().size(), 1u);
}

// The prompt fails without any text from the agent. The chat must still end up with one assistant
// row, holding the stock sentence.
TEST(ChatKickoff, AQuietTurnLeavesTheFallbackAnswer) {
    Card card;
    // The fallback row carries the agent's id and name in "by", so an agent has to be adopted
    // first.
    card.chat->session()->with([](session::SessionState& state) { session::adopt_agent(state, "a1", "Ada", ""); });
    FakeSessionRuntime::ScriptedPrompt failing;
    failing.answer = std::unexpected(std::string("the adapter broke"));
    card.rig.computer(0).agents->script_prompt(failing);
    ASSERT_TRUE(card.offer());
    auto& agents = *card.rig.computer(0).agents;
    ASSERT_TRUE(wait_until([&] { return agents.calls(FakeSessionRuntime::Op::prompt).size() == 1 && card.idle(); }));
    std::vector<Json> answers;
    for (Json row : card.rows())
        if (row.value("role", "") == "assistant") {
            // The cid differs from run to run, and the row is compared whole below.
            row.erase("cid");
            answers.push_back(row);
        }
    ASSERT_EQ(answers.size(), 1u);
    // A whole-row comparison, so an extra field such as an error text would fail it too.
    EXPECT_EQ(answers[0], j(R"({"role":"assistant","by":{"kind":"acp","agent":"a1","name":"Ada","machine":"Mac A"},)"
                            R"("content":"Vesparol AI could not answer that."})"));
}

}  // namespace

namespace {

// value is used for both limits of the message. No value in rounds and 0 in timeout stand for "no
// limit".
struct LimitCase {
    Json value;
    std::optional<std::int64_t> rounds;
    double timeout;
};

// A limit that is not a whole positive number is ignored, not rounded or turned into an error: 3
// gives 3 rounds and 3 minutes, while 2.5, 0, -1 and the string "3" give none.
TEST(KickoffPolicy, OnlyWholePositiveNumbersLimitTheRun) {
    vesparol_agent_host::rt::Runtime runtime;
    auto agents = std::make_shared<vesparol_testkit::FakeSessionRuntime>();
    auto opener = std::make_shared<vesparol_testkit::FakeOpener>();
    std::vector<LimitCase> cases{
        {Json(3), 3, 3}, {Json(2.5), std::nullopt, 0}, {Json(0), std::nullopt, 0}, {Json(-1), std::nullopt, 0}, {Json("3"), std::nullopt, 0},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.value.dump());
        // A new session for each value, so a limit left by one case cannot pass for the result of
        // the next.
        auto handle = session::Session::make(agents, opener, "c1", "b1");
        Json message{{"kickoff", true}, {"kickoff_push", "k1"}, {"max_rounds", c.value}, {"timeout_min", c.value}};
        // The message asks for no permission mode, so the run is given no thread for notices and
        // no log function.
        vesparol_agent_host::policy::KickoffRun run{handle, nullptr, "claude", "en", {}};
        std::string restore = vesparol_testkit::block_on(runtime, vesparol_agent_host::policy::apply_kickoff_policy(message, run));
        EXPECT_EQ(restore, "") << "no mode asked";
        session::SessionState state = handle->get();
        EXPECT_EQ(state.max_rounds, c.rounds);
        EXPECT_EQ(state.timeout_min, c.timeout);
        EXPECT_EQ(state.kickoff_push, "k1");
        // Called although there is no mode to put back, because restoring also clears the run's
        // round limit and its kickoff id from the session.
        vesparol_testkit::block_on(runtime, vesparol_agent_host::policy::restore_kickoff_policy(run, restore));
        state = handle->get();
        EXPECT_EQ(state.max_rounds, std::nullopt);
        EXPECT_EQ(state.kickoff_push, "");
    }
}

// code is the error the opener gives, reason is what the defer must carry for it.
struct SetupCase {
    std::string code;
    std::string reason;
};

TEST(ChatKickoff, ASessionThatWillNotOpenHandsTheKickoffBackForItsReason) {
    // Two codes share one reason: "signed_out" and "unlinked" both become "signin". "spawn_failed"
    // is renamed to "tool_failed", and "tools_unreachable" passes through unchanged.
    std::vector<SetupCase> cases{
        {"signed_out", "signin"}, {"unlinked", "signin"}, {"tools_unreachable", "tools_unreachable"}, {"spawn_failed", "tool_failed"}};
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(c.code);
        Card card;
        card.rig.computer(0).opener->script_open(std::unexpected(session::SetupError::make(c.code, "claude: no")));
        ASSERT_TRUE(card.offer());
        ASSERT_TRUE(wait_until([&] { return card.defers().size() == 1 && card.idle(); }));
        EXPECT_EQ(card.defers(), std::vector<std::string>{c.reason});
        // The person is told once on the card, even though the kickoff itself goes back.
        std::size_t notices = 0;
        for (const Json& row : card.rows()) notices += row.value("role", "") == "notice";
        EXPECT_EQ(notices, 1u);
        EXPECT_TRUE(card.rig.prompts().empty());
        EXPECT_FALSE(card.rig.message_record(card.id)["extra"].contains("relay_claim")) << "handed back without a claim";
    }
}

struct ModelCase {
    std::string model;
    std::string notice;
    std::string line;
};

// Calls the tuning step alone, without an offer or a prompt. A model that is not offered must not
// stop the run: it leaves a notice for the person and a line in the log, and the run falls back.
TEST(ChatKickoff, AKickoffAsksForAModelThisComputerDoesNotOffer) {
    // mystery-1 leaves the brand as it is, so the chat's own model, opus, stays. For gpt-9 the
    // opus setting is gone after the switch to Codex, so the notice speaks of the default model.
    std::vector<ModelCase> cases{
        {"mystery-1", "Claude Code on this computer does not offer mystery-1, so the run uses opus.",
         "agent host: a kickoff asked for mystery-1, which Claude Code here does not offer"},
        // The model's own brand is switched to first, which starts its model over.
        {"gpt-9", "Codex on this computer does not offer gpt-9, so the run uses its default model.",
         "agent host: a kickoff asked for gpt-9, which Codex here does not offer"},
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.model);
        Card card;
        card.chat->session()->with([](session::SessionState& state) {
            session::adopt_agent(state, "a1", "Ada", "");
            state.model = "opus";
        });
        // Reads this computer's agents before the tuning, whose notices depend on what is offered
        // here.
        vesparol_testkit::block_on(*card.rig.computer(0).runtime, card.rig.computer(0).ctx->read_agents());
        Json message{{"cid", "x"}, {"kickoff", true}, {"kickoff_push", "k1"}, {"model", c.model}};
        card.rig.run(0, card.chat->apply_kickoff_tuning(message));
        auto rows = card.rows();
        // Asserted because back() must not be called on an empty vector.
        ASSERT_FALSE(rows.empty());
        Json last = rows.back();
        last.erase("cid");  // given when the persister gets to the row first
        EXPECT_EQ(last, (Json{{"role", "notice"}, {"content", c.notice}}));
        auto lines = card.rig.computer(0).lines();
        EXPECT_NE(std::ranges::find(lines, c.line), lines.end());
    }
}

}  // namespace

namespace {

// The lane is busy and the service also fails the defer, so the kickoff can neither run in its
// lane nor go back. It must then run on its own and not be lost.
TEST(ChatKickoff, ALaneThatWillNotTakeTheKickoffBackLetsItRunOutsideTheLane) {
    Card card(Card::defaults(), j(R"({"id":"k1"})"), j(R"({"kickoff":true,"kickoff_push":"k1","lane":"L1"})"));
    auto& opener = *card.rig.computer(0).opener;
    opener.script_open(std::unexpected(session::SetupError::make("lane_busy", "the lane runs k0")));
    // The defer gets a 500, so the queue does not take the kickoff back.
    card.rig.workspace().script("POST", "/v1/agent-kickoffs/k1/defer", vesparol_testkit::error_answer(500, "queue down"));
    ASSERT_TRUE(card.offer());
    // No second offer is made here: the prompt has to come from the first one.
    ASSERT_TRUE(wait_until([&] { return card.rig.prompts().size() == 1 && card.idle(); }));
    EXPECT_EQ(card.rig.prompts()[0], "m1 build it");
    EXPECT_EQ(card.defers(), std::vector<std::string>{"lane_busy"});
    // Two opens are expected: the first in the lane, which is refused, and the second after the
    // failed defer.
    auto opens = opener.opens();
    ASSERT_EQ(opens.size(), 2u);
    // The lane "L1" from the message becomes the key "L1||" in the snapshot; the second open has
    // an empty key.
    EXPECT_EQ(opens[0].snapshot.lane_key, "L1||");
    EXPECT_EQ(opens[1].snapshot.lane_key, "") << "the run happens outside the lane";
    EXPECT_EQ(card.rig.message_record(card.id)["extra"]["relay_claim"]["device"], "dA") << "claimed again";
    EXPECT_EQ(card.row()["relay_claim"]["device"], "dA");
    EXPECT_TRUE(card.chat->relay_state().acked.contains("r_" + card.id));
    auto lines = card.rig.computer(0).lines();
    // Only the two ends of the line are compared, because the text in brackets comes from the
    // failed defer.
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
        return line.starts_with("agent host: the lane's queue did not take the kickoff back (") &&
               line.ends_with("); it runs on its own");
    }));
}

// The message carries a model, a mode and a round limit, but no kickoff mark. These fields must
// then have no effect, although the message sits on a task card.
TEST(ChatKickoff, APlainMessageOnACardGetsNoTuningAndNoPolicy) {
    Card card;
    card.chat->session()->with([](session::SessionState& state) {
        session::adopt_agent(state, "a1", "Ada", "");
        state.model = "opus";
    });
    vesparol_testkit::block_on(*card.rig.computer(0).runtime, card.rig.computer(0).ctx->read_agents());
    // Taken before the message arrives, to show below that gpt-9 did not switch the brand.
    const std::string brand = card.chat->session()->get().brand;
    const std::string id =
        card.rig.post("sc-c1", "m2 just asking", j(R"({"model":"gpt-9","mode":"autonomous","max_rounds":3})"))["id"];
    Json record = card.rig.message_record(id);
    // The feed is off, so the record is first put into the thread by hand and then picked up, the
    // two steps a new message needs here.
    card.rig.run(0, card.chat->thread()->handle_remote_message("create", record, nullptr));
    ASSERT_TRUE(card.rig.run(0, card.chat->pickup_record(id, 1)));
    ASSERT_TRUE(wait_until([&] { return card.rig.prompts().size() == 1 && card.idle(); }));
    EXPECT_EQ(card.rig.prompts()[0], "m2 just asking");
    auto opens = card.rig.computer(0).opener->opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].snapshot.purpose, "chat");
    EXPECT_EQ(opens[0].snapshot.brand, brand) << "no tuning";
    EXPECT_EQ(opens[0].snapshot.model, "opus");
    EXPECT_TRUE(card.rig.computer(0).agents->calls(FakeSessionRuntime::Op::set_mode).empty()) << "no policy";
    // A notice would be the trace of tuning or policy having looked at the message.
    for (const Json& row : card.rows()) EXPECT_NE(row.value("role", ""), "notice") << row.dump();
}

// One kickoff run's permission mode: what the run asks, what the open session offers and
// has, and what comes of it before and after the turn.
struct PolicyCase {
    // restore is what applying returns: the mode to put back, or empty when there is nothing to
    // undo. switches includes attempts that the agent refused.
    std::string name;
    Json message;
    std::vector<std::string> modes;  // the open session's
    std::string current;
    bool apply_fails = false;
    bool restore_fails = false;
    std::string level_during;               // the run's level while the turn runs
    std::string restore;                    // the mode to put back
    std::vector<std::string> switches;      // every mode the agent was asked for, in order
    std::string mode_after;                  // unchecked when empty
    std::optional<std::string> level_after;  // the chat's lasting level, where the case settles it
    std::vector<std::string> notices;
    std::string line;  // a log line the run must leave, if any
};

const std::string kDegraded = "This coding tool has no matching permission mode, so the run uses a stricter one.";
const std::string kModeFailed = "The run's permission mode could not be applied, so it keeps this chat's current mode.";

// Applies a run's policy, checks the session as the turn would see it, then restores and checks
// what stays. No prompt runs in between.
TEST(KickoffPolicy, TheRunsPermissionModeIsSetForTheRunAndPutBack) {
    // This list lacks bypassPermissions, the mode that "autonomous" asks for; the list called full
    // has it.
    const std::vector<std::string> claude{"default", "acceptEdits", "plan"};
    const std::vector<std::string> full{"default", "acceptEdits", "bypassPermissions"};
    // In the first case "autonomous" finds no bypassPermissions, so acceptEdits stands in, the
    // notice is left, and plan is put back. With mode_stays nothing is put back and the chat's own
    // level becomes "autonomous". A refused switch leaves the mode as it was and returns an empty
    // restore.
    std::vector<PolicyCase> cases{
        {"a stricter mode stands in for one that is not offered", j(R"({"kickoff":true,"mode":"autonomous"})"), claude,
         "plan", false, false, "autonomous", "plan", {"acceptEdits", "plan"}, "plan", "ask", {kDegraded}, ""},
        {"no current mode goes back to the brand's ask mode", j(R"({"kickoff":true,"mode":"accept_edits"})"), claude, "",
         false, false, "accept_edits", "default", {"acceptEdits", "default"}, "default", "ask", {}, ""},
        {"the mode in force already changes nothing", j(R"({"kickoff":true,"mode":"accept_edits"})"), claude,
         "acceptEdits", false, false, "accept_edits", "", {}, "acceptEdits", "ask", {}, ""},
        {"ask without mode_set asks for nothing", j(R"({"kickoff":true,"mode":"ask"})"), claude, "plan", false, false, "",
         "", {}, "plan", "ask", {}, ""},
        {"ask with mode_set", j(R"({"kickoff":true,"mode":"ask","mode_set":true})"), claude, "plan", false, false, "ask",
         "plan", {"default", "plan"}, "plan", "ask", {}, ""},
        {"an unknown level asks for nothing", j(R"({"automation":true,"mode":"yolo","mode_set":true})"), claude, "plan",
         false, false, "", "", {}, "plan", "ask", {}, ""},
        {"mode_stays makes the level the chat's own", j(R"({"kickoff":true,"mode":"autonomous","mode_stays":true})"), full,
         "default", false, false, "", "", {"bypassPermissions"}, "bypassPermissions", "autonomous", {}, ""},
        {"mode_stays that the agent refuses", j(R"({"kickoff":true,"mode":"autonomous","mode_stays":true})"), full,
         "default", true, false, "", "", {"bypassPermissions"}, "default", std::nullopt, {kModeFailed},
         "agent host: the queue's permission level failed: refused"},
        {"a temporary mode that the agent refuses", j(R"({"kickoff":true,"mode":"autonomous"})"), full, "default", true,
         false, "autonomous", "", {"bypassPermissions"}, "default", "ask", {kModeFailed},
         "agent host: kickoff permission mode failed: refused"},
        {"a mode that cannot be put back resets the session", j(R"({"kickoff":true,"mode":"autonomous"})"), full,
         "default", false, true, "autonomous", "default", {"bypassPermissions", "default"}, "", "ask", {},
         "agent host: kickoff permission mode restore failed: refused"},
    };
    for (const PolicyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Card card;
        auto& agents = *card.rig.computer(0).agents;
        auto handle = card.chat->session();
        // Makes the session look open, with the case's current mode and offered modes, without
        // going through the opener.
        handle->with([&](session::SessionState& state) {
            state.session_id = "open-1";
            state.brand = "claude";
            state.mode = c.current;
            state.modes.clear();
            for (const std::string& mode : c.modes) state.modes.push_back(Json{{"id", mode}});
        });
        // The fake agent has to know the same session id that was just written into the state.
        agents.hold("open-1");
        if (c.apply_fails) agents.answer_set_mode(std::unexpected(std::string("refused")));
        auto ctx = card.rig.computer(0).ctx;
        vesparol_agent_host::policy::KickoffRun run{handle, card.chat->thread(), "claude", "en",
                                                    [ctx](std::string_view line) { ctx->log(line); }};
        const std::string restore = card.rig.run(0, vesparol_agent_host::policy::apply_kickoff_policy(c.message, run));
        EXPECT_EQ(restore, c.restore);
        EXPECT_EQ(handle->get().level_override, c.level_during);
        // Scripted after the apply step, so that the refusal hits the switch back and not the
        // first switch.
        if (c.restore_fails) agents.answer_set_mode(std::unexpected(std::string("refused")));
        // Also called with an empty restore: no mode is switched then, but the run's level still
        // has to be cleared.
        card.rig.run(0, vesparol_agent_host::policy::restore_kickoff_policy(run, restore));

        std::vector<std::string> switches;
        for (const auto& call : agents.calls(FakeSessionRuntime::Op::set_mode)) switches.push_back(call.text);
        EXPECT_EQ(switches, c.switches);
        const session::SessionState after = handle->get();
        // Empty for the failed restore, where the session is reset and its mode is left unchecked.
        if (!c.mode_after.empty()) {
            EXPECT_EQ(after.mode, c.mode_after);
        }
        if (c.level_after) {
            EXPECT_EQ(after.level, *c.level_after);
        }
        EXPECT_EQ(after.level_override, "") << "the run's level ends with the run";
        // Dropping the session id keeps the chat from going on in a session that still has the
        // run's wider mode.
        EXPECT_EQ(after.session_id.empty(), c.restore_fails) << "only a failed restore resets the session";
        std::vector<std::string> notices;
        for (const Json& row : card.rows())
            if (row.value("role", "") == "notice") notices.push_back(row.value("content", ""));
        EXPECT_EQ(notices, c.notices);
        if (!c.line.empty()) {
            auto lines = card.rig.computer(0).lines();
            EXPECT_NE(std::ranges::find(lines, c.line), lines.end());
        }
    }
}

}  // namespace
