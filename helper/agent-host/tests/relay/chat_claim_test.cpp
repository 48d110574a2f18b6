#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/relay/chat.hpp"
#include "testkit/json_text.hpp"
#include "testkit/relay_rig.hpp"
#include "testkit/wait.hpp"

namespace {

namespace relay = vesparol_agent_host::relay;
using relay::Json;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::RelayRig;
using vesparol_testkit::RigOptions;
using vesparol_testkit::j;
using vesparol_testkit::wait_until;
using namespace std::chrono_literals;

// 2024-05-01T12:00:00.000Z
constexpr std::int64_t kNoon = 1714564800000;

std::string path_of(const std::string& id) { return "/api/collections/ai_chat_messages/records/" + id; }

Json not_ready(const std::string& device) { return Json{{"device", device}, {"helper", "h" + device}}; }
Json ready(const std::string& device) {
    return Json{{"device", device},
                {"helper", "h" + device},
                {"away", Json{{"autostart", true}, {"keeps_running", true}, {"keep_awake", true}}}};
}

// Each m-token and how many prompts carried it.
std::map<std::string, int> token_counts(const std::vector<std::string>& prompts) {
    static const std::regex token(R"(\bm\d+\b)");
    std::map<std::string, int> counts;
    for (const std::string& prompt : prompts)
        for (auto it = std::sregex_iterator(prompt.begin(), prompt.end(), token); it != std::sregex_iterator(); ++it)
            ++counts[it->str()];
    return counts;
}

std::vector<vesparol_testkit::Recorded> requests_of(FakeWorkspace& ws, const std::string& method, const std::string& id) {
    return ws.requests(method, path_of(id));
}

// A rig whose computers follow nothing: the test hands each message to its chat.
RigOptions manual(std::size_t computers) {
    RigOptions options;
    options.computers = computers;
    options.feed = false;
    options.wall = [] { return kNoon; };
    return options;
}

TEST(ChatClaim, AloneAtTheProductionSettleClaimsWithoutReadBack) {
    RigOptions options = manual(1);
    options.timings.claim_settle = relay::Timings{}.claim_settle;
    RelayRig rig(options);
    rig.add_thread("s1");
    Json message = rig.post("s1", "m1 hello");
    const std::string id = message["id"];
    auto chat = rig.chat_for(0, "s1");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.run(0, chat->pickup_record(id, 1)));
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1; }));
    const auto prompted = std::chrono::steady_clock::now();

    auto& ws = rig.workspace();
    auto reads = requests_of(ws, "GET", id);
    auto writes = requests_of(ws, "PATCH", id);
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_LT(prompted - started, relay::Timings{}.claim_settle) << "no settle wait";
    EXPECT_EQ(writes[0].json(), j(R"({"extra":{"relay_claim":{"device":"dA","at":"2024-05-01T12:00:00.000Z"}}})"));
    EXPECT_EQ(rig.prompts()[0], "m1 hello");
}

TEST(ChatClaim, WithALivePeerTheClaimIsReadBackAfterTheSettle) {
    RelayRig rig(manual(2));
    rig.add_thread("s1");
    Json message = rig.post("s1", "m1 hi", j(R"({"relay_context":{"screen":"board"},"queued":true,"keep":1})"));
    const std::string id = message["id"];
    auto chat = rig.chat_for(0, "s1");
    ASSERT_TRUE(rig.run(0, chat->pickup_record(id, 1)));
    ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 1; }));

    auto& ws = rig.workspace();
    auto reads = requests_of(ws, "GET", id);
    auto writes = requests_of(ws, "PATCH", id);
    ASSERT_EQ(reads.size(), 2u);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].json(), j(R"({"extra":{"keep":1,"relay_claim":{"device":"dA","at":"2024-05-01T12:00:00.000Z"}}})"));
    EXPECT_GE(reads[1].at - writes[0].at, rig.computer(0).ctx->timings().claim_settle);
    EXPECT_EQ(rig.message_record(id)["extra"]["relay_claim"]["device"], "dA");
}

}  // namespace

namespace {

// Every m-token seen, and no prompt came for a while after the last one.
bool settled(RelayRig& rig, std::size_t tokens) {
    if (!wait_until([&] { return token_counts(rig.prompts()).size() >= tokens; }, 120s)) return false;
    std::size_t seen = rig.prompts().size();
    while (true) {
        if (wait_until([&] { return rig.prompts().size() != seen; }, 1500ms)) {
            seen = rig.prompts().size();
            continue;
        }
        return true;
    }
}

TEST(ChatSoak, ThreeComputersAnswerEveryMessageOnceThroughLostAndRefusedWrites) {
    RigOptions options;
    options.computers = 3;
    RelayRig rig(options);
    auto& ws = rig.workspace();
    using Fault = FakeWorkspace::Fault;
    const std::string each = "/api/collections/ai_chat_messages/records/*";
    ws.fault_rate("GET", each, Fault{Fault::Kind::Unavailable}, 0.03, 11);
    ws.fault_rate("PATCH", each, Fault{Fault::Kind::Unavailable}, 0.03, 12);
    ws.fault_rate("PATCH", each, Fault{Fault::Kind::Dropped}, 0.05, 13);

    constexpr int kThreads = 10;
    constexpr int kMessages = 200;
    for (int t = 0; t < kThreads; ++t) rig.add_thread("s" + std::to_string(t));
    for (int m = 0; m < kMessages; ++m) {
        rig.post("s" + std::to_string(m % kThreads), "m" + std::to_string(m) + " please");
        if (m % 7 == 6) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(settled(rig, kMessages));
    auto counts = token_counts(rig.prompts());
    std::vector<std::string> twice;
    for (const auto& [token, count] : counts)
        if (count != 1) twice.push_back(token);
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(kMessages));
    EXPECT_TRUE(twice.empty()) << "answered more than once: " << ::testing::PrintToString(twice);
    auto strikes = ws.rate_strikes();
    EXPECT_GT(strikes[2], 0u) << "some claim answers were lost";
}

}  // namespace
