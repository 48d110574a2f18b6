#pragma once

#include <memory>
#include <string>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/rt/asio.hpp"

// What the agent host tells the person on its own, as rows of the chat.
namespace vesparol_agent_host::policy {

// Appends {"role": "notice", "content": text} after the rows already in the thread, once its
// lock is free. It neither wakes the persister nor publishes: its callers do both.
rt::Task<void> notice(std::shared_ptr<chat::thread::Thread> thread, std::string text);

}  // namespace vesparol_agent_host::policy
