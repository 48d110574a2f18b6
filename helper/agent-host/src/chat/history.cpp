/*
 * Cuts a text to its tail by handing the work to the shared text helpers.
 */
#include "agent-host/src/chat/history.hpp"

#include "common/text.hpp"

namespace vesparol_agent_host::chat::history {

std::string utf16_tail(std::string_view text, std::size_t limit) {
    return vesparol_common::text::take_utf16_tail(text, limit);
}

}  // namespace vesparol_agent_host::chat::history
