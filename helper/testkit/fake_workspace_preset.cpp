#include <utility>

#include "testkit/fake_realtime.hpp"
#include "testkit/fake_workspace.hpp"

namespace vesparol_testkit {

void FakeWorkspace::serve_hosting(std::optional<vesparol_common::json::Json> locale) {
    using vesparol_common::json::Json;
    std::vector<Json> preferences;
    if (locale) preferences.push_back(Json{{"id", "p1"}, {"user", "u1"}, {"locale", *locale}});
    add_collection("preferences", std::move(preferences));
    add_collection("cards", {Json{{"id", "c1"}, {"board", "b1"}, {"key", "ABC-1"}, {"title", "Fix login"}}});
    add_collection("boards", {Json{{"id", "b1"}, {"name", "Board"}}});
    for (const char* name : {"ai_chat_sessions", "ai_chat_messages", "agent_runs", "card_questions",
                             "agent_change_requests"})
        add_collection(name);
    script_default("GET", "/api/user/agents",
                   Answer::json(Json{{"agents", Json::array({Json{{"id", "a1"}, {"name", "Ada"}, {"username", "ada"}}})}}));
    add_kickoffs({});
    serve_turn_calls();
    stamp_writes();
    push_changes();
    realtime();
}

}  // namespace vesparol_testkit
