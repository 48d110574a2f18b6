#include "agent-host/src/awake.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/system.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::awake {

namespace proc_stream = vesparol_common::proc_stream;
namespace system = vesparol_common::system;
namespace text = vesparol_common::text;

namespace {

constexpr std::chrono::milliseconds kPollEvery{10};

// What a finished program left in its error pipe; never waits for more.
std::string drain(const proc_stream::UniqueFd& fd) {
    std::string out;
    if (!fd.valid() || ::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) return out;
    char buffer[4096];
    while (out.size() < 64 * 1024) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
        else if (got < 0 && errno == EINTR) continue;
        else break;
    }
    return out;
}

void write_to_stderr(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

GuardCommand caffeinate_command(pid_t pid) {
    return {system::programs().caffeinate, system::caffeinate_args(pid)};
}

GuardCommand inhibit_command(pid_t pid) {
    return {"systemd-inhibit",
            {"--what=idle", "--who=Vesparol Helper", "--why=An agent is working", "--mode=block", "tail",
             fmt::format("--pid={}", pid), "-f", "/dev/null"}};
}

#if defined(__APPLE__)
GuardCommand platform_guard_command(pid_t pid) { return caffeinate_command(pid); }
#else
GuardCommand platform_guard_command(pid_t pid) { return inhibit_command(pid); }
#endif

void ChildGuard::release() {
    if (!child_) return;
    // The whole group: the stand-in's program has a child of its own.
    child_->signal_group(SIGKILL);
    (void)child_->wait();
    child_.reset();
}

bool ChildGuard::running() {
    if (!child_) return false;
    auto status = child_->try_wait();
    return status && !status->has_value();
}

std::expected<std::unique_ptr<AwakeGuard>, std::string> start_guard(const GuardCommand& command,
                                                                    std::chrono::milliseconds settle) {
    proc_stream::Options options;
    options.program = command.program;
    options.args = command.args;
    options.pipe_stdout = false;
    options.pipe_stderr = true;
    auto child = proc_stream::Child::start(options);
    if (!child) return std::unexpected(fmt::format("could not start {}: {}", command.program, child.error()));
    proc_stream::UniqueFd errors = child->take_stderr();

    auto deadline = std::chrono::steady_clock::now() + settle;
    while (true) {
        auto status = child->try_wait();
        if (!status) return std::unexpected(fmt::format("could not start {}: {}", command.program, status.error()));
        if (status->has_value()) {
            std::string said = text::trim(text::lossy_utf8(drain(errors)));
            if (said.empty()) said = fmt::format("{} ended at once ({})", command.program, (*status)->text());
            return std::unexpected(std::move(said));
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollEvery, deadline - now));
    }
    return std::make_unique<ChildGuard>(std::move(*child));
}

std::expected<std::unique_ptr<AwakeGuard>, std::string> spawn_platform_guard(pid_t pid, Timings timings) {
    return start_guard(platform_guard_command(pid), timings.settle);
}

TurnHold::~TurnHold() {
    if (holding_ && owner_) owner_->end();
}

std::shared_ptr<KeepAwake> KeepAwake::make(Starter starter, Warn warn) {
    if (!warn) warn = write_to_stderr;
    return std::shared_ptr<KeepAwake>(new KeepAwake(std::move(starter), std::move(warn)));
}

State KeepAwake::snapshot() {
    return {holds_, guard_ && guard_->running()};
}

State KeepAwake::begin(bool hold) {
    std::lock_guard lock(mutex_);
    if (!hold) return snapshot();
    if (holds_ < std::numeric_limits<std::uint32_t>::max()) ++holds_;
    if (holds_ == 1) {
        auto started = starter_(::getpid());
        if (started) {
            release(guard_);
            guard_ = std::move(*started);
        } else if (!warned_.exchange(true)) {
            warn_(fmt::format("[vesparol] could not keep the computer awake: {}\n", started.error()));
        }
    }
    return snapshot();
}

State KeepAwake::end() {
    std::lock_guard lock(mutex_);
    std::uint32_t before = holds_;
    if (holds_ > 0) --holds_;
    if (before <= 1) release(guard_);
    return snapshot();
}

State KeepAwake::state() {
    std::lock_guard lock(mutex_);
    return snapshot();
}

TurnHold KeepAwake::hold_turn(bool hold) {
    begin(hold);
    return TurnHold(shared_from_this(), hold);
}

void release(std::unique_ptr<AwakeGuard>& slot) {
    std::unique_ptr<AwakeGuard> guard = std::move(slot);
    if (guard) guard->release();
}

std::shared_ptr<KeepAwake> process() {
    // Never destroyed: holds may still end while the process exits, and the guard's program
    // ends by itself with this process.
    static auto* made = new std::shared_ptr<KeepAwake>(KeepAwake::make([](pid_t pid) { return spawn_platform_guard(pid); }));
    return *made;
}

std::optional<TurnHold> hold_if_asked(const env::HostSettings& settings, const std::shared_ptr<KeepAwake>& keep) {
    if (!settings.keep_awake) return std::nullopt;
    return keep->hold_turn(true);
}

}  // namespace vesparol_agent_host::awake

namespace vesparol_agent_host::env {

std::optional<awake::TurnHold> HostEnv::hold_awake() { return awake::hold_if_asked(settings(), awake::process()); }

bool HostEnv::holding_awake() { return awake::process()->state().guarded; }

}  // namespace vesparol_agent_host::env
