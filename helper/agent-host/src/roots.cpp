/*
 * Fetches the workspace's storage roots and resolves them for this platform, but only if the given
 * folder parses as a root path.
 */
#include "agent-host/src/roots.hpp"

#include <map>

#include "common/text.hpp"

namespace vesparol_agent_host::roots {

namespace text = vesparol_common::text;

rt::Task<std::vector<Root>> for_folder(std::shared_ptr<pb::Pb> client, std::shared_ptr<env::HostEnv> env,
                                       std::string folder) {
    if (!vesparol_launch_core::roots::parse(text::trim(folder))) co_return std::vector<Root>{};
    auto asking = client->send("GET", std::string(kRootsPath));
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::vector<Root>{};
    // Stays null when the answer isn't an object or has no "items"; `local_roots` is still called
    // with it, so the overrides are passed on either way.
    pb::Json items;
    if (answer->is_object())
        if (auto found = answer->find("items"); found != answer->end()) items = *found;
    auto overrides = env->root_overrides().value_or(std::map<std::string, std::string>{});
    co_return vesparol_launch_core::roots::local_roots(items, kPlatform, overrides);
}

}  // namespace vesparol_agent_host::roots
