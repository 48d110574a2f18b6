/*
 * Scripts default answers for the calls made during a turn: a permission request in its "ask"
 * phase gets the given question id, and the rest get an empty object.
 */
#include <string>
#include <utility>

#include "testkit/fake_workspace.hpp"

namespace vesparol_testkit {

void FakeWorkspace::serve_turn_calls(std::string question_id) {
    using vesparol_common::json::Json;
    script_default("POST", kPermissionPath, Responder([question_id](const Recorded& request) {
                       // With exceptions off, a malformed body parses to a discarded value, which
                       // is not an object and so gets the empty answer.
                       const Json body = Json::parse(request.body, nullptr, false);
                       if (body.is_object() && body.value("phase", Json()) == "ask")
                           return Answer::json(Json{{"question", {{"id", question_id}}}});
                       return Answer::json(Json::object());
                   }));
    script_default("POST", kHeartbeatPath, Answer::json(Json::object()));
    script_default("PUT", kQuestionPath, Answer::json(Json::object()));
    script_default("POST", kUsagePath, Answer::json(Json::object()));
}

}  // namespace vesparol_testkit
