#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/env.hpp"
#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "launch-core/roots.hpp"

// The storage roots a working-folder setting may name ("root:inner/path"), as this computer
// sees them, for the session opener's folder resolution.
namespace vesparol_agent_host::roots {

using vesparol_launch_core::roots::Root;

// The member of each workspace root that holds its folder on this computer.
inline constexpr std::string_view kPlatform = "macos";
inline constexpr std::string_view kRootsPath = "/v1/helpers/roots";

// Every storage root of this computer (not only the one the folder names), the embedder's
// overrides applied, when `folder`, trimmed, is a storage-root path; none otherwise, and
// then nothing is asked. A workspace that cannot be asked, or answers without a list, gives
// none too: the opener then treats the folder as it stands. Never fails, logs nothing.
rt::Task<std::vector<Root>> for_folder(std::shared_ptr<pb::Pb> client, std::shared_ptr<env::HostEnv> env,
                                       std::string folder);

}  // namespace vesparol_agent_host::roots
