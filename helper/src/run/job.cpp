// One claimed job on a worker of the runner: the action, a heartbeat beside it, and the report.

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "src/constants.hpp"
#include "src/lib.hpp"
#include "src/run.hpp"

namespace vesparol_helper::run {

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;
namespace http = vesparol_common::http;

namespace {

constexpr int kFinishAttempts = 4;

std::string requester_of(const Json& job) {
    auto context = job.find("context");
    if (context == job.end() || !context->is_object()) return "someone";
    auto by = context->find("requested_by");
    if (by == context->end() || !by->is_object()) return "someone";
    auto name = by->find("name");
    if (name == by->end() || !name->is_string()) return "someone";
    return name->get<std::string>();
}

// What the retry line shows: the transport's own text, or the workspace's answer.
std::string retry_reason(const api::ApiError& error) {
    return error.kind == api::ApiError::Kind::Unreachable ? error.message : error.text();
}

}  // namespace

void work(JobInput input, std::shared_ptr<const Wiring> wiring_handle) {
    const Wiring& wiring = *wiring_handle;
    const Json& job = input.job;

    // 1.
    std::string id = json::text_or_empty(job, "id");
    std::string title = json::text_or_empty(job, "title");
    std::string requester = requester_of(job);
    std::string action = json::text_or_empty(job, "action");
    bool quiet = quiet_action(action);

    // 2.
    if (!quiet) {
        wiring.say(fmt::format("Running {} for {} (job {}).", text::quoted(title), requester, id));
        input.reporter->job_started(id, title, requester);
    }

    // 3. The action ends early when the workspace ends the job or the place stops (`halt`);
    // only the first drops the result.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> halt = input.halt ? input.halt : std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<const api::Api> api = input.api;
    Progress progress = [api, id, cancel, halt](std::optional<double> fraction, std::string_view message) {
        auto sent = api->progress(id, fraction, message);
        if (!sent && sent.error().is_status(409)) {
            cancel->exchange(true);
            halt->store(true);
            return false;
        }
        return true;
    };
    Json roots = job.contains("roots") ? job.at("roots") : Json(nullptr);
    ActionContext context{input.config->workspace,
                          input.helper_id,
                          input.apps,
                          input.computer->env,
                          input.scripts,
                          input.actions,
                          vesparol_launch_core::roots::local_roots(roots, constants::kOs, input.config->roots),
                          progress,
                          halt,
                          input.shared};
    std::shared_ptr<Heartbeats> heartbeats =
        input.heartbeats ? input.heartbeats : std::make_shared<Heartbeats>(wiring.timings.heartbeat_every);

    // 4. The heartbeat never outlives the action's call.
    api::Outcome outcome;
    {
        Heartbeats::Id beat = heartbeats->start(progress);
        if (text::starts_with(action, "agents."))
            outcome = wiring.neighbours.tool_job(input.place, *input.config, job, progress);
        else if (action == "code.open")
            outcome = wiring.neighbours.code_job(input.place, *input.config, job);
        else
            outcome = wiring.neighbours.run_action(job, context);
        heartbeats->end(beat);
    }
    bool cancelled = cancel->load();
    // A stop that reported this job already answered for it: nothing more is said or sent.
    bool answered_by_stop = input.in_flight != nullptr && input.in_flight->reported.load();

    // 5.
    if (!quiet && !answered_by_stop) {
        std::optional<std::string_view> error;
        if (!outcome) error = outcome.error();
        else if (cancelled) error = "it ended in the workspace";
        input.reporter->job_ended(id, error);
        if (cancelled)
            wiring.say(fmt::format("Job {} ended in the workspace while it ran here; its result was dropped.", id));
        else if (outcome)
            wiring.say(fmt::format("Done: {}.", text::quoted(title)));
        else
            wiring.say(fmt::format("Failed: {}: {}", text::quoted(title), outcome.error()));
    }

    // 6. The report: sent again while the workspace cannot take it, then given up. A stop
    // that came first has reported the job already. A place that stops ends the pauses, not
    // the attempts.
    bool ours = input.in_flight == nullptr || InFlight::take(*input.in_flight);
    if (!cancelled && ours) {
        for (int attempt = 1;; ++attempt) {
            auto finished = api->finish(id, outcome, input.report.get());
            if (finished) break;
            // The loop ended the connection: the job outlived the stop grace.
            if (input.report && input.report->interrupted()) break;
            const api::ApiError& error = finished.error();
            if (attempt >= kFinishAttempts || !busy_or_away(error)) {
                wiring.say(fmt::format("Could not report job {}: {}", id, error.text()));
                break;
            }
            wiring.say(fmt::format("Could not report job {} yet ({}); retrying.", id, retry_reason(error)));
            auto pause = wiring.timings.finish_retry_step * attempt;
            if (input.place_stop) input.place_stop->wait_for(pause);
            else std::this_thread::sleep_for(pause);
        }
    }

    // 7. Last, so that the place's slot stays taken until the result is reported.
    if (input.in_flight) wiring.in_flight->remove(input.in_flight);
    if (input.place_stop) input.place_stop->publish([&] { input.running->fetch_sub(1); });
    else input.running->fetch_sub(1);
    wiring.state->jobs_running.fetch_sub(1);
}

// ---- jobs in flight ----

std::shared_ptr<InFlight::Job> InFlight::add(std::shared_ptr<const api::Api> api, std::string id) {
    auto job = std::make_shared<Job>();
    job->api = std::move(api);
    job->id = std::move(id);
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
    return job;
}

void InFlight::remove(const std::shared_ptr<Job>& job) {
    {
        std::lock_guard lock(mutex_);
        std::erase(jobs_, job);
    }
    changed_.notify_all();
}

void InFlight::begin_stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
}

bool InFlight::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void InFlight::finish_all(std::chrono::steady_clock::time_point until, std::chrono::milliseconds report_wait) {
    std::vector<std::shared_ptr<Job>> left;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        changed_.wait_until(lock, until, [this] { return jobs_.empty(); });
        left = jobs_;
    }
    // Sent together, so one slow workspace cannot hold up the others, and none waited for
    // longer than `report_wait`; no thread is started for them.
    std::vector<api::Api::Finishing> reports;
    for (const auto& job : left) {
        if (!take(*job)) continue;
        reports.push_back({job->api.get(), job->id, std::unexpected(std::string(kStoppedBeforeFinished))});
    }
    if (!reports.empty()) (void)api::Api::finish_all(reports, report_wait);
}

}  // namespace vesparol_helper::run
