#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The thread's rows as history: how long texts are cut when rows are stored and replayed.
namespace vesparol_agent_host::chat::history {

// The longest run of whole characters at the end within `limit` UTF-16 units; a text within
// the limit comes back whole.
std::string utf16_tail(std::string_view text, std::size_t limit);

}  // namespace vesparol_agent_host::chat::history
