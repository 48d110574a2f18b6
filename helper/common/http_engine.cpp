#include "common/http_engine.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "common/http_detail.hpp"

namespace vesparol_common::http::detail {

namespace transfer = vesparol_common::http_transfer;

namespace {

// Longer than any request's own time-out: the shared engine wakes for the library's timers,
// its sockets and commands alone, so an idle process with long polls in flight sleeps.
constexpr std::chrono::milliseconds kSharedWait = std::chrono::hours(24);

// Reset handles kept for the next transfers. A handle out of the multi handle holds no
// connection (those stay in the multi handle's cache), only a little memory.
constexpr std::size_t kSpareHandles = 4;

}  // namespace

std::unique_ptr<Active> active_of(const Settings& settings, Request request, Completion done, bool whole_request,
                                  std::optional<transfer::Streaming> streaming) {
    auto active = std::make_unique<Active>();
    active->done = std::move(done);
    active->hidden = hidden_values(request);
    auto setup = setup_of(settings, std::move(request), whole_request);
    if (!setup) {
        active->refused = setup.error();
        return active;
    }
    if (streaming) {
        setup->body_limit.reset();
        setup->success_body_only = true;
    }
    active->run.emplace(std::move(*setup), std::move(streaming));
    return active;
}

struct Engine::Inside {
    struct Start {
        std::unique_ptr<Active> transfer;
    };
    struct Cancel {
        TransferId id;
    };
    struct Resume {
        TransferId id;
    };
    struct Budget {
        long delta;
    };
    struct Close {
        const void* owner;
    };
    using Command = std::variant<Start, Cancel, Resume, Budget, Close>;

    // A transfer on its way: the handle points into the Active's buffers.
    struct Running {
        std::unique_ptr<Active> active;
        transfer::Handle handle;
    };

    std::mutex mutex;  // guards `commands`, `stopping` and changes of `multi`
    // Declared before the handles: it goes after every one of them. Only the thread changes
    // it, and other threads only wake it, under the lock.
    transfer::Multi multi;
    int longest_wait_ms;
    std::atomic<TransferId> last_id{0};

    std::vector<Command> commands;
    long budget_posted = 0;  // the sum of every budget change posted
    bool stopping = false;
    bool joined = false;  // under `mutex`: nothing takes commands any more

    // The thread's own.
    std::unordered_map<TransferId, Running> running;
    std::unordered_map<CURL*, TransferId> by_handle;
    std::vector<transfer::Handle> spare;
    long connections = 0;
    std::thread thread;

    Inside(transfer::Multi made, std::chrono::milliseconds longest_wait)
        : multi(std::move(made)), longest_wait_ms(static_cast<int>(longest_wait.count())) {}

    void post(Command command) {
        std::unique_lock lock(mutex);
        if (joined) {
            lock.unlock();
            if (auto* start = std::get_if<Start>(&command))
                refuse(std::move(start->transfer), Error{Error::Kind::Cancelled, kClosed});
            return;
        }
        commands.push_back(std::move(command));
        curl_multi_wakeup(multi.get());
    }

    // A change of the cache's size matters only when a connection comes back to it, which
    // wakes the thread by itself, and the thread applies the commands before it looks at
    // its connections; so the change waits for that, and a job's report connection does not
    // wake the thread twice for nothing. Only the last client's going, whose connections
    // close at once, wakes it.
    void post_budget(long delta) {
        std::lock_guard lock(mutex);
        if (joined) return;
        commands.push_back(Budget{delta});
        budget_posted += delta;
        if (budget_posted <= 0) curl_multi_wakeup(multi.get());
    }

    void run() {
        while (true) {
            std::vector<Command> batch;
            bool stop = false;
            {
                std::lock_guard lock(mutex);
                batch.swap(commands);
                stop = stopping;
            }
            for (Command& command : batch) std::visit([this](auto& c) { apply(c); }, command);
            if (stop) break;

            int still = 0;
            curl_multi_perform(multi.get(), &still);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                auto found = by_handle.find(message->easy_handle);
                if (found == by_handle.end()) continue;
                end(found->second, message->data.result);
            }
            curl_multi_poll(multi.get(), nullptr, 0, longest_wait_ms, nullptr);
        }
        std::vector<TransferId> left;
        for (const auto& [id, entry] : running) left.push_back(id);
        for (TransferId id : left) end(id, Error{Error::Kind::Cancelled, kClosed});
        // What the Completions above started comes too late for this engine.
        for (;;) {
            std::vector<Command> batch;
            {
                std::lock_guard lock(mutex);
                batch.swap(commands);
            }
            if (batch.empty()) break;
            for (Command& command : batch)
                if (auto* start = std::get_if<Start>(&command))
                    refuse(std::move(start->transfer), Error{Error::Kind::Cancelled, kClosed});
        }
    }

    CURL* take_handle() {
        if (spare.empty()) return curl_easy_init();
        CURL* handle = spare.back().release();
        spare.pop_back();
        return handle;
    }

    void give_back(transfer::Handle handle) {
        transfer::reset(handle.get());
        if (spare.size() < kSpareHandles) spare.push_back(std::move(handle));
    }

    static void refuse(std::unique_ptr<Active> active, Error error) {
        Completion done = std::move(active->done);
        active.reset();
        done(std::unexpected(std::move(error)));
    }

    void apply(Start& start) {
        std::unique_ptr<Active> active = std::move(start.transfer);
        if (active->refused) {
            Error refused = std::move(*active->refused);
            return refuse(std::move(active), std::move(refused));
        }
        transfer::Handle handle(take_handle());
        if (!handle) return refuse(std::move(active), Error{Error::Kind::Other, transfer::kNoHandle});
        if (auto failed = active->run->attach(handle.get())) {
            give_back(std::move(handle));
            return refuse(std::move(active), Error{Error::Kind::Other, std::move(*failed)});
        }
        if (curl_multi_add_handle(multi.get(), handle.get()) != CURLM_OK) {
            give_back(std::move(handle));
            return refuse(std::move(active), Error{Error::Kind::Other, transfer::kNoHandle});
        }
        TransferId id = active->id;
        by_handle.emplace(handle.get(), id);
        running.emplace(id, Running{std::move(active), std::move(handle)});
    }

    void apply(const Cancel& cancel) { end(cancel.id, Error{Error::Kind::Cancelled, kCancelled}); }

    void apply(const Close& close) {
        std::vector<TransferId> owned;
        for (const auto& [id, entry] : running)
            if (entry.active->owner == close.owner) owned.push_back(id);
        for (TransferId id : owned) end(id, Error{Error::Kind::Cancelled, kClosed});
    }

    void apply(const Resume& resume) {
        auto found = running.find(resume.id);
        if (found != running.end()) curl_easy_pause(found->second.handle.get(), CURLPAUSE_CONT);
    }

    void apply(const Budget& budget) {
        connections += budget.delta;
        if (connections <= 0 && running.empty()) {
            // The last client and channel are gone: nobody is left to reuse what the cache
            // kept, and the library closes a surplus connection only when another one comes
            // back to it. A fresh multi handle closes them all now.
            if (transfer::Multi fresh = transfer::make_multi()) {
                std::lock_guard lock(mutex);
                multi = std::move(fresh);
                // A command posted before the change woke the old handle only.
                curl_multi_wakeup(multi.get());
            }
        }
        curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, std::max(1L, connections));
    }

    // Ends a running transfer, by the library's result or by this side's `error`. Its buffers
    // go once the library has let go of the handle, before the Completion runs.
    void end(TransferId id, std::variant<CURLcode, Error> how) {
        auto found = running.find(id);
        if (found == running.end()) return;
        Running entry = std::move(found->second);
        running.erase(found);
        by_handle.erase(entry.handle.get());
        curl_multi_remove_handle(multi.get(), entry.handle.get());
        std::expected<Response, Error> result;
        Active& active = *entry.active;
        if (auto* code = std::get_if<CURLcode>(&how)) {
            result = answer_of(active.run->finish(*code), active.run->setup(), active.hidden);
        } else {
            result = std::unexpected(std::get<Error>(std::move(how)));
        }
        give_back(std::move(entry.handle));
        Completion done = std::move(active.done);
        entry.active.reset();
        done(std::move(result));
    }
};

Engine::Engine(std::unique_ptr<Inside> inside) : inside_(std::move(inside)) {}

std::unique_ptr<Engine> Engine::create(std::chrono::milliseconds longest_wait) {
    transfer::Multi multi = transfer::make_multi();
    if (!multi) return nullptr;
    std::unique_ptr<Engine> engine(new Engine(std::make_unique<Inside>(std::move(multi), longest_wait)));
    engine->inside_->thread = std::thread([raw = engine->inside_.get()] { raw->run(); });
    return engine;
}

Engine::~Engine() { stop(); }

void Engine::stop() {
    {
        std::lock_guard lock(inside_->mutex);
        inside_->stopping = true;
        curl_multi_wakeup(inside_->multi.get());
    }
    if (inside_->thread.joinable()) inside_->thread.join();
    std::vector<Inside::Command> late;
    {
        std::lock_guard lock(inside_->mutex);
        inside_->joined = true;
        late.swap(inside_->commands);
    }
    // Started between the thread's last look and `joined`.
    for (auto& command : late)
        if (auto* start = std::get_if<Inside::Start>(&command))
            Inside::refuse(std::move(start->transfer), Error{Error::Kind::Cancelled, kClosed});
}

TransferId Engine::start(std::unique_ptr<Active> active) {
    active->id = ++inside_->last_id;
    TransferId id = active->id;
    inside_->post(Inside::Start{std::move(active)});
    return id;
}

void Engine::cancel(TransferId id) { inside_->post(Inside::Cancel{id}); }

void Engine::resume(TransferId id) { inside_->post(Inside::Resume{id}); }

void Engine::budget(long delta) { inside_->post_budget(delta); }

void Engine::close(const void* owner) { inside_->post(Inside::Close{owner}); }

Engine* shared_engine() {
    // Never destroyed: static destruction must not wait for a thread that may be mid-request,
    // and the operating system takes the thread and its connections with the process.
    static Engine* const engine = Engine::create(kSharedWait).release();
    return engine;
}

}  // namespace vesparol_common::http::detail
