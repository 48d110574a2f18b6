// The service calls of turns.
#include <fmt/format.h>

#include "agent-host/src/lib.hpp"
#include "agent-host/src/pb.hpp"

namespace vesparol_agent_host::pb {

// Sends one sign of life for a card's agent. The outcome is discarded, so a lost heartbeat is
// neither repeated here nor logged.
rt::Task<void> Pb::heartbeat(std::string card_id, std::string agent_id) {
    // Holds a handle to the client for as long as the coroutine runs, so a caller may let go of
    // its own while the request is under way.
    auto self = shared_from_this();
    Json body = Json::object();
    body["agent_id"] = std::move(agent_id);
    (void)co_await send("POST", fmt::format("/v1/cards/{}/heartbeat", encode(card_id)), std::move(body));
}

rt::Task<std::expected<Json, std::uint16_t>> Pb::kickoff_permission(std::string kickoff_id, Json body) {
    auto self = shared_from_this();
    auto answer = co_await send("POST", fmt::format("/v1/agent-kickoffs/{}/permission", encode(kickoff_id)),
                                std::move(body));
    // The message and data are dropped here. A 401 can also mean that the session could not be
    // renewed, and 0 that no readable answer came.
    if (!answer) co_return std::unexpected(answer.error().status);
    co_return std::move(*answer);
}

rt::Task<void> Pb::dismiss_question(std::string card_id, std::string question_id) {
    auto self = shared_from_this();
    Json body = Json::object();
    body["status"] = "dismissed";
    (void)co_await send("PUT", fmt::format("/v1/cards/{}/questions/{}", encode(card_id), encode(question_id)),
                        std::move(body));
}

rt::Task<std::expected<void, std::uint16_t>> Pb::report_usage(std::string card_id, Json usage) {
    auto self = shared_from_this();
    auto answer = co_await send("POST", fmt::format("/v1/agent-runs/card/{}/usage", encode(card_id)), std::move(usage));
    if (answer) co_return std::expected<void, std::uint16_t>{};
    const PbError& error = answer.error();
    // A 404 skips the log line but is still returned, so the caller sees it like the other
    // failures.
    if (error.status != 404)
        log_line(fmt::format("agent host: a task's usage did not reach its run ({}): {}", error.status, error.message));
    co_return std::unexpected(error.status);
}

}  // namespace vesparol_agent_host::pb
