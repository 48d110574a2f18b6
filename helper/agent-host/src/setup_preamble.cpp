/*
 * Builds the path that asks for the assistant preamble: the fixed endpoint, then the request's
 * non-empty text values for a fixed set of keys, in that set's order.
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
        // With board_id "b1", an empty card_id and language "en", the query is
        // "board_id=b1&language=en". A request that is no object leaves a bare "?".
        if (value == request.end() || !value->is_string() || value->get_ref<const std::string&>().empty()) continue;
        if (!first) path += '&';
        first = false;
        path += key;
        path += '=';
        path += pb::encode(value->get_ref<const std::string&>());
    }
    return path;
}

}  // namespace vesparol_agent_host::setup
