/*
 * Starts and ends the threads that tasks and blocking work run on, and links the io_context back
 * to its run time through a registered service. That service is added before the first worker
 * starts, so a task can look up its run time from the outset. Shutdown asks kept tasks to end,
 * joins the workers and then the blocking pool, and stops the HTTP engine and the reaper last.
 */
#include "agent-host/src/rt/runtime.hpp"

namespace vesparol_agent_host::rt {

namespace {

// Tells which Runtime an io_context belongs to, so that code holding only an executor finds
// the run time's engine and reaper.
class Owner final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    Owner(asio::execution_context& context, Runtime* runtime) : service(context), runtime(runtime) {}
    // Never made this way: `of` looks for one before it uses it.
    explicit Owner(asio::execution_context& context) : service(context), runtime(nullptr) {}
    Runtime* const runtime;

private:
    void shutdown() override {}
};

asio::execution_context::id Owner::id;

}  // namespace

Runtime::Runtime(RuntimeSizes sizes)
    : context_(static_cast<int>(sizes.workers)), work_(context_.get_executor()), pool_(sizes.blocking_threads) {
    asio::make_service<Owner>(context_, this);
    workers_.reserve(sizes.workers);
    for (std::size_t i = 0; i < sizes.workers; ++i)
        workers_.emplace_back([this, start = sizes.on_thread_start] {
            if (start) start();
            context_.run();
        });
}

Runtime::~Runtime() { stop(); }

Runtime* Runtime::of(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    // Checked first because use_service would add an Owner with a null runtime to a foreign
    // context.
    if (!asio::has_service<Owner>(context)) return nullptr;
    return asio::use_service<Owner>(context).runtime;
}

std::expected<vesparol_common::http::AsyncEngine, std::string> Runtime::http_engine() {
    std::lock_guard lock(http_mutex_);
    if (http_stopped_) return std::unexpected(std::string("the run time has stopped"));
    if (!http_) {
        // A failure is not remembered: the next call tries again.
        auto made = vesparol_common::http::AsyncEngine::create();
        if (!made) return std::unexpected(std::move(made.error()));
        http_.emplace(std::move(*made));
    }
    return *http_;
}

void Runtime::keep(std::function<bool()> ended, std::function<void()> abort) {
    std::lock_guard lock(kept_mutex_);
    // Clearing out ended tasks here keeps the list from growing with every task handed over.
    std::erase_if(kept_, [](const auto& task) { return task.first(); });
    kept_.emplace_back(std::move(ended), std::move(abort));
}

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    std::vector<std::pair<std::function<bool()>, std::function<void()>>> kept;
    {
        std::lock_guard lock(kept_mutex_);
        kept.swap(kept_);
    }
    for (auto& task : kept)
        if (!task.first()) task.second();
    work_.reset();
    context_.stop();
    for (auto& worker : workers_) worker.join();
    // Jobs still queued may never run; the join waits for those already running.
    pool_.stop();
    pool_.join();
    std::optional<vesparol_common::http::AsyncEngine> engine;
    {
        std::lock_guard lock(http_mutex_);
        // Set under the lock that takes the engine, so a later http_engine() call cannot make
        // another.
        http_stopped_ = true;
        engine.swap(http_);
    }
    if (engine) engine->stop();
    reaper_.stop();
}

}  // namespace vesparol_agent_host::rt
