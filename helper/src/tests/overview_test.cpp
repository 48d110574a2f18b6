// The rows every front-end shows of the paired workspaces, and a place's action listing.

#include <gtest/gtest.h>

#include "src/actions.hpp"
#include "src/overview.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace overview = vesparol_helper::overview;
namespace status = vesparol_helper::status;
namespace rt = vesparol_helper::run_testing;
using vesparol_testkit::TempHome;

TEST(Overview, RowsCarryTheStatusFileItsLivenessAndTheActionsFolder) {
    TempHome home;
    auto a = rt::pair_place(home.path(), "a.example", "https://a.example", "h-a");
    auto b = rt::pair_place(home.path(), "b.example", "https://b.example", "h-b");
    auto c = b.load();
    ASSERT_TRUE(c.has_value());
    // The padding is deliberate: the second row is expected to give home/mine, so the configured
    // folder must be trimmed before it is used as a path.
    c->actions = "  " + (home.path() / "mine").string() + " ";
    ASSERT_TRUE(b.save(*c).has_value());
    status::Status online;
    online.state = "online";
    online.name = "Studio Mac";
    online.updated = 1'000;
    ASSERT_TRUE(status::save(a.dir, online));

    // The status was written at 1'000 and now is 1'010, so it is 10 s old and counts as live; the
    // later call at 1'100 sees the same file as 100 s old and no longer live.
    auto rows = overview::workspaces(home.path(), 1'010);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].config.workspace, "https://a.example");
    ASSERT_TRUE(rows[0].status.has_value());
    EXPECT_TRUE(rows[0].live);
    EXPECT_EQ(rows[0].actions_folder, a.dir / "actions");
    // No status was saved for this place, yet it keeps its row, with an empty status and live
    // false.
    EXPECT_FALSE(rows[1].status.has_value());
    EXPECT_FALSE(rows[1].live);
    EXPECT_EQ(rows[1].actions_folder, home.path() / "mine");

    EXPECT_FALSE(overview::workspaces(home.path(), 1'100)[0].live) << "written 100 s before";
    EXPECT_TRUE(overview::workspaces(TempHome().path(), 0).empty());
}

}  // namespace
