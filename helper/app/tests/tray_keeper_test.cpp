// When the desktop shell replaces a tray indicator that never connected to the tray host.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/shell/tray_keeper.hpp"

namespace {

using vesparol_helper_app::shell::TrayKeeper;
using Step = TrayKeeper::Step;
using namespace std::chrono_literals;

// One check: the host's presence and the indicator's connection as seen then, the step the
// keeper answers and the time it then waits until the next check.
struct Check {
    bool host;
    bool connected;
    Step step;
    // Read after the check, so a Replace row already carries the lengthened time.
    std::chrono::milliseconds next;
};

struct Case {
    std::string name;
    std::vector<Check> checks;
};

// In these rows only a replacement lengthens the interval; Keep and Done leave it alone. With a
// host and no connection throughout, the steps go Keep at 100ms, Replace to 200ms, Keep at 200ms,
// Replace to 400ms. A check without a host breaks the row of two, so the next one with a host is
// again only the first.
TEST(TrayKeeper, RepliesToEachCheckInTurn) {
    const std::vector<Case> cases{
        {"connected at the first check: done",
         {{true, true, Step::Done, 100ms}}},
        {"no host: kept however long it lasts",
         {{false, false, Step::Keep, 100ms}, {false, false, Step::Keep, 100ms}, {false, false, Step::Keep, 100ms}}},
        {"a host and no connection at two checks in a row: replaced, checks twice as far apart",
         {{true, false, Step::Keep, 100ms}, {true, false, Step::Replace, 200ms}}},
        {"the replacement connects: done",
         {{true, false, Step::Keep, 100ms}, {true, false, Step::Replace, 200ms}, {true, true, Step::Done, 200ms}}},
        {"a replacement gets two checks of its own before the next",
         {{true, false, Step::Keep, 100ms},
          {true, false, Step::Replace, 200ms},
          {true, false, Step::Keep, 200ms},
          {true, false, Step::Replace, 400ms}}},
        {"the host going away between the two checks starts the count anew",
         {{true, false, Step::Keep, 100ms},
          {false, false, Step::Keep, 100ms},
          {true, false, Step::Keep, 100ms},
          {true, false, Step::Replace, 200ms}}},
        {"the time between checks stops growing at the longest",
         {{true, false, Step::Keep, 100ms},
          {true, false, Step::Replace, 200ms},
          {true, false, Step::Keep, 200ms},
          {true, false, Step::Replace, 400ms},
          {true, false, Step::Keep, 400ms},
          {true, false, Step::Replace, 400ms}}},
    };
    for (const auto& c : cases) {
        // A new keeper for each case, since it carries its count and interval from check to check.
        // It starts at 100ms and may grow to 400ms, so the third replacement in the last case
        // stays at 400ms instead of reaching 800ms.
        TrayKeeper keeper(100ms, 400ms);
        EXPECT_EQ(keeper.interval(), 100ms) << c.name;
        for (std::size_t i = 0; i < c.checks.size(); ++i) {
            const Check& check = c.checks[i];
            // check() has to come before interval(), as it is the call that moves the interval on.
            EXPECT_EQ(keeper.check(check.host, check.connected), check.step) << c.name << ", check " << i + 1;
            EXPECT_EQ(keeper.interval(), check.next) << c.name << ", check " << i + 1;
        }
    }
}

TEST(TrayKeeper, ChecksFirstAfterTwoSecondsAndAtMostEveryMinute) {
    TrayKeeper keeper;
    EXPECT_EQ(keeper.interval(), 2s);
    // Every second check replaces and doubles the wait: 4s, 8s, 16s, 32s, then 60s at the tenth
    // check in place of 64s. The other ten show that it stays there.
    for (int i = 0; i < 20; ++i) (void)keeper.check(true, false);
    EXPECT_EQ(keeper.interval(), 60s);
}

}  // namespace
