// SIGINT, SIGTERM and SIGHUP end the tray application with 130 whenever they come: while it
// runs, while it tears down, after it left, and when a library fails fatally over the signal. Each case runs in a process of its own, since
// the last one ends the process from the signal handler.

#include <atomic>
#include <csignal>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/src/tray_start.hpp"
#include "testkit/wait.hpp"

namespace {

namespace tray_start = vesparol_helper_app::tray_start;
using namespace std::chrono_literals;

enum class When { Never, WhileWatching, AfterStop, AfterLeave };

struct SignalCase {
    const char* name;
    int signal;
    When when;
    int ended_with;  // the code the application ended with in order
    int want;        // the process's exit code
    bool fatal_error = false;  // a library fails fatally right after the signal's time
};

// A process that sees its handler called when it should not (or not when it should) exits 98;
// one that outlives a signal after leaving exits 99, or a fatal error after a signal 97.
[[noreturn]] void stop_signals_scenario(const SignalCase& c) {
    std::atomic<int> handled{0};
    tray_start::StopSignals signals([&handled] { handled.fetch_add(1); });
    if (c.when == When::WhileWatching) {
        ::raise(c.signal);
        vesparol_testkit::wait_until([&] { return handled.load() > 0; }, 10s);
    }
    if (c.fatal_error) {
        tray_start::StopSignals::end_if_caught();
        if (handled.load() > 0) ::_exit(97);
    }
    signals.stop();
    if (c.when == When::AfterStop) ::raise(c.signal);
    int code = signals.leave(c.ended_with);
    if (c.when == When::AfterLeave) {
        ::raise(c.signal);
        ::_exit(99);
    }
    if (handled.load() != (c.when == When::WhileWatching ? 1 : 0)) ::_exit(98);
    ::_exit(code);
}

class StopSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StopSignals, EndTheProcessWith130WheneverTheyCome) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stop_signals_scenario(GetParam()), ::testing::ExitedWithCode(GetParam().want), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopSignals,
    ::testing::Values(SignalCase{"NoSignalKeepsTheCode", SIGTERM, When::Never, 7, 7},
                      SignalCase{"TermWhileRunning", SIGTERM, When::WhileWatching, 0, 130},
                      SignalCase{"IntWhileRunning", SIGINT, When::WhileWatching, 0, 130},
                      SignalCase{"HupWhileRunning", SIGHUP, When::WhileWatching, 0, 130},
                      SignalCase{"TermDuringTeardown", SIGTERM, When::AfterStop, 0, 130},
                      SignalCase{"HupDuringTeardown", SIGHUP, When::AfterStop, 0, 130},
                      SignalCase{"TermAfterLeaving", SIGTERM, When::AfterLeave, 0, 130},
                      SignalCase{"IntAfterLeaving", SIGINT, When::AfterLeave, 0, 130},
                      SignalCase{"FatalErrorAfterTermEndsWith130", SIGTERM, When::WhileWatching, 0, 130, true},
                      SignalCase{"FatalErrorWithoutSignalIsLeftToTheLibrary", SIGTERM, When::Never, 5, 5, true}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

}  // namespace
