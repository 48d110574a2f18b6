#include "agent-host/src/policy.hpp"

namespace vesparol_agent_host::policy {

rt::Task<void> notice(std::shared_ptr<chat::thread::Thread> thread, std::string text) {
    chat::thread::Json row = chat::thread::Json::object();
    row["role"] = "notice";
    row["content"] = std::move(text);
    auto state = co_await thread->lock();
    state->rows.push_back(std::move(row));
}

}  // namespace vesparol_agent_host::policy
