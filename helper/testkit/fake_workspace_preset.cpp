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
    // A session's opening: the agent's kept token still counts, the workspace gives the agent's
    // instructions (a session on the card "c1" is its task's, with a key and a branch) and takes
    // the agent onto the card's board.
    script_default("GET", "/v1/users/me", Answer::json(Json{{"id", "a1"}}));
    script_default("POST", "/v1/ai/assistant/preamble", Responder([](const Recorded& request) {
                       Json answer{{"preamble", "PRE"}};
                       if (request.json().value("card_id", "") == "c1")
                           answer["task"] = Json{{"key", "ABC-1"}, {"branch", "task/ABC-1"}};
                       return Answer::json(answer);
                   }));
    script_default("POST", "/v1/boards/*/agents", Answer::json(Json::object()));
    add_kickoffs({});
    serve_turn_calls();
    stamp_writes();
    push_changes();
    realtime();
}

}  // namespace vesparol_testkit
