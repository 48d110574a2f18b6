#include "common/proc.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/proc_detail.hpp"
#include "common/proc_stream.hpp"

extern char** environ;

namespace vesparol_common::proc {

namespace {

using Clock = std::chrono::steady_clock;

void record_status(Output& out, int status) {
    auto ended = proc_stream::ExitStatus::from_wait(status);
    out.exit_code = ended.code.value_or(-1);
    out.signal = ended.signal;
}

thread_local Cutoff* current_cutoff = nullptr;

}  // namespace

struct CutoffAccess {
    // False once cut: the child is not listed, and its starter ends it itself.
    static bool enlist(Cutoff& cutoff, pid_t pid) {
        std::lock_guard lock(cutoff.mutex_);
        if (cutoff.cut_) return false;
        cutoff.children_.push_back(pid);
        return true;
    }

    // waitpid(pid, flags), under the Cutoff's lock when there is one: a child leaves the
    // list in the same step that reaps it, or once it cannot be waited for at all.
    static pid_t reap(Cutoff* cutoff, pid_t pid, int& status, int flags) {
        std::unique_lock<std::mutex> lock;
        if (cutoff) lock = std::unique_lock(cutoff->mutex_);
        pid_t r;
        do r = ::waitpid(pid, &status, flags);
        while (r < 0 && errno == EINTR);
        if (cutoff && r != 0) std::erase(cutoff->children_, pid);
        return r;
    }
};

void Cutoff::cut() {
    std::lock_guard lock(mutex_);
    cut_ = true;
    for (pid_t pid : children_) ::kill(-pid, SIGKILL);
}

bool Cutoff::is_cut() const {
    std::lock_guard lock(mutex_);
    return cut_;
}

Cutoff::Scope::Scope(Cutoff& cutoff) : previous_(std::exchange(current_cutoff, &cutoff)) {}

Cutoff::Scope::~Scope() { current_cutoff = previous_; }

namespace {

// The child's wait status; none when it cannot be had (the child was reaped elsewhere,
// say, with SIGCHLD ignored), and then nobody can tell how the child ended. Under a Cutoff
// the wait itself leaves the child unreaped, so that its lock is held only for the reaping.
std::optional<int> wait_blocking(Cutoff* cutoff, pid_t pid) {
    if (cutoff) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
    }
    int status = 0;
    if (CutoffAccess::reap(cutoff, pid, status, 0) != pid) return std::nullopt;
    return status;
}

}  // namespace

std::optional<std::string> locate(const std::string& program) {
    auto found = detail::find_program(program, std::nullopt);
    if (!found) return std::nullopt;
    struct stat info {};
    if (::stat(found->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(found->c_str(), X_OK) != 0)
        return std::nullopt;
    return *found;
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    for (const auto& [name, value] : changes) {
        std::string entry = name + "=" + value;
        auto same = std::find_if(env.begin(), env.end(), [&](const std::string& existing) {
            return existing.size() > name.size() && existing.starts_with(name) && existing[name.size()] == '=';
        });
        if (same != env.end()) *same = std::move(entry);
        else env.push_back(std::move(entry));
    }
    return env;
}

RunError RunError::from_errno(std::string program, int err) {
    Kind kind = Kind::Other;
    if (err == ENOENT || err == ENOTDIR) kind = Kind::NotFound;
    else if (err == EACCES || err == EPERM) kind = Kind::Denied;
    return {kind, std::move(program), files::error_text(err)};
}

std::string RunError::text() const { return fmt::format("could not run {}: {}", program, reason); }

std::expected<Output, RunError> run(const Command& command) {
    auto ran = run_or_errno(command);
    if (!ran) return std::unexpected(RunError::from_errno(command.program, ran.error()));
    return std::move(*ran);
}

std::expected<Output, int> run_or_errno(const Command& command) {
    auto fail = [](int err) { return std::unexpected(err); };
    Cutoff* const cutoff = current_cutoff;
    if (cutoff && cutoff->is_cut()) return fail(ECANCELED);

    auto spawned = spawn({.program = command.program,
                                  .args = command.args,
                                  .env = command.env,
                                  .cwd = command.cwd,
                                  .pipe_stdin = command.input.has_value(),
                                  .pipe_stdout = command.capture_stdout,
                                  .pipe_stderr = command.capture_stderr});
    if (!spawned) return fail(spawned.error());
    const pid_t pid = spawned->pid;
    // Our ends of the pipes.
    UniqueFd in_write = std::move(spawned->in);
    UniqueFd out_read = std::move(spawned->out);
    UniqueFd err_read = std::move(spawned->err);

    Output output;
    const auto started = Clock::now();
    std::optional<Clock::time_point> term_at;
    if (command.timeout) term_at = started + *command.timeout;
    std::optional<Clock::time_point> kill_at;
    bool killed = false;
    bool reaped = false;
    std::optional<int> status;
    // Cut between the look above and the start: nobody wants the answer.
    if (cutoff && !CutoffAccess::enlist(*cutoff, pid)) {
        ::kill(-pid, SIGKILL);
        killed = true;
    }

    std::size_t input_offset = 0;
    const std::string_view input = command.input ? std::string_view(*command.input) : std::string_view();
    if (in_write.valid()) {
        if (input.empty()) {
            in_write.reset();
        } else {
            int flags = ::fcntl(in_write.get(), F_GETFL);
            ::fcntl(in_write.get(), F_SETFL, flags | O_NONBLOCK);
        }
    }

    // Our read ends never block, so a burst from one stream cannot stall the other.
    for (UniqueFd* fd : {&out_read, &err_read})
        if (fd->valid()) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);

    char buffer[64 * 1024];
    // Reads what is there, at most `max_chunks` reads so that a child that never stops
    // writing cannot keep the time-out from being looked at.
    auto drain = [&](UniqueFd& fd, std::string& sink, int max_chunks) {
        for (int i = 0; i < max_chunks; ++i) {
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                sink.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            fd.reset();  // end of file, or a read error that will not go away
            return;
        }
    };
    constexpr int kBurst = 16;
    // Output taken by the caller's handler leaves `output.out` empty again.
    auto hand_on = [&] {
        if (command.on_stdout && !output.out.empty()) {
            command.on_stdout(output.out);
            output.out.clear();
        }
    };

    auto try_reap = [&] {
        if (reaped) return;
        int raw = 0;
        pid_t r = CutoffAccess::reap(cutoff, pid, raw, WNOHANG);
        if (r == pid) status = raw;
        if (r == pid || r < 0) reaped = true;
    };

    // How long to sleep between looks at a child that cannot be watched through a pipe.
    auto backoff = std::chrono::milliseconds(1);

    while (true) {
        bool pipes_open = in_write.valid() || out_read.valid() || err_read.valid();
        if (!pipes_open && reaped) break;
        // After the final SIGKILL, a pipe still open once the child is gone belongs to a
        // descendant that left the group; waiting for it could take for ever.
        if (killed && reaped) {
            if (out_read.valid()) drain(out_read, output.out, kBurst);
            if (err_read.valid()) drain(err_read, output.err, kBurst);
            hand_on();
            break;
        }

        std::optional<Clock::time_point> next;
        if (term_at && !output.timed_out) next = term_at;
        else if (kill_at && !killed) next = kill_at;

        if (!pipes_open && !next) {
            status = wait_blocking(cutoff, pid);
            reaped = true;
            break;
        }

        int wait_ms = -1;
        if (next) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
            wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
        }
        // Without a pipe to watch, or once the group was told to stop, the child's end is
        // only seen by asking; look again soon, less often the longer it takes.
        if (!pipes_open || output.timed_out) {
            int step = static_cast<int>(backoff.count());
            wait_ms = wait_ms < 0 ? step : std::min(wait_ms, step);
            backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
        }

        pollfd fds[3];
        nfds_t count = 0;
        int in_slot = -1, out_slot = -1, err_slot = -1;
        if (in_write.valid()) {
            in_slot = static_cast<int>(count);
            fds[count++] = {in_write.get(), POLLOUT, 0};
        }
        if (out_read.valid()) {
            out_slot = static_cast<int>(count);
            fds[count++] = {out_read.get(), POLLIN, 0};
        }
        if (err_read.valid()) {
            err_slot = static_cast<int>(count);
            fds[count++] = {err_read.get(), POLLIN, 0};
        }

        int ready = ::poll(count ? fds : nullptr, count, wait_ms);
        if (ready < 0 && errno != EINTR) {
            // poll itself failed (out of memory): stop the child rather than spin.
            if (!reaped) ::kill(-pid, SIGKILL);
            killed = true;
            in_write.reset();
            out_read.reset();
            err_read.reset();
            continue;
        }
        if (ready > 0) {
            if (in_slot >= 0 && fds[in_slot].revents) {
                if (fds[in_slot].revents & POLLOUT) {
                    ssize_t n = detail::write_no_sigpipe(in_write.get(), input.data() + input_offset,
                                                 input.size() - input_offset);
                    if (n > 0) input_offset += static_cast<std::size_t>(n);
                    if ((n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) ||
                        input_offset == input.size())
                        in_write.reset();
                } else {
                    in_write.reset();  // the child closed its standard input
                }
            }
            if (out_slot >= 0 && fds[out_slot].revents) {
                drain(out_read, output.out, kBurst);
                hand_on();
            }
            if (err_slot >= 0 && fds[err_slot].revents) drain(err_read, output.err, kBurst);
        }

        auto now = Clock::now();
        if (term_at && !output.timed_out && now >= *term_at) {
            output.timed_out = true;
            if (command.kill_at_timeout) {
                ::kill(-pid, SIGKILL);
                killed = true;
            } else {
                ::kill(-pid, SIGTERM);
                kill_at = now + command.kill_grace;
            }
            backoff = std::chrono::milliseconds(1);
        }
        if (kill_at && !killed && now >= *kill_at) {
            ::kill(-pid, SIGKILL);
            killed = true;
        }
        if (!pipes_open || output.timed_out) try_reap();
    }

    if (!reaped) status = wait_blocking(cutoff, pid);
    if (status) record_status(output, *status);
    return output;
}

void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace vesparol_common::proc
