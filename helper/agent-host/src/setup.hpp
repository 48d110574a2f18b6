#pragma once

#include <expected>
#include <memory>
#include <string>

#include "agent-host/src/rt/asio.hpp"

#include "agent-host/src/pb.hpp"

// What a session needs from the workspace before it opens.
namespace vesparol_agent_host::setup {

using Json = vesparol_common::json::Json;

// The assistant preamble for a session: the service's answer to POST
// "/v1/ai/assistant/preamble" with `request`; a service that does not know the POST (404 or
// 405) is asked once more with a GET carrying the request's six keys as a query.
rt::Task<std::expected<Json, pb::PbError>> fetch_preamble(std::shared_ptr<pb::Pb> client, Json request);

// The GET form's path: "/v1/ai/assistant/preamble?" and the pairs of "board_id", "card_id",
// "agent_id", "language", "server" and "timezone", in this order, each only when the request
// holds a non-empty text there, values encoded, joined by "&".
std::string preamble_query_path(const Json& request);

}  // namespace vesparol_agent_host::setup
