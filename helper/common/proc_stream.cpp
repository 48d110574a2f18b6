/*
 * Starts a child through `proc::spawn` and keeps its process id, output pipes and exit status in
 * one heap-allocated state, shared with a thread that writes the child's input. The caller takes
 * the output ends, reads them with a line reader, and polls or blocks for the exit. Reaping
 * records the status, then stops and joins the writer. Destroying a state that was not reaped
 * kills the group first, so the wait that follows cannot hang on a child that runs on.
 */
#include "common/proc_stream.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/proc_detail.hpp"

namespace vesparol_common::proc_stream {

namespace {

// How often the input writer looks whether it should give up on a child that reads nothing.
constexpr int kWriterPollMs = 50;

// Feeds the whole input, then closes the pipe. Gives up when the pipe breaks or when told
// to (the child was reaped, yet a descendant keeps the pipe open without reading).
void feed(UniqueFd fd, std::string input, const std::atomic<bool>& give_up) {
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    // A write may take only part of the input: if 65536 of 100000 bytes fit, the offset moves to
    // 65536 and the next write offers the remaining 34464.
    std::size_t offset = 0;
    while (offset < input.size() && !give_up.load()) {
        ssize_t n = proc::detail::write_no_sigpipe(fd.get(), input.data() + offset, input.size() - offset);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The pipe is full. Waiting for room with a time limit, instead of in a blocking write,
        // brings the loop back to its `give_up` test.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd.get(), POLLOUT, 0};
            ::poll(&p, 1, kWriterPollMs);
            continue;
        }
        return;  // the child closed its standard input
    }
}

}  // namespace

// ---- ExitStatus ----

ExitStatus ExitStatus::from_wait(int status) {
    // A status that is neither an exit nor a death by signal leaves both fields empty, which
    // `text` words as unknown.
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
    // The name comes without its prefix ("KILL" for 9), and null means the number has none.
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
    // The process id doubles as the group id, so its negative addresses the whole group. It may be
    // signalled only while `reaped` is false, because the system can reuse it afterwards.
    pid_t pid = -1;
    bool reaped = false;
    ExitStatus status;
    UniqueFd out;
    UniqueFd err;
    std::atomic<bool> give_up_input{false};
    std::thread writer;

    // Safe to repeat: after the first join the thread is no longer joinable. The flag must be set
    // before the join, or a writer facing a full pipe might never return.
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
        // The join must come before the members go away: the writer reads `give_up_input` through
        // a plain pointer, and destroying a joinable thread ends the program.
        finish_input();
    }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because `State` is complete only in this file, and the unique pointer needs that
// to delete it. Assigning over a child destroys its old state, which kills that child if it was
// not reaped.
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

std::expected<Child, std::string> Child::start(const Options& options) {
    auto fail = [](int err) { return std::unexpected(files::error_text(err)); };

    auto spawned = proc::spawn({.program = options.program,
                                        .args = options.args,
                                        .env = options.env,
                                        .cwd = options.cwd,
                                        .pipe_stdin = options.input.has_value(),
                                        .pipe_stdout = options.pipe_stdout,
                                        .pipe_stderr = options.pipe_stderr});
    if (!spawned) return fail(spawned.error());

    auto state = std::make_unique<State>();
    state->pid = spawned->pid;
    state->out = std::move(spawned->out);
    state->err = std::move(spawned->err);
    if (spawned->in.valid()) {
        // The thread points at the state, not at the `Child`, so moving the `Child` leaves the
        // pointer valid. The input is copied because `options` may be gone while the thread still
        // writes.
        State* raw = state.get();
        state->writer = std::thread([fd = std::move(spawned->in), input = *options.input, raw]() mutable {
            feed(std::move(fd), std::move(input), raw->give_up_input);
        });
    }
    return Child(std::move(state));
}

pid_t Child::pid() const { return state_->pid; }

UniqueFd Child::take_stdout() { return std::move(state_->out); }
UniqueFd Child::take_stderr() { return std::move(state_->err); }

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
    // A second waitpid on a reaped child would fail, so the stored status answers.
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

// Input keeps flowing from the writer thread while this blocks. Piped output does not drain
// itself: a child stuck on a full output pipe never exits, so someone must read it.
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
        // With "ab\r\ncd" the line feed is at 3, `end` drops to 2, the line is "ab", and erasing 4
        // bytes leaves "cd".
        if (end > 0 && buffer_[end - 1] == '\r') --end;
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, newline + 1);
        return line;
    };

    while (true) {
        if (std::size_t nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
            // The remaining bytes may already hold further lines, so the next search starts from
            // the front.
            scanned_ = 0;
            return take_line(nl);
        }
        scanned_ = buffer_.size();
        // Checked only after the search, so complete lines still in the buffer go out before the
        // unterminated last one.
        if (ended_ || !fd_.valid()) {
            fd_.reset();
            if (buffer_.empty()) return std::nullopt;
            std::string last = std::move(buffer_);
            buffer_.clear();
            scanned_ = 0;
            return last;
        }
        // Complete lines already buffered are still handed out after `quit` is set; only an
        // unfinished one is dropped.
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
        // The buffer grows by a full chunk for the read, then shrinks to what arrived: 10 bytes
        // held and 100 read leave 110.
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
