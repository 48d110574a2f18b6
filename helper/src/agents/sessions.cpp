#include <utility>

#include "src/agents.hpp"

namespace vesparol_helper::agents {

namespace rt = vesparol_agent_host::rt;
using vesparol_agent_host::host::LiveSession;

rt::Task<std::vector<AgentSession>> sessions() {
    std::vector<AgentSession> rows;
    for (auto& [workspace, entry] : hosted()) {
        if (entry.manager && entry.host) {
            Json status = entry.manager->status();
            std::vector<LiveSession> listed;
            try {
                auto listing = entry.host->sessions(std::move(status));
                auto got = co_await std::move(listing);
                listed = std::move(got);
            } catch (const std::exception&) {
                // The page lists what the other hosts have.
            }
            for (auto& row : listed) rows.push_back(AgentSession{workspace, entry.folder, std::move(row)});
        }
        // Each host and manager is let go of before the next is asked, as hosting may be
        // waiting for it to end.
        entry.host.reset();
        entry.manager.reset();
    }
    co_return rows;
}

}  // namespace vesparol_helper::agents
