#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/lib.hpp"
#include "testkit/wait.hpp"

namespace vesparol_testkit {

// Collects the agent host's log lines while it lives. The first capture of the process
// installs a sink that hands each line to the capture alive at that moment (lines written
// while none lives are dropped). The sink is set once per process, so a test that installs
// a sink of its own must run in a process of its own, as the suites' registration with CTest
// does; a capture that finds another sink in place fails the test that made it.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
};

// Collects the lines written to the sinks it hands out, from any thread: suites give one to
// each object under test that takes a LogSink, and read that object's lines alone. Every
// sink shares the lines with the collector, so a sink kept by something that outlives the
// collector (a detached task, a thread still ending) stays safe to call.
class LineCollector {
public:
    LineCollector();

    vesparol_agent_host::LogSink sink() const;
    std::vector<std::string> lines() const;
    // Waits until some line contains `text`, or `limit` has passed; says whether one came.
    bool wait_for(std::string_view text, std::chrono::milliseconds limit = kEventLimit) const;
    // Waits until `ready` holds for the lines so far, or `limit` has passed; says whether it
    // held. `ready` runs with the lines locked, so it must not call back into the collector.
    bool wait_for(const std::function<bool(const std::vector<std::string>&)>& ready,
                  std::chrono::milliseconds limit = kEventLimit) const;

private:
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable added;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace vesparol_testkit
