// Hosted agents end to end: the built executable, at its own timings, paired personally with
// a fake workspace that serves everything a hosting helper touches, its Claude linked to a
// fake ACP agent of its own. What a person sees is checked from outside: the workspace's
// records and requests, the agent's received frames, the helper's output and files.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/agents.hpp"
#include "src/status.hpp"
#include "src/tests/helper_process.hpp"
#include "testkit/fake_agent.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/fake_workspace_hosting.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace agents = vesparol_helper::agents;
namespace config = vesparol_helper::config;
using namespace std::chrono_literals;
using vesparol_common::json::Json;
using vesparol_helper::exe_testing::helper_environment;
using vesparol_helper::exe_testing::HelperProcess;
using vesparol_testkit::FakeAgent;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::HostingService;
using vesparol_testkit::TempHome;
using vesparol_testkit::wait_until;

// The agent takes the board tools over HTTP and answers every prompt with "Hel" and "lo" `gap` apart, then
// "end_turn". The thread stores its rows half a second after a change: a gap that outlasts that wait, with
// room for a loaded machine, has the streaming row written before the final one.
FakeAgent::Json greeting_script(int gap_ms) {
    return FakeAgent::Json{
        {"methods",
         {{"initialize", FakeAgent::initialize_with_http_tools()},
          {"session/prompt", {{"chunks", {"Hel", "lo"}}, {"chunk_interval_ms", gap_ms}, {"result", {{"stopReason", "end_turn"}}}}}}}};
}

// One computer of the person: its helper home, its person home (own shared folder, device
// and locks), its own fake agent linked as Claude's adapter, and the running helper.
struct Computer {
    Computer(FakeWorkspace& ws, const std::string& machine, int gap_ms = 300)
        : agent(greeting_script(gap_ms), "claude-agent-acp") {
        config::Place place{home.path(), home.path() / "workspaces" / "acme"};
        config::Config paired;
        paired.workspace = ws.address();
        paired.helper_id = "h-local";
        paired.name = machine;
        paired.mode = "personal";
        paired.secret_store = "file";
        EXPECT_TRUE(place.save(paired).has_value());
        EXPECT_TRUE(config::write_secret_file(place, "s3cret").has_value());
        agents::AgentsConfig linked;
        agents::linked_set(linked.linked, "claude", true);
        linked.programs.claude_acp = agent.program().string();
        EXPECT_TRUE(agents::save(home.path(), linked).has_value());
        // The agent "a1" was set up on this computer: its token is kept here.
        EXPECT_TRUE(agents::write_tokens(home.path(), {{ws.address() + " a1", ws.mint_token("a1")}}).has_value());
    }

    void start() { helper.emplace(std::vector<std::string>{"run"}, helper_environment(home.path(), person.path())); }
    fs::path shared() const { return person.path() / ".vesparol" / "agent-host"; }
    fs::path lock(const FakeWorkspace& ws) const { return agents::lock_path(shared(), ws.address()); }
    // Read once the helper has made it: both then agree on one.
    std::string device() const { return agents::device_id(shared()); }

    // The frames of `method` the agent received, as parsed JSON.
    std::vector<Json> received(const std::string& method) const {
        std::vector<Json> out;
        for (const auto& line : agent.received_lines()) {
            Json frame = Json::parse(line, nullptr, false);
            if (frame.is_object() && frame.value("method", "") == method) out.push_back(frame);
        }
        return out;
    }

    // What to read when a step fails: the helper's output and the agent's frames.
    std::string story() const {
        std::string out = "helper:\n";
        if (helper)
            for (const auto& line : helper->lines().all()) out += "  " + line + "\n";
        out += "agent:\n";
        for (const auto& line : agent.received_lines()) out += "  " + line.substr(0, 300) + "\n";
        return out;
    }

    TempHome home, person;
    FakeAgent agent;
    std::optional<HelperProcess> helper;
};

// The workspace of one person with hosting on, shared by the person's computers.
struct Workspace {
    Workspace() : service(ws) {
        ws.serve_hosting();
        // The helper's own publication, beside its hosting.
        ws.script_default("PUT", "/v1/helpers/self/manifest", vesparol_testkit::Answer::json(Json::object()));
        // The board tools' endpoint a session is given (the fake agent never calls it).
        ws.script_default("POST", "/mcp", vesparol_testkit::Answer::empty(401));
    }
    std::string requests() const { return ws.request_lines(); }
    Json post(const std::string& collection, const Json& body) { return ws.post_record(collection, body); }
    std::optional<Json> record(const std::string& collection, const std::string& id) const {
        for (const auto& row : ws.records(collection))
            if (row.value("id", "") == id) return row;
        return std::nullopt;
    }
    // The bodies written to one record: its create, then its updates, in order.
    std::vector<Json> writes_of(const std::string& collection, const std::string& id) const {
        const std::string base = "/api/collections/" + collection + "/records";
        std::vector<Json> out;
        for (const auto& r : ws.requests()) {
            if (r.method == "PATCH" && r.path == base + "/" + id) out.push_back(r.json());
            if (r.method == "POST" && r.path == base) {
                Json body = r.json();
                if (body.value("role", "") == "assistant" && out.empty()) out.push_back(body);
            }
        }
        return out;
    }
    std::vector<Json> assistant_rows(const std::string& session) const {
        std::vector<Json> out;
        for (const auto& row : ws.records("ai_chat_messages"))
            if (row.value("session", "") == session && row.value("role", "") == "assistant") out.push_back(row);
        return out;
    }

    FakeWorkspace ws;
    HostingService service;
};

bool has_tools_header(const Json& session_new, const std::string& url, const std::string& tools) {
    for (const auto& server : session_new["params"].value("mcpServers", Json::array())) {
        if (server.value("url", "") != url) continue;
        for (const auto& header : server.value("headers", Json::array()))
            if (header.value("name", "") == "X-Vesparol-Tools" && header.value("value", "") == tools) return true;
    }
    return false;
}

std::string prompt_text(const Json& prompt) {
    std::string text;
    for (const auto& block : prompt["params"].value("prompt", Json::array()))
        if (block.value("type", "") == "text") text += block.value("text", "");
    return text;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class AgentsEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (auto missing = FakeAgent::missing_sdk(); !missing.empty()) GTEST_SKIP() << missing;
    }
};

TEST_F(AgentsEndToEnd, OneComputerAnswersAChatMessageThenAKickoffThenStopsWhenSwitchedOff) {
    Workspace w;
    Computer a(w.ws, "Mac A", 1500);
    a.start();
    ASSERT_TRUE(a.helper->started());
    ASSERT_TRUE(wait_until([&] { return fs::exists(a.lock(w.ws)); }, 20s)) << "A never took the hosting lock";
    const std::string device_a = a.device();
    ASSERT_TRUE(w.ws.realtime().wait_for_registrations(1, 20s)) << "A's host never followed the records";

    // A user message in a thread of the agent "a1".
    w.post("ai_chat_sessions", Json{{"id", "s1"}, {"user", "u1"}, {"backend", {{"kind", "acp"}, {"agent", "a1"}}}});
    Json message = w.post("ai_chat_messages", Json{{"session", "s1"},
                                                   {"role", "user"},
                                                   {"content", "hello m-001"},
                                                   {"seq", 1},
                                                   {"extra", Json::object()}});
    const std::string message_id = message.value("id", "");
    ASSERT_FALSE(message_id.empty());

    auto final_reply = [&]() -> std::optional<Json> {
        for (const auto& row : w.assistant_rows("s1"))
            if (row.value("content", "") == "Hello" && !row["extra"].value("streaming", false)) return row;
        return std::nullopt;
    };
    ASSERT_TRUE(wait_until([&] { return final_reply().has_value(); }, 15s))
        << "no final reply; assistant rows: " << Json(w.assistant_rows("s1")).dump() << "\n" << a.story() << w.requests();
    Json reply = *final_reply();
    EXPECT_EQ(reply["extra"]["by"], (Json{{"kind", "acp"}, {"agent", "a1"}, {"name", "Ada"}, {"machine", "Mac A"}}));
    // Written streaming first, then final.
    auto writes = w.writes_of("ai_chat_messages", reply.value("id", ""));
    ASSERT_GE(writes.size(), 2u) << w.requests();
    EXPECT_TRUE(writes.front()["extra"].value("streaming", false)) << writes.front().dump();
    EXPECT_FALSE(writes.back()["extra"].value("streaming", false)) << writes.back().dump();
    EXPECT_EQ(w.assistant_rows("s1").size(), 1u);

    auto sessions = a.received("session/new");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(has_tools_header(sessions[0], w.ws.address() + "/mcp", "board")) << sessions[0].dump();
    auto prompts = a.received("session/prompt");
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_TRUE(ends_with(prompt_text(prompts[0]), "hello m-001")) << prompt_text(prompts[0]);

    auto claimed = w.record("ai_chat_messages", message_id);
    ASSERT_TRUE(claimed);
    EXPECT_EQ((*claimed)["extra"]["relay_claim"].value("device", ""), device_a) << claimed->dump();
    auto preferences = w.record("preferences", "p1");
    ASSERT_TRUE(preferences);
    EXPECT_TRUE((*preferences)["desktop_presence"].contains(device_a)) << preferences->dump();

    // A kickoff of the card "c1", pushed as its card thread's message: claimed once by A and
    // run as a task to its end.
    w.ws.add_kickoffs({Json{{"id", "k1"}, {"card", "c1"}, {"board", "b1"}}});
    w.post("ai_chat_sessions",
           Json{{"id", "sc-c1"}, {"user", "u1"}, {"backend", {{"kind", "acp"}, {"agent", "a1"}, {"card", "c1"}}}});
    w.post("ai_chat_messages", Json{{"session", "sc-c1"},
                                    {"role", "user"},
                                    {"content", "m1 build it"},
                                    {"seq", 1},
                                    {"extra", {{"kickoff", true}, {"kickoff_push", "k1"}}}});
    auto usage_ended = [&] {
        auto reports = w.ws.requests("POST", FakeWorkspace::kUsagePath);
        return !reports.empty() && reports.back().json().value("ended", false);
    };
    ASSERT_TRUE(wait_until(usage_ended, 20s)) << a.story() << w.requests();
    auto claims = w.ws.requests("POST", "/v1/agent-kickoffs/k1/claim");
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].json(), (Json{{"device", device_a}}));
    EXPECT_TRUE(w.ws.requests("POST", "/v1/agent-kickoffs/*/defer").empty());
    sessions = a.received("session/new");
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(has_tools_header(sessions[1], w.ws.address() + "/mcp", "task")) << sessions[1].dump();
    EXPECT_EQ(a.received("session/prompt").size(), 2u);

    // Switched off from this computer: the workspace's next poll says to look again, and the
    // agents stop with their adapter and lock.
    std::vector<pid_t> adapters;
    for (const auto& start : a.agent.starts()) adapters.push_back(start.value("pid", 0));
    ASSERT_FALSE(adapters.empty());
    {
        HelperProcess off({"agents", "off"}, helper_environment(a.home.path(), a.person.path()));
        EXPECT_EQ(off.wait(), 0);
        EXPECT_TRUE(off.lines().wait_for("Run my agents here is off for this computer in " + w.ws.address() + "."))
            << Json(off.lines().all()).dump();
    }
    EXPECT_FALSE(w.service.agents_on());
    w.service.ask_recheck();
    EXPECT_TRUE(a.helper->lines().wait_for("[acme] Agents: stopping (off).", 1, 2s)) << a.story();
    EXPECT_TRUE(wait_until([&] { return !fs::exists(a.lock(w.ws)); }, 2s));
    EXPECT_TRUE(wait_until(
        [&] {
            return std::ranges::none_of(adapters, [](pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; });
        },
        2s))
        << "an adapter outlived the switch";
    const vesparol_helper::status::AgentsStatus off{"off", "off", "Run my agents here is off.", 0, device_a};
    auto agents_part = [&]() -> std::optional<vesparol_helper::status::AgentsStatus> {
        auto status = vesparol_helper::status::read(a.home.path() / "workspaces" / "acme");
        return status ? status->agents : std::nullopt;
    };
    EXPECT_TRUE(wait_until([&] { return agents_part() == off; }, 2s)) << [&] {
        auto part = agents_part();
        return part ? part->state + "/" + part->reason + "/" + part->message + "/" + std::to_string(part->tasks) + "/" +
                          part->device
                    : std::string("no agents part");
    }();
    EXPECT_TRUE(a.helper->running()) << "switching the agents off ended the helper";
}

// Two computers of one person, started together, share the messages: each is prompted on
// exactly one of them, claimed by that one and answered once; a signal then ends one with its
// adapter and lock, and the other answers the threads it ran.
TEST_F(AgentsEndToEnd, TwoComputersPromptEachMessageOnceAndOneStopsCleanlyAtASignal) {
    Workspace w;
    Computer a(w.ws, "Mac A");
    Computer b(w.ws, "Mac B");
    const std::vector<Computer*> computers{&a, &b};
    // Both start together: their first presence writes race for the one map.
    a.start();
    b.start();
    auto presence_of_both = [&] {
        auto preferences = w.record("preferences", "p1");
        if (!preferences || !fs::exists(a.shared() / "device") || !fs::exists(b.shared() / "device")) return false;
        const Json& presence = (*preferences)["desktop_presence"];
        return presence.is_object() && presence.contains(a.device()) && presence.contains(b.device());
    };
    ASSERT_TRUE(wait_until(presence_of_both, 20s)) << a.story() << b.story();
    for (const char* thread : {"t1", "t2", "t3"})
        w.post("ai_chat_sessions", Json{{"id", thread}, {"user", "u1"}, {"backend", {{"kind", "acp"}, {"agent", "a1"}}}});

    std::map<std::string, int> seq;
    std::map<std::string, std::string> message_of;  // token → message id
    auto send = [&](int n) {
        const std::string thread = "t" + std::to_string(n % 3 + 1);
        const std::string token = "m-" + std::to_string(100 + n);
        Json made = w.post("ai_chat_messages", Json{{"session", thread},
                                                    {"role", "user"},
                                                    {"content", "hello " + token},
                                                    {"seq", ++seq[thread]},
                                                    {"extra", Json::object()}});
        message_of[token] = made.value("id", "");
    };
    // The prompts that carry `token`, over the given computers' agents: (computer, count).
    auto prompted = [&](const std::string& token, const std::vector<Computer*>& over) {
        std::vector<Computer*> where;
        for (Computer* c : over)
            for (const auto& prompt : c->received("session/prompt"))
                if (prompt_text(prompt).find(token) != std::string::npos) where.push_back(c);
        return where;
    };
    auto check_answered = [&](const std::vector<std::string>& tokens, const std::vector<Computer*>& over) {
        ASSERT_TRUE(wait_until(
            [&] {
                return std::ranges::all_of(tokens, [&](const std::string& t) { return !prompted(t, over).empty(); });
            },
            30s))
            << a.story() << b.story();
        for (const auto& token : tokens) {
            SCOPED_TRACE(token);
            auto where = prompted(token, over);
            ASSERT_EQ(where.size(), 1u);
            auto message = w.record("ai_chat_messages", message_of[token]);
            ASSERT_TRUE(message);
            EXPECT_EQ((*message)["extra"]["relay_claim"].value("device", ""), where[0]->device());
        }
    };
    auto answered_once = [&] {
        // Every prompt gets one final reply in its thread.
        std::size_t prompts = 0, replies = 0;
        for (Computer* c : computers) prompts += c->received("session/prompt").size();
        for (const auto& row : w.ws.records("ai_chat_messages"))
            if (row.value("role", "") == "assistant" && row.value("content", "") == "Hello" &&
                !row["extra"].value("streaming", false))
                ++replies;
        return prompts == replies;
    };

    std::vector<std::string> first;
    for (int n = 0; n < 10; ++n) {
        send(n);
        first.push_back("m-" + std::to_string(100 + n));
        std::this_thread::sleep_for(500ms);
    }
    check_answered(first, computers);
    EXPECT_TRUE(wait_until(answered_once, 15s));

    // A fourth thread whose first message names a folder of B's: B runs it.
    w.post("ai_chat_sessions", Json{{"id", "t4"}, {"user", "u1"}, {"backend", {{"kind", "acp"}, {"agent", "a1"}}}});
    const Json bound_folder{{"path", b.person.path().string()}, {"computer", "desktop:" + b.device()}};
    message_of["m-200"] = w.post("ai_chat_messages", Json{{"session", "t4"},
                                                          {"role", "user"},
                                                          {"content", "hello m-200"},
                                                          {"seq", ++seq["t4"]},
                                                          {"extra", {{"folders", Json::array({bound_folder})}}}})
                              .value("id", "");
    check_answered({"m-200"}, computers);
    EXPECT_EQ(prompted("m-200", computers), std::vector<Computer*>{&b});
    EXPECT_TRUE(wait_until(answered_once, 15s));

    // The threads B runs when it stops: t4, and those whose last message B claimed.
    std::vector<std::string> b_threads{"t4"};
    for (int n = 0; n < 3; ++n) {
        auto message = w.record("ai_chat_messages", message_of["m-" + std::to_string(107 + n)]);
        if (message && (*message)["extra"]["relay_claim"].value("device", "") == b.device())
            b_threads.push_back((*message).value("session", ""));
    }

    std::vector<pid_t> b_pids;
    for (const auto& start : b.agent.starts()) b_pids.push_back(start.value("pid", 0));
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(b.helper->end_with(SIGTERM), 130);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 7s);
    EXPECT_FALSE(fs::exists(b.lock(w.ws)));
    EXPECT_TRUE(std::ranges::none_of(b_pids, [](pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }))
        << "B's adapter outlived it";

    // B gave its threads up as it stopped: A answers their next messages, each once, well
    // before B's last heartbeat would have aged.
    std::vector<std::string> after;
    for (int n = 0; n < 3; ++n) {
        const std::string thread = b_threads[n % b_threads.size()];
        const std::string token = "m-" + std::to_string(300 + n);
        message_of[token] = w.post("ai_chat_messages", Json{{"session", thread},
                                                            {"role", "user"},
                                                            {"content", "hello " + token},
                                                            {"seq", ++seq[thread]},
                                                            {"extra", Json::object()}})
                                .value("id", "");
        after.push_back(token);
        std::this_thread::sleep_for(500ms);
    }
    check_answered(after, computers);
    for (const auto& token : after) EXPECT_EQ(prompted(token, computers), std::vector<Computer*>{&a}) << token;
    EXPECT_TRUE(wait_until(answered_once, 15s)) << a.story();
}

}  // namespace
