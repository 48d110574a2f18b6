/*
 * Reduces npm's raw answer to a bare version string, or to an error that quotes the answer when
 * is_plain_version refuses it.
 */
#include "agent-host/src/agent/upgrade.hpp"

#include <fmt/format.h>

#include "agent-host/src/agent/launchers.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::agent {

namespace text = vesparol_common::text;

std::expected<std::string, std::string> npm_version(std::string_view output) {
    std::string version = text::trim(text::lossy_utf8(output));
    // White space went first, since a newline after the closing quote would stop the loops here;
    // `bare` views `version`, hence the copy returned.
    std::string_view bare = version;
    while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
    while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
    if (!is_plain_version(bare))
        return std::unexpected(
            fmt::format("npm returned an unexpected version `{}`", text::take_bytes(bare, kNpmAnswerQuoteBytes)));
    return std::string(bare);
}

}  // namespace vesparol_agent_host::agent
