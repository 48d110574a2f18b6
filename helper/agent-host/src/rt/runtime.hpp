#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/detail/waiter.hpp"
#include "agent-host/src/rt/reaper.hpp"
#include "common/http_async.hpp"
#include "common/proc.hpp"

// The agent host's asynchronous run time: one io_context run by a few worker threads, and
// a pool for blocking work (git, file trees, tool checks, unpacking) so that no worker ever
// blocks. One Runtime per hosted workspace. It also owns what its tasks share and what must
// end with it: one HTTP engine (a libcurl multi handle and its thread) under every client
// made on it, and one reaper for the children started on it.
//
// Rules for code on the run time: never hold a std::mutex across co_await; coroutine
// parameters by value; no capturing lambda coroutines; a task holds (a shared or weak
// pointer to) everything it uses. Owners abort their tasks before the Runtime stops: a
// coroutine still suspended on one of rt's primitives at that point is never resumed; the
// io_context's destruction destroys its frames (detail::SuspendedWaiters).
//
// g++ 12 destroys some temporaries of a full-expression that holds a co_await twice. Make an
// awaitable whose arguments are not trivially destructible (a lambda with captures, a
// shared_ptr copy) in a statement of its own, then await it:
//     auto wait = runtime.blocking([state] { return state->scan(); });
//     auto found = co_await std::move(wait);
namespace vesparol_agent_host::rt {

struct RuntimeSizes {
    std::size_t workers = 4;
    std::size_t blocking_threads = 16;
    // Run first on each worker thread (an embedder's thread label, say).
    std::function<void()> on_thread_start{};
};

class Runtime {
public:
    explicit Runtime(RuntimeSizes sizes = {});
    // Stops, as `stop` does.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return context_; }
    // The io_context's executor. Tasks run on strands of it (task.hpp).
    asio::any_io_executor executor() { return context_.get_executor(); }
    asio::any_io_executor blocking_executor() { return pool_.get_executor(); }

    // Runs `fn()` on the blocking pool and resumes the caller on its own executor with the
    // result; an exception of `fn` is rethrown in the caller. Cancelling the wait (a task's
    // abort, a time-out) resumes the caller at once with operation_aborted, while `fn` runs
    // to its end on the pool and its result is dropped: `fn` must own what it touches.
    template <class F>
    Task<std::invoke_result_t<F&>> blocking(F fn);

    // The engine under every HTTP client made on this run time (rt::http::client), made on
    // first use; the library's complaint when it cannot be made, or a refusal once the run
    // time has stopped.
    std::expected<vesparol_common::http::AsyncEngine, std::string> http_engine();

    // Holds a task whose starter may stop waiting for it (an install that holds its folder's
    // lock) until the task ends: `ended` says whether it has, `abort` asks it to end. The run
    // time asks every kept task still running to end when it stops. JoinHandle::keep_on
    // hands a task over.
    void keep(std::function<bool()> ended, std::function<void()> abort);

    // Reaps the children started on this run time that nobody waits for (rt::Child).
    Reaper& reaper() { return reaper_; }

    // Ends, by group, the programs that blocking work runs through proc::run now (a tool
    // check's status command, a program lookup's login shell), and has every later one
    // refused: for a way out that no longer waits for what that work would answer. The
    // blocking threads then finish their work soon, so that `stop` joins them at once.
    void cut_blocking_programs() const { blocking_programs_.cut(); }

    // The Runtime whose io_context runs `executor` (a task's strand, say); none for another
    // context.
    static Runtime* of(const asio::any_io_executor& executor);

    // Orderly stop: no new work is taken; the workers and the blocking threads are joined;
    // then the HTTP engine ends what still runs, and the reaper kills and reaps the children
    // still in its care. The engine goes after the workers: until they are joined a task may
    // start a request, which a stopped engine could only refuse; once they are, its
    // completions go to handlers that will never run (a coroutine suspended at that point is
    // never resumed), and none is posted to a context that is being destroyed.
    // Idempotent; must not be called from one of the run time's own threads.
    void stop();

private:
    // Declared first so that it goes last: the io_context's destruction ends the frames of
    // the tasks still suspended, and a child such a frame drops is handed to the reaper
    // (stopped by then, it kills and reaps at once).
    Reaper reaper_;
    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
    // Set on the blocking threads for the work they run.
    mutable vesparol_common::proc::Cutoff blocking_programs_;
    asio::thread_pool pool_;
    std::mutex http_mutex_;
    std::optional<vesparol_common::http::AsyncEngine> http_;  // under http_mutex_
    bool http_stopped_ = false;                               // under http_mutex_
    std::mutex kept_mutex_;
    std::vector<std::pair<std::function<bool()>, std::function<void()>>> kept_;  // under kept_mutex_
    bool stopped_ = false;
};

namespace detail {

template <class R>
struct BlockingJob final : SingleWaiterState {
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
};

}  // namespace detail

template <class F>
Task<std::invoke_result_t<F&>> Runtime::blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    auto job = std::make_shared<detail::BlockingJob<R>>();
    auto waiter = std::make_shared<detail::Waiter>(job);
    auto pool = pool_.get_executor();
    auto* programs = &blocking_programs_;
    auto start = [job, pool, programs, fn = std::move(fn)](const std::shared_ptr<detail::Waiter>& w) mutable {
        job->waiter = w;
        asio::post(pool, [job, programs, fn = std::move(fn)]() mutable {
            std::exception_ptr failure;
            std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
            try {
                vesparol_common::proc::Cutoff::Scope cutoff(*programs);
                if constexpr (std::is_void_v<R>) {
                    fn();
                    result.emplace(true);
                } else {
                    result.emplace(fn());
                }
            } catch (...) {
                failure = std::current_exception();
            }
            detail::Wakes wakes;
            std::lock_guard lock(job->mutex);
            // Moved, not copied: the exception must have one owner at a time, the waiting
            // coroutine in the end, wherever the job itself is freed.
            job->failure = std::move(failure);
            job->result = std::move(result);
            job->wake(wakes);
        });
        return true;
    };
    auto wait = detail::suspend(std::move(waiter), std::move(start));
    co_await std::move(wait);
    // The pool's write happened before the wake that resumed us, under the same mutex.
    std::unique_lock lock(job->mutex);
    std::exception_ptr failure = std::exchange(job->failure, nullptr);
    auto result = std::move(job->result);
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace vesparol_agent_host::rt
