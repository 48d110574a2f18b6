// The hosting loop of one workspace: it follows the person's "Run my agents here" switch,
// holds the hosting lock while the agent host runs, and keeps the status file's agents part
// current.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "agent-host/src/lib.hpp"
#include "agent-host/src/rt/children.hpp"
#include "agent-host/src/rt/http.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "common/download.hpp"
#include "common/json.hpp"
#include "src/agents.hpp"
#include "src/agents/internal.hpp"
#include "src/lib.hpp"

namespace vesparol_helper::agents {

namespace fs = std::filesystem;
namespace json = vesparol_common::json;
namespace pb = vesparol_agent_host::pb;
namespace rt = vesparol_agent_host::rt;
namespace http = vesparol_common::http;

namespace {

constexpr const char* kApp = "helper";
constexpr const char* kNotInBuild = "the agent host is not part of this build";
// What a way out waits, after killing what the hosts started, for their stops to end.
constexpr std::chrono::milliseconds kAfterKill{500};

// One hosting thread as the ways out of the process see it: asked to end beside its place's
// stop flag, and marked ended once its run time, and what ran on it, is gone.
struct Leave {
    std::atomic<bool> asked{false};
    bool ended = false;  // under Loops::mutex
    // Kills what its run time started, while that runs.
    std::function<void()> kill_children;  // under Loops::mutex
};

// Threads that have not been discharged yet. `ended` of a Leave and its removal from `live` change
// under one hold of the mutex, so whoever waits on the condition sees both together.
struct Loops {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::shared_ptr<Leave>> live;
};

Loops& loops() {
    static Loops registry;
    return registry;
}

// `spawn` calls this before it creates the thread, so a `stop_hosting` that comes right after
// finds the thread listed even if its body has not begun.
std::shared_ptr<Leave> enlist() {
    auto leave = std::make_shared<Leave>();
    std::lock_guard lock(loops().mutex);
    loops().live.push_back(leave);
    return leave;
}

// The hosting thread's last step. `stop_hosting` waits on its own copies of the pointers, so the
// erase here does not take the `ended` mark away from it.
void discharge(const std::shared_ptr<Leave>& leave) {
    {
        std::lock_guard lock(loops().mutex);
        leave->ended = true;
        std::erase(loops().live, leave);
    }
    loops().ended.notify_all();
}

// The count of agent tasks in a manager status: `capacity.running` when it is a
// non-negative integer (its low 32 bits), else 0.
std::uint32_t running_count(const Json& status) {
    if (!status.is_object()) return 0;
    auto capacity = status.find("capacity");
    if (capacity == status.end() || !capacity->is_object()) return 0;
    auto running = capacity->find("running");
    if (running == capacity->end() || !running->is_number_integer()) return 0;
    if (running->is_number_unsigned()) return static_cast<std::uint32_t>(running->get<std::uint64_t>());
    std::int64_t value = running->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint32_t>(value);
}

bool any_linked(const vesparol_agent_host::env::LinkedTools& linked) {
    return std::any_of(std::begin(kToolIds), std::end(kToolIds), [&](std::string_view id) { return linked_get(linked, id); });
}

// The loop's state and steps; lives on the hosting thread for as long as the loop runs, so
// its coroutines may use it through `this`.
class Loop {
public:
    // `key_` copies the workspace from `config_`, not from the parameter, which has been moved
    // from by then. This needs `config_` declared before `key_`, since members are built in
    // declaration order.
    Loop(fs::path home, config::Config config, std::string secret, std::string folder,
         std::shared_ptr<const std::atomic<bool>> stop, std::shared_ptr<status::Reporter> reporter, HostingSetup setup,
         std::shared_ptr<Leave> leave)
        : home_(std::move(home)),
          config_(std::move(config)),
          secret_(std::move(secret)),
          folder_(std::move(folder)),
          stop_(std::move(stop)),
          reporter_(std::move(reporter)),
          setup_(std::move(setup)),
          leave_(std::move(leave)),
          key_(config_.workspace) {
        shared_ = setup_.shared.empty() ? shared_dir() : setup_.shared;
        device_ = device_id(shared_);
    }

    // The stop flags are checked between passes, so a start under way is finished before the loop
    // ends. The way out then goes through `shut_down`, which stops a running host and gives up the
    // lock.
    rt::Task<void> run() {
        while (!stopped()) {
            co_await pass();
            co_await wait();
        }
        co_await shut_down();
    }

private:
    // Either flag ends the loop, and either pointer may be null: `host_while_on` passes no Leave.
    bool stopped() const { return (stop_ && stop_->load()) || (leave_ && leave_->asked.load()); }

    void say(std::string_view text) const {
        if (setup_.say) setup_.say(text);
        else log_line(log_entry(text));
    }

    rt::Task<void> pass() {
        // The request is taken before the read it causes. One that arrives during the read stays
        // pending and brings another read at the next pass; taken afterwards, it would be lost.
        bool asked = take_recheck(key_);
        bool fresh = last_read_ && std::chrono::steady_clock::now() - *last_read_ < setup_.timings.reread;
        if (asked || !fresh) co_await read_switch();
        std::optional<std::string> reason = waiting_reason();
        // The host is touched only when wish and state differ. With a host already running and no
        // reason to wait, or a reason and no host, the pass goes straight to the report.
        if (!reason && !host_) co_await start();
        else if (reason && host_) co_await stop_host(*reason);
        report(reason);
    }

    // ---- the switch ----

    rt::Task<std::expected<Json, std::string>> fetch_self() {
        if (!client_) {
            auto executor = co_await rt::asio::this_coro::executor;
            http::Settings settings;
            settings.timeout = setup_.timings.request;
            auto made = rt::http::client(executor, settings);
            if (!made) made = rt::http::client(executor, http::Settings{});
            if (!made) co_return std::unexpected(fmt::format("could not reach the workspace: {}", made.error()));
            client_ = std::move(*made);
        }
        http::Request request;
        request.method = "GET";
        request.url = without_trailing_slashes(config_.workspace) + "/v1/helpers/self";
        request.headers.push_back(http::Header{"Authorization", "Helper " + secret_, true});
        auto answer = co_await rt::http::send(*client_, std::move(request));
        if (!answer) co_return std::unexpected(fmt::format("could not reach the workspace: {}", answer.error().message));
        if (!answer->success())
            co_return std::unexpected(
                fmt::format("the workspace answered {}", vesparol_common::download::status_text(answer->status, "")));
        auto body = json::parse_strict(answer->body);
        if (!body) co_return std::unexpected(fmt::format("the answer is not JSON: {}", body.error()));
        co_return std::move(*body);
    }

    // A failed read changes neither `on_` nor `last_read_`: a running host keeps running while the
    // workspace is out of reach, and the next pass tries again without waiting for `reread`.
    rt::Task<void> read_switch() {
        auto fetched = co_await fetch_self();
        if (!fetched) {
            say(fmt::format("Agents: could not read Run my agents here: {}", fetched.error()));
            co_return;
        }
        const Json& answer = *fetched;
        const Json* helper = answer.is_object() && answer.contains("helper") && answer["helper"].is_object()
                                 ? &answer["helper"]
                                 : nullptr;
        if (helper && helper->contains("agent_settings")) {
            // Settings that do not read are left out: the switch still counts.
            if (auto settings = workspace_settings_from_json((*helper)["agent_settings"]))
                keep_workspace_settings(home_, config_.workspace, *settings);
        }
        if (answer.is_object() && answer.contains("gemini_key") && answer["gemini_key"].is_string())
            keep_gemini_key(home_, config_.workspace, answer["gemini_key"].get<std::string>());
        // Only a JSON `true` means on. An answer that was read but lacks `helper` or `agents`
        // counts as off, and the same pass then stops a running host.
        on_ = helper && helper->contains("agents") && (*helper)["agents"] == Json(true);
        last_read_ = std::chrono::steady_clock::now();
    }

    // The switch comes first, so with it off the lock file is not read. A lock with our own
    // process id is no reason to wait; otherwise the running host's own lock would stop it at the
    // next pass.
    std::optional<std::string> waiting_reason() const {
        if (!on_) return std::string("off");
        std::optional<Holder> holding = holder(shared_, key_);
        if (holding && holding->pid != static_cast<std::uint32_t>(::getpid())) return std::string("held");
        return std::nullopt;
    }

    // ---- start and stop ----

    rt::Task<void> start() {
        if (!setup_.start) {
            fail_quietly(kNotInBuild);
            co_return;
        }
        // The lock comes before the session, the connection and the host, so none of these is
        // begun while another process hosts. From here on a failure has to go through `failed`,
        // which gives the lock up.
        auto taken = take_lock(shared_, key_, kApp);
        if (!taken) {
            fail_quietly(taken.error());
            co_return;
        }
        quiet_failure_.clear();
        // Another process took the lock after `waiting_reason` looked. `failed` fits here too,
        // since `release_lock` leaves a lock with a foreign process id in place.
        if (*taken) {
            failed(fmt::format("{} holds the agents on this computer", (*taken)->app));
            co_return;
        }
        Timings session_timings;
        session_timings.request = setup_.timings.request;
        auto owner = std::make_shared<OwnerSession>(config_.workspace, secret_, session_timings);
        auto first = co_await owner->session(std::nullopt);
        if (!first) {
            failed(first.error());
            co_return;
        }
        auto connected = co_await pb::Pb::connect(without_trailing_slashes(config_.workspace), owner);
        if (!connected) {
            failed(connected.error());
            co_return;
        }
        HostInput input{device_, home_ / "agents", kApp, config_.helper_id, std::move(*connected),
                        std::make_shared<HelperEnv>(home_, config_)};
        auto starting = setup_.start(std::move(input));
        auto started = co_await std::move(starting);
        if (!started) {
            failed(started.error());
            co_return;
        }
        say(fmt::format("Agents: running your agents on this computer (device {}).", device_));
        // The handles are taken while `*started` still owns the host; the move on the next line
        // leaves it null.
        hosting(key_, (*started)->hosted(folder_));
        host_ = std::move(*started);
    }

    // A start that got past the lock failed: the lock it took goes, so that neither this
    // process nor another is told the agents run here while nothing does.
    void failed(const std::string& failure) {
        release_lock(shared_, key_);
        // This text is treated as a reading of the switch, not as an error: `on_` goes off,
        // `last_read_` starts a new interval, and nothing is logged or reported as a failed start.
        if (failure == "agents_off") {
            on_ = false;
            last_read_ = std::chrono::steady_clock::now();
            return;
        }
        say(fmt::format("Agents: could not start: {}", failure));
        reporter_->update(status::change::agents_error(failure, device_));
    }

    // A start that cannot get as far as the lock fails the same way at every pass: its line
    // is written once while the text stays the same.
    void fail_quietly(const std::string& failure) {
        if (failure != quiet_failure_) say(fmt::format("Agents: could not start: {}", failure));
        quiet_failure_ = failure;
        reporter_->update(status::change::agents_error(failure, device_));
    }

    // The order matters: other threads stop finding the host through `hosted()`, the host stops,
    // its count drops to 0, and the lock goes last. Released earlier, the lock would let another
    // process start hosting while this host is still stopping. With no host the stop is skipped,
    // so `shut_down` can call this in either case.
    rt::Task<void> end_host() {
        not_hosting(key_);
        if (host_) {
            auto stopping = host_->stop();
            co_await std::move(stopping);
            host_.reset();
        }
        set_running(key_, 0);
        release_lock(shared_, key_);
    }

    rt::Task<void> stop_host(std::string reason) {
        say(fmt::format("Agents: stopping ({}).", reason));
        co_await end_host();
    }

    rt::Task<void> shut_down() { co_await end_host(); }

    // ---- status and wait ----

    void report(const std::optional<std::string>& reason) {
        if (reason) {
            status::AgentsStatus row = waiting_status(*reason, device_);
            if (*reason != last_logged_) say(fmt::format("Agents: {}", row.message));
            last_logged_ = *reason;
            reporter_->update(status::change::agents_waiting(*reason, device_));
            return;
        }
        // No reason and no host means that this pass's start has failed. Returning keeps the error
        // it may have reported from being overwritten.
        if (!host_) return;
        AgentsConfig agents = load(home_);
        (void)take_lock(shared_, key_, kApp);
        if (!any_linked(agents.linked)) {
            reporter_->update(status::change::agents_without_tools(device_));
            return;
        }
        std::uint32_t count = running_count(host_->status());
        set_running(key_, count);
        reporter_->update(status::change::agents_running(count, device_));
    }

    // Sleeps in short steps so that a stop or a recheck is noticed within about one step, not at
    // the end of the interval. `rechecking` leaves the request in place, because `take_recheck` in
    // the next pass has to find it.
    rt::Task<void> wait() {
        auto deadline = std::chrono::steady_clock::now() + setup_.timings.pass;
        while (std::chrono::steady_clock::now() < deadline && !stopped() && !rechecking(key_)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The cast drops fractions: 400 microseconds left become 0 ms and are raised to 1, so
            // the loop does not spin. `step` must be at least 1 ms, as `std::clamp` needs its
            // bounds in order.
            co_await rt::sleep_for(std::clamp(left, std::chrono::milliseconds(1), setup_.timings.step));
        }
    }

    fs::path home_;
    config::Config config_;
    std::string secret_;
    std::string folder_;
    std::shared_ptr<const std::atomic<bool>> stop_;
    std::shared_ptr<status::Reporter> reporter_;
    HostingSetup setup_;
    std::shared_ptr<Leave> leave_;
    std::string key_;
    fs::path shared_;
    std::string device_;
    std::optional<http::AsyncClient> client_;
    bool on_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_read_;
    std::string last_logged_;
    std::string quiet_failure_;
    // Set from a completed start until `end_host` has stopped it. As the last member it is
    // destroyed first, while the fields above still exist.
    std::unique_ptr<RunningHost> host_;
};

// Takes the pointer by value: the coroutine frame then keeps the Loop alive while `run` works
// through `this`.
rt::Task<void> run_loop(std::shared_ptr<Loop> loop) { co_await loop->run(); }

// Runs the loop on the hosting thread's run time until it returns.
void run_to_end(rt::Runtime& runtime, std::shared_ptr<Loop> loop) {
    // The strand keeps the loop's steps from overlapping although the run time has several
    // workers. The calling thread is not one of those workers, so it can block on the future.
    auto done = rt::asio::co_spawn(rt::asio::make_strand(runtime.context()), run_loop(std::move(loop)),
                                   rt::asio::use_future);
    try {
        done.get();
    } catch (const std::exception& e) {
        log_line(log_entry(fmt::format("Agents: hosting ended: {}", e.what())));
    }
}

}  // namespace

// Runs the loop on the caller's executor, with no thread or run time of its own. It is not
// enlisted, so `stop_hosting` does not reach it; the `stop` flag ends it.
rt::Task<void> host_while_on(fs::path home, config::Config config, std::string secret, std::string folder,
                             std::shared_ptr<const std::atomic<bool>> stop, std::shared_ptr<status::Reporter> reporter,
                             HostingSetup setup) {
    auto loop = std::make_shared<Loop>(std::move(home), std::move(config), std::move(secret), std::move(folder),
                                       std::move(stop), std::move(reporter), std::move(setup), nullptr);
    co_await loop->run();
}

std::thread spawn(const config::Place& place, const config::Config& config, const std::string& secret,
                  std::shared_ptr<const std::atomic<bool>> stop, std::shared_ptr<status::Reporter> reporter,
                  HostingSetup setup) {
    vesparol_agent_host::set_log([](std::string_view line) { log_line(log_entry(fmt::format("Agents: {}", line))); });
    std::shared_ptr<Leave> leave = enlist();
    return vesparol_helper::spawn([home = place.home, config, secret, folder = place.id(), stop = std::move(stop),
                                   reporter = std::move(reporter), setup = std::move(setup), leave]() mutable {
        {
            std::string own = label();
            rt::RuntimeSizes sizes;
            sizes.workers = 4;
            sizes.on_thread_start = [own] { set_label(own); };
            // Lives inside this block so that it is destroyed before `discharge` marks the thread
            // ended. The optional lets a failed construction be logged and still lead on to
            // `discharge`; without that, `stop_hosting` would wait out its bound for a thread that
            // hosts nothing.
            std::optional<rt::Runtime> runtime;
            try {
                runtime.emplace(sizes);
            } catch (const std::system_error& e) {
                log_line(log_entry(fmt::format("Agents: could not start: {}", e.what())));
            }
            if (runtime) {
                {
                    // The function refers to the local `runtime`. It is set and cleared under the
                    // mutex that `stop_hosting` holds while calling it, so a call cannot meet a
                    // run time that is already destroyed.
                    std::lock_guard lock(loops().mutex);
                    leave->kill_children = [&runtime] { rt::kill_children(*runtime); };
                }
                auto loop = std::make_shared<Loop>(std::move(home), std::move(config), std::move(secret),
                                                   std::move(folder), std::move(stop), std::move(reporter),
                                                   std::move(setup), leave);
                run_to_end(*runtime, std::move(loop));
                // The stop joins the blocking threads: a way out whose bound runs out
                // meanwhile still ends what they run.
                runtime->stop();
                {
                    std::lock_guard lock(loops().mutex);
                    leave->kill_children = nullptr;
                }
            }
        }
        discharge(leave);
    });
}

// Asks the threads enlisted at this moment to end; one enlisted later is not waited for. With a
// bound of 2 seconds the two waits add up to about 2.5 at most: the bound, then `kAfterKill`.
void stop_hosting(std::chrono::milliseconds bound) {
    std::unique_lock lock(loops().mutex);
    std::vector<std::shared_ptr<Leave>> asked = loops().live;
    for (auto& leave : asked) leave->asked.store(true);
    auto all_ended = [&] {
        return std::all_of(asked.begin(), asked.end(), [](const auto& leave) { return leave->ended; });
    };
    // The wait gives up the mutex, which `discharge` needs to mark a thread ended, and holds it
    // again on return. With nothing enlisted it returns at once.
    if (loops().ended.wait_for(lock, bound, all_ended)) return;
    // The bound has run out: whatever the hosts started still runs is killed by its group,
    // so that their stops, which reap it, end now rather than after the adapters' grace.
    for (auto& leave : asked)
        if (!leave->ended && leave->kill_children) leave->kill_children();
    loops().ended.wait_for(lock, kAfterKill, all_ended);
}

}  // namespace vesparol_helper::agents
