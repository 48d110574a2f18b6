/*
 * Decides by a file lock which start keeps running and lets a later one pass its arguments to it
 * over a Unix socket. The folder must have passed prepare_folder before claim is called. claim
 * returns either a Primary, which owns the lock and the listening socket, or the result of sending
 * one frame and waiting for "ok". A Primary answers only once listen has started its thread, where
 * serve checks the peer, reads the frame and passes the decoded arguments on; connections made
 * earlier wait in the socket's queue.
 */
#include "app/src/instance.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

namespace vesparol_helper_app::instance {

namespace {

using Clock = std::chrono::steady_clock;
using vesparol_common::json::Json;

// Never negative, because poll takes a negative time-out as waiting for ever. Part milliseconds
// are cut off, so 0.9 ms left gives 0 and poll only looks once.
int instance_remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Reads exactly `size` bytes before the deadline; false on end, error or time-out.
bool instance_read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < size) {
        pollfd p{fd, POLLIN, 0};
        // The time left is worked out anew in each round, so a peer that sends byte by byte, or a
        // signal, does not extend the deadline.
        int ready = ::poll(&p, 1, instance_remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed its end before `size` bytes came.
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends the whole of `bytes`, going on after a short write with what remains. MSG_NOSIGNAL turns a
// peer that has gone into an error return instead of a SIGPIPE.
bool instance_write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The kernel supplies these credentials, not the peer, so both ends use them: the later start to
// check the listener, the first start to check who connected.
std::optional<uid_t> instance_peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

std::expected<sockaddr_un, std::string> instance_address(const fs::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = socket.native();
    // The path must leave room for its closing NUL: with Linux's 108-byte sun_path, 107 bytes fit
    // and 108 are refused. The copy below therefore takes size + 1 bytes.
    if (text.size() >= sizeof address.sun_path)
        return std::unexpected("the instance socket's path is too long: " + vesparol_common::text::quoted(text));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Puts the body's length in front as four bytes, highest first, which serve puts together again. A
// body of 300 bytes (0x012C) gets the head 00 00 01 2C.
std::string instance_frame(std::string_view body) {
    std::string frame(4, '\0');
    auto size = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
    frame.append(body);
    return frame;
}

// The error code is a parameter because callers close descriptors first, which may change errno.
std::string instance_failure(std::string_view what, const fs::path& path, int err) {
    return std::string(what) + " " + vesparol_common::text::quoted(vesparol_common::files::path_text(path)) + ": " +
           vesparol_common::files::error_text(err);
}

// The lock is taken: this start is the first. A socket left by a start that was killed
// would refuse every bind, so it goes first.
std::expected<std::unique_ptr<Primary>, std::string> instance_become_primary(int lock_fd, const fs::path& dir,
                                                                             Timings timings) {
    // From here `lock_fd` belongs to this function: each failure closes it, which frees the lock
    // for another start, and success passes it to the Primary.
    fs::path socket = dir / "instance.sock";
    auto address = instance_address(socket);
    if (!address) {
        ::close(lock_fd);
        return std::unexpected(address.error());
    }
    // Only the holder of the lock may do this; without it, the socket of a running first start
    // could be removed. A missing file is the normal case after an orderly end.
    if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
        int err = errno;
        ::close(lock_fd);
        return std::unexpected(instance_failure("could not remove", socket, err));
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(fd, 16) != 0) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        ::close(lock_fd);
        return std::unexpected(instance_failure("could not listen on", socket, err));
    }
    return std::make_unique<Primary>(lock_fd, fd, std::move(socket), timings);
}

// NotYet is the only result that claim tries again. Refused covers every other failure, including
// a listener of another user and a missing or wrong answer.
enum class Attempt { Delivered, Refused, NotYet };

// One attempt to hand the frame to the first start: NotYet while nobody listens.
Attempt instance_try_deliver(const sockaddr_un& address, const std::string& frame, Clock::time_point deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Attempt::Refused;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int err = errno;
        ::close(fd);
        // ENOENT means the socket is not bound yet; ECONNREFUSED means its file exists but nobody
        // listens on it, as between bind and listen or after the first start was killed.
        return (err == ENOENT || err == ECONNREFUSED || err == EAGAIN) ? Attempt::NotYet : Attempt::Refused;
    }
    // Only a listener of this user may receive the arguments.
    auto uid = instance_peer_uid(fd);
    bool ok = uid && *uid == ::getuid() && instance_write_all(fd, frame);
    char answer[2];
    // The answer shares the deadline of the whole claim, so time spent on earlier attempts
    // shortens this wait.
    ok = ok && instance_read_exact(fd, answer, 2, deadline) && std::string_view(answer, 2) == "ok";
    ::close(fd);
    return ok ? Attempt::Delivered : Attempt::Refused;
}

}  // namespace

std::string encode(const Handover& handover) {
    Json body = Json::object();
    body["args"] = handover.args;
    body["cwd"] = handover.cwd;
    return vesparol_common::json::compact(body);
}

// Takes a body only when both keys are present with the right types. Other keys are ignored, and
// an empty list of arguments is valid.
std::optional<Handover> decode(std::string_view body) {
    auto read = vesparol_common::json::parse_strict(body);
    if (!read || !read->is_object()) return std::nullopt;
    const Json& parsed = *read;
    auto args = parsed.find("args");
    auto cwd = parsed.find("cwd");
    if (args == parsed.end() || !args->is_array() || cwd == parsed.end() || !cwd->is_string()) return std::nullopt;
    Handover out;
    for (const auto& a : *args) {
        // One argument that is not a string rejects the whole handover, so the receiver never sees
        // a shortened list.
        if (!a.is_string()) return std::nullopt;
        out.args.push_back(a.get<std::string>());
    }
    out.cwd = cwd->get<std::string>();
    return out;
}

fs::path folder(const fs::path& helper_home) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty value fails this test too, since its first character is the closing NUL.
    if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime) / "vesparol-helper";
    return helper_home / ".run";
}

std::expected<void, std::string> prepare_folder(const fs::path& dir) {
    // An existing entry is no error yet; the checks below decide whether it will do.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        // The helper home may not exist yet when the folder lives inside it.
        if (errno != ENOENT) return std::unexpected(instance_failure("could not create", dir, errno));
        if (auto made = vesparol_common::files::create_dirs(dir.parent_path()); !made) return std::unexpected(made.error());
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(instance_failure("could not create", dir, errno));
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a folder is reported as not a folder.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(instance_failure("could not read", dir, errno));
    std::string shown = vesparol_common::text::quoted(vesparol_common::files::path_text(dir));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(shown + " is not a folder");
    if (st.st_uid != ::getuid()) return std::unexpected(shown + " belongs to another user");
    // The mask includes the set-user, set-group and sticky bits, so 02700 is refused as well as
    // 0750.
    if ((st.st_mode & 07777) != 0700) return std::unexpected(shown + " may be used by other users (its mode is not 0700)");
    return {};
}

// Each round tries the lock first and the socket second, so a start that finds the first one dying
// can take its place. The socket's address is checked before the loop, so a path that is too long
// fails without creating the lock file.
std::expected<Outcome, std::string> claim(const fs::path& dir, const Handover& handover, Timings timings) {
    fs::path lock = dir / "instance.lock";
    auto address = instance_address(dir / "instance.sock");
    if (!address) return std::unexpected(address.error());
    const std::string frame = instance_frame(encode(handover));
    const auto deadline = Clock::now() + timings.hand_over;
    for (;;) {
        // O_CLOEXEC matters for the lock: a flock belongs to the open file, so a program started
        // later that inherited the descriptor would keep it held after this process ends. The lock
        // file stays on disk; only the lock on it counts.
        int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock_fd < 0) return std::unexpected(instance_failure("could not open", lock, errno));
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            auto primary = instance_become_primary(lock_fd, dir, timings);
            if (!primary) return std::unexpected(primary.error());
            return Outcome{std::move(*primary), false};
        }
        int err = errno;
        ::close(lock_fd);
        // EWOULDBLOCK alone means that another start holds the lock; other errors would not go
        // away by trying again.
        if (err != EWOULDBLOCK) return std::unexpected(instance_failure("could not lock", lock, err));
        // Another start holds the lock; it may not listen yet, or may just have died, in
        // which case the next round takes the lock.
        Attempt attempt = instance_try_deliver(*address, frame, deadline);
        if (attempt != Attempt::NotYet) return Outcome{nullptr, attempt == Attempt::Delivered};
        // Gives up when the pause would reach the deadline. With the default times, no new pause
        // starts once 4980 ms have passed.
        if (Clock::now() + timings.retry >= deadline) return Outcome{nullptr, false};
        std::this_thread::sleep_for(timings.retry);
    }
}

// Takes over both descriptors and the socket's file; the destructor closes and removes them.
Primary::Primary(int lock_fd, int listen_fd, fs::path socket, Timings timings)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      wake_fd_(::eventfd(0, EFD_CLOEXEC)),
      socket_(std::move(socket)),
      timings_(timings) {}

// The order matters. The thread is woken through the eventfd and joined before the descriptors it
// polls are closed. The socket's file goes before the lock, since the next holder may bind the
// same path at once and would otherwise lose its new socket.
Primary::~Primary() {
    // False when listen was never called; then there is no thread to wake.
    if (listener_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
        listener_.join();
    }
    ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    ::unlink(socket_.c_str());
    ::close(lock_fd_);
}

void Primary::listen(Receiver receiver) {
    // Stored before the thread starts, so the thread reads it without a lock.
    receiver_ = std::move(receiver);
    listener_ = vesparol_common::thread::spawn([this] {
        for (;;) {
            pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            int ready = ::poll(p, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            // The wake-up is looked at before the listening socket, so a waiting connection does
            // not delay the end.
            if (ready < 0 || (p[1].revents & POLLIN) != 0) return;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Peers are served one after another on this thread, which keeps their order; a slow
            // frame or receiver holds up those behind it.
            serve(fd);
            ::close(fd);
        }
    });
}

void Primary::serve(int fd) {
    auto uid = instance_peer_uid(fd);
    if (!uid || *uid != ::getuid()) return;
    const auto deadline = Clock::now() + timings_.read_frame;
    // Unsigned bytes keep a value of 0x80 or more from being sign-extended when the length is put
    // together.
    unsigned char head[4];
    if (!instance_read_exact(fd, reinterpret_cast<char*>(head), 4, deadline)) return;
    std::uint32_t size = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                         (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    // Checked before the body is allocated, so the peer's number cannot ask for more than
    // kMaxFrame: 65536 passes, 65537 does not.
    if (size > kMaxFrame) return;
    std::string body(size, '\0');
    if (!instance_read_exact(fd, body.data(), size, deadline)) return;
    auto handover = decode(body);
    if (!handover) return;
    // The answer goes out before the receiver runs, so the later start can end without waiting for
    // that work. "ok" thus means received and decoded, not acted upon.
    instance_write_all(fd, "ok");
    receiver_(std::move(*handover));
}

}  // namespace vesparol_helper_app::instance
