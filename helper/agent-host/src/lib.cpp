#include "agent-host/src/lib.hpp"

#include <atomic>
#include <cstdio>
#include <string>

namespace vesparol_agent_host {

namespace {

// Filled at most once and never emptied, so it is read without a lock; the sink lives until
// the process ends.
std::atomic<const LogSink*> installed{nullptr};

std::string one_line(std::string_view text) {
    std::string line(text);
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    return line;
}

}  // namespace

void set_log(LogSink sink) {
    if (installed.load(std::memory_order_acquire) != nullptr) return;
    auto* candidate = new LogSink(std::move(sink));
    const LogSink* expected = nullptr;
    if (!installed.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) delete candidate;
}

void log_line(std::string_view text) {
    std::string line = one_line(text);
    if (const LogSink* sink = installed.load(std::memory_order_acquire)) {
        (*sink)(line);
        return;
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace vesparol_agent_host
