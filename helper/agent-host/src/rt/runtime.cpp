#include "agent-host/src/rt/runtime.hpp"

namespace vesparol_agent_host::rt {

Runtime::Runtime(RuntimeSizes sizes)
    : context_(static_cast<int>(sizes.workers)), work_(context_.get_executor()), pool_(sizes.blocking_threads) {
    workers_.reserve(sizes.workers);
    for (std::size_t i = 0; i < sizes.workers; ++i) workers_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    context_.stop();
    for (auto& worker : workers_) worker.join();
    pool_.stop();
    pool_.join();
}

}  // namespace vesparol_agent_host::rt
