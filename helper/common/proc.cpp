#include "common/proc.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace vesparol_common::proc {

namespace {

using Clock = std::chrono::steady_clock;

std::string error_text(int err) { return std::system_category().message(err); }

// Closes its descriptor when it goes away, so no early return leaks one.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// A process started with a standard descriptor closed hands that number out to the next
// pipe; in the child such a pipe end would be overwritten by another stream's set-up.
std::expected<Fd, int> above_standard(int fd) {
    Fd owned(fd);
    if (fd > STDERR_FILENO) return owned;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return std::unexpected(errno);
    return Fd(moved);
}

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    auto read = above_standard(fds[0]);
    auto write = above_standard(fds[1]);
    if (!read) return std::unexpected(read.error());
    if (!write) return std::unexpected(write.error());
    return Pipe{std::move(*read), std::move(*write)};
}

class SpawnActions {
public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

class SpawnAttr {
public:
    SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttr() {
        if (ok_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

std::optional<std::string_view> path_of(const std::optional<std::vector<std::string>>& env) {
    if (env) {
        for (const auto& entry : *env)
            if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
        return std::nullopt;
    }
    const char* ours = std::getenv("PATH");
    if (ours == nullptr) return std::nullopt;
    return std::string_view(ours);
}

// The search execvp would do, but over the PATH the child will actually have, so that
// a command given an exact environment never runs a program only our PATH knows.
// Without any PATH the system's default search path applies, as for execvp.
std::expected<std::string, int> find_program(const std::string& program,
                                             const std::optional<std::vector<std::string>>& env) {
    if (program.empty()) return std::unexpected(ENOENT);
    if (program.find('/') != std::string::npos) return program;

    std::string search;
    if (auto path = path_of(env)) {
        search = *path;
    } else {
        std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
        search.assign(n, '\0');
        if (n > 0 && ::confstr(_CS_PATH, search.data(), n) == n) search.resize(n - 1);
        else search = "/bin:/usr/bin";
    }

    int failure = ENOENT;
    std::size_t start = 0;
    while (true) {
        std::size_t end = search.find(':', start);
        std::string_view dir = std::string_view(search).substr(
            start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry means the current folder, as execvp reads it.
        std::string candidate = dir.empty() ? program : fmt::format("{}/{}", dir, program);
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            failure = EACCES;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::unexpected(failure);
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end this process:
// the signal is blocked on this thread for the write, and one it raised is taken back.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_only, old_mask, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigemptyset(&pending);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    ::sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t written = ::write(fd, data, size);
    int saved = errno;

    if (written < 0 && saved == EPIPE && !was_pending) {
        struct timespec zero {};
        while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved;
    return written;
}

void record_status(Output& out, int status) {
    if (WIFEXITED(status)) {
        out.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.exit_code = -1;
        out.signal = WTERMSIG(status);
    }
}

int wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    return status;
}

}  // namespace

std::expected<Output, std::string> run(const Command& command) {
    auto fail = [&](int err) {
        return std::unexpected(fmt::format("could not run {}: {}", command.program, error_text(err)));
    };

    auto resolved = find_program(command.program, command.env);
    if (!resolved) return fail(resolved.error());

    SpawnActions actions;
    SpawnAttr attr;
    if (!actions.ok() || !attr.ok()) return fail(ENOMEM);

    // Our ends of the pipes; the child's ends are closed here once it has started.
    Fd in_write, out_read, err_read;
    Fd in_child, out_child, err_child;

    if (command.input) {
        auto p = make_pipe();
        if (!p) return fail(p.error());
        in_child = std::move(p->read);
        in_write = std::move(p->write);
        ::posix_spawn_file_actions_adddup2(actions.get(), in_child.get(), STDIN_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (command.capture_stdout) {
        auto p = make_pipe();
        if (!p) return fail(p.error());
        out_read = std::move(p->read);
        out_child = std::move(p->write);
        ::posix_spawn_file_actions_adddup2(actions.get(), out_child.get(), STDOUT_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (command.capture_stderr) {
        auto p = make_pipe();
        if (!p) return fail(p.error());
        err_read = std::move(p->read);
        err_child = std::move(p->write);
        ::posix_spawn_file_actions_adddup2(actions.get(), err_child.get(), STDERR_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::string cwd;
    if (command.cwd) {
        cwd = command.cwd->string();
        ::posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str());
    }

    // A group of its own, so a time-out can end everything the child started; and a clean
    // signal state, since an ignored SIGPIPE or a blocked signal of ours must not leak into it.
    sigset_t empty_set, default_set;
    sigemptyset(&empty_set);
    sigemptyset(&default_set);
    sigaddset(&default_set, SIGPIPE);
    ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(attr.get(), 0);
    ::posix_spawnattr_setsigmask(attr.get(), &empty_set);
    ::posix_spawnattr_setsigdefault(attr.get(), &default_set);

    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    char** env = environ;
    if (command.env) {
        envp.reserve(command.env->size() + 1);
        for (const auto& entry : *command.env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = 0;
    // glibc's posix_spawn waits for the exec and hands back its error, so a program
    // that cannot start is reported here and never looks like a child that failed.
    int spawn_error = ::posix_spawn(&pid, resolved->c_str(), actions.get(), attr.get(), argv.data(), env);
    in_child.reset();
    out_child.reset();
    err_child.reset();
    if (spawn_error != 0) return fail(spawn_error);

    Output output;
    const auto started = Clock::now();
    std::optional<Clock::time_point> term_at;
    if (command.timeout) term_at = started + *command.timeout;
    std::optional<Clock::time_point> kill_at;
    bool killed = false;
    bool reaped = false;
    int status = 0;

    std::size_t input_offset = 0;
    const std::string_view input = command.input ? std::string_view(*command.input) : std::string_view();
    if (in_write.open()) {
        if (input.empty()) {
            in_write.reset();
        } else {
            int flags = ::fcntl(in_write.get(), F_GETFL);
            ::fcntl(in_write.get(), F_SETFL, flags | O_NONBLOCK);
        }
    }

    // Our read ends never block, so a burst from one stream cannot stall the other.
    for (Fd* fd : {&out_read, &err_read})
        if (fd->open()) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);

    char buffer[64 * 1024];
    // Reads what is there, at most `max_chunks` reads so that a child that never stops
    // writing cannot keep the time-out from being looked at.
    auto drain = [&](Fd& fd, std::string& sink, int max_chunks) {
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

    auto try_reap = [&] {
        if (reaped) return;
        pid_t r;
        do r = ::waitpid(pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == pid || r < 0) reaped = true;
    };

    // How long to sleep between looks at a child that cannot be watched through a pipe.
    auto backoff = std::chrono::milliseconds(1);

    while (true) {
        bool pipes_open = in_write.open() || out_read.open() || err_read.open();
        if (!pipes_open && reaped) break;
        // After the final SIGKILL, a pipe still open once the child is gone belongs to a
        // descendant that left the group; waiting for it could take for ever.
        if (killed && reaped) {
            if (out_read.open()) drain(out_read, output.out, kBurst);
            if (err_read.open()) drain(err_read, output.err, kBurst);
            break;
        }

        std::optional<Clock::time_point> next;
        if (term_at && !output.timed_out) next = term_at;
        else if (kill_at && !killed) next = kill_at;

        if (!pipes_open && !next) {
            status = wait_blocking(pid);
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
        if (in_write.open()) {
            in_slot = static_cast<int>(count);
            fds[count++] = {in_write.get(), POLLOUT, 0};
        }
        if (out_read.open()) {
            out_slot = static_cast<int>(count);
            fds[count++] = {out_read.get(), POLLIN, 0};
        }
        if (err_read.open()) {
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
                    ssize_t n = write_no_sigpipe(in_write.get(), input.data() + input_offset,
                                                 input.size() - input_offset);
                    if (n > 0) input_offset += static_cast<std::size_t>(n);
                    if ((n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) ||
                        input_offset == input.size())
                        in_write.reset();
                } else {
                    in_write.reset();  // the child closed its standard input
                }
            }
            if (out_slot >= 0 && fds[out_slot].revents) drain(out_read, output.out, kBurst);
            if (err_slot >= 0 && fds[err_slot].revents) drain(err_read, output.err, kBurst);
        }

        auto now = Clock::now();
        if (term_at && !output.timed_out && now >= *term_at) {
            ::kill(-pid, SIGTERM);
            output.timed_out = true;
            kill_at = now + command.kill_grace;
            backoff = std::chrono::milliseconds(1);
        }
        if (kill_at && !killed && now >= *kill_at) {
            ::kill(-pid, SIGKILL);
            killed = true;
        }
        if (!pipes_open || output.timed_out) try_reap();
    }

    if (!reaped) status = wait_blocking(pid);
    record_status(output, status);
    return output;
}

void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace vesparol_common::proc
