#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/proc_stream.hpp"
#include "testkit/temp_home.hpp"

// A display of its own for a desktop test: a virtual X server that picks a free display
// number (reported through -displayfd), takes no TCP connections, and is stopped with the
// session; the person's folders (home, data, configuration, runtime) are fresh per case.
// The session bus is the one the test script runs the suites under, when there is one.
namespace vesparol_testkit::shell {

// The first line a helper process of a test writes to `fd` (Xvfb's display number, a bus
// daemon's address), without its line break; none when it is empty, the stream ends, or
// `limit` passes first.
std::optional<std::string> read_first_line(int fd, std::chrono::milliseconds limit);

class DesktopSession {
public:
    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Why no display could be had (no Xvfb, or it did not start); empty when it runs.
    const std::string& unavailable() const { return unavailable_; }
    const std::string& display() const { return display_; }
    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path runtime() const { return home_.path() / "run"; }

    // The environment of a program shown on this display: nothing of the test's own but
    // the session bus.
    std::vector<std::string> environment() const;

private:
    TempHome home_;
    std::optional<vesparol_common::proc_stream::Child> server_;
    std::string display_;
    std::string unavailable_;
};

}  // namespace vesparol_testkit::shell
