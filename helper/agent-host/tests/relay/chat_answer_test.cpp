#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/relay/chat.hpp"
#include "agent-host/src/session/state.hpp"
#include "agent-host/src/tools/brands.hpp"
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

using chat_support::idle;
using chat_support::path_of;

// One computer alone, fed by hand.
RigOptions answering_rig() {
    RigOptions options;
    options.computers = 1;
    options.feed = false;
    return options;
}

// Takes the thread's lock and returns a copy of its rows, so the caller can look at them after the
// lock is gone. The chat is passed by value, which keeps it alive in the coroutine's frame while
// the lock is awaited.
rt::Task<std::vector<Json>> rows_in(std::shared_ptr<relay::Chat> chat) {
    auto locking = chat->thread()->lock();
    auto state = co_await std::move(locking);
    co_return state->rows;
}

std::vector<Json> fresh_notices(RelayRig& rig, const std::shared_ptr<relay::Chat>& chat) {
    std::vector<Json> found;
    for (Json row : rig.run(0, rows_in(chat)))
        if (row.value("notice_kind", "") == "fresh_context") {
            // The cid is taken off so that a notice can be compared as a whole with a fixed
            // literal.
            row.erase("cid");
            found.push_back(std::move(row));
        }
    return found;
}

// Posts a message on the person's side and lets the computer's thread learn of it.
std::string arrive(RelayRig& rig, const std::shared_ptr<relay::Chat>& chat, const std::string& session,
                   const std::string& content, Json extra = Json::object()) {
    Json record = rig.post(session, content, std::move(extra));
    rig.run(0, chat->thread()->handle_remote_message("create", record, nullptr));
    return record["id"];
}

// The notice needs two things, history in the thread and a session that had it replayed. The test
// makes the first with m1 and its answer, and the second by resetting the session before m2.
TEST(ChatAnswer, ASessionThatStartsOverAfterHistoryPostsTheFreshContextNotice) {
    RelayRig rig(answering_rig());
    rig.add_thread("s1");
    auto chat = rig.chat_for(0, "s1");
    const std::string m1 = arrive(rig, chat, "s1", "m1 first");
    ASSERT_TRUE(rig.run(0, chat->pickup_record(m1, 1)));
    // The answer to m1 has to be finished before the reset, since it is part of the history that
    // the next session replays.
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1 && idle(chat); }));
    EXPECT_TRUE(fresh_notices(rig, chat).empty()) << "the first session replays nothing";

    // The agent session goes away; the next message opens one that gets the history replayed.
    rig.run(0, chat->session()->reset());
    const std::string m2 = arrive(rig, chat, "s1", "m2 second");
    ASSERT_TRUE(rig.run(0, chat->pickup_record(m2, 1)));
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 2 && idle(chat); }));
    // Without a replay there would be no reason for a notice, and the checks below would fail for
    // a different cause than the one they are about.
    ASSERT_GT(chat->session()->replayed(), 0u);
    auto rows = rig.run(0, rows_in(chat));
    // The notice stands just before the answer it explains.
    ASSERT_GE(rows.size(), 2u);
    // The last row is the answer to m2, so the notice is expected at size minus 2; with rows m1,
    // answer, m2, notice, answer that is index 3 of 5.
    EXPECT_EQ(rows[rows.size() - 2].value("notice_kind", ""), "fresh_context");
    EXPECT_EQ(rows.back().value("role", ""), "assistant");
    EXPECT_EQ(fresh_notices(rig, chat),
              std::vector<Json>{j(R"({"role":"notice","notice_kind":"fresh_context",)"
                                  R"("content":"Started fresh. The agent keeps a summary of this conversation."})")});
    // The row is in the thread before its record is in the workspace, so the record is waited for.
    ASSERT_TRUE(wait_until([&] {
        for (const Json& record : rig.workspace().records("ai_chat_messages"))
            if (record.value("role", "") == "notice") return true;
        return false;
    })) << "the persister writes the notice";
}

// One call of say_context_restarted. The count is a running total for the thread, not the number
// this call adds.
struct FreshCase {
    std::string name;
    Json message;
    bool fresh;
    std::size_t notices;  // fresh-context notices in the thread afterwards
};

TEST(ChatAnswer, TheFreshContextNoticeComesOncePerStretchAndNeverForWork) {
    RelayRig rig(answering_rig());
    rig.add_thread("s1");
    auto chat = rig.chat_for(0, "s1");
    const std::string m1 = arrive(rig, chat, "s1", "m1 first");
    ASSERT_TRUE(rig.run(0, chat->pickup_record(m1, 1)));
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1 && idle(chat); }));
    // Reset and ensure open a session with a replay but send no prompt, so m1's answer stays the
    // last row and the calls below start from there.
    rig.run(0, chat->session()->reset());
    ASSERT_TRUE(rig.run(0, chat->session()->ensure({})).has_value());
    ASSERT_GT(chat->session()->replayed(), 0u);

    // Applied one after another on the same thread, whose last row is the agent's answer.
    const Json plain = j(R"({"cid":"x","content":"hi"})");
    // The order carries the meaning. The first three cases must leave the total at 0, the fourth
    // adds the one notice, and the fifth finds that notice with no answer after it, so the total
    // stays at 1.
    std::vector<FreshCase> cases{
        {"a kickoff", j(R"({"cid":"x","kickoff":true})"), true, 0},
        {"automation", j(R"({"cid":"x","automation":1})"), true, 0},
        {"a session that is not fresh", plain, false, 0},
        {"a fresh session after history", plain, true, 1},
        {"a second fresh session before the agent answers", plain, true, 1},
    };
    for (const FreshCase& c : cases) {
        rig.run(0, chat->say_context_restarted(c.message, c.fresh));
        EXPECT_EQ(fresh_notices(rig, chat).size(), c.notices) << c.name;
    }

    // A session whose opening replayed nothing gets no notice.
    rig.add_thread("s2");
    auto empty = rig.chat_for(0, "s2");
    // s2 has no messages, so there is nothing to replay. The call below says fresh, which shows
    // that the flag alone is not enough for a notice.
    ASSERT_TRUE(rig.run(0, empty->session()->ensure({})).has_value());
    ASSERT_EQ(empty->session()->replayed(), 0u);
    rig.run(0, empty->say_context_restarted(plain, true));
    EXPECT_TRUE(fresh_notices(rig, empty).empty());
}

TEST(ChatAnswer, AFailedStagingMarksOnlyImagesAndTheRestGoOn) {
    RigOptions options = answering_rig();
    options.stage_file = [](const std::string& path) -> std::expected<std::string, std::string> {
        if (path.find("bad") != std::string::npos) return std::unexpected(std::string("too large"));
        // Keeps what follows the last slash: "/api/files/f/good.png" becomes
        // "attachments/good.png".
        return "attachments/" + path.substr(path.rfind('/') + 1);
    };
    RelayRig rig(options);
    rig.add_thread("s1");
    auto chat = rig.chat_for(0, "s1");
    const Json message = j(R"({"cid":"c1","context_refs":[
        {"kind":"file","file_path":"/api/files/f/bad.png","label":"bad.png"},
        {"kind":"file","file_path":"/api/files/f/bad.txt","label":"bad.txt"},
        {"kind":"file","file_path":"/api/files/f/good.png","label":"good.png"}]})");
    // Staging is called directly, without an answer around it, and hands back the message with the
    // outcome written into each reference where there is one to tell.
    Json staged = rig.run(0, chat->stage_context_files(message, false));
    const Json& refs = staged["context_refs"];
    EXPECT_EQ(refs[0]["stage_error"], "too large");
    EXPECT_FALSE(refs[0].contains("staged_path"));
    EXPECT_FALSE(refs[1].contains("stage_error")) << "a text file carries no failure";
    EXPECT_FALSE(refs[1].contains("staged_path"));
    EXPECT_EQ(refs[2]["staged_path"], "attachments/good.png") << "a failure does not stop the others";
    // Two lines for two failures: the text file's failure is logged as well, though its reference
    // does not show it.
    EXPECT_EQ(std::ranges::count(rig.computer(0).lines(), std::string("agent host: file staging failed: too large")), 2);
}

// Here each staging fails, yet the message is still claimed and prompted. The prompt has to carry
// both the person's text and the reason for the failure.
TEST(ChatAnswer, AThreadMessageWithAFailedImageIsStillAnswered) {
    RigOptions options = answering_rig();
    options.stage_file = [](const std::string&) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("too large"));
    };
    RelayRig rig(options);
    rig.add_thread("s1");
    auto chat = rig.chat_for(0, "s1");
    const std::string id =
        arrive(rig, chat, "s1", "m1 look",
               j(R"({"context_refs":[{"kind":"file","file_path":"/api/files/f/shot.png","label":"shot.png"}]})"));
    ASSERT_TRUE(rig.run(0, chat->pickup_record(id, 1)));
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1 && idle(chat); }));
    EXPECT_NE(rig.prompts()[0].find("m1 look"), std::string::npos);
    EXPECT_NE(rig.prompts()[0].find("too large"), std::string::npos) << "the agent hears why the image is missing";
}

TEST(ChatAnswer, LiveModelsComeBeforeTheBrandTable) {
    RigOptions options = answering_rig();
    // An empty list means that nothing is known live for the brand, which sends model_options to
    // the table.
    options.models_live = [](const std::string& brand) {
        return brand == "antigravity" ? std::vector<std::string>{"live-1"} : std::vector<std::string>{};
    };
    RelayRig rig(options);
    rig.add_thread("s1");
    auto chat = rig.chat_for(0, "s1");
    EXPECT_EQ(chat->model_options("antigravity"), std::vector<std::string>{"live-1"}) << "though the table lists others";
    std::vector<std::string> listed;
    // Entries of the table that are no strings are passed over, since model_options is expected to
    // list only the names.
    for (const Json& model : vesparol_agent_host::brands::table()["models"]["claude"])
        if (model.is_string()) listed.push_back(model.get<std::string>());
    // If the table had no names for this brand, the comparison below would match empty with empty
    // and prove nothing.
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(chat->model_options("claude"), listed);
    EXPECT_TRUE(chat->model_options("nonsense").empty());
}

TEST(ChatAnswer, WhileOneAnswerIsPreparedTheChatIsBusyAndASecondClaimDoesNothing) {
    RelayRig rig(answering_rig());
    rig.add_thread("s1");
    auto chat = rig.chat_for(0, "s1");
    const std::string m1 = arrive(rig, chat, "s1", "m1 slow");
    const std::string m2 = arrive(rig, chat, "s1", "m2 meanwhile");
    // The opening takes ten minutes, which holds m1 between its claim and its prompt for the rest
    // of the test.
    rig.computer(0).opener->script_open(vesparol_testkit::opened_session("slow"), 10min);
    ASSERT_TRUE(rig.run(0, chat->pickup_record(m1, 1)));
    ASSERT_TRUE(wait_until([&] { return rig.computer(0).opener->opens().size() == 1; }));
    // The chat counts as busy from the preparation on, earlier than the session does, and this gap
    // is what must keep the second claim out.
    EXPECT_TRUE(chat->busy());
    EXPECT_FALSE(chat->session()->get().busy) << "no prompt runs yet";

    const relay::Relay before = chat->relay_state();
    // Forgets what m1's claim sent, so that a request found for m2 can only stem from the call
    // below.
    rig.workspace().clear_requests();
    rig.run(0, chat->claim_and_answer(chat_support::row_of(rig, 0, chat, "r_" + m2), std::nullopt));
    EXPECT_TRUE(rig.workspace().requests("*", path_of(m2)).empty());
    EXPECT_FALSE(chat_support::row_of(rig, 0, chat, "r_" + m2).contains("relay_claim"));
    // Compared with the state from before the call rather than with fixed sets: the refused claim
    // must neither add m2 nor disturb m1, which is still being prepared.
    EXPECT_EQ(chat->relay_state().in_flight, before.in_flight);
    EXPECT_EQ(chat->relay_state().acked, before.acked);
    EXPECT_TRUE(rig.prompts().empty());
}

TEST(ChatAnswer, AGroupOfBlankMessagesIsStillAnsweredWithAnEmptyPrompt) {
    RelayRig rig(answering_rig());
    rig.add_thread("s1");
    auto chat = rig.chat_for(0, "s1");
    const std::string m1 = arrive(rig, chat, "s1", "  ");
    const std::string m2 = arrive(rig, chat, "s1", "\n\t");
    // Both rows come straight from the thread and are claimed as a group without a pickup.
    std::vector<Json> group{chat_support::row_of(rig, 0, chat, "r_" + m1), chat_support::row_of(rig, 0, chat, "r_" + m2)};
    rig.run(0, chat->claim_and_answer(group.back(), group));
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1 && idle(chat); }));
    // Exactly empty: neither the messages' white space nor the blank line that joins a group's
    // texts is left over.
    EXPECT_EQ(rig.prompts()[0], "");
    EXPECT_EQ(rig.message_record(m1)["extra"]["relay_claim"]["device"], "dA");
    EXPECT_EQ(rig.message_record(m2)["extra"]["relay_claim"]["device"], "dA");
}

}  // namespace
