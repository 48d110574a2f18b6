/*
 * Answers questions about processes, threads and descriptors, mostly by reading /proc as it stands
 * at that moment. Entries may vanish during a scan, so directory errors end the count and
 * unreadable processes are passed over. Two helpers use process calls instead: one looks at a
 * child without reaping it, the other makes and reaps one.
 */
#include "testkit/process_helpers.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace vesparol_testkit {

bool process_dead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses and may hold anything.
    auto close = line.rfind(')');
    // For "42 (sh) Z 1" the last parenthesis is at index 6 and the state at index 8.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::size_t open_descriptor_count() {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++count;
    return count > 0 ? count - 1 : 0;  // the iterator's own descriptor
}

std::size_t thread_count() {
    // ThreadSanitizer starts a thread of its own with the process's first other thread, and
    // keeps it: one is started first, so that no count includes it by chance.
    [[maybe_unused]] static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++count;
    return count;
}

std::vector<pid_t> zombie_children() {
    std::vector<pid_t> zombies;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Only all-digit names in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        std::string line;
        // A process may end between the listing and this read; it is skipped.
        if (!stat || !std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        long parent = 0;
        if (rest >> state >> parent && state == 'Z' && parent == self) zombies.push_back(std::stoi(name));
    }
    return zombies;
}

bool child_reaped(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves an exited child waiting for its owner. ECHILD also comes back for a process
    // that was never our child.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

pid_t ended_process() {
    pid_t pid = ::fork();
    // _exit skips the exit handlers and buffered output copied from the parent, which would
    // otherwise run or be written twice.
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    // Once reaped, the id is free, so the system may later give it to a new process.
    return pid;
}

}  // namespace vesparol_testkit
