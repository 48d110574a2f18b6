// The tray's pure parts: the words of one status file, the snapshot over the workspaces,
// the update rows and the menu built from a snapshot.

#include <gtest/gtest.h>

#include "app/src/tray.hpp"

namespace {

namespace tray = vesparol_helper_app::tray;
namespace status = vesparol_helper::status;
namespace config = vesparol_helper::config;
namespace overview = vesparol_helper::overview;
using vesparol_common::json::Json;
using vesparol_helper_app::shell::MenuItem;

// A fixed time handed to the code under test as the present, so the ages in the tables are exact
// and do not depend on the real clock.
constexpr std::uint64_t kModelNow = 1'800'000'000;

// The age is in seconds before kModelNow: an age of 10 gives an updated time of 1'799'999'990.
status::Status model_status(std::string state, std::uint64_t age, std::string name = "Studio Mac") {
    status::Status s;
    s.state = std::move(state);
    s.name = std::move(name);
    s.updated = kModelNow - age;
    return s;
}

// A row is live only when it has a status and that status counts as live at kModelNow, so a row
// built with no status is never live. The mode matters to the pause item, which is why the default
// is a personal place.
overview::Workspace model_row(std::string workspace, std::optional<status::Status> st, std::string mode = "personal") {
    overview::Workspace row;
    row.config.workspace = std::move(workspace);
    row.config.mode = std::move(mode);
    row.status = std::move(st);
    row.live = row.status && row.status->live(kModelNow);
    return row;
}

// Takes the status by value and returns the changed copy, so it can be wrapped around
// model_status() within a table row.
status::Status with_agents(status::Status s, std::string state, std::uint32_t tasks) {
    s.agents = status::AgentsStatus{.state = std::move(state), .reason = "", .message = "", .tasks = tasks, .device = ""};
    return s;
}

// The age decides only for some states. An online status 10 seconds old is believed, while one 50
// seconds old reads as not running because its writer no longer refreshes it. A removed one keeps
// its words even after an hour, and a stopped one reads as not running however fresh it is.
TEST(TrayStateWords, FollowTheStatusFileAndItsAge) {
    struct Case {
        std::optional<status::Status> file;
        std::string words;
    };
    const std::vector<Case> cases{
        {std::nullopt, "Not running"},
        {model_status("removed", 3600), "Removed from the workspace"},
        {model_status("online", 10), "Online as Studio Mac"},
        {model_status("online", 50), "Not running"},
        {model_status("offline", 10), "Cannot reach the workspace"},
        {model_status("starting", 10), "Starting"},
        {model_status("stopped", 1), "Not running"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tray::state_words(c.file, kModelNow), c.words) << (c.file ? c.file->state : "none");
}

TEST(TrayShortAddress, DropsTheSchemeAndTrailingSlashes) {
    EXPECT_EQ(tray::short_address("https://a.example/"), "a.example");
    EXPECT_EQ(tray::short_address("http://127.0.0.1:8123"), "127.0.0.1:8123");
    EXPECT_EQ(tray::short_address("a.example//"), "a.example");
    // A second "://" ends the address: what follows it is dropped, and "a.example/x" is left.
    EXPECT_EQ(tray::short_address("https://a.example/x://y"), "a.example/x");
}

TEST(TraySnapshot, LinesTooltipAndPauseFollowTheWorkspaces) {
    Json paused = Json{{"paused", true}};
    struct Case {
        std::string name;
        tray::Facts facts;
        std::vector<std::string> lines;
        std::string tooltip;
        std::optional<std::string> pause;  // none: no pause item
    };
    // Gives each case the same present time that model_row() used to work out live, so lines and
    // counts agree on which files are fresh.
    auto facts = [](std::vector<overview::Workspace> rows, Json prefs, bool service) {
        tray::Facts f;
        f.workspaces = std::move(rows);
        f.prefs = std::move(prefs);
        f.service_installed = service;
        f.now = kModelNow;
        f.version_text = "0.2.27 (d169d76)";
        return f;
    };
    // One workspace shows its bare state, while two or more put the short address before each line
    // and the tooltip counts those online. Pause acts on the loops of this application, so with
    // the service installed and only shared places there is no pause item. In the paused cases
    // with the service, the shared places still show their own states instead of one "Paused"
    // line. Only a JSON true pauses; the text "yes" counts as not paused.
    const std::vector<Case> cases{
        {"nothing paired", facts({}, Json::object(), false), {"Not paired"}, "Not paired", std::nullopt},
        {"two places",
         facts({model_row("https://a.example/", model_status("online", 10)), model_row("http://127.0.0.1:8123", std::nullopt)},
               Json::object(), false),
         {"a.example: Online as Studio Mac", "127.0.0.1:8123: Not running"},
         "Online in 1 of 2 workspaces",
         "Pause"},
        {"paused without the service", facts({model_row("https://a.example", model_status("online", 10))}, paused, false),
         {"Paused"}, "Paused", "Resume"},
        {"only shared, paused, service installed",
         facts({model_row("https://a.example", model_status("online", 10), "shared"),
                model_row("https://b.example", std::nullopt, "shared")},
               paused, true),
         {"a.example: Online as Studio Mac", "b.example: Not running"},
         "Online in 1 of 2 workspaces",
         std::nullopt},
        {"personal and shared, service installed, paused",
         facts({model_row("https://a.example", std::nullopt, "personal"), model_row("https://b.example", std::nullopt, "shared")},
               paused, true),
         {"a.example: Not running", "b.example: Not running"},
         "Online in 0 of 2 workspaces",
         "Resume"},
        {"a text where the flag goes", facts({model_row("https://a.example", std::nullopt)}, Json{{"paused", "yes"}}, false),
         {"Not running"}, "Not running", "Pause"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tray::Shown shown = tray::shown_from(c.facts);
        EXPECT_EQ(shown.status_lines, c.lines);
        EXPECT_EQ(shown.tooltip, c.tooltip);
        auto menu = tray::build_menu(shown);
        EXPECT_EQ(menu.tooltip, "Vesparol Helper: " + c.tooltip);
        auto pause = std::find_if(menu.items.begin(), menu.items.end(), [](const MenuItem& i) { return i.id == "pause"; });
        if (c.pause) {
            // Has to be an ASSERT, because the next line reads through the iterator and must not
            // do so at end().
            ASSERT_NE(pause, menu.items.end());
            EXPECT_EQ(pause->text, *c.pause);
        } else {
            EXPECT_EQ(pause, menu.items.end());
        }
    }
}

// Counts are added over the workspaces, so 1 and 2 give "3 tasks now". One task takes the
// singular, and running agents with no task give the line without a number. An empty line means
// there is no agents row in the menu.
TEST(TraySnapshot, AgentsLineAddsUpLiveRunningTasks) {
    struct Case {
        std::vector<overview::Workspace> rows;
        std::string line;
    };
    const std::vector<Case> cases{
        {{model_row("https://a.example", with_agents(model_status("online", 5), "running", 1))},
         "Running your agents: 1 task now"},
        {{model_row("https://a.example", with_agents(model_status("online", 5), "running", 1)),
          model_row("https://b.example", with_agents(model_status("online", 5), "running", 2))},
         "Running your agents: 3 tasks now"},
        {{model_row("https://a.example", with_agents(model_status("online", 5), "running", 0))}, "Running your agents"},
        // A stale file's agents stopped with their writer; waiting agents run nothing.
        {{model_row("https://a.example", with_agents(model_status("online", 300), "running", 4))}, ""},
        {{model_row("https://a.example", with_agents(model_status("online", 5), "waiting", 2))}, ""},
    };
    for (const auto& c : cases) {
        tray::Facts f;
        f.workspaces = c.rows;
        f.now = kModelNow;
        tray::Shown shown = tray::shown_from(f);
        EXPECT_EQ(shown.agents_line, c.line);
        auto menu = tray::build_menu(shown);
        // The row must also be disabled, as it only informs. When the expected line is empty this
        // looks for an agents row with empty text, so a blank row would fail the test too.
        bool listed = std::any_of(menu.items.begin(), menu.items.end(), [&](const MenuItem& i) {
            return i.id == "agents" && i.text == c.line && !i.enabled;
        });
        EXPECT_EQ(listed, !c.line.empty()) << c.line;
    }
}

TEST(TrayUpdateRows, EachStateOfTheUpdateObject) {
    const std::string version = "0.2.27 (d169d76)";
    using Action = tray::UpdateAction;
    struct Case {
        std::string name;
        std::optional<Json> update;
        tray::UpdateRows rows;
    };
    // The object with nothing going on. Each case changes just the keys it is about, so its rows
    // come from those keys alone.
    Json base = Json{{"ready", nullptr}, {"blocked", nullptr}, {"can_check", true}, {"checking", false},
                     {"failed", ""}, {"held", false}, {"checked", nullptr}};
    // Works on a copy of base, so that no case sees the changes of another.
    auto with = [&base](Json changes) {
        Json u = base;
        for (auto& [k, v] : changes.items()) u[k] = v;
        return u;
    };
    // The order of precedence shows where several keys are set. A ready version wins the action
    // row, and a failure text then goes before the held text, as the second case sets both. While
    // checking, the action stays listed but disabled. A checked value counts only as a number, so
    // "soon" leaves the plain version line. Without a program path, or where checking is not
    // possible, both rows are empty.
    const std::vector<Case> cases{
        {"ready, held", with({{"ready", "0.3.0"}, {"held", true}}),
         {"Waiting for what is running here", Action{"Restart to update to 0.3.0", "update_restart", true}}},
        {"ready, a failed relaunch", with({{"ready", "0.3.0"}, {"held", true}, {"failed", "Could not start the new version: x"}}),
         {"Could not start the new version: x", Action{"Restart to update to 0.3.0", "update_restart", true}}},
        {"ready alone", with({{"ready", "0.3.0"}}), {"", Action{"Restart to update to 0.3.0", "update_restart", true}}},
        {"checking", with({{"checking", true}}), {"Version " + version, Action{"Checking for updates…", "update_check", false}}},
        {"blocked", with({{"blocked", {{"version", "0.3.0"}, {"folder", "/Applications"}}}}),
         {"Version 0.3.0 is out: an admin has to install it", Action{"Check for updates", "update_check", true}}},
        {"checked", with({{"checked", 1'800'000'000}}),
         {"Version 0.2.27 (d169d76): the newest your workspaces offer", Action{"Check for updates", "update_check", true}}},
        {"checked as text is no time", with({{"checked", "soon"}}),
         {"Version 0.2.27 (d169d76)", Action{"Check for updates", "update_check", true}}},
        {"failed check", with({{"failed", "no workspace answered"}}),
         {"no workspace answered", Action{"Check for updates", "update_check", true}}},
        {"cannot check", with({{"can_check", false}}), {"", std::nullopt}},
        {"no program path", std::nullopt, {"", std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(tray::update_rows(c.update, version), c.rows) << c.name;
}

// Builds the menu from a hand-made snapshot, with no facts behind it, so that only build_menu()
// decides the rows, their order and their kinds.
TEST(TrayMenu, TwelveRowsInOrderWithTheirKinds) {
    using Kind = MenuItem::Kind;
    tray::Shown s;
    s.status_lines = {"a.example: Starting", "b.example: Not running"};
    s.tooltip = "Online in 0 of 2 workspaces";
    s.agents_line = "Running your agents";
    s.update = {"Waiting for what is running here", tray::UpdateAction{"Restart to update to 0.3.0", "update_restart", true}};
    // The paused flag is left at its default, so the pause row is expected to read "Pause".
    s.has_workspaces = true;
    s.has_personal = true;
    s.starts_at_login = true;
    auto menu = tray::build_menu(s);
    // The last two values of a row are enabled and checked. Status, agents and update text are
    // disabled rows, separators count as enabled, and only the autostart row is checked, following
    // starts_at_login.
    std::vector<MenuItem> want{
        {Kind::Item, "status-0", "a.example: Starting", false, false},
        {Kind::Item, "status-1", "b.example: Not running", false, false},
        {Kind::Item, "agents", "Running your agents", false, false},
        {Kind::Separator, "", "", true, false},
        {Kind::Item, "open", "Open Vesparol Helper", true, false},
        {Kind::Item, "pause", "Pause", true, false},
        {Kind::Separator, "", "", true, false},
        {Kind::Item, "update_line", "Waiting for what is running here", false, false},
        {Kind::Item, "update_restart", "Restart to update to 0.3.0", true, false},
        {Kind::Separator, "", "", true, false},
        {Kind::Check, "autostart", "Start at login", true, true},
        {Kind::Separator, "", "", true, false},
        {Kind::Item, "quit", "Quit Vesparol Helper", true, false},
    };
    // Compares the whole list, so a missing, extra or moved row fails as well as a wrong text.
    EXPECT_EQ(menu.items, want);

    // Without update rows their separator goes too; without workspaces so does "pause".
    tray::Shown bare;
    bare.status_lines = {"Not paired"};
    bare.tooltip = "Not paired";
    // Three separators here against four above: the one that closed the update rows is gone, so
    // that two never stand next to each other.
    std::vector<MenuItem> bare_want{
        {Kind::Item, "status-0", "Not paired", false, false},
        {Kind::Separator, "", "", true, false},
        {Kind::Item, "open", "Open Vesparol Helper", true, false},
        {Kind::Separator, "", "", true, false},
        {Kind::Check, "autostart", "Start at login", true, false},
        {Kind::Separator, "", "", true, false},
        {Kind::Item, "quit", "Quit Vesparol Helper", true, false},
    };
    EXPECT_EQ(tray::build_menu(bare).items, bare_want);
}

}  // namespace
