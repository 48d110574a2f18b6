/*
 * Builds one case-insensitive pattern on first use and hands callers that same object.
 */
#include <re2/re2.h>

#include "agent-host/src/stream.hpp"

namespace vesparol_agent_host::stream {

const re2::RE2& TOOLS_UNREACHABLE() {
    static const re2::RE2 pattern(R"((?i)vesparol tools unreachable)");
    return pattern;
}

}  // namespace vesparol_agent_host::stream
