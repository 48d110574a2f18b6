/*
 * Drives one chat through taking relayed messages against a fake workspace, then checks how it
 * words setup failures, switches models and stages attached files. Most tests build a rig, add
 * thread s1 and run the chat's own coroutines on computer 0 through rig.run, many of them after
 * posting a message. The outcome is read from the HTTP requests the workspace recorded, the
 * prompts that reached an agent, and the chat's row and relay_state. pickup_record starts work
 * that goes on after it returns, so tests that use it wait for a state to settle before they check
 * counts.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/relay/chat.hpp"
#include "agent-host/src/session/state.hpp"
#include "agent-host/tests/relay/chat_support.hpp"
#include "testkit/json_text.hpp"
#include "testkit/relay_rig.hpp"
#include "testkit/wait.hpp"

namespace {

namespace relay = vesparol_agent_host::relay;
namespace rt = vesparol_agent_host::rt;
namespace session = vesparol_agent_host::session;
using relay::Json;
using vesparol_testkit::RelayRig;
using vesparol_testkit::RigOptions;
using vesparol_testkit::j;
using vesparol_testkit::wait_until;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using chat_support::hand_fed_rig;
using chat_support::idle;
using chat_support::path_of;
using chat_support::ready;


// Fixes the rig's computer to 0, the one these tests use throughout. A cid here is the record's id
// with "r_" in front.
Json row_of(RelayRig& rig, const std::shared_ptr<relay::Chat>& chat, const std::string& cid) {
    return chat_support::row_of(rig, 0, chat, cid);
}

TEST(ChatTake, ABusyChatMarksTheMessageAFollowUpOnceThroughItsRecord) {
    RelayRig rig(hand_fed_rig());
    rig.add_thread("s1");
    const std::string id = rig.post("s1", "m1 later", j(R"({"relay_context":{"screen":"x"},"when_busy":"write"})"))["id"];
    auto chat = rig.chat_for(0, "s1");
    // The session must be busy before the attempt runs, because a free chat would go on to claim
    // the message instead of queueing it.
    chat->session()->with([](session::SessionState& state) { session::busy_on(state); });
    // This copy is taken before the first attempt and handed to the second one too, so it never
    // shows the queued mark. The second attempt has to learn from the chat's own state that the
    // mark was already written.
    Json message = row_of(rig, chat, "r_" + id);
    rig.run(0, chat->attempt(message, std::nullopt));
    auto writes = rig.workspace().requests("PATCH", path_of(id));
    ASSERT_EQ(writes.size(), 1u);
    // The write sends the whole extra object: relay_context is carried over untouched, when_busy
    // changes from "write" to "follow_up", and queued is added.
    EXPECT_EQ(writes[0].json(), j(R"({"extra":{"relay_context":{"screen":"x"},"when_busy":"follow_up","queued":true}})"));
    Json row = row_of(rig, chat, "r_" + id);
    EXPECT_EQ(row["when_busy"], "follow_up");
    EXPECT_EQ(row["queued"], true);

    rig.run(0, chat->attempt(message, std::nullopt));
    EXPECT_EQ(rig.workspace().requests("PATCH", path_of(id)).size(), 1u) << "a second event changes nothing";
    // One GET over both attempts: the first read the record before writing to it, and the second
    // stopped before any request.
    EXPECT_EQ(rig.workspace().requests("GET", path_of(id)).size(), 1u);
    EXPECT_TRUE(rig.prompts().empty());
}

TEST(ChatTake, AFollowUpMarkIsNotWrittenOverAnotherComputersClaim) {
    RelayRig rig(hand_fed_rig());
    rig.add_thread("s1");
    const std::string id = rig.post("s1", "m1 later")["id"];
    auto chat = rig.chat_for(0, "s1");
    // The claim goes onto the stored record behind the chat's back, so the chat can only find it
    // by reading the record. A time in 2099 keeps the claim from looking old however late the test
    // runs.
    rig.patch_message(id, j(R"({"extra":{"relay_claim":{"device":"dB","at":"2099-01-01T00:00:00.000Z"}}})"));
    // Drops what the setup sent, so the check for PATCH requests below sees only what the attempt
    // does.
    rig.workspace().clear_requests();
    chat->session()->with([](session::SessionState& state) { session::busy_on(state); });
    rig.run(0, chat->attempt(row_of(rig, chat, "r_" + id), std::nullopt));
    EXPECT_TRUE(rig.workspace().requests("PATCH", path_of(id)).empty());
    EXPECT_EQ(row_of(rig, chat, "r_" + id)["relay_claim"]["device"], "dB") << "the claim read is noted";
    // The attempt found the claim before it wrote, so neither the record nor the local row gets
    // the follow-up mark.
    EXPECT_FALSE(row_of(rig, chat, "r_" + id).contains("queued"));
}

TEST(ChatTake, ALaterRankGivesUpWhenAClaimArrivesDuringItsWait) {
    RelayRig rig(hand_fed_rig({"a0", "a1", "dA"}));
    rig.add_thread("s1");
    const std::string id = rig.post("s1", "m1 wait")["id"];
    auto chat = rig.chat_for(0, "s1");
    const auto step = rig.computer(0).ctx->timings().rank_step;
    // Taken before the pickup, so the time measured at the end can't come out shorter than the
    // wait itself.
    const auto started = Clock::now();
    ASSERT_TRUE(rig.run(0, chat->pickup_record(id, 1)));
    // The cid in taking shows that the chat has begun on the message and is in its wait. A claim
    // noted before that would not test the wait at all.
    ASSERT_TRUE(wait_until([&] { return chat->relay_state().taking.contains("r_" + id); }));
    // The claim is told to the chat alone and not written to the record, which still reads as
    // free. Giving up must therefore come from what was noted here.
    rig.run(0, chat->note_claim("r_" + id, j(R"({"device":"a0"})")));
    // Both conditions are needed: the work has to end, and the cid has to leave in_flight, or a
    // later event for the message would find it still held.
    ASSERT_TRUE(wait_until([&] { return idle(chat) && chat->relay_state().in_flight.empty(); }));
    EXPECT_GE(Clock::now() - started, 2 * step) << "rank 2 waits two steps";
    EXPECT_TRUE(rig.workspace().requests("GET", path_of(id)).empty()) << "no claim was tried";
    EXPECT_TRUE(rig.prompts().empty());
}

// A message picked up here that this computer does not take leaves the in-flight set with
// the attempt that found so; one held back for the running answer stays in it.
TEST(ChatTake, AnAttemptThatDoesNotTakeItsMessageTakesItOutOfFlight) {
    // backend and extra set up the thread and the message, and busy marks the session as answering
    // before the pickup. stays tells whether the cid must remain in in_flight afterwards.
    struct Case {
        const char* name;
        Json backend;
        Json extra;
        bool busy;
        bool stays;
    };
    // The first two cases are refused for opposite reasons: in one the thread may be served here
    // but the message carries dB's claim, in the other the message is free but the thread's
    // backend names dB. The third has neither obstacle and is held only by the busy session.
    const std::vector<Case> cases{
        {"claimed by another computer", j(R"({"kind":"acp"})"),
         j(R"({"relay_claim":{"device":"dB","at":"2099-01-01T00:00:00.000Z"}})"), false, false},
        {"thread of another computer", j(R"({"kind":"acp","computer":"dB"})"), Json::object(), false, false},
        {"held back while the chat answers", j(R"({"kind":"acp"})"), Json::object(), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRig rig(hand_fed_rig());
        rig.add_thread("s1", c.backend);
        const std::string id = rig.post("s1", "m1 not mine", c.extra)["id"];
        auto chat = rig.chat_for(0, "s1");
        if (c.busy) chat->session()->with([](session::SessionState& state) { session::busy_on(state); });
        const std::string cid = "r_" + id;
        ASSERT_TRUE(rig.run(0, chat->pickup_record(id, 1)));
        if (c.stays) {
            // The queued mark on the row shows that the attempt has run to its decision. Checking
            // in_flight sooner could pass merely because the attempt had not finished.
            ASSERT_TRUE(wait_until([&] { return row_of(rig, chat, cid).value("queued", false); }));
            EXPECT_TRUE(chat->relay_state().in_flight.contains(cid)) << "the catch-up takes it up";
        } else {
            // Here the attempt ends with nothing to mark on the row, so the emptied set is itself
            // the sign to wait for.
            EXPECT_TRUE(wait_until([&] { return chat->relay_state().in_flight.empty(); }));
            EXPECT_TRUE(idle(chat));
        }
        EXPECT_TRUE(rig.prompts().empty());
    }
}

TEST(ChatTake, AnAcknowledgedMessageIsNotTakenAgain) {
    RelayRig rig(hand_fed_rig());
    rig.add_thread("s1");
    const std::string id = rig.post("s1", "m1 once")["id"];
    auto chat = rig.chat_for(0, "s1");
    ASSERT_TRUE(rig.run(0, chat->pickup_record(id, 1)));
    // Waits for the prompt and for idle, so the first take is complete before the record is made
    // to look free.
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1 && idle(chat); }));
    // The record shows it free again, as a later event might.
    rig.patch_message(id, j(R"({"extra":{}})"));
    Json free = row_of(rig, chat, "r_" + id);
    // The local row can still hold the claim from the first take, and that alone would make the
    // chat refuse. Without it, only the chat's memory of the acknowledged message can stop a
    // second prompt.
    free.erase("relay_claim");
    rig.run(0, chat->attempt(free, std::nullopt));
    // claim_and_answer is also called directly, so the refusal is checked there and not just in
    // attempt.
    rig.run(0, chat->claim_and_answer(free, std::nullopt));
    ASSERT_TRUE(wait_until([&] { return idle(chat); }));
    EXPECT_EQ(rig.prompts().size(), 1u);
}

TEST(ChatTake, AKickoffAlreadyClaimedIsFoundAndLeftAlone) {
    RelayRig rig(hand_fed_rig());
    rig.add_thread("s1");
    rig.post("s1", "m1 task", j(R"({"kickoff":true,"kickoff_push":"k7","relay_claim":{"device":"dB","at":"2099-01-01T00:00:00.000Z"}})"));
    auto chat = rig.chat_for(0, "s1");
    // True means that a message with this kickoff_push was found, not that it was taken: dB's
    // claim stands. For k8 no message exists, so the answer is false.
    EXPECT_TRUE(rig.run(0, chat->pickup_kickoff("k7")));
    EXPECT_FALSE(rig.run(0, chat->pickup_kickoff("k8")));
    EXPECT_TRUE(chat->relay_state().in_flight.empty());
    EXPECT_TRUE(chat->relay_state().taking.empty());
}

// code and message go into the setup error, and text is the exact note expected back.
struct NoteCase {
    std::string code;
    std::string message;
    std::string text;
};

// For signed_out, the note depends on the agent named in the message: "codex: not signed in" gives
// the codex advice, and " claude " works without a colon and with spaces around it. Antigravity
// and an unknown name get the general text, as spawn_failed does, while tools_unreachable has its
// own.
TEST(ChatAnswer, SetupFailuresReadInThePersonsWords) {
    RelayRig rig(hand_fed_rig());
    rig.add_thread("s1");
    auto chat = rig.chat_for(0, "s1");
    std::vector<NoteCase> cases{
        {"signed_out", "codex: not signed in",
         "Codex is not signed in on this computer. Run codex login in your terminal, then try again."},
        {"signed_out", " claude ", "Claude Code is not signed in on this computer. Run claude auth login in your terminal, then try again."},
        {"signed_out", "antigravity: no key", "Could not reach your agent. Check that your computer is online and try again."},
        {"signed_out", "mystery: gone", "Could not reach your agent. Check that your computer is online and try again."},
        {"tools_unreachable", "x",
         "Your agent could not reach this workspace's tools just now, so it did not start. Try again in a moment."},
        {"spawn_failed", "x", "Could not reach your agent. Check that your computer is online and try again."},
    };
    for (const NoteCase& c : cases)
        EXPECT_EQ(chat->setup_failed_note(session::SetupError::make(c.code, c.message)), c.text) << c.code << " " << c.message;
}

TEST(ChatAnswer, ASetupFailureOfAThreadPostsItsNoteAndRunsNoTurn) {
    RelayRig rig(hand_fed_rig());
    rig.add_thread("s1");
    const std::string id = rig.post("s1", "m1 go")["id"];
    auto chat = rig.chat_for(0, "s1");
    // The failure must be scripted before the pickup, since the pickup is what leads to the
    // session being opened.
    rig.computer(0).opener->script_open(std::unexpected(session::SetupError::make("signed_out", "codex: signed out")));
    ASSERT_TRUE(rig.run(0, chat->pickup_record(id, 1)));
    ASSERT_TRUE(wait_until([&] { return rig.computer(0).opener->opens().size() == 1 && idle(chat); }));
    // The rows are read under the thread's lock, which has to be awaited, hence a coroutine. The
    // chat is passed as an argument and not captured, so the coroutine's frame holds its own
    // reference.
    Json last = rig.run(0, [](std::shared_ptr<relay::Chat> chat) -> rt::Task<Json> {
        auto locking = chat->thread()->lock();
        auto state = co_await std::move(locking);
        co_return state->rows.back();
    }(chat));
    // The cid is not known in advance, so it is removed before the whole row is compared.
    last.erase("cid");
    EXPECT_EQ(last, j(R"({"role":"notice","content":"Codex is not signed in on this computer. Run codex login in your terminal, then try again."})"));
    EXPECT_TRUE(rig.prompts().empty());
    // The log keeps the raw error text, while the thread shows only the note worded for the
    // person.
    EXPECT_TRUE(std::ranges::any_of(rig.computer(0).lines(), [](const std::string& line) {
        return line == "agent host: a relayed session would not open: codex: signed out";
    }));
}

TEST(ChatConfig, ModelsSwitchTheBrandTheyBelongTo) {
    RelayRig rig(hand_fed_rig());
    rig.add_thread("s1");
    auto chat = rig.chat_for(0, "s1");
    auto& agents = *rig.computer(0).agents;
    chat->session()->with([](session::SessionState& state) {
        state.session_id = "open-1";
        state.brand = "claude";
        state.mode = "plan";
        state.model = "opus";
    });
    // Only the brand is dropped here; the model and effort passed with it still apply. Since the
    // brand stays claude, the open session is kept and nothing is closed.
    rig.run(0, chat->set_config(std::string("nonsense"), std::string("m-x"), std::string("high")));
    session::SessionState state = chat->session()->get();
    EXPECT_EQ(state.brand, "claude") << "an unknown brand is ignored";
    EXPECT_EQ(state.model, "m-x");
    EXPECT_EQ(state.effort, "high");
    EXPECT_EQ(state.session_id, "open-1");
    EXPECT_TRUE(agents.calls(vesparol_testkit::FakeSessionRuntime::Op::close_session).empty());

    // A real change of brand clears the model and effort, because none were given and the old ones
    // were chosen for claude.
    rig.run(0, chat->set_config(std::string("codex"), std::nullopt, std::nullopt));
    state = chat->session()->get();
    EXPECT_EQ(state.brand, "codex");
    EXPECT_EQ(state.model, "");
    EXPECT_EQ(state.effort, "");
    EXPECT_EQ(state.session_id, "") << "the old brand's session is closed";
    EXPECT_EQ(agents.calls(vesparol_testkit::FakeSessionRuntime::Op::close_session).size(), 1u);

    // The last switch emptied the id, so a new one is put in to give the next switch a session to
    // close.
    chat->session()->with([](session::SessionState& state) { state.session_id = "open-2"; });
    // No brand is passed: the model alone moves the chat from codex to antigravity. The close
    // count runs over the whole test, so 2 means one more close.
    rig.run(0, chat->set_config(std::nullopt, std::string("gemini-3.8-flash-high"), std::string("low")));
    state = chat->session()->get();
    EXPECT_EQ(state.brand, "antigravity") << "the model's own brand";
    EXPECT_EQ(state.model, "gemini-3.8-flash-high");
    EXPECT_EQ(state.effort, "low");
    EXPECT_EQ(state.session_id, "");
    EXPECT_EQ(agents.calls(vesparol_testkit::FakeSessionRuntime::Op::close_session).size(), 2u);
}

}  // namespace

namespace {

TEST(ChatAnswer, OnlyFileRefsNotYetStagedAreStagedAndATaskStagesImagesAlone) {
    RelayRig rig(hand_fed_rig());
    rig.add_thread("s1");
    auto chat = rig.chat_for(0, "s1");
    // Five refs, checked by index below: an image, a text file, a file already staged, a link, and
    // a file with an empty path.
    const Json message = j(R"({"cid":"c1","context_refs":[
        {"kind":"file","file_path":"/api/files/f/shot.png","label":"shot.png"},
        {"kind":"file","file_path":"/api/files/f/notes.txt","label":"notes.txt"},
        {"kind":"file","file_path":"/api/files/f/old.png","staged_path":"attachments/old.png"},
        {"kind":"link","file_path":"/api/files/f/link.png"},
        {"kind":"file","file_path":""}]})");
    Json all = rig.run(0, chat->stage_context_files(message, false));
    EXPECT_EQ(all["context_refs"][0]["staged_path"], "attachments/shot.png");
    EXPECT_EQ(all["context_refs"][1]["staged_path"], "attachments/notes.txt");
    EXPECT_EQ(all["context_refs"][2]["staged_path"], "attachments/old.png") << "already staged";
    EXPECT_FALSE(all["context_refs"][3].contains("staged_path")) << "not a file";
    EXPECT_FALSE(all["context_refs"][4].contains("staged_path")) << "no path";
    // Starts again from the untouched message, as the first call returned its result separately.
    // The image must therefore be staged anew.
    Json images = rig.run(0, chat->stage_context_files(message, true));
    EXPECT_EQ(images["context_refs"][0]["staged_path"], "attachments/shot.png");
    EXPECT_FALSE(images["context_refs"][1].contains("staged_path")) << "a task stages images only";
}

}  // namespace
