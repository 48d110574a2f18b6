#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent-host/src/rt/task.hpp"
#include "agent-host/src/turn/turn.hpp"
#include "agent-host/src/turn/usage.hpp"

// What a run tells the workspace besides its rows: the usage and model reports, posted in
// order by one task per run, the card heartbeat and the billing kind. Not for use outside
// the turn.
namespace vesparol_agent_host::turn {

struct Turn::Reports {
    // What a report reads of the run and of a session snapshot; under the inner mutex.
    static ReportFacts facts_of(const Inner& inner, const session::SessionState& snapshot, std::string record_id);
    // Queues `report` for the card, starting the report task when none runs; records the
    // report's model as the one reported. The caller holds the inner mutex.
    static void send_report(Turn& turn, Inner& inner, const std::string& card, Json report,
                            const rt::asio::any_io_executor& executor);
    // Posts the queued reports one at a time, in order, until the queue closes and empties;
    // parks a refused model report of the current run for the next relay stamp.
    static rt::Task<void> report_task(std::string card, std::shared_ptr<TurnApi> api, std::weak_ptr<Turn> weak,
                                      rt::Receiver<Json> queue);
    // Asks for the billing kind of the session's brand and keeps it; runs on by itself.
    static void start_billing(const std::shared_ptr<Turn>& self, const rt::asio::any_io_executor& executor);
    // The card heartbeat of a run with a card and an agent, a period after the start and
    // every period after; none without them.
    static std::optional<rt::JoinHandle<void>> start_heartbeat(const std::shared_ptr<Turn>& self,
                                                               const rt::asio::any_io_executor& executor);
};

}  // namespace vesparol_agent_host::turn
