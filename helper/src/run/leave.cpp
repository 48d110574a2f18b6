#include "src/run/runner.hpp"
#include "src/scripts.hpp"

namespace vesparol_helper::run {

void stop_orderly(Runner& runner, const fs::path& home, const Wiring& wiring) {
    auto grace_ends = std::chrono::steady_clock::now() + wiring.timings.stop_grace;
    wiring.in_flight->begin_stop();
    scripts::stop_all();
    wiring.in_flight->finish_all(grace_ends, wiring.timings.stop_report_wait);
    status::mark_all_stopped(home);
    // The hosts end their adapters and release their own locks first; what is left of this
    // process's locks goes after.
    wiring.neighbours.stop_agents(wiring.timings.hosts_stop);
    wiring.neighbours.release_agent_locks();
    wiring.state->leaving.store(true);
    runner.stop_and_join();
}

}  // namespace vesparol_helper::run
