/*
 * Collects the agent host's log lines for tests in two ways. One process-wide sink, installed
 * once, feeds the single list that a living LogCapture opens and its destructor closes; a
 * LineCollector hands out sinks of its own, which share its lock, lines and wake-up signal.
 */
#include "testkit/log_capture.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "agent-host/src/lib.hpp"

namespace vesparol_testkit {

namespace {

constexpr std::string_view kProbe = "testkit: log capture probe";

std::mutex& capture_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The lines of the capture alive now; none while no capture lives.
std::optional<std::vector<std::string>>& current() {
    static std::optional<std::vector<std::string>> lines;
    return lines;
}

}  // namespace

// A new capture starts an empty list even while another lives; the two then share it, and the
// first to end closes it for both.
LogCapture::LogCapture() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        vesparol_agent_host::set_log([](std::string_view line) {
            std::lock_guard lock(capture_mutex());
            if (current()) current()->emplace_back(line);
        });
    });
    {
        std::lock_guard lock(capture_mutex());
        current().emplace();
    }
    // Written with the lock released, since the sink takes the same mutex. If another sink took
    // the line, the list is still empty here and the test fails.
    vesparol_agent_host::log_line(kProbe);
    std::lock_guard lock(capture_mutex());
    if (current()->size() != 1 || current()->front() != kProbe)
        ADD_FAILURE() << "another log sink was installed in this process before the test kit's; run this test alone";
    current()->clear();
}

LogCapture::~LogCapture() {
    std::lock_guard lock(capture_mutex());
    current().reset();
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(capture_mutex());
    return current() ? *current() : std::vector<std::string>{};
}

LineCollector::LineCollector() : shared_(std::make_shared<Shared>()) {}

vesparol_agent_host::LogSink LineCollector::sink() const {
    return [shared = shared_](std::string_view line) {
        {
            std::lock_guard lock(shared->mutex);
            shared->lines.emplace_back(line);
        }
        // Wakes waiters after the lock is released, so they can take it at once.
        shared->added.notify_all();
    };
}

std::vector<std::string> LineCollector::lines() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lines;
}

bool LineCollector::wait_for(std::string_view text, std::chrono::milliseconds limit) const {
    return wait_for(
        [text](const std::vector<std::string>& lines) {
            return std::ranges::any_of(lines, [text](const std::string& line) { return line.contains(text); });
        },
        limit);
}

bool LineCollector::wait_for(const std::function<bool(const std::vector<std::string>&)>& ready,
                             std::chrono::milliseconds limit) const {
    std::unique_lock lock(shared_->mutex);
    // The condition is tested before the first wait, so lines already collected count.
    return shared_->added.wait_for(lock, limit, [&] { return ready(shared_->lines); });
}

}  // namespace vesparol_testkit
