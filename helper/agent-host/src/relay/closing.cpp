// The end of a chat whose session record was deleted.
#include "agent-host/src/relay/chat.hpp"

namespace vesparol_agent_host::relay {

rt::Task<void> Chat::close() {
    auto self = arc();
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        state->session_id.clear();
        state->loaded = false;
    }
    auto stopping = turn_->stop();
    co_await std::move(stopping);
    auto resetting = session_->reset();
    co_await std::move(resetting);
    // The rows go last: the stop above may still have marked some of them.
    auto locking = thread_->lock();
    auto state = co_await std::move(locking);
    state->rows.clear();
}

}  // namespace vesparol_agent_host::relay
