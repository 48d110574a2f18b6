#pragma once

#include <cstdint>
#include <vector>

#include "common/json.hpp"

// A chat's stored conversation prepared for a newly opened agent session.
namespace vesparol_agent_host::chat::replay {

using Json = vesparol_common::json::Json;

struct Replay {
    std::vector<Json> rows;     // the rows kept, newest last
    std::uint64_t dropped = 0;  // older rows left out

    friend bool operator==(const Replay&, const Replay&) = default;
};

}  // namespace vesparol_agent_host::chat::replay
