/*
 * Runs an agent host inside the test process against a fake workspace and a scripted adapter. The
 * constructor prepares the workspace's answers, the settings and a token, then connects; start()
 * fills the host's options with short waits and launches it on the rig's runtime. The test's
 * thread blocks on that runtime while asynchronous work finishes, so the runtime has to outlast
 * the running host. stop() waits for the host to end, while drop() merely destroys it.
 */
#include "testkit/host_rig.hpp"

#include <stdexcept>
#include <utility>

#include "agent-host/src/tools/programs.hpp"
#include "testkit/fake_session_source.hpp"

namespace vesparol_testkit {

namespace host = vesparol_agent_host::host;
namespace rt = vesparol_agent_host::rt;
using namespace std::chrono_literals;

// Starts from the default Timings, so a field not set here keeps its default.
host::Timings HostRigOptions::fast_host_timings() {
    host::Timings timings;
    timings.presence = 100ms;
    timings.pull = 100ms;
    timings.sweep = 100ms;
    timings.heartbeat = 100ms;
    timings.reaper = 100ms;
    timings.worktrees = 100ms;
    timings.pull_rest = 50ms;
    timings.pull_now_step = 20ms;
    timings.store_wait = 500ms;
    return timings;
}

// The script is read from options_, as the parameter has been moved from by then. Members are
// initialized in declaration order, so options_ must stay declared before agent_.
HostRig::HostRig(HostRigOptions options)
    : options_(std::move(options)), agent_(options_.script, "fake-adapter"),
      runtime_(std::make_unique<rt::Runtime>(rt::RuntimeSizes{2, 4})) {
    // Comes before the connection, so that requests made while connecting already find their
    // answers.
    ws_.serve_hosting(options_.locale);
    vesparol_agent_host::env::HostSettings settings;
    settings.workspace = ws_.address();
    settings.helper_id = "h1";
    settings.task_limit = 4;
    settings.linked.claude = true;
    // Both adapters point to the same fake program, so either choice runs the test's script.
    settings.bins.claude_acp = agent_.program().string();
    settings.bins.codex_acp = agent_.program().string();
    env_->set_settings(settings);
    env_->set_machine_name("Mac A");
    // "a1" is the agent that serve_hosting lists and that its "/v1/users/me" answer names; change
    // them together.
    env_->put_token(ws_.address(), "a1", "token-a1");
    auto connected = block_on(*runtime_, vesparol_agent_host::pb::Pb::connect(
                                             ws_.address(), FakeSessionSource::minting(ws_, "u1")));
    // Throwing here means that a rig which exists has its connection in pb_.
    if (!connected) throw std::runtime_error("the host rig could not connect: " + connected.error());
    pb_ = *connected;
}

HostRig::~HostRig() {
    // The host goes first, while the runtime that carries its work is still there.
    running_.reset();
    runtime_->stop();
}

void HostRig::start(std::optional<host::RecordFilter> filter, std::function<void(host::Options&)> adjust) {
    host::Options options;
    options.timings = options_.timings;
    // Set only when the test gives a clock; otherwise the default in Options stays.
    if (options_.wall) options.wall = options_.wall;
    options.log = log_.sink();
    options.realtime.first_backoff = 50ms;
    options.realtime.max_backoff = 200ms;
    auto manager = vesparol_agent_host::agent::ManagerOptions::standard(data_.path());
    vesparol_agent_host::programs::Seams seams;
    seams.search_base = {.system_dirs = {search_.path()}, .cursor_app = {}, .vscode_app = {}, .zed_app = {}};
    // The adapters are given by path; the tools the status looks for are on no path here, and
    // the login shell asked for each of them may read a slow profile (seconds per start).
    seams.timings.shell_limit = 100ms;
    manager.programs = std::make_shared<const vesparol_agent_host::programs::Lookup>(seams);
    manager.timings.kill_grace = 300ms;
    manager.timings.quiet_limit = 15s;
    manager.timings.total_limit = 30s;
    manager.log = log_.sink();
    options.manager = std::move(manager);
    options.threads.timings.debounce = 20ms;
    options.threads.timings.gate_retry = 50ms;
    options.threads.timings.backoff = {50ms, 100ms, 200ms};
    options.threads.timings.final_pass = 500ms;
    options.turns.tick = 50ms;
    options.turns.drain = 2s;
    options.turns.persist_pace = 50ms;
    // Runs after the values above are set, so a test can override them.
    if (adjust) adjust(options);
    // The new host is started before emplace destroys an old one, so call stop() or drop() before
    // starting again, or two hosts share the data folder for a time.
    running_.emplace(block_on(*runtime_, host::start(*runtime_, "dA", data_.path(), vesparol_agent_host::presence::Origin{"helper", "h1"},
                                                     pb_, env_, std::move(filter), std::move(options))));
}

void HostRig::stop() {
    if (!running_) return;
    // Moved out and cleared before the wait, so running_ is already empty if stopping throws, and
    // a second stop() returns at once.
    host::Running running = std::move(*running_);
    running_.reset();
    block_on(*runtime_, running.stop());
}

// Unlike stop(), does not run the host's own stop() or wait for it.
void HostRig::drop() { running_.reset(); }

}  // namespace vesparol_testkit
