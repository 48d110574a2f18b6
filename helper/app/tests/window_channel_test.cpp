// The window's channel: the permission catalogues and the command policy, the command
// table's names and arguments, the answers' envelopes, and the events kept for the page.

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/src/channel.hpp"
#include "app/src/commands.hpp"
#include "app/src/shell/grants.hpp"
#include "common/files.hpp"
#include "common/thread.hpp"
#include "src/tests/run_support.hpp"
#include "src/tests/programs_guard.hpp"
#include "testkit/shell/headless.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace host = vesparol_helper_app::host;
namespace shell = vesparol_helper_app::shell;
namespace commands = vesparol_helper_app::commands;
namespace rt = vesparol_helper::run_testing;
using vesparol_common::json::Json;
using vesparol_testkit::TempHome;
using vesparol_testkit::shell::Headless;
using Call = Headless::Call;
namespace fs = std::filesystem;

// Checks the window's channel from its permission tables to what the page receives. The first two
// tests read the catalogues and the command policy; the others build app state, a headless shell
// and a channel, and send message bodies as the page would. A message passes the check of caller
// and name, then the check of its arguments, before its command runs, and it gets one JSON
// envelope with a value or an error. Events go the other way: the channel holds them until the
// page listens for their name. The rig needs its state before its channel.
TEST(WindowGrants, TheApplicationCatalogueHoldsAnAllowingAndADenyingPermissionPerCommand) {
    const auto& catalogue = shell::app_catalogue();
    // 26 commands with two permissions each make 52. This has to stop the test on failure, because
    // the loop below indexes up to entry 51.
    ASSERT_EQ(catalogue.permissions.size(), 52u);
    EXPECT_FALSE(catalogue.default_set.has_value());
    EXPECT_TRUE(catalogue.sets.empty());
    for (std::size_t i = 0; i < 26; ++i) {
        std::string hyphens(shell::kCommandNames[i]);
        // Commands are written with underscores and identifiers with hyphens, so set_autostart
        // becomes allow-set-autostart and deny-set-autostart.
        std::replace(hyphens.begin(), hyphens.end(), '_', '-');
        const auto& allow = catalogue.permissions[i];
        // The denying half repeats the order of the allowing half, so the pair for command i sits
        // at i and i + 26.
        const auto& deny = catalogue.permissions[i + 26];
        EXPECT_EQ(allow.identifier, "allow-" + hyphens);
        EXPECT_THAT(allow.allow, ::testing::ElementsAre(std::string(shell::kCommandNames[i])));
        EXPECT_TRUE(allow.deny.empty());
        EXPECT_EQ(deny.identifier, "deny-" + hyphens);
        EXPECT_TRUE(deny.allow.empty());
        EXPECT_THAT(deny.deny, ::testing::ElementsAre(std::string(shell::kCommandNames[i])));
    }
    // Table order is identifier order, within each half.
    EXPECT_TRUE(std::is_sorted(catalogue.permissions.begin(), catalogue.permissions.begin() + 26,
                               [](const auto& a, const auto& b) { return a.identifier < b.identifier; }));
    // One entry is spelled out by hand, because the loop above takes its expected names from the
    // same table as the catalogue's commands.
    EXPECT_EQ(catalogue.permissions[19].identifier, "allow-set-autostart");
    EXPECT_THAT(catalogue.permissions[19].allow, ::testing::ElementsAre("set_autostart"));

    // Unlike the application's catalogue, this one has a default set, which names three of the six
    // permissions.
    const auto& login = shell::login_item_catalogue();
    EXPECT_EQ(login.permissions.size(), 6u);
    ASSERT_TRUE(login.default_set.has_value());
    EXPECT_EQ(login.default_set->description, "");
    EXPECT_THAT(login.default_set->permissions,
                ::testing::ElementsAre("allow-enable", "allow-disable", "allow-is-enabled"));
}

TEST(WindowGrants, ThePolicyAllowsTheCommandsAndTheTwoEventOperationsToTheLocalMainWindowOnly) {
    const auto& policy = shell::command_policy();
    EXPECT_TRUE(policy.denied().empty());
    std::vector<std::string> keys;
    for (const auto& [key, grants] : policy.allowed()) {
        keys.push_back(key);
        // Exactly one grant per key, so an added second grant that widened access would fail here
        // even with the first one correct.
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_EQ(grants[0], (shell::CommandGrant{{"main"}, {}, shell::Origin::Local, ""})) << key;
    }
    // The policy must hold the 26 commands and the two event operations, 28 keys in all. Sorting
    // matches the order in which the policy lists its keys, and comparing whole lists catches an
    // extra key as well as a lost one.
    std::vector<std::string> expected(shell::kCommandNames.begin(), shell::kCommandNames.end());
    expected.emplace_back("event:listen");
    expected.emplace_back("event:unlisten");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);

    auto local = shell::caller_at("main", "vesparol-app://main/index.html");
    struct Case {
        std::string key;
        shell::Caller caller;
        bool allowed;
    };
    // The names app:hide and window:hide are different keys from the commands app_hide and
    // hide_window, and a changed capital or a trailing space is enough to miss. The last three
    // cases keep a valid command but change the window, the kind of address, or one letter of the
    // address's host.
    std::vector<Case> cases{
        {"app_hide", local, true},
        {"hide_window", local, true},
        {"event:listen", local, true},
        {"app:hide", local, false},
        {"window:hide", local, false},
        {"event:emit", local, false},
        {"App_state", local, false},
        {"app_state ", local, false},
        {"app_state", shell::caller_at("other", "vesparol-app://main/"), false},
        {"app_state", shell::caller_at("main", "http://127.0.0.1:1/"), false},
        {"app_state", shell::caller_at("main", "vesparol-app://mainx/"), false},
    };
    // The login item's operations have a catalogue of their own, yet the page may not call any of
    // them directly.
    for (auto key : shell::kLoginItemKeys) cases.push_back({std::string(key), local, false});
    // The check returns the grants that match the caller; an empty result is a refusal.
    for (const auto& c : cases)
        EXPECT_EQ(!policy.check(c.key, c.caller).empty(), c.allowed) << c.key << " from " << c.caller.address;
}

// A tray application's state over a temporary home, the headless shell and the channel.
struct WindowRig {
    explicit WindowRig(std::optional<fs::path> program = std::nullopt) {
        host::Seams seams;
        seams.program = [program] { return program; };
        // Only counts the request, so update_check can be answered without looking for an update.
        seams.check = [this](const fs::path&, const fs::path&) { ++checks; };
        state = host::AppState::create(home.path(), wiring, {}, seams);
        // Built after the state it is given, and attached to the shell before any message is sent.
        channel.emplace(*state);
        channel->attach(app);
    }
    // Dropped before the other members go, since the channel works with both the state and the
    // shell.
    ~WindowRig() { channel.reset(); }

    // The envelope the page gets for `body`, sent from `address` in window `window`.
    std::string send(const std::string& body, const std::string& address = "vesparol-app://main/",
                     const std::string& window = "main") {
        std::promise<std::string> answer;
        auto got = answer.get_future();
        // Only the first answer may fill the promise, because setting it twice throws. The counter
        // is shared so that a second answer arriving after send has returned still finds it.
        auto once = std::make_shared<std::atomic<int>>(0);
        channel->message({window, address, body}, [&answer, once](std::string text) {
            if (once->fetch_add(1) == 0) answer.set_value(std::move(text));
        });
        // The answer may come from a worker thread. After 20 seconds the wait ends with a text
        // that matches no envelope, so a lost answer fails the test instead of hanging it.
        if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "<no answer>";
        return got.get();
    }
    std::string call(const std::string& cmd, const Json& args = Json::object()) {
        // For app_pick without arguments the body is {"cmd":"app_pick","args":{}}.
        return send(vesparol_common::json::compact(Json{{"cmd", cmd}, {"args", args}}));
    }
    std::vector<Call> calls_named(const std::string& name) const {
        std::vector<Call> out;
        for (auto& c : app.calls())
            if (c.name == name) out.push_back(c);
        return out;
    }

    // These fields are initialised before the constructor's body runs, so the home and the wiring
    // already exist when the state is created from them.
    TempHome home;
    std::shared_ptr<rt::Lines> lines = std::make_shared<rt::Lines>();
    std::shared_ptr<rt::Seen> seen = std::make_shared<rt::Seen>();
    std::shared_ptr<vesparol_helper::run::Wiring> wiring = rt::wiring_for(lines, seen);
    std::atomic<int> checks{0};
    std::unique_ptr<host::AppState> state;
    Headless app;
    std::optional<host::Channel> channel;
};

// The envelope of a refusal whose error is a plain text. A refusal with a code has an object in
// that place and is written out where it is needed.
std::string window_refused(const std::string& text) {
    return vesparol_common::json::compact(Json{{"ok", false}, {"error", text}});
}

TEST(WindowChannel, EveryCommandAnswersItsEnvelope) {
    WindowRig rig;
    // A folder ending in .app with one script under Contents/MacOS is enough for app_add to accept
    // it.
    rig.home.write("Tool.app/Contents/MacOS/tool", "#!/bin/sh\n");
    const std::string tool = (rig.home.path() / "Tool.app").string();
    const std::string null_value = R"({"ok":true,"value":null})";
    // The tool list's program lookup asks no login shell, which may take seconds.
    vesparol_testkit::ScopedEnv shell("SHELL", "/bin/false");
    // The administrator prompt is a program that is not there.
    vesparol_helper::system_testing::ProgramsGuard programs;
    // With osascript switched off and pkexec pointing at a missing file, installing or removing
    // the service fails at once and no password prompt can appear.
    programs.edit([&](vesparol_common::system::Programs& table) {
        table.system_osascript = false;
        table.pkexec = (rig.home.path() / "no-pkexec").string();
    });
    const std::string no_prompt = "could not ask for the admin password: No such file or directory";
    struct Case {
        std::string cmd;
        Json args;
        std::string envelope;  // ends with '*': the answer begins with what comes before it
    };
    // The cases run in this order on one rig, so their effects add up and are checked after the
    // loop. Two answers need a closer look: pair_start gives null although its pairing fails, so
    // that failure is not in the envelope, and app_add turns the name Tool into the id my-tool.
    const std::vector<Case> cases{
        {"app_state", Json::object(), R"({"ok":true,"value":{"paired":false,*)"},
        {"agent_sessions", Json::object(), R"({"ok":true,"value":[]})"},
        // No web address: the pairing fails at once, without the network.
        {"pair_start", {{"workspace", ""}, {"name", "Mac"}, {"mode", "personal"}}, null_value},
        {"pair_cancel", Json::object(), null_value},
        {"open_page", {{"page", "helper"}}, window_refused(vesparol_helper::config::kNotPaired)},
        {"reveal", {{"what", "log"}}, null_value},
        {"set_paused", {{"paused", true}}, null_value},
        {"set_autostart", {{"on", true}}, null_value},
        {"hide_window", Json::object(), null_value},
        {"update_check", Json::object(), null_value},
        {"update_restart", Json::object(), null_value},
        {"app_add", {{"name", "Tool"}, {"path", tool}}, R"({"ok":true,"value":"my-tool"})"},
        {"app_hide", {{"path", "/Applications/Safari.app"}}, null_value},
        {"app_remove", {{"id", "nothing-here"}}, window_refused("That app was not added on this computer.")},
        {"app_restore", {{"path", "/Applications/Safari.app"}}, null_value},
        {"app_icons", {{"hashes", Json::array()}}, R"({"ok":true,"value":{}})"},
        {"tool_unlink", {{"tool", "grok"}}, null_value},
        {"agents_tools", Json::object(), R"({"ok":true,"value":[{"brand":"claude","name":"Claude Code",*)"},
        {"agents_on", {{"workspace", "a"}}, window_refused(vesparol_helper::config::kNotPaired)},
        {"agents_off", {{"workspace", "a"}}, window_refused(vesparol_helper::config::kNotPaired)},
        {"tool_link", {{"tool", "Claude"}},
         vesparol_common::json::compact(Json{
             {"ok", false},
             {"error", {{"code", "unknown_tool"}, {"message", "Vesparol does not know a coding tool called Claude."}}}})},
        {"app_pick", Json::object(), null_value},
        {"helper_rename", {{"workspace", "a"}, {"name", "Studio"}},
         window_refused(vesparol_helper::config::kNotPaired)},
        {"unpair", {{"workspace", "a"}}, window_refused(vesparol_helper::config::kNotPaired)},
        {"install_service", Json::object(), window_refused(no_prompt)},
        {"remove_service", Json::object(), window_refused(no_prompt)},
    };
    // Ties the list to the command table: a command added to the table without a case here fails
    // the test.
    ASSERT_EQ(cases.size(), commands::table().size());
    for (const auto& c : cases) {
        ASSERT_NE(commands::find(c.cmd), nullptr) << c.cmd;
        std::string got = rig.call(c.cmd, c.args);
        // The star marks a prefix and is cut off before comparing. It is used for answers whose
        // later parts are not fixed here.
        if (c.envelope.ends_with('*'))
            EXPECT_THAT(got, ::testing::StartsWith(c.envelope.substr(0, c.envelope.size() - 1))) << c.cmd;
        else EXPECT_EQ(got, c.envelope) << c.cmd;
    }
    // What the bodies did to the shell and the state.
    EXPECT_EQ(rig.calls_named("reveal_file"), (std::vector<Call>{{"reveal_file", {(rig.home.path() / "helper.log").string()}}}));
    EXPECT_EQ(rig.calls_named("set_login_item"), (std::vector<Call>{{"set_login_item", {"on"}}}));
    EXPECT_EQ(rig.calls_named("hide_window").size(), 1u);
    // The dialog is asked with its title and the folder it opens in. The null answer above shows
    // that choosing nothing is not an error.
    EXPECT_EQ(rig.calls_named("pick_file"), (std::vector<Call>{{"pick_file", {"Add an app", "/Applications"}}}));
    // Read back from the preferences under the home, so the pause was saved and not merely kept in
    // memory.
    EXPECT_TRUE(host::paused_in(host::read_prefs(rig.home.path())));
}

TEST(WindowChannel, ANameOutsideTheTableOrAForeignViewRunsNothing) {
    WindowRig rig;
    // The wrong names come with arguments that would suit set_paused, and the refusal must still
    // be about the name.
    for (std::string cmd : {"App_state", "app_state ", "frobnicate", "", "app:hide", "autostart:enable"})
        EXPECT_EQ(rig.call(cmd, {{"paused", true}}), window_refused(cmd + " is not a command this window may call"));
    std::string pause = R"({"cmd":"set_paused","args":{"paused":true}})";
    // A valid command from a foreign address gets the same words as an unknown name, and so does
    // one from another window below.
    EXPECT_EQ(rig.send(pause, "http://127.0.0.1:1/"), window_refused("set_paused is not a command this window may call"));
    EXPECT_EQ(rig.send(pause, "vesparol-app://main/", "other"),
              window_refused("set_paused is not a command this window may call"));
    // Readable JSON that is not an object with a command gets a different error, since there is no
    // name to repeat.
    EXPECT_EQ(rig.send("[1]"), window_refused("the window sent a message that names no command"));
    // Pausing would have written this file, so its absence shows that none of the refused calls
    // ran.
    EXPECT_FALSE(std::filesystem::exists(rig.home.path() / "app.json"));
    EXPECT_TRUE(rig.app.calls().empty());
}

TEST(WindowChannel, AnArgumentOfTheWrongKindRejectsTheCallBeforeItsBodyRuns) {
    WindowRig rig;
    struct Case {
        std::string cmd;
        Json args;
        std::string error;
    };
    // An optional text may be null but not a number, while a required one may not be left out. A
    // list is checked element by element, so the single 1 after "a" rejects the whole of
    // app_icons' argument.
    const std::vector<Case> cases{
        {"set_paused", {{"paused", "true"}}, "set_paused: the argument paused is missing or is not true or false"},
        {"set_paused", Json::object(), "set_paused: the argument paused is missing or is not true or false"},
        {"reveal", {{"what", "log"}, {"workspace", 7}}, "reveal: the argument workspace is missing or is not a text or null"},
        {"reveal", {{"workspace", "a"}}, "reveal: the argument what is missing or is not a text"},
        // Keys are read in the table's order: the first wrong one is named.
        {"app_add", {{"name", 1}, {"path", 2}}, "app_add: the argument name is missing or is not a text"},
        {"app_icons", {{"hashes", {"a", 1}}}, "app_icons: the argument hashes is missing or is not a list of texts"},
        {"helper_rename", {{"workspace", "a"}}, "helper_rename: the argument name is missing or is not a text"},
    };
    for (const auto& c : cases) EXPECT_EQ(rig.call(c.cmd, c.args), window_refused(c.error)) << c.cmd;
    EXPECT_FALSE(std::filesystem::exists(rig.home.path() / "app.json"));
    // No call reached the shell, so the arguments are checked before the body has any effect
    // there.
    EXPECT_TRUE(rig.app.calls().empty());
    // A null optional text is taken as absent.
    EXPECT_EQ(rig.call("reveal", {{"what", "log"}, {"workspace", nullptr}}), R"({"ok":true,"value":null})");
}

// A shell whose file dialog notes the thread it was asked on, and may throw.
class NotingShell : public Headless {
public:
    std::optional<shell::DialogAnswer> pick_file(const shell::DialogRequest& request) override {
        {
            std::lock_guard lock(mutex);
            // Noted before the possible throw, so a dialog that breaks is counted as well.
            labels.push_back(vesparol_common::thread::label());
        }
        if (fail) throw std::runtime_error("the dialog broke");
        return Headless::pick_file(request);
    }
    // Guards labels, which is written on the thread that opens the dialog and read by the test.
    std::mutex mutex;
    std::vector<std::string> labels;
    // Changed only between calls, when the previous answer has arrived and no dialog is open.
    bool fail = false;
};

TEST(WindowChannel, AsyncCommandsRunOnTheWindowsWorkersAndAnAbnormalEndHasItsAnswer) {
    WindowRig rig;
    NotingShell shell;
    // Takes the place of the shell attached by the rig, so app_pick now opens the dialog here.
    rig.channel->attach(shell);
    EXPECT_EQ(rig.call("app_pick"), R"({"ok":true,"value":null})");
    shell.fail = true;
    // A dialog that throws gives the page the same null as one in which nothing was chosen.
    EXPECT_EQ(rig.call("app_pick"), R"({"ok":true,"value":null})");
    std::lock_guard lock(shell.mutex);
    // Two entries, one for the dialog that worked and one for the one that threw, both on a thread
    // labelled "window".
    EXPECT_THAT(shell.labels, ::testing::ElementsAre("window", "window"));

    // A body ending by an exception: its name, then what stopped it.
    commands::Command broken{"helper_rename", commands::Kind::Async, {},
                             [](commands::Context&, const Json&) -> commands::Answer { throw std::runtime_error("boom"); }};
    commands::Context context{shell, *rig.state};
    // Without a special setting, the exception becomes a refusal made of the command's name, a
    // fixed phrase and the exception's own text.
    EXPECT_EQ(commands::run(broken, context, Json::object()),
              commands::Answer(std::unexpected(Json("helper_rename stopped before it finished: boom"))));
    // With EmptyList the same exception turns into a successful empty list, and its text does not
    // appear in the answer.
    broken.abnormal = commands::Abnormal::EmptyList;
    EXPECT_EQ(commands::run(broken, context, Json::object()), commands::Answer(Json::array()));
}

TEST(WindowEvents, EventsWaitForTheirListenerAndOnlyListenedOnesReachThePage) {
    WindowRig rig;
    auto listen = [&](const std::string& event) {
        return rig.call("event:listen", {{"event", event}});
    };
    // All three are emitted before anyone listens. The one in the middle has another name and must
    // not be handed over when the first name gets its listener.
    rig.channel->emit("helper://workspace", Json("a.example.com"));
    rig.channel->emit("agents://link", Json{{"tool", "codex"}});
    rig.channel->emit("helper://workspace", Json("b.example.com"));
    EXPECT_TRUE(rig.calls_named("deliver").empty());

    EXPECT_EQ(listen("helper://workspace"), R"({"ok":true,"value":null})");
    // Both kept events arrive in the order they were emitted, and they are already there when the
    // listen call has answered.
    EXPECT_EQ(rig.calls_named("deliver"), (std::vector<Call>{{"deliver", {"helper://workspace", R"("a.example.com")"}},
                                                              {"deliver", {"helper://workspace", R"("b.example.com")"}}}));
    // Delivered once: listening again, or after the page began anew, brings nothing back.
    rig.channel->page_loaded();
    listen("helper://workspace");
    EXPECT_EQ(rig.calls_named("deliver").size(), 2u);

    // Holds a quote, a closing script tag and U+2028, a line separator. The shell must be given
    // the same compact JSON as for any other text, with nothing changed on the way.
    const std::string tricky = "\"</script>\xE2\x80\xA8";
    rig.channel->emit("helper://workspace", Json(tricky));
    ASSERT_EQ(rig.calls_named("deliver").size(), 3u);
    EXPECT_EQ(rig.calls_named("deliver").back().args[1], vesparol_common::json::compact(Json(tricky)));

    EXPECT_EQ(rig.call("event:unlisten", {{"event", "helper://workspace"}}), R"({"ok":true,"value":null})");
    rig.channel->emit("helper://workspace", Json("c"));
    // Still three: once the page stops listening, a new event is no longer delivered.
    EXPECT_EQ(rig.calls_named("deliver").size(), 3u);
    // The page never listened for this name, so its event stayed back through the whole test.
    for (const auto& call : rig.calls_named("deliver")) EXPECT_NE(call.args[0], "agents://link");
    EXPECT_EQ(rig.call("event:listen", Json::object()),
              window_refused("event:listen: the argument event is missing or is not a text"));

    // At most 32 are kept, the newest.
    WindowRig many;
    // 40 events are emitted, numbered 0 to 39. With room for 32, the first 40 - 32 = 8 are
    // dropped, so delivery begins at 8 and ends at 39.
    for (int i = 0; i < 40; ++i) many.channel->emit("x://n", Json(i));
    many.call("event:listen", {{"event", "x://n"}});
    auto delivered = many.calls_named("deliver");
    ASSERT_EQ(delivered.size(), 32u);
    EXPECT_EQ(delivered.front().args[1], "8");
    EXPECT_EQ(delivered.back().args[1], "39");
}

}  // namespace
