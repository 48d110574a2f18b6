/*
 * Holds one table of programs for the whole process, guarded by a mutex, and decides whether a
 * program can be executed. Callers get a copy of the table, so a later install leaves copies
 * already handed out unchanged.
 */
#include "src/system.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include <unistd.h>

namespace vesparol_helper::system {

namespace {
std::mutex table_mutex;
Programs table;
}  // namespace

Programs programs() {
    std::lock_guard lock(table_mutex);
    return table;
}

void install(Programs replacement) {
    std::lock_guard lock(table_mutex);
    table = std::move(replacement);
}

bool runnable(const std::string& program) {
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty PATH entry, as in "/bin::/usr/bin", means the current folder.
        if (dir.empty()) dir = ".";
        if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

}  // namespace vesparol_helper::system
