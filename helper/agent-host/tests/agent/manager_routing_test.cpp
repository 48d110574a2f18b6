// Routing of the adapters' events to host sessions: aliases of reopened sessions, sub-agents
// learnt from their parents' reports and shown under the root session, the bound on the
// child links, the ids of our own sessions that are never taken for sub-agents, and the
// adapter ids an answer given for a host session may reach.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/tests/agent/sessions_fixture.hpp"
#include "testkit/block_on.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace agent = vesparol_agent_host::agent;
namespace rt = vesparol_agent_host::rt;
using agent::Json;
using vesparol_testkit::block_on;
using vesparol_testkit::TempHome;
using Ids = std::vector<std::string>;

// A parent's report about a sub-agent; `state` null leaves the member out.
Json subagent(const std::string& parent, Json child, Json state = "running") {
    Json update{{"sessionUpdate", "subagent_update"}, {"sessionId", std::move(child)}};
    if (!state.is_null()) update["state"] = std::move(state);
    return Json{{"sessionId", parent}, {"update", std::move(update)}};
}

Json chunk(Json session) {
    return Json{{"sessionId", std::move(session)},
                {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "hi"}}}}}};
}

// A manager without adapters: routing needs none.
class Routing : public testing::Test {
protected:
    ~Routing() override {
        block_on(runtime_, manager_->shutdown());
        manager_.reset();
        runtime_.stop();
    }

    Json route(Json params) { return manager_->route_event(std::move(params)); }
    Ids live_children(const std::string& id) {
        auto ids = manager_->live_children(id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    static rt::Task<void> add_record_task(std::shared_ptr<agent::AgentManager> manager, std::string id) {
        auto lock = co_await manager->lock_state();
        lock->sessions[id] = agent::SessionState{.id = id, .live_id = id};
    }
    // A record in the session table, as an opening leaves it (without an adapter).
    void add_record(const std::string& id, const std::string& live_id) {
        block_on(runtime_, add_record_task(manager_, id));
        manager_->note_session_ids(id, live_id);
    }
    static rt::Task<void> close_task(std::shared_ptr<agent::AgentManager> manager, std::string id) {
        auto closing = manager->close_session(std::move(id));
        co_await std::move(closing);
    }
    void close(const std::string& id) { block_on(runtime_, close_task(manager_, id)); }

    TempHome data_;
    rt::Runtime runtime_;
    std::pair<agent::EventSender, rt::Receiver<agent::AgentEvent>> channel_ = rt::channel<agent::AgentEvent>();
    std::shared_ptr<agent::AgentManager> manager_ =
        agent::AgentManager::create(runtime_, channel_.first, data_.path(), agent::ManagerOptions::standard(data_.path()));
};

TEST_F(Routing, AReopenedSessionsNewIdArrivesAsItsRecordId) {
    manager_->set_alias("live-2", "P");
    EXPECT_EQ(route(chunk("live-2")), chunk("P"));
    // A permission request keeps its members in their order; only the session changes.
    EXPECT_EQ(route(Json::parse(R"({"requestId":"12","sessionId":"live-2","toolCall":null,"options":[]})")).dump(),
              R"({"requestId":"12","sessionId":"P","toolCall":null,"options":[]})");
    EXPECT_EQ(route(chunk("P")), chunk("P"));
}

TEST_F(Routing, ASubagentsEventsArriveUnderItsParentWithTheChildsId) {
    const Json report = subagent("P", "C");
    EXPECT_EQ(route(report), report) << "the report itself is the parent's own event";
    EXPECT_EQ(route(chunk("C")).dump(), fmt::format(R"({{"sessionId":"P","update":{},"childSessionId":"C"}})",
                                                    chunk("C")["update"].dump()));
    EXPECT_EQ(route(Json::parse(R"({"requestId":"4","sessionId":"C","toolCall":null,"options":null})")).dump(),
              R"({"requestId":"4","sessionId":"P","toolCall":null,"options":null,"childSessionId":"C"})");
    EXPECT_EQ(
        route(Json::parse(R"({"requestId":"5","sessionId":"C","toolCallId":null,"message":"Which?","requestedSchema":{},"_meta":null})"))
            .dump(),
        R"({"requestId":"5","sessionId":"P","toolCallId":null,"message":"Which?","requestedSchema":{},"_meta":null,"childSessionId":"C"})");
    // A member already there is replaced where it stands.
    EXPECT_EQ(route(Json{{"childSessionId", "stale"}, {"sessionId", "C"}}).dump(),
              R"({"childSessionId":"C","sessionId":"P"})");
    EXPECT_EQ(live_children("P"), (Ids{"C"}));
}

TEST_F(Routing, ASubagentOfASubagentBelongsToTheRoot) {
    route(subagent("P", "C"));
    EXPECT_EQ(route(subagent("C", "G")).dump(),
              fmt::format(R"({{"sessionId":"P","update":{},"childSessionId":"C"}})", subagent("C", "G")["update"].dump()));
    auto routed = route(chunk("G"));
    EXPECT_EQ(routed["sessionId"], "P");
    EXPECT_EQ(routed["childSessionId"], "G");
    EXPECT_EQ(live_children("P"), (Ids{"C", "G"}));
    EXPECT_TRUE(live_children("C").empty());

    // A parent reporting under a reopened session's new id links the child to the record.
    manager_->set_alias("Q-live", "Q");
    route(subagent("Q-live", "D"));
    EXPECT_EQ(route(chunk("D"))["sessionId"], "Q");
    EXPECT_EQ(live_children("Q"), (Ids{"D"}));
    // A known link keeps its parent whoever reports it again.
    route(subagent("Q", "C", "idle"));
    EXPECT_EQ(manager_->children().at("C").parent, "P");
}

// Until a first alias or child link, events pass as they are; each way of making the first
// link must route the events after it.
TEST_F(Routing, TheFirstLinkMadeMidStreamRoutesEveryLaterEvent) {
    struct Case {
        std::string what;
        std::function<void(agent::AgentManager&)> link;
        std::string session;  // the adapter's id, linked by `link`
        Json routed;          // what its chunk becomes
    };
    const std::vector<Case> cases{
        {"an alias", [](agent::AgentManager& m) { m.set_alias("live-2", "P"); }, "live-2", chunk("P")},
        {"a child link", [](agent::AgentManager& m) { m.set_child("C", agent::ChildLink{"P", true}); }, "C",
         Json{{"sessionId", "P"}, {"update", chunk("C")["update"]}, {"childSessionId", "C"}}},
        {"a parent's report", [](agent::AgentManager& m) { m.route_event(subagent("P", "C")); }, "C",
         Json{{"sessionId", "P"}, {"update", chunk("C")["update"]}, {"childSessionId", "C"}}},
    };
    for (const Case& one : cases) {
        TempHome data;
        auto [sender, receiver] = rt::channel<agent::AgentEvent>();
        auto manager = agent::AgentManager::create(runtime_, sender, data.path(), agent::ManagerOptions::standard(data.path()));
        EXPECT_EQ(manager->route_event(chunk(one.session)), chunk(one.session)) << one.what;
        EXPECT_EQ(manager->route_event(chunk("P")), chunk("P")) << one.what;
        one.link(*manager);
        EXPECT_EQ(manager->route_event(chunk(one.session)).dump(), one.routed.dump()) << one.what;
        EXPECT_EQ(manager->route_event(chunk("P")), chunk("P")) << one.what;
        block_on(runtime_, manager->shutdown());
    }
}

TEST_F(Routing, EventsThatNeitherRouteNorTeachPassUnchanged) {
    manager_->set_alias("live-2", "P");
    const std::vector<Json> cases = {
        chunk("nobody"),
        subagent("P", "P"),                                                  // names its own session
        subagent("live-2", "P"),                                             // its own session, once the alias is read
        subagent("P", ""),                                                   // empty child
        subagent("P", 7),                                                    // child not a text
        Json{{"sessionId", "P"}, {"update", {{"sessionUpdate", "subagent_update"}, {"state", "running"}}}},
        Json{{"sessionId", "P"}, {"update", {{"sessionUpdate", "agent_thought_chunk"}, {"sessionId", "C"}}}},
        Json{{"sessionId", "P"}, {"update", "subagent_update"}},
        subagent("", "C"),                                                   // no session to route
        Json{{"sessionId", 5}, {"update", subagent("P", "C")["update"]}},    // not a text
        Json{{"update", subagent("P", "C")["update"]}},                      // none at all
        Json{{"sessionId", nullptr}},
        Json::array({"P"}),
        Json(),
    };
    for (const auto& params : cases) {
        SCOPED_TRACE(params.dump());
        Json expected = params;
        if (params.is_object() && params.value("sessionId", Json()) == "live-2") expected["sessionId"] = "P";
        EXPECT_EQ(route(params), expected);
    }
    EXPECT_TRUE(manager_->children().empty());
}

TEST_F(Routing, ReportedStatesSayWhetherTheSubagentIsLive) {
    struct Step {
        std::string child;
        Json state;
        bool live;
    };
    const std::vector<Step> steps = {
        {"C", "running", true},
        {"C", "requires_action", true},
        {"C", "idle", false},
        {"C", "running", true},
        {"C", Json{{"state", "idle"}}, false},
        {"C", Json{{"state", "requires_action"}}, true},
        {"C", "unknown", false},
        {"C", "paused", false},                     // any other text changes nothing
        {"C", Json{{"state", "running"}}, true},
        {"C", nullptr, true},                       // no state at all
        {"C", Json{{"state", 3}}, true},
        {"C", Json{{"phase", "idle"}}, true},
        {"C", Json{{"state", "unknown"}}, false},
        {"N", "paused", true},                      // a new link starts live
        {"M", nullptr, true},
        {"I", "idle", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.child + " " + step.state.dump());
        route(subagent("P", step.child, step.state));
        auto links = manager_->children();
        ASSERT_TRUE(links.contains(step.child));
        EXPECT_EQ(links.at(step.child).live, step.live);
        EXPECT_EQ(links.at(step.child).parent, "P");
    }
    EXPECT_EQ(live_children("P"), (Ids{"M", "N"}));
    EXPECT_TRUE(live_children("C").empty());
}

TEST_F(Routing, PastTheCapAReportDropsEveryLinkThatIsNotLive) {
    const std::size_t cap = agent::AgentManager::kChildLinkCap;
    ASSERT_EQ(cap, 512u);
    const std::size_t idle = 100;
    for (std::size_t i = 0; i < idle; ++i) route(subagent("P", fmt::format("idle-{}", i), "idle"));
    for (std::size_t i = idle; i < cap; ++i) route(subagent("P", fmt::format("run-{}", i), "running"));
    EXPECT_EQ(manager_->children().size(), cap) << "at the cap nothing goes";
    EXPECT_EQ(route(chunk("idle-0"))["childSessionId"], "idle-0");

    route(subagent("P", fmt::format("run-{}", cap), "running"));
    auto links = manager_->children();
    EXPECT_EQ(links.size(), cap + 1 - idle);
    EXPECT_TRUE(std::all_of(links.begin(), links.end(), [](const auto& link) { return link.second.live; }));
    EXPECT_EQ(route(chunk("idle-0")), chunk("idle-0")) << "a dropped child's events go under its own id";

    // Live links stay however many there are.
    for (std::size_t i = 0; i < idle; ++i) route(subagent("P", fmt::format("more-{}", i), "running"));
    EXPECT_EQ(manager_->children().size(), cap + 1);
    EXPECT_EQ(manager_->live_children("P").size(), cap + 1);
    // A report that only changes a state counts too.
    route(subagent("P", "run-200", "idle"));
    links = manager_->children();
    EXPECT_EQ(links.size(), cap);
    EXPECT_FALSE(links.contains("run-200"));
}

TEST_F(Routing, OurOwnSessionsAreNeverTakenForSubagents) {
    add_record("R", "R");
    manager_->note_session_ids("R", "R-reopened");
    manager_->set_alias("A-new", "A");
    for (const char* own : {"R", "R-reopened", "A-new"}) {
        SCOPED_TRACE(own);
        const Json report = subagent("P", own);
        EXPECT_EQ(route(report), report);
    }
    EXPECT_TRUE(manager_->children().empty());
    EXPECT_EQ(route(chunk("R")), chunk("R"));

    // Once the record is dropped its ids are anybody's again.
    close("R");
    route(subagent("P", "R"));
    route(subagent("P", "R-reopened"));
    EXPECT_EQ(live_children("P"), (Ids{"R", "R-reopened"}));

    // Another record keeps its ids; a shut-down forgets them all.
    add_record("S", "S");
    route(subagent("P", "S"));
    EXPECT_FALSE(manager_->children().contains("S"));
    block_on(runtime_, manager_->shutdown());
    route(subagent("P", "S"));
    EXPECT_TRUE(manager_->children().contains("S"));
}

TEST_F(Routing, AnAnswerForASessionReachesItsOwnIdsAliasesAndSubagents) {
    add_record("R", "R");
    manager_->note_session_ids("R", "R-2");
    manager_->set_alias("R-2", "R");
    manager_->set_alias("X-2", "X");
    route(subagent("R-2", "C", "idle"));
    route(subagent("C", "G"));
    route(subagent("X", "D"));

    using Scope = std::set<std::string>;
    EXPECT_EQ(manager_->answer_scope("R"), (Scope{"R", "R-2", "C", "G"}));
    EXPECT_EQ(manager_->answer_scope("X"), (Scope{"X", "X-2", "D"}));
    EXPECT_EQ(manager_->answer_scope("C"), (Scope{"C"}));
    EXPECT_EQ(manager_->answer_scope("nobody"), (Scope{"nobody"}));

    close("R");
    EXPECT_EQ(manager_->answer_scope("R"), (Scope{"R"}));
    EXPECT_EQ(manager_->answer_scope("X"), (Scope{"X", "X-2", "D"}));
}

// The event task routes while session work changes the tables on other threads (a race
// shows under ThreadSanitizer); whatever the interleaving, a child links to a session.
TEST_F(Routing, RoutingRunsBesideChangesOfTheTables) {
    constexpr int kSessions = 7;
    std::atomic<bool> done{false};
    std::thread sessions([&] {
        for (int i = 0; i < 400; ++i) {
            const std::string id = fmt::format("s{}", i % kSessions);
            manager_->note_session_ids(id, id + "-live");
            manager_->set_alias(id + "-live", id);
            (void)manager_->answer_scope(id);
            (void)manager_->live_children(id);
            manager_->remove_alias(id + "-live");
            manager_->forget_session_ids(id);
        }
        done = true;
    });
    for (int i = 0; !done || i < 400; ++i) {
        route(subagent(fmt::format("s{}-live", i % kSessions), fmt::format("c{}", i % 600), i % 3 ? "running" : "idle"));
        route(chunk(fmt::format("c{}", i % 600)));
    }
    sessions.join();
    std::set<std::string> parents;
    for (int k = 0; k < kSessions; ++k) parents.insert({fmt::format("s{}", k), fmt::format("s{}-live", k)});
    auto links = manager_->children();
    EXPECT_FALSE(links.empty());
    for (const auto& [child, link] : links) {
        SCOPED_TRACE(child);
        EXPECT_TRUE(child.starts_with("c"));
        EXPECT_TRUE(parents.contains(link.parent)) << link.parent;
    }
}

// ---- With an adapter ----

class RoutingOnAdapters : public vesparol_agent_host::manager_testing::SessionsFixture {};

TEST_F(RoutingOnAdapters, AnOpenedSessionIsNoSubagentUntilItIsClosed) {
    fake("codex-acp", vesparol_agent_host::manager_testing::script_with(Json::object()));
    const std::string id = open_id(codex_);
    ASSERT_FALSE(id.empty());

    manager().route_event(subagent("P", id));
    EXPECT_TRUE(manager().children().empty());
    EXPECT_EQ(manager().answer_scope(id), (std::set<std::string>{id}));

    block_on(runtime_, manager().close_session(id));
    manager().route_event(subagent("P", id));
    EXPECT_EQ(manager().live_children("P"), (Ids{id}));
}

}  // namespace
