#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

// The small rules that the turn, the relay and the host share: clock and turn keys, the
// composed prompt, the failed tool-server start, who a chat waits on, the card question's
// answer and the permission escalation's delays. Pure, apart from reading the clock.
namespace vesparol_agent_host::turn {

using Json = vesparol_common::json::Json;

// Milliseconds since the Unix epoch; 0 for a clock that reads before it.
std::int64_t ms_since_epoch(std::chrono::system_clock::time_point at);
std::int64_t now_ms();

// The id of a run in reports: the chat's session record id, ":" and the run's start.
std::string turn_key(std::string_view record_id, std::int64_t since);

// The prompt of a run's first round: the non-empty context parts, fenced, before the prompt.
std::string compose_context(std::string_view preamble, std::string_view scope_update, std::string_view prompt);

// The name under which the host hands the workspace tool server to agents.
inline constexpr std::string_view kToolServerName = "vesparol-session";

// The tool server's name when an agent update reports that the workspace tool server
// failed to start.
std::optional<std::string> failed_mcp_start(const Json& update);

// Whether a thread row is a live agent card that nobody has decided yet.
bool waiting_card(const Json& row);
// "ask", "permission" or "": what the latest undecided card, not already being sent, is.
std::string waiting_on_person(const std::vector<Json>& rows);

// The permission answer a card question's chosen label stands for: "allow_once",
// "allow_always" or "reject".
std::string map_question_answer(std::string_view choice, const std::vector<std::string>& labels);

// When a kickoff's permission request goes to the task card as a question, and when it
// times out, in ms after the request.
struct EscalationDelays {
    std::uint64_t question = 0;
    std::uint64_t timeout = 0;
    bool operator==(const EscalationDelays&) const = default;
};

// The delays for a time-out of `minutes`, given the length of a minute and the earliest
// question, both in ms (tests shorten them). None when there is no time-out. A time-out too
// long to count gives the largest value for both, which no timer reaches.
std::optional<EscalationDelays> escalation_delays(double minutes, std::uint64_t minute_ms, std::uint64_t floor_ms);

}  // namespace vesparol_agent_host::turn
