#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

// What one run of a turn spent, and the usage and model reports a task card's agent run
// receives. Pure: the turn keeps the counters under its own mutex and hands the builders a
// copy of what they read.
namespace vesparol_agent_host::turn {

using Json = vesparol_common::json::Json;

// The counters of one run. Token counts come only from prompt results; usage updates keep
// the context peak, which stands in for the tokens of stretches without real numbers.
// Every counter saturates at its largest value instead of wrapping.
struct TurnUsage {
    std::optional<std::pair<std::int64_t, std::int64_t>> context;  // latest (used, size)
    std::vector<std::pair<std::string, std::uint64_t>> models;     // per model, in first-seen order
    std::string model;                                             // named by the agent's updates
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
    std::uint64_t total = 0;
    double cost_usd = 0;
    std::uint64_t banked = 0;  // peaks of earlier stretches that ended without token numbers
    std::uint64_t peak = 0;    // highest context reading of the current stretch
    bool has_cost = false;
    bool round_usage = false;    // a prompt round of this run brought token numbers
    bool stretch_ended = false;  // the next context reading starts a new stretch

    // An agent's usage update; `last_cost` is the session's last cumulative cost amount,
    // which outlives the run.
    void note_update(const Json& update, std::optional<double>& last_cost);
    // A prompt round's result; whether it carried token numbers.
    bool add_round(const Json& result);
    // {"input", "output", "cache_read", "cache_write", "total"}; the total includes the
    // context estimate of stretches without token numbers.
    Json tokens() const;
};

// The model the agent last named and the session's configured model at that moment: the
// name stands only while the configuration has not changed since.
struct NamedModel {
    std::string configured;
    std::string named;
};

// The model a turn shows, given the session's configured model now.
std::string turn_model(const TurnUsage& usage, const NamedModel& named, std::string_view configured_model);

// Everything a report reads of the turn and its session.
struct ReportFacts {
    TurnUsage usage;
    std::int64_t since = 0;  // the run's start, ms since the Unix epoch
    std::string billing;
    std::uint64_t subagents = 0;
    NamedModel named;
    std::string agent_id;
    std::string kickoff_id;
    std::string record_id;         // the chat's session record
    std::string configured_model;  // the session's, now
};

// The usage report of a run at `now_ms`; `ended` marks the run's last one.
Json usage_report(const ReportFacts& facts, bool ended, std::int64_t now_ms);
// The model report: the shown model alone, sent before any token numbers arrive.
Json model_report(const ReportFacts& facts);

}  // namespace vesparol_agent_host::turn
