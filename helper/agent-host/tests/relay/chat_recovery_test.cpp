// What a computer that crashed, restarted or went away left behind is answered, once.
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/relay/chat.hpp"
#include "agent-host/tests/relay/chat_support.hpp"
#include "testkit/json_text.hpp"
#include "testkit/relay_rig.hpp"
#include "testkit/wait.hpp"

namespace {

namespace relay = vesparol_agent_host::relay;
using relay::Json;
using vesparol_testkit::FakeSessionRuntime;
using vesparol_testkit::RelayRig;
using vesparol_testkit::RigOptions;
using vesparol_testkit::j;
using vesparol_testkit::wait_until;
using namespace std::chrono_literals;

std::size_t recovery_prompts_with(RelayRig& rig, const std::string& token) {
    static const std::regex words(R"(\bm\d+\b)");
    std::size_t n = 0;
    for (const std::string& prompt : rig.prompts())
        for (auto it = std::sregex_iterator(prompt.begin(), prompt.end(), words); it != std::sregex_iterator(); ++it)
            n += it->str() == token ? 1 : 0;
    return n;
}

void never_answers(RelayRig& rig, std::size_t index) {
    FakeSessionRuntime::ScriptedPrompt endless;
    endless.end = FakeSessionRuntime::PromptEnd::never;
    rig.computer(index).agents->script_prompt(endless);
}

// Whether the computer's agent was asked about the token (a scripted prompt is not among
// the rig's own prompts).
bool asked_about(RelayRig& rig, std::size_t index, const std::string& token) {
    for (const auto& call : rig.computer(index).agents->calls(FakeSessionRuntime::Op::prompt))
        if (call.text.find(token) != std::string::npos) return true;
    return false;
}

bool all_idle(RelayRig& rig) {
    for (std::size_t i = 0; i < rig.size(); ++i) {
        if (rig.gone(i)) continue;
        auto chat = rig.held(i, "s1");
        if (chat && (!chat_support::idle(chat) || chat->session()->get().busy)) return false;
    }
    return true;
}

TEST(ChatRecovery, ARestartedComputerAnswersWhatItClaimedAtItsFirstSweep) {
    RigOptions options;
    options.computers = 1;
    RelayRig rig(options);
    rig.add_thread("s1", j(R"({"kind":"acp","agent":"a1"})"));
    rig.chat_for(0, "s1");
    never_answers(rig, 0);
    const std::string id = rig.post("s1", "m1")["id"];
    ASSERT_TRUE(wait_until([&] { return asked_about(rig, 0, "m1"); }));
    ASSERT_TRUE(wait_until([&] {
        const Json record = rig.session_record("s1");
        return record.value("relay_seen", "") != "" && record["backend"].value("device", "") == "dA";
    }));
    ASSERT_EQ(rig.message_record(id)["extra"]["relay_claim"].value("device", ""), "dA");

    rig.restart(0);
    rig.sweep(0);
    ASSERT_TRUE(wait_until([&] { return recovery_prompts_with(rig, "m1") == 1; }, 10s));
    ASSERT_TRUE(wait_until([&] { return all_idle(rig); }));
    // Later rounds find it answered.
    rig.heartbeat(0);
    rig.sweep(0);
    EXPECT_TRUE(wait_until([&] { return all_idle(rig); }));
    EXPECT_EQ(recovery_prompts_with(rig, "m1"), 1u);
}

TEST(ChatRecovery, TheOthersAnswerWhatAComputerThatWentAwayLeft) {
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    RigOptions options;
    options.computers = 3;
    // Time stands still but for the test's steps: the marks age only when the test says so.
    options.wall = [offset] { return chat_support::kNoon + offset->load(); };
    options.limits.seen_fresh_ms = 1500;
    options.limits.orphan_age_ms = 1500;
    options.presence_window = 1500ms;
    RelayRig rig(options);
    rig.add_thread("s1", j(R"({"kind":"acp","agent":"a1"})"));
    // The first computer hosts the thread: its stamp is on the record before the others look.
    rig.chat_for(0, "s1");
    ASSERT_TRUE(wait_until([&] { return rig.session_record("s1")["backend"].value("device", "") == "dA"; }));
    for (std::size_t i = 1; i < rig.size(); ++i) rig.chat_for(i, "s1");
    never_answers(rig, 0);
    const std::string first = rig.post("s1", "m1")["id"];
    ASSERT_TRUE(wait_until([&] { return asked_about(rig, 0, "m1"); }, 10s));
    ASSERT_EQ(rig.message_record(first)["extra"]["relay_claim"].value("device", ""), "dA");
    const std::string second = rig.post("s1", "m2")["id"];
    const std::string third = rig.post("s1", "m3")["id"];
    ASSERT_TRUE(wait_until([&] {
        return rig.message_record(second)["extra"].value("queued", false) &&
               rig.message_record(third)["extra"].value("queued", false);
    }, 10s));

    rig.go_away(0);
    // Past the heartbeat's freshness, the claim's orphan age and the presence window.
    *offset += 1500 + 1500 + 100;
    for (std::size_t i = 1; i < rig.size(); ++i) rig.sweep(i);
    ASSERT_TRUE(wait_until(
        [&] {
            return recovery_prompts_with(rig, "m1") == 1 && recovery_prompts_with(rig, "m2") == 1 &&
                   recovery_prompts_with(rig, "m3") == 1;
        },
        15s)) << [&] {
            std::string seen;
            for (auto& [device, prompt] : rig.prompts_by()) seen += device + ": " + prompt + "\n";
            for (const Json& record : rig.workspace().records("ai_chat_messages")) seen += record.dump() + "\n";
            seen += rig.session_record("s1").dump() + "\n";
            for (std::size_t i = 1; i < rig.size(); ++i)
                for (const std::string& line : rig.computer(i).lines()) seen += line + "\n";
            return seen;
        }();
    ASSERT_TRUE(wait_until([&] { return all_idle(rig); }));
    for (std::size_t i = 1; i < rig.size(); ++i) {
        rig.heartbeat(i);
        rig.sweep(i);
    }
    EXPECT_TRUE(wait_until([&] { return all_idle(rig); }));
    EXPECT_EQ(recovery_prompts_with(rig, "m1"), 1u);
    EXPECT_EQ(recovery_prompts_with(rig, "m2"), 1u);
    EXPECT_EQ(recovery_prompts_with(rig, "m3"), 1u);
}

TEST(ChatRecovery, AMessageTheStreamNeverBroughtIsAnsweredOnceFromTheSweep) {
    RelayRig rig(chat_support::hand_fed_rig());
    // The sweep reads the messages created in its window.
    rig.workspace().stamp_writes();
    rig.add_thread("s1", j(R"({"kind":"acp","agent":"a1"})"));
    const std::string id = rig.post("s1", "m1")["id"];
    rig.patch_session("s1", Json{{"last_active", vesparol_agent_host::chat::thread::iso_of(relay::system_ms())}});
    rig.sweep(0);
    // No chat held the thread: the sweep routed it, and by the time the sweep is done the
    // routing has handed the message to a chat of its own.
    auto chat = rig.held(0, "s1");
    ASSERT_NE(chat, nullptr);
    const auto marks = chat->relay_state();
    EXPECT_TRUE(marks.in_flight.contains("r_" + id) || marks.acked.contains("r_" + id));
    ASSERT_TRUE(wait_until([&] { return recovery_prompts_with(rig, "m1") == 1; }));
    ASSERT_TRUE(wait_until([&] { return all_idle(rig); }));
    rig.sweep(0);
    EXPECT_TRUE(wait_until([&] { return all_idle(rig); }));
    EXPECT_EQ(recovery_prompts_with(rig, "m1"), 1u);
}

// On a thread that no computer was chosen for, each computer that answers stamps itself as
// the host and the last stamp names the thread's computer: a computer still answering a long
// turn then no longer beats the thread, though it is among the person's live computers.
TEST(ChatRecovery, ALiveComputersClaimStandsWhileAnotherStampsTheThread) {
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    RigOptions options;
    options.computers = 2;
    options.feed = false;
    options.wall = [offset] { return chat_support::kNoon + offset->load(); };
    options.limits.seen_fresh_ms = 1500;
    options.limits.orphan_age_ms = 1500;
    RelayRig rig(options);
    rig.add_thread("s1", j(R"({"kind":"acp","agent":"a1"})"));
    const std::string id = rig.post("s1", "m1")["id"];
    auto first = rig.chat_for(0, "s1");
    never_answers(rig, 0);
    ASSERT_TRUE(rig.run(0, first->pickup_record(id, 1)));
    ASSERT_TRUE(wait_until([&] { return asked_about(rig, 0, "m1"); }, 10s));
    ASSERT_EQ(rig.message_record(id)["extra"]["relay_claim"].value("device", ""), "dA");

    // Past the orphan age, the second computer's stamp is the thread's latest.
    *offset += 2000;
    rig.patch_session("s1", Json{{"backend", j(R"({"kind":"acp","agent":"a1","device":"dB"})")},
                                 {"relay_seen", vesparol_agent_host::chat::thread::iso_of(chat_support::kNoon + 2000)}});
    auto second = rig.chat_for(1, "s1");
    rig.run(1, second->recheck());
    ASSERT_TRUE(wait_until([&] { return chat_support::idle(second) && !second->relay_state().in_flight.contains("r_" + id); }));

    EXPECT_EQ(rig.message_record(id)["extra"]["relay_claim"].value("device", ""), "dA");
    EXPECT_FALSE(asked_about(rig, 1, "m1"));
    EXPECT_EQ(rig.workspace().requests("PATCH", chat_support::path_of(id)).size(), 1u) << "only the first claim";
}

}  // namespace
