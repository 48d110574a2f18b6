#include "testkit/pb_turn_api.hpp"

#include <utility>

namespace vesparol_testkit {

namespace rt = vesparol_agent_host::rt;

// The client is copied into each call, so a call outlives the adapter that started it, as
// the host's report task outlives the turn.
rt::Task<void> PbTurnApi::heartbeat(std::string card_id, std::string agent_id) {
    auto pb = pb_;
    auto sending = pb->heartbeat(std::move(card_id), std::move(agent_id));
    co_await std::move(sending);
}

rt::Task<std::expected<PbTurnApi::Json, std::uint16_t>> PbTurnApi::kickoff_permission(std::string kickoff_id, Json body) {
    auto pb = pb_;
    auto sending = pb->kickoff_permission(std::move(kickoff_id), std::move(body));
    co_return co_await std::move(sending);
}

rt::Task<void> PbTurnApi::dismiss_question(std::string card_id, std::string question_id) {
    auto pb = pb_;
    auto sending = pb->dismiss_question(std::move(card_id), std::move(question_id));
    co_await std::move(sending);
}

rt::Task<std::expected<void, std::uint16_t>> PbTurnApi::report_usage(std::string card_id, Json report) {
    auto pb = pb_;
    auto sending = pb->report_usage(std::move(card_id), std::move(report));
    co_return co_await std::move(sending);
}

}  // namespace vesparol_testkit
