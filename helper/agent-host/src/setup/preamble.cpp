/*
 * Asks the service for a preamble with the whole request as a POST body and, on status 404 or 405,
 * once more as a GET that carries only six text fields, without the probe, runtime or purpose.
 */
#include "agent-host/src/setup.hpp"

namespace vesparol_agent_host::setup {

namespace {
constexpr std::string_view kPreamblePath = "/v1/ai/assistant/preamble";
constexpr std::string_view kQueryKeys[] = {"board_id", "card_id", "agent_id", "language", "server", "timezone"};
}  // namespace

std::string preamble_query_path(const Json& request) {
    std::string path = std::string(kPreamblePath) + "?";
    bool first = true;
    for (std::string_view key : kQueryKeys) {
        if (!request.is_object()) break;
        auto value = request.find(key);
        // Missing, non-text and empty fields are skipped: board_id "b1", card_id "" and language
        // "en" give "?board_id=b1&language=en", with no stray separator.
        if (value == request.end() || !value->is_string() || value->get_ref<const std::string&>().empty()) continue;
        if (!first) path += '&';
        first = false;
        path += key;
        path += '=';
        path += pb::encode(value->get_ref<const std::string&>());
    }
    return path;
}

rt::Task<std::expected<Json, pb::PbError>> fetch_preamble(std::shared_ptr<pb::Pb> client, Json request) {
    auto answer = co_await client->send("POST", std::string(kPreamblePath), request);
    // A service that does not know the POST gets one more try in the query form; that one's
    // outcome is final.
    if (answer || (answer.error().status != 404 && answer.error().status != 405)) co_return answer;
    co_return co_await client->send("GET", preamble_query_path(request));
}

}  // namespace vesparol_agent_host::setup
