#pragma once

#include <string>
#include <vector>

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

}  // namespace vesparol_testkit
