/*
 * Turns an offer into what the status file shows, implements the stop flag that threads wait on,
 * and fills the table of operations through which the helper reaches its agents, actions, updates
 * and service. An offer goes through recorded() on both routes into the status: offered() edits a
 * status directly, and show_offer() hands a change to a reporter. The stop flag pairs an atomic
 * with one mutex and two condition variables, one for waiters that only care about stopping and
 * one for those that also await a published change. The idle test and the restart sequence work on
 * counters and flags shared through the Wiring.
 */
#include "src/run.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "common/text.hpp"
#include "src/actions.hpp"
#include "src/agents.hpp"
#include "src/constants.hpp"
#include "src/lib.hpp"
#include "src/service.hpp"
#include "src/update.hpp"

namespace vesparol_helper::run {

namespace text = vesparol_common::text;

// ---- offer ----

status::Offered recorded(const Offer& offer) {
    status::Offered out;
    for (const auto& app : offer.apps) {
        // Hidden applications are left out of apps but kept in app_list. With a visible A and a
        // hidden B, apps holds A alone and app_list holds both.
        if (!app.hidden) out.apps.push_back(app.name);
        out.app_list.push_back(status::StatusApp{app.id, app.name, app.path, app.source, app.icon});
    }
    for (const auto& action : offer.actions) {
        // Entries without a text "name" are dropped, so the recorded list can be shorter than the
        // offer's.
        if (!action.is_object()) continue;
        auto name = action.find("name");
        if (name != action.end() && name->is_string()) out.actions.push_back(name->get<std::string>());
    }
    out.roots = offer.roots;
    return out;
}

void offered(status::Status& status, const Offer& offer) {
    auto lists = recorded(offer);
    status.apps = std::move(lists.apps);
    status.app_list = std::move(lists.app_list);
    status.actions = std::move(lists.actions);
    status.roots = std::move(lists.roots);
}

std::shared_ptr<const AppList> shown(const AppList& apps) {
    // The result is an empty list, not null, when every application is hidden; manifest() reads a
    // null shown_apps as a list not built yet.
    auto out = std::make_shared<AppList>();
    for (const auto& app : apps)
        if (!app.hidden) out->push_back(app);
    return out;
}

AppList with_hidden(std::vector<apps::App> found, const std::vector<std::string>& hidden) {
    AppList out;
    out.reserve(found.size());
    for (auto& app : found) {
        // Worked out before the move below, which may empty app.path. The path must match exactly,
        // and a hidden path that was not detected has no effect.
        bool is_hidden = std::find(hidden.begin(), hidden.end(), app.path) != hidden.end();
        out.push_back(OfferedApp{std::move(app), is_hidden});
    }
    return out;
}

void show_offer(status::Reporter& reporter, const Offer& offer) { reporter.update(status::change::offer(recorded(offer))); }

// ---- stop flag ----

bool StopFlag::set() noexcept {
    // The exchange lets exactly one caller win. A second caller gets false at once, possibly
    // before the callbacks of the first have run.
    if (flag_.exchange(true)) return false;
    // Taking the lock orders the store before any waiter's next look at the flag, so no
    // waiter can miss the wake-up between its test and its wait.
    std::vector<std::function<void()>> ended;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but called after it is released, so a callback may use this
        // flag again without deadlock, and each registered one runs once.
        ended.swap(on_set_);
    }
    changed_.notify_all();
    published_.notify_all();
    for (auto& each : ended) each();
    return true;
}

void StopFlag::on_set(std::function<void()> ended) {
    {
        std::lock_guard lock(mutex_);
        // Tested under the lock that set() takes to collect the callbacks. A callback is therefore
        // either in the list before it is collected or sees the raised flag and runs below, on the
        // caller's thread; it cannot be lost.
        if (!flag_.load()) {
            on_set_.push_back(std::move(ended));
            return;
        }
    }
    ended();
}

// The test runs with the mutex held, so ready must not call locking methods of this flag. Nothing
// is returned: the caller has to look again to tell a change from a stop or a timeout.
void StopFlag::wait_until(const std::function<bool()>& ready, std::chrono::steady_clock::duration wait) const {
    std::unique_lock lock(mutex_);
    published_.wait_for(lock, wait, [&] { return flag_.load() || ready(); });
}

bool StopFlag::wait_for(std::chrono::steady_clock::duration wait) const {
    std::unique_lock lock(mutex_);
    // True means the flag was raised, false that the whole time passed. publish() does not wake
    // this wait, since it signals the other condition variable.
    return changed_.wait_for(lock, wait, [this] { return flag_.load(); });
}

void StopFlag::publish(const std::function<void()>& change) const {
    {
        // Waiters test ready under this same mutex, so the change cannot slip in between a
        // waiter's test and its sleep. For that to hold, whatever ready reads must be changed
        // through here.
        std::lock_guard lock(mutex_);
        change();
    }
    published_.notify_all();
}

void StopFlag::wait_until(const std::function<bool()>& ready) const {
    std::unique_lock lock(mutex_);
    // Has no time limit, so only a publish() that makes ready true or a raised flag ends it.
    published_.wait(lock, [&] { return flag_.load() || ready(); });
}

std::shared_ptr<const std::atomic<bool>> StopFlag::atomic_of(const std::shared_ptr<StopFlag>& flag) {
    if (!flag) return nullptr;
    // The pointer leads to the atomic but shares ownership of the whole StopFlag, which therefore
    // lives as long as any holder, who can only read it.
    return std::shared_ptr<const std::atomic<bool>>(flag, &flag->flag_);
}

// ---- neighbours ----

Neighbours available() {
    Neighbours n;
    n.offering = standard_offering();
    n.run_action = [](const Json& job, const ActionContext& context) { return actions::run(job, context); };
    // A place's folder is "workspaces/{name}" inside the home folder.
    n.tool_job = [](const fs::path& place, const config::Config& config, const Json& job,
                    const Progress& progress) -> api::Outcome {
        // For /h/workspaces/a the first parent_path gives /h/workspaces and the second /h. A
        // trailing separator on the place would use up one of the two steps.
        return agents::tool_job(place.parent_path().parent_path(), config, job, progress);
    };
    n.code_job = [](const fs::path& place, const config::Config& config, const Json& job) -> api::Outcome {
        return agents::code_job(place.parent_path().parent_path(), config, job);
    };
    n.host_agents = [](const config::Place& place, const config::Config& config, const std::string& secret,
                       std::shared_ptr<StopFlag> stop, std::shared_ptr<status::Reporter> reporter) {
        return agents::spawn(place, config, secret, StopFlag::atomic_of(stop), std::move(reporter));
    };
    n.stop_agents = [](std::chrono::milliseconds bound) { agents::stop_hosting(bound); };
    n.recheck_agents = [](const std::string& workspace) { agents::recheck(workspace); };
    n.agent_tasks = [] { return std::size_t{agents::tasks_running()}; };
    n.release_agent_locks = [] { agents::release_locks(); };
    n.remember_start = [](const fs::path& executable) { update::remember_start(executable); };
    n.tidy = [](const fs::path& executable) { update::tidy(executable); };
    n.restart = [](const fs::path& executable) { return update::restart(executable); };
    n.system_service_installed = [] { return service::system_installed(); };
    return n;
}

void Wiring::say(std::string_view text) const {
    std::string entry = log_entry(text);
    if (log) log(entry);
    else log_line(entry);
}

std::shared_ptr<const Wiring> standard_wiring() {
    // Created on first use and shared by all callers until the process ends.
    static const std::shared_ptr<const Wiring> wiring = std::make_shared<const Wiring>();
    return wiring;
}

// ---- process-wide ----

bool busy(const Wiring& wiring) {
    return wiring.state->jobs_running.load() > 0 || wiring.neighbours.agent_tasks() > 0;
}

// Looks twice, quiet_wait apart, so a short gap between two jobs does not pass as idle. A stop
// raised during the pause gives false; without a stop flag the pause is a plain sleep.
bool quiet(const Wiring& wiring, const StopFlag* stop) {
    if (busy(wiring)) return false;
    if (stop) {
        if (stop->wait_for(wiring.timings.quiet_wait)) return false;
    } else {
        std::this_thread::sleep_for(wiring.timings.quiet_wait);
    }
    return !busy(wiring);
}

int restart(const fs::path& home, const fs::path& program, const Wiring& wiring) {
    wiring.state->leaving.store(true);
    // Places are marked stopped and the agent hosts get their time to end before their locks are
    // released. All of it comes before the restart, because nothing below runs if that call
    // replaces the process.
    status::mark_all_stopped(home);
    wiring.neighbours.stop_agents(wiring.timings.hosts_stop);
    wiring.neighbours.release_agent_locks();
    int code = wiring.neighbours.restart(program);
    std::fflush(nullptr);
    // The code is stored before ending is raised, so a thread woken by ending finds it.
    wiring.state->restart_code.store(code);
    wiring.state->ending.set();
    return code;
}

std::optional<fs::path> current_exe() {
    std::error_code ec;
    fs::path link = fs::read_symlink("/proc/self/exe", ec);
    // Each failure gives no path instead of an exception. That includes a program file deleted
    // while running, whose link text no longer names an existing file.
    if (ec || link.empty()) return std::nullopt;
    fs::path canonical = fs::canonical(link, ec);
    if (ec) return std::nullopt;
    return canonical;
}

std::vector<std::string> roots_seen(const Json& roots, const config::Config& config) {
    return vesparol_launch_core::roots::seen(vesparol_launch_core::roots::local_roots(roots, constants::kOs, config.roots));
}

std::string say_roots(const std::vector<std::string>& names) {
    if (names.empty()) return "no storage roots seen";
    return fmt::format("storage roots seen: {}", fmt::join(names, ", "));
}

bool quiet_action(std::string_view action) {
    // The dot is part of the prefix: "folders.list" is quiet, "folders" is not.
    return text::starts_with(action, "folders.") || text::starts_with(action, "relay.");
}

}  // namespace vesparol_helper::run
