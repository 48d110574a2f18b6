/*
 * Gives four coding tools a program to start when theirs is blank, working on a by-value copy that
 * it edits and returns.
 */
#include "agent-host/src/env.hpp"

#include "common/text.hpp"

namespace vesparol_agent_host::env {

ToolBins ToolBins::or_defaults(ToolBins bins) {
    auto fill = [](std::string& program, const char* fallback) {
        if (vesparol_common::text::trim(program).empty()) program = fallback;
    };
    fill(bins.claude_code, "claude");
    fill(bins.codex_cli, "codex");
    fill(bins.cursor_cli, "agent");
    fill(bins.grok_cli, "grok");
    return bins;
}

}  // namespace vesparol_agent_host::env
