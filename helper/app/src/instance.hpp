#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

// One tray application per user: the first start holds a lock for its whole life and
// listens on a socket beside it; a later start hands its arguments over and ends.
namespace vesparol_helper_app::instance {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxFrame = 64 * 1024;

struct Timings {
    // How long a later start keeps trying to reach the first and waits for its answer.
    std::chrono::milliseconds hand_over{5000};
    // Pause between attempts to connect while the first start is not listening yet.
    std::chrono::milliseconds retry{20};
    // How long the first start waits for a connected peer's whole frame.
    std::chrono::milliseconds read_frame{5000};
};

// What a later start hands over.
struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};

// The frame's body: {"args":[…],"cwd":…}.
std::string encode(const Handover& handover);
std::optional<Handover> decode(std::string_view body);

// `$XDG_RUNTIME_DIR/vesparol-helper` when that variable names an absolute folder, else the
// helper home's ".run".
fs::path folder(const fs::path& helper_home);

// Creates `dir` (0700) when missing and accepts it only as a real folder of this user with
// mode 0700; the error says why not.
std::expected<void, std::string> prepare_folder(const fs::path& dir);

using Receiver = std::function<void(Handover)>;

// The first start: holds "instance.lock" and answers on "instance.sock" until destroyed,
// which removes the socket before it lets the lock go.
class Primary {
public:
    Primary(int lock_fd, int listen_fd, fs::path socket, Timings timings);
    ~Primary();
    Primary(const Primary&) = delete;
    Primary& operator=(const Primary&) = delete;

    // Hands every later start's arguments to `receiver`, on the listening thread, in the
    // order they arrive; peers of another user and frames over kMaxFrame are dropped
    // unanswered. Call once.
    void listen(Receiver receiver);

private:
    void serve(int fd);

    int lock_fd_;
    int listen_fd_;
    int wake_fd_;
    fs::path socket_;
    Timings timings_;
    Receiver receiver_;
    std::thread listener_;
};

// The outcome of a start: the first (holding the instance), or a later one whose arguments
// were delivered (or not, when the first never answered in time).
struct Outcome {
    std::unique_ptr<Primary> primary;  // set when this start is the first
    bool delivered = false;
};

// Claims the instance in `dir` (prepared by prepare_folder) or hands `handover` to the one
// that holds it. The error is a whole sentence.
std::expected<Outcome, std::string> claim(const fs::path& dir, const Handover& handover, Timings timings = {});

}  // namespace vesparol_helper_app::instance
