#include "common/system.hpp"

#include <mutex>

#include <fmt/format.h>

#include "common/proc.hpp"

namespace vesparol_common::system {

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

std::string opener(const Programs& from) { return from.system_open ? from.open : from.xdg_open; }

std::vector<std::string> caffeinate_args(pid_t pid) { return {"-i", "-w", fmt::format("{}", pid)}; }

std::vector<std::string> ps_listing_args(const Programs& from) {
    return {"-A", from.system_ps ? "-E" : "e", "-ww", "-o", "pid=,ppid=,command="};
}

// A folder of that name is no program: only what the process runner would start counts.
bool runnable(const std::string& program) { return vesparol_common::proc::locate(program).has_value(); }

}  // namespace vesparol_common::system
