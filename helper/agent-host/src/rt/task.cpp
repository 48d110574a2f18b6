/*
 * Builds a new task's strand, unwrapping a strand over the io_context first.
 */
#include "agent-host/src/rt/task.hpp"

namespace vesparol_agent_host::rt::detail {

asio::any_io_executor fresh_strand(const asio::any_io_executor& executor) {
    using ContextExecutor = asio::io_context::executor_type;
    // Stacking on the caller's strand would serialise the new task with its spawner.
    if (const auto* strand = executor.target<asio::strand<ContextExecutor>>())
        return asio::make_strand(strand->get_inner_executor());
    if (const auto* plain = executor.target<ContextExecutor>()) return asio::make_strand(*plain);
    return asio::make_strand(executor);
}

}  // namespace vesparol_agent_host::rt::detail
