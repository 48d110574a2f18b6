#include "common/proc_detail.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace vesparol_common::proc {

namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A process started with a standard descriptor closed hands that number out to the next
// pipe; in the child such a pipe end would be overwritten by another stream's set-up.
std::expected<UniqueFd, int> above_standard(int fd) {
    UniqueFd owned(fd);
    if (fd > STDERR_FILENO) return owned;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return std::unexpected(errno);
    return UniqueFd(moved);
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

// Sets up one standard stream of the child: a pipe whose other end is ours, or /dev/null.
// `child_reads` tells which end of the pipe the child gets.
std::expected<void, int> stream(SpawnActions& actions, int target, bool piped, bool child_reads, UniqueFd& ours,
                                UniqueFd& theirs) {
    if (!piped) {
        ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
        return {};
    }
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    theirs = std::move(child_reads ? p->read : p->write);
    ours = std::move(child_reads ? p->write : p->read);
    ::posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), target);
    return {};
}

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

// The search execvp would do, but over the PATH the child will actually have, so that
// a command given an exact environment never runs a program only our PATH knows.
// Without any PATH the system's default search path applies, as for execvp.
std::expected<std::string, int> detail::find_program(const std::string& program,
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

std::expected<Spawned, int> spawn(const SpawnRequest& request) {
    auto resolved = detail::find_program(request.program, request.env);
    if (!resolved) return std::unexpected(resolved.error());

    SpawnActions actions;
    SpawnAttr attr;
    if (!actions.ok() || !attr.ok()) return std::unexpected(ENOMEM);

    // The child's ends are closed here once it has started (or failed to).
    Spawned spawned;
    UniqueFd in_child, out_child, err_child;
    if (auto s = stream(actions, STDIN_FILENO, request.pipe_stdin, true, spawned.in, in_child); !s)
        return std::unexpected(s.error());
    if (auto s = stream(actions, STDOUT_FILENO, request.pipe_stdout, false, spawned.out, out_child); !s)
        return std::unexpected(s.error());
    if (auto s = stream(actions, STDERR_FILENO, request.pipe_stderr, false, spawned.err, err_child); !s)
        return std::unexpected(s.error());
    std::string cwd;
    if (request.cwd) {
        cwd = request.cwd->string();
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
    argv.reserve(request.args.size() + 2);
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    char** env = environ;
    if (request.env) {
        envp.reserve(request.env->size() + 1);
        for (const auto& entry : *request.env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        env = envp.data();
    }

    // glibc's posix_spawn waits for the exec and hands back its error, so a program
    // that cannot start is reported here and never looks like a child that failed.
    int spawn_error = ::posix_spawn(&spawned.pid, resolved->c_str(), actions.get(), attr.get(), argv.data(), env);
    in_child.reset();
    out_child.reset();
    err_child.reset();
    if (spawn_error != 0) return std::unexpected(spawn_error);
    return spawned;
}

ssize_t detail::write_no_sigpipe(int fd, const char* data, std::size_t size) {
    // The signal is blocked on this thread for the write, and one that the write raised
    // is taken back; one that was already pending stays for its owner.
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

}  // namespace vesparol_common::proc
