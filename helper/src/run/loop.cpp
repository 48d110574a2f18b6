// The workspace loop of one place: start-up checks, the first offer, and the long poll
// that claims jobs and hands each to a job thread.

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/http.hpp"
#include "common/text.hpp"
#include "src/lib.hpp"
#include "src/run.hpp"

namespace vesparol_helper::run {

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;
namespace http = vesparol_common::http;

namespace {

constexpr const char* kRemovedMessage = "The workspace removed this computer. Pair it again to use it.";

// Sets the place's stop flag however the loop ends, so that nothing it started (watcher,
// agent hosting) outlives it.
class StopOnExit {
public:
    explicit StopOnExit(std::shared_ptr<StopFlag> stop) : stop_(std::move(stop)) {}
    ~StopOnExit() {
        if (stop_) stop_->set();
    }
    StopOnExit(const StopOnExit&) = delete;
    StopOnExit& operator=(const StopOnExit&) = delete;

private:
    std::shared_ptr<StopFlag> stop_;
};

std::uint64_t doubled(std::uint64_t delay, std::uint64_t max) { return std::min(delay * 2, max); }

// What a loop started, its watcher thread and its jobs on the runner's workers, all ended
// before the loop returns. Ending asks first: the stop flag for the watcher, each job's halt
// for its action; a job still running after the stop grace has its report's connection
// ended too, and then it is waited for.
class Started {
public:
    Started(std::shared_ptr<StopFlag> stop, std::chrono::milliseconds grace) : stop_(std::move(stop)), grace_(grace) {}
    ~Started() { end(); }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    void watcher(std::thread thread) { watcher_ = std::move(thread); }
    void hosting(std::thread thread) { hosting_ = std::move(thread); }

    // Forgets the jobs that have ended, so a long-running place keeps no record of them.
    void job(std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<std::atomic<bool>> halt,
             std::shared_ptr<http::Channel> report) {
        std::erase_if(jobs_, [](const Job& job) { return job.done->load(); });
        jobs_.push_back(Job{std::move(done), std::move(halt), std::move(report)});
    }

    void end() {
        stop_->set();
        for (Job& job : jobs_) job.halt->store(true);
        auto grace_ends = std::chrono::steady_clock::now() + grace_;
        for (Job& job : jobs_) {
            // Each job marks itself done under the stop flag's lock as its last step, which
            // wakes these waits.
            stop_->wait_until([&] { return job.done->load(); }, grace_ends - std::chrono::steady_clock::now());
            if (!job.done->load() && job.report) job.report->interrupt();
        }
        for (Job& job : jobs_) stop_->wait_until([&] { return job.done->load(); });
        jobs_.clear();
        if (watcher_.joinable()) watcher_.join();
        if (hosting_.joinable()) hosting_.join();
    }

private:
    struct Job {
        std::shared_ptr<std::atomic<bool>> done;
        std::shared_ptr<std::atomic<bool>> halt;
        std::shared_ptr<http::Channel> report;
    };
    std::shared_ptr<StopFlag> stop_;
    std::chrono::milliseconds grace_;
    std::thread watcher_;
    std::thread hosting_;
    std::vector<Job> jobs_;
};


}  // namespace

bool busy_or_away(const api::ApiError& error) {
    if (error.kind == api::ApiError::Kind::Unreachable) return true;
    return error.kind == api::ApiError::Kind::Status && (error.code >= 500 || error.code == 429);
}

void removed(status::Reporter& reporter, const Wiring& wiring) {
    reporter.set_state("removed", kRemovedMessage);
    std::string workspace = reporter.snapshot().workspace;
    wiring.say(fmt::format(
        "This helper is no longer paired with {} (it was removed). Pair it again with: vesparol-helper pair {}",
        workspace, workspace));
}

EndCode run_until(const config::Place& place, const config::Config& config_in, const std::string& secret,
              const Flags& flags, std::shared_ptr<const Wiring> wiring_handle) {
    const Wiring& wiring = *wiring_handle;
    const Timings& timings = wiring.timings;
    const std::shared_ptr<StopFlag>& stop = flags.stop;
    StopOnExit stop_on_exit(stop);
    config::Config config = config_in;

    // 1. Another helper process keeps this place: leave its file alone. The lock decides,
    // and is held until the loop ends; a live record of another running process (a helper
    // that takes no lock) still counts.
    auto held_elsewhere = [&](std::uint32_t pid) {
        wiring.say(fmt::format("A helper already takes jobs from {} here (process {}): stop that one first.",
                               config.workspace, pid));
        return EndCode::kHeldElsewhere;
    };
    auto lock = status::PlaceLock::take(place.dir);
    if (!lock) {
        if (lock.error().held) {
            std::uint32_t holder = lock.error().holder;
            if (holder == 0)
                if (auto theirs = status::read(place.dir)) holder = theirs->pid;
            return held_elsewhere(holder);
        }
        wiring.say(fmt::format("Could not start: {}", lock.error().text));
        return EndCode::kCouldNotStart;
    }
    if (auto theirs = status::held_elsewhere(place.dir)) return held_elsewhere(theirs->pid);

    // 2. Status.
    status::Status first;
    first.state = "starting";
    first.name = config.name;
    first.mode = config.mode;
    first.workspace = config.workspace;
    auto reporter = std::make_shared<status::Reporter>(place.dir, std::move(first), StopFlag::atomic_of(stop),
                                                       wiring.status_timings);

    auto could_not_start = [&](const std::string& failure) {
        wiring.say(fmt::format("Could not start: {}", failure));
        reporter->set_state("stopped", failure);
        return EndCode::kCouldNotStart;
    };
    // A process that is leaving has written the status files its own way already.
    auto stopped = [&] {
        if (!wiring.state->leaving.load()) reporter->set_state("stopped", "");
        return EndCode::kStopped;
    };

    // 3. Client and computer.
    auto made = api::Api::create(config.workspace, secret);
    if (!made) return could_not_start(made.error());
    auto api = std::make_shared<const api::Api>(std::move(*made));
    auto computer_read = config::load_computer(place.home);
    if (!computer_read) return could_not_start(computer_read.error());
    auto computer = std::make_shared<const config::Computer>(std::move(*computer_read));
    // The requests a stop must end (the helper record at start, the long poll) go over a
    // connection of their own that the stop flag interrupts.
    std::shared_ptr<http::Channel> channel = http::Channel::create();
    if (!channel) return could_not_start("could not make an HTTP transfer handle");
    stop->on_set([weak = std::weak_ptr<http::Channel>(channel)] {
        if (auto alive = weak.lock()) alive->interrupt();
    });

    // 4.
    if (stop->is_set()) return stopped();

    // 5. The helper record, retried until the workspace answers.
    api::Defined defined;
    for (std::uint64_t delay = 1;;) {
        auto answer = api->me_and_defined(channel.get());
        if (stop->is_set()) return stopped();
        if (answer) {
            defined = std::move(*answer);
            break;
        }
        const api::ApiError& error = answer.error();
        if (error.kind == api::ApiError::Kind::Unauthorized) {
            removed(*reporter, wiring);
            return EndCode::kRemoved;
        }
        wiring.say(fmt::format("{}. Trying again in {}s.", error.text(), delay));
        reporter->set_state("offline", error.text());
        stop->wait_for(timings.backoff_unit * delay);
        delay = doubled(delay, timings.backoff_max);
        if (stop->is_set()) return stopped();
    }

    // 6. The workspace's word decides whether this helper is shared.
    const Json& helper = defined.helper;
    bool shared = json::text_or_empty(helper, "mode") == "shared";
    reporter->update(status::change::name_and_mode(helper));
    std::string helper_id = json::text_or_empty(helper, "id");

    // 7. A shared helper runs as a service, which cannot reach the person's keychain.
    if (shared && config.secret_store != "file") {
        if (auto moved = config::move_secret_to_file(place, config, secret))
            wiring.say(fmt::format(
                "This shared helper now keeps its secret in {}, readable only by this account, so it can run as a "
                "service.",
                (place.dir / "secret").string()));
        else
            wiring.say(fmt::format("Could not move the secret out of the keychain: {}", moved.error()));
    }

    // 8. Script actions and what offers on top of them.
    auto offering_made = wiring.neighbours.offering(place, config, *computer, api);
    if (!offering_made) return could_not_start(offering_made.error());
    std::shared_ptr<Offering> offering = std::move(*offering_made);

    // 9. The first offer.
    Offer offer = offering->first(defined.apps, shared);
    offer.roots = roots_seen(defined.roots, config);
    offer.defined_apps = defined.apps;
    if (!offer.shown_apps) offer.shown_apps = shown(offer.apps);

    // 10.
    if (auto published = offering->publish(offer, shared); !published)
        wiring.say(fmt::format("Could not publish what this computer offers: {}", published.error()));

    // 11.
    reporter->update(status::change::online_with_offer(recorded(offer)));
    wiring.say(fmt::format(
        "Online as {} ({}) for {}. {} app(s) found, {} action(s) in {}, {}. Waiting for jobs; press Ctrl-C to stop.",
        text::quoted(json::text_or_empty(helper, "name")), shared ? "shared" : "personal", config.workspace,
        offer.shown_apps->size(), offer.actions.size(), config::actions_folder(place, config).string(),
        say_roots(offer.roots)));

    // 12.
    std::optional<fs::path> exe = current_exe();
    if (exe) wiring.neighbours.tidy(*exe);

    // 14. The watcher.
    auto shared_config = std::make_shared<const config::Config>(config);
    auto shared_offer = std::make_shared<SharedOffer>();
    shared_offer->offer = std::move(offer);
    auto running = std::make_shared<std::atomic<std::size_t>>(0);
    auto heartbeats = std::make_shared<Heartbeats>(timings.heartbeat_every);
    Watch watch{place,  api,          shared_config, computer,
                shared, shared_offer, running,       Around{exe, reporter, stop, flags.may_update, flags.may_restart}};
    // A loop run without a runner keeps workers of its own, joined after its jobs ended.
    std::shared_ptr<Workers> workers = flags.workers;
    if (!workers) workers = std::make_shared<Workers>(kJobsAtOnce, timings.worker_linger);
    // Declared after everything its threads and jobs use, so that they end before those go.
    Started started(stop, timings.stop_grace);
    // 13. Shared helpers never host agents.
    if (!shared) started.hosting(wiring.neighbours.host_agents(place, config, secret, stop, reporter));
    started.watcher(spawn([offering, watch = std::move(watch)] { offering->watch(watch); }));
    std::shared_ptr<const scripts::Scripts> scripts = offering->scripts();

    // 15. The job loop. A claim the workspace cannot take now (5xx, 429, no answer) backs
    // off as a poll does, on a delay of its own that a claim answered resets.
    std::uint64_t delay = 1;
    std::uint64_t claim_delay = 1;
    bool offline = false;
    while (!stop->is_set()) {
        reporter->touch();
        if (running->load() >= kJobsAtOnce) {
            // A job's end wakes the wait at once; the interval only bounds it.
            stop->wait_until([&] { return running->load() < kJobsAtOnce; }, timings.full_wait);
            continue;
        }
        auto sent = std::chrono::steady_clock::now();
        auto answer = api->next_job(timings.poll_wait_seconds, channel.get());
        if (stop->is_set()) break;
        if (!answer) {
            const api::ApiError& error = answer.error();
            if (error.kind == api::ApiError::Kind::Unauthorized) {
                removed(*reporter, wiring);
                return EndCode::kRemoved;
            }
            if (!offline) {
                wiring.say(fmt::format("{}. Retrying until the workspace answers.", error.text()));
                reporter->set_state("offline", error.text());
            }
            stop->wait_for(timings.backoff_unit * delay);
            delay = doubled(delay, timings.backoff_max);
            offline = true;
            continue;
        }
        if (offline) {
            wiring.say("Back online.");
            reporter->set_state("online", "");
        }
        delay = 1;
        offline = false;

        api::NextJob next = std::move(*answer);
        if (next.kind != api::NextJob::Kind::Job) {
            if (next.kind == api::NextJob::Kind::Recheck) wiring.neighbours.recheck_agents(config.workspace);
            auto round = std::chrono::steady_clock::now() - sent;
            if (round < timings.poll_round) stop->wait_for(timings.poll_round - round);
            continue;
        }
        if (stop->is_set()) break;

        std::string id = json::text_or_empty(next.job, "id");
        // Claims are held while the process gets ready to restart for an update: the job
        // stays with the workspace. The pass is kept until the job is counted.
        Claims::Pass pass = wiring.claims->pass();
        if (!pass || wiring.in_flight->stopping()) {
            stop->wait_for(timings.full_wait);
            continue;
        }
        auto claimed = api->claim(id);
        if (!claimed) {
            if (claimed.error().kind == api::ApiError::Kind::Unauthorized) {
                removed(*reporter, wiring);
                return EndCode::kRemoved;
            }
            wiring.say(fmt::format("Could not take job {}: {}", id, claimed.error().text()));
            if (busy_or_away(claimed.error())) {
                stop->wait_for(timings.backoff_unit * claim_delay);
                claim_delay = doubled(claim_delay, timings.backoff_max);
            }
            continue;
        }
        claim_delay = 1;
        if (!*claimed) continue;  // taken elsewhere or withdrawn

        std::shared_ptr<InFlight::Job> in_flight = wiring.in_flight->add(api, id);
        running->fetch_add(1);
        wiring.state->jobs_running.fetch_add(1);
        JobInput input;
        {
            std::lock_guard lock(shared_offer->lock);
            input.apps = shared_offer->offer.shown_apps;
            input.actions = shared_offer->offer.found;
        }
        input.place = place.dir;
        input.helper_id = helper_id;
        input.job = std::move(**claimed);
        input.scripts = scripts;
        input.computer = computer;
        input.api = api;
        input.config = shared_config;
        input.reporter = reporter;
        input.running = running;
        input.shared = shared;
        input.in_flight = std::move(in_flight);
        input.heartbeats = heartbeats;
        input.place_stop = stop;
        input.halt = std::make_shared<std::atomic<bool>>(false);
        input.report = http::Channel::create();
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto halt = input.halt;
        auto report = input.report;
        started.job(done, std::move(halt), std::move(report));
        workers->post([input = std::move(input), wiring_handle, done, stop]() mutable {
            work(std::move(input), wiring_handle);
            // Under the flag's lock, so that a loop waiting for its jobs sees it.
            stop->publish([&] { done->store(true); });
        });
    }

    // 16. Jobs already started are asked to end, and are waited for on the way out.
    if (!wiring.state->leaving.load()) wiring.say("Stopped: no new jobs.");
    return stopped();
}

}  // namespace vesparol_helper::run
