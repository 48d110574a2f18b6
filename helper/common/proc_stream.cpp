#include "common/proc_stream.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"

extern char** environ;

namespace vesparol_common::proc_stream {

namespace {

// How often the input writer looks whether it should give up on a child that reads nothing.
constexpr int kWriterPollMs = 50;

// A process started with a standard descriptor closed hands that number out to the next
// pipe, which the child's own stream set-up would then overwrite.
std::expected<UniqueFd, int> above_standard(int fd) {
    UniqueFd owned(fd);
    if (fd > STDERR_FILENO) return owned;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return std::unexpected(errno);
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    auto read = above_standard(fds[0]);
    auto write = above_standard(fds[1]);
    if (!read) return std::unexpected(read.error());
    if (!write) return std::unexpected(write.error());
    return Pipe{std::move(*read), std::move(*write)};
}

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

// execvp's search, but over the PATH the child will have, so that a child given an exact
// environment never runs a program only our PATH knows.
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
        std::string_view dir =
            std::string_view(search).substr(start, end == std::string::npos ? std::string::npos : end - start);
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

// Writes to a pipe whose reader may be gone without SIGPIPE ending this process, whatever
// the process's own disposition: the signal is blocked on this thread for the write, and
// one that the write raised is taken back.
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

// Feeds the whole input, then closes the pipe. Gives up when the pipe breaks or when told
// to (the child was reaped, yet a descendant keeps the pipe open without reading).
void feed(UniqueFd fd, std::string input, const std::atomic<bool>& give_up) {
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    std::size_t offset = 0;
    while (offset < input.size() && !give_up.load()) {
        ssize_t n = write_no_sigpipe(fd.get(), input.data() + offset, input.size() - offset);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd.get(), POLLOUT, 0};
            ::poll(&p, 1, kWriterPollMs);
            continue;
        }
        return;  // the child closed its standard input
    }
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

}  // namespace

// ---- UniqueFd ----

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// ---- ExitStatus ----

ExitStatus ExitStatus::from_wait(int status) {
    ExitStatus out;
    if (WIFEXITED(status)) {
        out.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
        out.core_dumped = WCOREDUMP(status);
    }
    return out;
}

std::string signal_name(int signal) {
    const char* abbrev = ::sigabbrev_np(signal);
    if (abbrev == nullptr) return fmt::format("SIG{}", signal);
    return fmt::format("SIG{}", abbrev);
}

std::string ExitStatus::text() const {
    if (code) return fmt::format("exit status: {}", *code);
    if (signal)
        return fmt::format("signal: {} ({}){}", *signal, signal_name(*signal), core_dumped ? " (core dumped)" : "");
    return "exit status: unknown";
}

// ---- Child ----

struct Child::State {
    pid_t pid = -1;
    bool reaped = false;
    ExitStatus status;
    UniqueFd out;
    UniqueFd err;
    std::atomic<bool> give_up_input{false};
    std::thread writer;

    void finish_input() {
        give_up_input.store(true);
        if (writer.joinable()) writer.join();
    }

    ~State() {
        if (pid > 0 && !reaped) {
            ::kill(-pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            reaped = true;
        }
        finish_input();
    }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

std::expected<Child, std::string> Child::start(const Options& options) {
    auto fail = [](int err) { return std::unexpected(files::error_text(err)); };

    auto resolved = find_program(options.program, options.env);
    if (!resolved) return fail(resolved.error());

    SpawnActions actions;
    SpawnAttr attr;
    if (!actions.ok() || !attr.ok()) return fail(ENOMEM);

    UniqueFd in_write, out_read, err_read;
    UniqueFd in_child, out_child, err_child;
    if (options.input) {
        auto p = make_pipe();
        if (!p) return fail(p.error());
        in_child = std::move(p->read);
        in_write = std::move(p->write);
        ::posix_spawn_file_actions_adddup2(actions.get(), in_child.get(), STDIN_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.pipe_stdout) {
        auto p = make_pipe();
        if (!p) return fail(p.error());
        out_read = std::move(p->read);
        out_child = std::move(p->write);
        ::posix_spawn_file_actions_adddup2(actions.get(), out_child.get(), STDOUT_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (options.pipe_stderr) {
        auto p = make_pipe();
        if (!p) return fail(p.error());
        err_read = std::move(p->read);
        err_child = std::move(p->write);
        ::posix_spawn_file_actions_adddup2(actions.get(), err_child.get(), STDERR_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::string cwd;
    if (options.cwd) {
        cwd = options.cwd->string();
        ::posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str());
    }

    // A group of its own, so that stopping the child reaches everything it started; and a
    // clean signal state, since our ignored SIGPIPE or blocked signals must not leak into it.
    sigset_t empty_set, default_set;
    sigemptyset(&empty_set);
    sigemptyset(&default_set);
    sigaddset(&default_set, SIGPIPE);
    ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(attr.get(), 0);
    ::posix_spawnattr_setsigmask(attr.get(), &empty_set);
    ::posix_spawnattr_setsigdefault(attr.get(), &default_set);

    std::vector<char*> argv;
    argv.reserve(options.args.size() + 2);
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    char** env = environ;
    if (options.env) {
        envp.reserve(options.env->size() + 1);
        for (const auto& entry : *options.env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = 0;
    // glibc's posix_spawn hands back the exec's own error, so a program that cannot start
    // is reported here and never looks like a child that failed.
    int spawn_error = ::posix_spawn(&pid, resolved->c_str(), actions.get(), attr.get(), argv.data(), env);
    in_child.reset();
    out_child.reset();
    err_child.reset();
    if (spawn_error != 0) return fail(spawn_error);

    auto state = std::make_unique<State>();
    state->pid = pid;
    state->out = std::move(out_read);
    state->err = std::move(err_read);
    if (in_write.valid()) {
        State* raw = state.get();
        state->writer = std::thread([fd = std::move(in_write), input = *options.input, raw]() mutable {
            feed(std::move(fd), std::move(input), raw->give_up_input);
        });
    }
    return Child(std::move(state));
}

pid_t Child::pid() const { return state_->pid; }

UniqueFd Child::take_stdout() { return std::move(state_->out); }
UniqueFd Child::take_stderr() { return std::move(state_->err); }

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
    if (state_->reaped) return state_->status;
    int status = 0;
    pid_t r;
    do r = ::waitpid(state_->pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(files::error_text(errno));
    if (r == 0) return std::optional<ExitStatus>{};
    state_->reaped = true;
    state_->status = ExitStatus::from_wait(status);
    state_->finish_input();
    return state_->status;
}

std::expected<ExitStatus, std::string> Child::wait() {
    if (state_->reaped) return state_->status;
    int status = 0;
    while (::waitpid(state_->pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(files::error_text(errno));
    }
    state_->reaped = true;
    state_->status = ExitStatus::from_wait(status);
    state_->finish_input();
    return state_->status;
}

void Child::signal_group(int signal) const {
    if (state_->reaped) return;
    ::kill(-state_->pid, signal);
}

// ---- LineReader ----

LineReader::LineReader(UniqueFd fd, std::size_t buffer_size, std::chrono::milliseconds poll_every)
    : fd_(std::move(fd)), chunk_(buffer_size == 0 ? 1 : buffer_size), poll_every_(poll_every) {}

std::optional<std::string> LineReader::next(const std::atomic<bool>& quit) {
    auto take_line = [&](std::size_t newline) {
        std::size_t end = newline;
        if (end > 0 && buffer_[end - 1] == '\r') --end;
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, newline + 1);
        return line;
    };

    while (true) {
        if (std::size_t nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
            scanned_ = 0;
            return take_line(nl);
        }
        scanned_ = buffer_.size();
        if (ended_ || !fd_.valid()) {
            fd_.reset();
            if (buffer_.empty()) return std::nullopt;
            std::string last = std::move(buffer_);
            buffer_.clear();
            scanned_ = 0;
            return last;
        }
        if (quit.load()) {
            fd_.reset();
            buffer_.clear();
            scanned_ = 0;
            return std::nullopt;
        }
        pollfd p{fd_.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(poll_every_.count()));
        if (ready < 0 && errno != EINTR) {
            ended_ = true;
            continue;
        }
        if (ready <= 0) continue;
        std::size_t old = buffer_.size();
        buffer_.resize(old + chunk_);
        ssize_t n = ::read(fd_.get(), buffer_.data() + old, chunk_);
        if (n > 0) {
            buffer_.resize(old + static_cast<std::size_t>(n));
            continue;
        }
        buffer_.resize(old);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        ended_ = true;  // the end of the stream, or a read error that will not go away
    }
}

}  // namespace vesparol_common::proc_stream
