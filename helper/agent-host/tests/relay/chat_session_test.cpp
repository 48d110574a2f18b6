// The chat's reaction to its session record, case by case.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/relay/chat.hpp"
#include "agent-host/tests/relay/chat_support.hpp"
#include "testkit/json_text.hpp"
#include "testkit/relay_rig.hpp"
#include "testkit/wait.hpp"

namespace {

namespace relay = vesparol_agent_host::relay;
namespace session = vesparol_agent_host::session;
namespace thread = vesparol_agent_host::chat::thread;
using relay::Json;
using vesparol_testkit::FakeSessionRuntime;
using vesparol_testkit::RelayRig;
using vesparol_testkit::RigOptions;
using vesparol_testkit::j;
using vesparol_testkit::wait_until;
using namespace std::chrono_literals;

// Hands session records to a relay chat through on_session() and checks what the chat makes of
// them. SessionRig sets up one computer with the thread "s1" loaded and a wall clock that stands
// still, so the ages in a record are exact to the millisecond. Results are read in three places:
// the PATCH bodies sent to the record, the session state and the rows of the thread. Effects that
// may come after on_session() returns are polled for with a time limit.
constexpr std::int64_t kRecordNow = chat_support::kNoon;
const std::string kRecordPath = "/api/collections/ai_chat_sessions/records/s1";

// An age as the chat sees it under the fixed clock: ago(25001) is 11:59:34.999 while the clock
// stands at 12:00:00.
std::string ago(std::int64_t ms) { return thread::iso_of(kRecordNow - ms); }

Json own_backend() { return j(R"({"kind":"acp","device":"dA","agent":"a1"})"); }

// A record of the thread "s1" that this computer runs.
Json record_with(Json extra) {
    // The default heartbeat is one second old, far below the 25000 ms limit, so a stamp in a test
    // comes from what the test adds and not from the record's age.
    Json record{{"id", "s1"}, {"backend", own_backend()}, {"relay_seen", ago(1000)}};
    // Keys are replaced whole, not merged: an extra "backend" drops device and agent unless it
    // names them again.
    for (auto& [key, value] : extra.items()) record[key] = value;
    return record;
}

// The constructor registers the thread, creates the chat and loads the thread, in that order, so
// on_session() meets a chat that already has its thread. With read_agents false the agent list
// stays unread, which one case needs to see an agent adopted without a check.
struct SessionRig {
    explicit SessionRig(bool read_agents) : rig(options()) {
        rig.add_thread("s1", own_backend());
        auto& c = rig.computer(0);
        chat = relay::Chat::create(c.ctx, relay::Surface{relay::Surface::Thread{"s1"}}, c.parts);
        EXPECT_TRUE(rig.run(0, chat->thread()->load("u1")));
        if (read_agents) rig.run(0, c.ctx->read_agents());
    }
    static RigOptions options() {
        RigOptions rig;
        rig.computers = 1;
        rig.feed = false;
        rig.wall = [] { return kRecordNow; };
        return rig;
    }
    std::vector<Json> stamps() {
        std::vector<Json> bodies;
        for (const auto& request : rig.workspace().requests("PATCH", kRecordPath)) bodies.push_back(request.json());
        return bodies;
    }
    // Each poll goes through the whole list of PATCH bodies again, so a stamp sent before this
    // call counts as well. Callers pass a long limit for a stamp that must come and kQuiet for one
    // that must not.
    bool stamped(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit) {
        return wait_until(
            [&] {
                for (const Json& body : stamps())
                    if (match(body)) return true;
                return false;
            },
            limit);
    }
    bool any_stamp(std::chrono::milliseconds limit) {
        return stamped([](const Json&) { return true; }, limit);
    }
    bool has_fresh_notice() {
        // The chat goes in as an argument because a coroutine keeps its parameters in its own
        // frame, while captures stay in the lambda object. The rows are copied under the thread's
        // lock and searched after it is released.
        Json rows = rig.run(0, [](std::shared_ptr<relay::Chat> held) -> vesparol_agent_host::rt::Task<Json> {
            auto locking = held->thread()->lock();
            auto state = co_await std::move(locking);
            Json all = Json::array();
            for (const Json& row : state->rows) all.push_back(row);
            co_return all;
        }(chat));
        for (const Json& row : rows)
            if (row.value("notice_kind", "") == "fresh_context") return true;
        return false;
    }

    // Declared before chat, so it is built first and destroyed last: the chat's reference goes
    // while the rig still exists.
    RelayRig rig;
    std::shared_ptr<relay::Chat> chat;
};

// A turn that runs until it is stopped, so that the chat is answering.
void keep_answering(SessionRig& s) {
    FakeSessionRuntime::ScriptedPrompt endless;
    endless.end = FakeSessionRuntime::PromptEnd::on_cancel;
    s.rig.computer(0).agents->script_prompt(endless);
    const Json posted = s.rig.post("s1", "m1");
    s.rig.run(0, s.chat->reload());
    EXPECT_TRUE(s.rig.run(0, s.chat->pickup_record(posted["id"].get<std::string>(), 1)));
    // The answer gets going in its own time, so busy is polled for. A failed ASSERT leaves only
    // this helper, and the calling case goes on.
    ASSERT_TRUE(wait_until([&] { return s.chat->session()->get().busy; }));
}

// What is not to happen is given this long to show; a correct chat is never slowed by it.
constexpr auto kQuiet = 300ms;

TEST(ChatSession, RecordReactions) {
    struct Case {
        const char* name;
        Json record;
        std::function<void(SessionRig&)> check;
        bool read_agents = true;
        std::function<void(SessionRig&)> before{};
    };
    // Empties the id the thread was set up with, so that an "a1" or "a9" seen afterwards comes
    // from the record under test.
    const auto no_agent = [](SessionRig& s) {
        s.chat->session()->with([](session::SessionState& state) { state.agent_id.clear(); });
    };
    // The age limits are tested in pairs one millisecond apart. A heartbeat of exactly 25000 ms is
    // still good and a configuration of exactly 120000 ms is still taken, while a fresh request of
    // exactly 30000 ms is already too old.
    const std::vector<Case> cases{
        {"heartbeat 25000 ms old: no stamp", record_with(Json{{"relay_seen", ago(25000)}}),
         [](SessionRig& s) { EXPECT_FALSE(s.any_stamp(kQuiet)); }},
        {"heartbeat 25001 ms old: stamp", record_with(Json{{"relay_seen", ago(25001)}}),
         [](SessionRig& s) { EXPECT_TRUE(s.any_stamp(5s)); }},
        {"own record without heartbeat: stamp", Json{{"id", "s1"}, {"backend", own_backend()}},
         [](SessionRig& s) { EXPECT_TRUE(s.any_stamp(5s)); }},
        {"fresh request 29999 ms old: carried out",
         record_with(Json{{"relay_control", Json{{"at", ago(29999)}, {"action", "fresh"}}}}),
         [](SessionRig& s) {
             EXPECT_TRUE(wait_until([&] { return s.has_fresh_notice(); }));
             // A null written to relay_control marks the request as done; the key must be present,
             // since a plain heartbeat has none.
             EXPECT_TRUE(s.stamped([](const Json& body) { return body.contains("relay_control") && body["relay_control"].is_null(); }, 5s));
         }},
        {"fresh request 30000 ms old: only marked done",
         record_with(Json{{"relay_control", Json{{"at", ago(30000)}, {"action", "fresh"}}}}),
         [](SessionRig& s) {
             // The done mark is awaited first. Once it has been seen the chat has dealt with the
             // request, so the quiet wait that follows looks for a notice that comes late.
             EXPECT_TRUE(s.stamped([](const Json& body) { return body.contains("relay_control") && body["relay_control"].is_null(); }, 5s));
             EXPECT_FALSE(wait_until([&] { return s.has_fresh_notice(); }, kQuiet));
         }},
        {"fresh request with an unreadable time: only marked done",
         record_with(Json{{"relay_control", Json{{"at", "soon"}, {"action", "fresh"}}}}),
         [](SessionRig& s) {
             EXPECT_TRUE(s.stamped([](const Json& body) { return body.contains("relay_control") && body["relay_control"].is_null(); }, 5s));
             EXPECT_FALSE(wait_until([&] { return s.has_fresh_notice(); }, kQuiet));
         }},
        {"fresh request while answering: dropped",
         record_with(Json{{"relay_control", Json{{"at", ago(1000)}, {"action", "fresh"}}}}),
         [](SessionRig& s) {
             // At one second old the request would pass the age limit, so the running answer is
             // what makes the chat drop it.
             EXPECT_TRUE(s.stamped([](const Json& body) { return body.contains("relay_control") && body["relay_control"].is_null(); }, 5s));
             EXPECT_FALSE(wait_until([&] { return s.has_fresh_notice(); }, kQuiet));
             EXPECT_TRUE(s.chat->session()->get().busy) << "the running answer goes on";
         },
         true, keep_answering},
        {"configuration 120000 ms old: taken",
         record_with(Json{{"relay_config", Json{{"at", ago(120000)}, {"effort", "high"}}}}),
         [](SessionRig& s) {
             EXPECT_TRUE(wait_until([&] { return s.chat->session()->get().effort == "high"; }));
             EXPECT_TRUE(s.stamped([](const Json& body) { return body.contains("relay_config") && body["relay_config"].is_null(); }, 5s));
         }},
        {"configuration 120001 ms old: only marked done",
         record_with(Json{{"relay_config", Json{{"at", ago(120001)}, {"effort", "high"}}}}),
         [](SessionRig& s) {
             EXPECT_TRUE(s.stamped([](const Json& body) { return body.contains("relay_config") && body["relay_config"].is_null(); }, 5s));
             EXPECT_NE(s.chat->session()->get().effort, "high");
         }},
        {"kind model: agent adopted", Json{{"id", "s1"}, {"backend", j(R"({"kind":"model","agent":"a1"})")}},
         [](SessionRig& s) {
             EXPECT_EQ(s.chat->session()->get().agent_id, "a1");
             EXPECT_EQ(s.chat->session()->get().agent_name, "Ada");
         },
         true, no_agent},
        {"kind server: agent not adopted", Json{{"id", "s1"}, {"backend", j(R"({"kind":"server","agent":"a1"})")}},
         [](SessionRig& s) { EXPECT_EQ(s.chat->session()->get().agent_id, ""); }, true, no_agent},
        {"agent missing from the known list: not adopted",
         Json{{"id", "s1"}, {"backend", j(R"({"kind":"acp","agent":"a9"})")}},
         [](SessionRig& s) { EXPECT_EQ(s.chat->session()->get().agent_id, ""); }, true, no_agent},
        {"agent list never read: adopted unchecked", Json{{"id", "s1"}, {"backend", j(R"({"kind":"acp","agent":"a9"})")}},
         [](SessionRig& s) { EXPECT_EQ(s.chat->session()->get().agent_id, "a9"); }, false, no_agent},
        {"restore: a model the brand does not offer becomes its first",
         Json{{"id", "s1"}, {"backend", j(R"({"kind":"acp","agent":"a1","brand":"claude","model":"no-such-model"})")}},
         [](SessionRig& s) {
             const session::SessionState state = s.chat->session()->get();
             const auto options = s.chat->model_options(state.brand);
             ASSERT_FALSE(options.empty());
             EXPECT_EQ(state.brand, "claude");
             EXPECT_EQ(state.model, options.front());
         }},
        {"restore: the record's level", Json{{"id", "s1"}, {"backend", j(R"({"kind":"acp","agent":"a1","level":"accept_edits"})")}},
         [](SessionRig& s) { EXPECT_EQ(s.chat->session()->get().level, "accept_edits"); }},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        SessionRig s(one.read_agents);
        if (one.before) one.before(s);
        s.rig.run(0, s.chat->on_session(one.record));
        one.check(s);
        // The scripted answer ends on cancellation and not by itself, so it is stopped before the
        // rig is torn down.
        if (s.chat->session()->get().busy) s.rig.run(0, s.chat->turn()->stop());
    }
}

// One record carries two things to act on: a fresh request, seen through its notice, and a model
// that is not offered, seen through the session's model. Either would show if the second pass
// acted again.
TEST(ChatSession, TheSameRecordTwiceActsOnce) {
    SessionRig s(true);
    const Json record = record_with(Json{{"relay_control", Json{{"at", ago(1000)}, {"action", "fresh"}}},
                                         {"backend", j(R"({"kind":"acp","device":"dA","agent":"a1","model":"no-such-model"})")}});
    s.rig.run(0, s.chat->on_session(record));
    ASSERT_TRUE(wait_until([&] { return s.has_fresh_notice(); }));
    // Tuned by hand after the first pass: a second pass of the same record restores nothing.
    s.chat->session()->with([](session::SessionState& state) { state.model = "by-hand"; });
    s.rig.run(0, s.chat->on_session(record));
    EXPECT_EQ(s.chat->session()->get().model, "by-hand");
    EXPECT_TRUE(wait_until([&] { return !s.chat->answering(); }));
    const Json rows = s.rig.run(0, [](std::shared_ptr<relay::Chat> held) -> vesparol_agent_host::rt::Task<Json> {
        auto locking = held->thread()->lock();
        auto state = co_await std::move(locking);
        Json all = Json::array();
        for (const Json& row : state->rows) all.push_back(row);
        co_return all;
    }(s.chat));
    std::size_t notices = 0;
    for (const Json& row : rows) notices += row.value("notice_kind", "") == "fresh_context" ? 1 : 0;
    EXPECT_EQ(notices, 1u);
}

TEST(ChatSession, AStaleTurnOfThisComputerIsClearedByTheNextStamp) {
    SessionRig s(true);
    // A turn an earlier run of this computer published, which no turn here runs now.
    const Json state = j(R"({"modes":[],"mode_current":"","brand":"claude","models":[],"turn":{"doing":"x"}})");
    // With a heartbeat one second old, age gives no reason to stamp, which leaves the published
    // turn that nothing here is running.
    s.rig.run(0, s.chat->on_session(record_with(Json{{"relay_seen", ago(1000)}, {"relay_state", state}})));
    ASSERT_TRUE(s.stamped([](const Json& body) { return body.contains("relay_state"); }, 5s));
    for (const Json& body : s.stamps()) {
        if (!body.contains("relay_state")) continue;
        // The state must come back unchanged but for the turn, which is null and not left out;
        // Json comparison tells the two apart.
        Json expected = state;
        expected["turn"] = nullptr;
        EXPECT_EQ(body["relay_state"], expected);
    }
}

}  // namespace
