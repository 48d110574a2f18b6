#include "agent-host/src/rt/reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
// glibc 2.36 declares pidfd_open without C linkage markers.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vesparol_agent_host::rt {

namespace proc = vesparol_common::proc;

namespace {

// Without pidfds the thread looks for exits at this pace, from the first step up to the
// last, starting again when a child is handed over.
constexpr std::chrono::milliseconds kFirstLook{1};
constexpr std::chrono::milliseconds kLongestLook{50};

// Reaps `pid` when it has exited: true once it is reaped (or cannot be: not ours any more).
bool reaped_now(pid_t pid) {
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    return r != 0;
}

// A killed child ends at once: waiting for it blocks only briefly.
void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

struct Reaper::Inside {
    struct Entry {
        pid_t pid;
        proc::UniqueFd pidfd;
    };

    std::mutex mutex;
    std::vector<Entry> entries;  // under `mutex`
    bool stopped = false;        // under `mutex`
    proc::UniqueFd wake;         // made with the thread
    std::thread thread;

    void poke() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake.get(), &one, sizeof one);
    }

    void run() {
        auto step = kFirstLook;
        while (true) {
            std::vector<pollfd> fds{{wake.get(), POLLIN, 0}};
            bool looking = false;
            {
                std::lock_guard lock(mutex);
                if (stopped) return;
                for (const auto& entry : entries) {
                    if (entry.pidfd.valid()) fds.push_back({entry.pidfd.get(), POLLIN, 0});
                    else looking = true;
                }
            }
            int timeout = looking ? static_cast<int>(step.count()) : -1;
            int ready = ::poll(fds.data(), fds.size(), timeout);
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto read = ::read(wake.get(), &count, sizeof count);
                step = kFirstLook;
            } else if (looking) {
                step = std::min(step * 2, kLongestLook);
            }
            std::lock_guard lock(mutex);
            std::erase_if(entries, [](const Entry& entry) { return reaped_now(entry.pid); });
        }
    }
};

// The wake-up descriptor is made now, with the run time, not with the first child: it is one
// of the run time's own, like its reactor's.
Reaper::Reaper() : inside_(std::make_unique<Inside>()) { inside_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

Reaper::~Reaper() { stop(); }

void Reaper::stop() {
    {
        std::lock_guard lock(inside_->mutex);
        if (inside_->stopped) return;
        inside_->stopped = true;
        if (inside_->thread.joinable()) inside_->poke();
    }
    if (inside_->thread.joinable()) inside_->thread.join();
    std::vector<Inside::Entry> left;
    {
        std::lock_guard lock(inside_->mutex);
        left.swap(inside_->entries);
    }
    for (const auto& entry : left) kill_and_reap(entry.pid);
}

void Reaper::watch(pid_t pid, int pidfd) {
    proc::UniqueFd owned(pidfd);
    std::unique_lock lock(inside_->mutex);
    if (inside_->stopped) {
        lock.unlock();
        kill_and_reap(pid);
        return;
    }
    if (!inside_->thread.joinable()) {
        if (!inside_->wake.valid()) {
            // Nothing to sleep on: the child is not left unreaped, at the price of a wait.
            lock.unlock();
            kill_and_reap(pid);
            return;
        }
        inside_->thread = std::thread([inside = inside_.get()] { inside->run(); });
    }
    inside_->entries.push_back({pid, std::move(owned)});
    inside_->poke();
}

void Reaper::adopt(proc::Spawned spawned) {
    spawned.in.reset();
    spawned.out.reset();
    spawned.err.reset();
    int pidfd = static_cast<int>(::pidfd_open(spawned.pid, 0));
    watch(spawned.pid, pidfd);
}

Reaper& Reaper::detached_programs() {
    // Never destroyed: what it looks after runs on its own, possibly until the process ends.
    static Reaper* const reaper = new Reaper();
    return *reaper;
}

}  // namespace vesparol_agent_host::rt
