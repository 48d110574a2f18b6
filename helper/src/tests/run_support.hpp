#pragma once

// What the job runner's suites share: a log that tests can wait on, test doubles of the
// runner's neighbours, short intervals, and paired places against a fake workspace.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "src/config.hpp"
#include "src/run.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/loopback.hpp"
#include "testkit/wait.hpp"

namespace vesparol_helper::run_testing {

namespace fs = std::filesystem;
namespace run = vesparol_helper::run;
using vesparol_common::json::Json;
using namespace std::chrono_literals;

// An application as detection would offer it; only the fields the status and jobs read.
inline run::OfferedApp offered_app(std::string id, std::string name, std::string path, std::string source,
                                   std::string icon, bool hidden) {
    run::OfferedApp app;
    app.id = std::move(id);
    app.name = std::move(name);
    app.path = std::move(path);
    app.source = std::move(source);
    app.icon = std::move(icon);
    app.hidden = hidden;
    return app;
}

// Waits for a condition by looking at it every few milliseconds; whether it came.
using vesparol_testkit::wait_until;

// The log lines written through a test's wiring, without their clock ("HH:MM:SSZ ").
class Lines {
public:
    void add(std::string_view entry) {
        std::string line(entry.size() > 10 && entry[8] == 'Z' ? entry.substr(10) : entry);
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    // Waits until `line` was written `times` times.
    bool wait_for(const std::string& line, std::size_t times = 1, std::chrono::milliseconds timeout = 5s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= times;
        });
    }
    // Waits for any line that begins with `prefix`; the first such line, or none.
    std::optional<std::string> wait_for_prefix(const std::string& prefix, std::chrono::milliseconds timeout = 5s) const {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, timeout, [&] {
            for (const auto& line : lines_)
                if (line.rfind(prefix, 0) == 0) {
                    found = line;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A gate actions wait at until the test opens it.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --waiting_;
    }
    bool wait_for_waiting(int count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return waiting_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

// What the test doubles saw. Shared with the threads the runner starts, so it outlives
// any of them.
struct Seen {
    std::mutex mutex;
    std::vector<Json> jobs;                   // every job the action double ran
    std::vector<run::ActionContext> contexts;
    std::vector<std::thread::id> job_threads;
    std::vector<std::string> dispatched;      // "action", "tool" or "code" per job
    std::vector<std::string> rechecks;        // workspaces asked to recheck
    std::vector<std::string> hosted;          // places whose agent hosting started
    std::vector<std::shared_ptr<run::StopFlag>> hosting_stops;
    // The ways out of the process as they reach agent hosting, in order.
    std::vector<std::string> ways_out;
    std::vector<std::string> tidied;
    std::atomic<int> offerings{0};
    std::atomic<int> publishes{0};
    std::atomic<int> watchers_started{0};
    std::atomic<int> watchers_ended{0};
    std::optional<run::Watch> last_watch;
    std::atomic<std::size_t> agent_tasks{0};
    std::atomic<int> locks_released{0};

    // The action double's behaviour; the default answers {"ok": true}.
    std::function<vesparol_helper::api::Outcome(const Json&, const run::ActionContext&)> action;
    // Makes the offering fail with this text.
    std::optional<std::string> offering_fails;
    std::optional<std::string> publish_fails;
    run::Offer first_offer;
};

class FakeOffering final : public run::Offering {
public:
    explicit FakeOffering(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    std::shared_ptr<const vesparol_helper::scripts::Scripts> scripts() const override { return nullptr; }
    run::Offer first(const Json&, bool) override { return seen_->first_offer; }
    std::expected<void, std::string> publish(const run::Offer&, bool) override {
        ++seen_->publishes;
        if (seen_->publish_fails) return std::unexpected(*seen_->publish_fails);
        return {};
    }
    void watch(const run::Watch& watch) override {
        {
            std::lock_guard lock(seen_->mutex);
            seen_->last_watch = watch;
        }
        ++seen_->watchers_started;
        watch.around.stop->wait_until([] { return false; });
        ++seen_->watchers_ended;
    }

private:
    std::shared_ptr<Seen> seen_;
};

inline run::Neighbours doubles(const std::shared_ptr<Seen>& seen) {
    run::Neighbours n;
    n.offering = [seen](const config::Place&, const config::Config&, const config::Computer&,
                        std::shared_ptr<const api::Api>)
        -> std::expected<std::shared_ptr<run::Offering>, std::string> {
        ++seen->offerings;
        if (seen->offering_fails) return std::unexpected(*seen->offering_fails);
        return std::make_shared<FakeOffering>(seen);
    };
    auto record = [seen](const char* road, const Json& job, const run::ActionContext* context) {
        std::lock_guard lock(seen->mutex);
        seen->jobs.push_back(job);
        if (context) seen->contexts.push_back(*context);
        seen->job_threads.push_back(std::this_thread::get_id());
        seen->dispatched.push_back(road);
    };
    n.run_action = [seen, record](const Json& job, const run::ActionContext& context) -> api::Outcome {
        record("action", job, &context);
        if (seen->action) return seen->action(job, context);
        return Json{{"ok", true}};
    };
    n.tool_job = [record](const fs::path&, const config::Config&, const Json& job,
                          const run::Progress&) -> api::Outcome {
        record("tool", job, nullptr);
        return Json{{"road", "tool"}};
    };
    n.code_job = [record](const fs::path&, const config::Config&, const Json& job) -> api::Outcome {
        record("code", job, nullptr);
        return Json{{"road", "code"}};
    };
    n.host_agents = [seen](const config::Place& place, const config::Config&, const std::string&,
                           std::shared_ptr<run::StopFlag> stop, std::shared_ptr<status::Reporter>) {
        std::lock_guard lock(seen->mutex);
        seen->hosted.push_back(place.id());
        seen->hosting_stops.push_back(std::move(stop));
        return std::thread{};
    };
    n.stop_agents = [seen](std::chrono::milliseconds) {
        std::lock_guard lock(seen->mutex);
        seen->ways_out.push_back("stop_agents");
    };
    n.recheck_agents = [seen](const std::string& workspace) {
        std::lock_guard lock(seen->mutex);
        seen->rechecks.push_back(workspace);
    };
    n.agent_tasks = [seen] { return seen->agent_tasks.load(); };
    n.release_agent_locks = [seen] {
        ++seen->locks_released;
        std::lock_guard lock(seen->mutex);
        seen->ways_out.push_back("release_agent_locks");
    };
    n.remember_start = [](const fs::path&) {};
    n.tidy = [seen](const fs::path& exe) {
        std::lock_guard lock(seen->mutex);
        seen->tidied.push_back(exe.string());
    };
    n.restart = [](const fs::path&) { return 75; };
    n.system_service_installed = [] { return false; };
    return n;
}

// Intervals short enough for tests, long enough to tell apart.
inline run::Timings short_timings() {
    run::Timings t;
    t.backoff_unit = 10ms;
    t.full_wait = 10ms;
    t.heartbeat_every = 60ms;
    t.finish_retry_step = 20ms;
    t.restart_after = 300ms;
    t.quiet_wait = 30ms;
    t.tick_every = 10ms;
    t.poll_round = 20ms;
    t.stop_grace = 200ms;
    t.stop_report_wait = 500ms;
    t.worker_linger = 100ms;
    return t;
}

inline std::shared_ptr<run::Wiring> wiring_for(const std::shared_ptr<Lines>& lines, const std::shared_ptr<Seen>& seen,
                                               std::function<void(run::Neighbours&)> adjust = {}) {
    auto wiring = std::make_shared<run::Wiring>();
    wiring->timings = short_timings();
    wiring->neighbours = doubles(seen);
    if (adjust) adjust(wiring->neighbours);
    wiring->log = [lines](std::string_view entry) { lines->add(entry); };
    return wiring;
}

// The service paths of the job queue, as the fake workspace sees them.
inline constexpr const char* kSelf = "/v1/helpers/self";
inline constexpr const char* kNext = "/v1/helpers/self/jobs/next";
inline constexpr const char* kClaim = "/v1/helpers/self/jobs/*/claim";
inline constexpr const char* kProgress = "/v1/helpers/self/jobs/*/progress";
inline constexpr const char* kFinish = "/v1/helpers/self/jobs/*/finish";

inline Json helper_record(const std::string& mode = "personal") {
    return Json{{"id", "h-record"}, {"name", "Studio Mac"}, {"mode", mode}};
}

// A workspace that knows this helper, has no jobs (long polls held) and takes every
// claim, progress and finish.
inline void script_workspace(vesparol_testkit::FakeWorkspace& ws, const Json& helper = helper_record()) {
    using vesparol_testkit::Answer;
    ws.script_default("GET", kSelf, Answer::json({{"helper", helper}, {"roots", Json::array()}, {"apps", nullptr}}));
    ws.script_default("GET", kNext, Answer::empty(204).held());
    ws.script_default("POST", kClaim, [](const vesparol_testkit::Recorded& request) {
        // ".../jobs/{id}/claim": the job comes back with the id it was claimed by.
        std::string path = request.path;
        std::string id = path.substr(0, path.rfind('/'));
        id = id.substr(id.rfind('/') + 1);
        return Answer::json({{"job", {{"id", id}, {"title", "Render " + id}, {"action", "render"}}},
                             {"run_token", "token-" + id},
                             {"roots", Json::array()}});
    });
    ws.script_default("POST", kProgress, Answer::json({{"ok", true}}));
    ws.script_default("POST", kFinish, Answer::json({{"ok", true}}));
}

inline Json job_answer(const std::string& id, const std::string& action = "render") {
    return Json{{"job", {{"id", id}, {"title", "Render " + id}, {"action", action}}}};
}

// A paired place whose secret is in its private file.
inline config::Place pair_place(const fs::path& home, const std::string& folder, const std::string& workspace,
                                const std::string& helper_id = "h-local", const std::string& mode = "personal",
                                const std::string& secret = "s3cret") {
    config::Place place{home, home / "workspaces" / folder};
    config::Config config;
    config.workspace = workspace;
    config.helper_id = helper_id;
    config.name = "Local name";
    config.mode = mode;
    config.secret_store = "file";
    EXPECT_TRUE(place.save(config).has_value());
    EXPECT_TRUE(config::write_secret_file(place, secret).has_value());
    return place;
}

// An address nothing listens on, from the test kit's unused port.
inline std::string closed_address() {
    std::optional<int> port = vesparol_testkit::unused_loopback_port();
    EXPECT_TRUE(port.has_value()) << "no loopback port to be had";
    return "http://127.0.0.1:" + std::to_string(port.value_or(9));
}

}  // namespace vesparol_helper::run_testing
