/*
 * Checks the rules between the application and its desktop shell: which addresses may be opened or
 * navigated to, how dialog answers and second starts are handled, what the application context
 * contains and when the window starts visible. Headless takes the place of the shell; it records
 * calls in order and plays back scripted dialog answers. Comparing the whole call list therefore
 * proves both that a call was made and that no other one was.
 */
#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/src/context.hpp"
#include "app/src/host.hpp"
#include "app/src/shell/policy.hpp"
#include "src/config.hpp"
#include "testkit/shell/headless.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace host = vesparol_helper_app::host;
namespace context = vesparol_helper_app::context;
namespace shell = vesparol_helper_app::shell;
using vesparol_testkit::shell::Headless;
using Call = Headless::Call;

// Only http and https pass, whatever the case of the scheme, and the address reaches the opener
// unchanged, capitals included.
TEST(OpenUrl, OnlyWebAddressesReachTheOpener) {
    Headless app;
    for (std::string refused : {"file:///x", "javascript:x", "vesparol-helper:pair?workspace=a", "mailto:a@b",
                                "/etc/passwd", "", "http//x", "ftp://x/"}) {
        EXPECT_FALSE(app.open_url(refused).has_value()) << refused;
    }
    // One shell served all the refused addresses, so this single check covers the whole loop.
    EXPECT_TRUE(app.calls().empty());
    EXPECT_TRUE(app.open_url("https://acme.vesparol.com/approve?x=1").has_value());
    EXPECT_TRUE(app.open_url("HTTP://127.0.0.1:8080/").has_value());
    EXPECT_EQ(app.calls(), (std::vector<Call>{{"open_address", {"https://acme.vesparol.com/approve?x=1"}},
                                              {"open_address", {"HTTP://127.0.0.1:8080/"}}}));
}

// A path is passed on with invalid UTF-8 replaced: the lone byte ff becomes EF BF BD, the
// replacement character. A file URL is percent-decoded, so my%20work becomes "my work", and its
// host must be empty or localhost. Another host, another scheme or plain text gives no path, the
// same result as a cancelled dialog.
TEST(FolderPicker, ShowsTheWindowFirstAndTurnsTheAnswerIntoAPath) {
    using Kind = shell::DialogAnswer::Kind;
    struct Case {
        std::optional<shell::DialogAnswer> answer;
        std::optional<std::string> path;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt},
        {shell::DialogAnswer{Kind::Path, "/home/p/work"}, "/home/p/work"},
        {shell::DialogAnswer{Kind::Path, "/home/p/\xff"}, "/home/p/\xEF\xBF\xBD"},
        {shell::DialogAnswer{Kind::Url, "file://localhost/x"}, "/x"},
        {shell::DialogAnswer{Kind::Url, "file:///home/p/my%20work"}, "/home/p/my work"},
        {shell::DialogAnswer{Kind::Url, "file://server/share"}, std::nullopt},
        {shell::DialogAnswer{Kind::Url, "sftp://host/x"}, std::nullopt},
        {shell::DialogAnswer{Kind::Url, "not a url"}, std::nullopt},
    };
    for (const auto& c : cases) {
        Headless app;
        app.script_dialog(c.answer);
        auto picker = host::install_folder_picker(app);
        EXPECT_EQ(picker("/start"), c.path) << (c.answer ? c.answer->value : "cancelled");
        // The same two calls are expected whatever the answer, with the window shown before the
        // dialog opens.
        EXPECT_EQ(app.calls(), (std::vector<Call>{{"show_window", {}}, {"pick_folder", {"Choose a working folder", "/start"}}}));
    }
}

// Arguments that are not links are dropped, such as "x" and the file path. If links remain, they
// go to the handler in one call and the window is left alone; otherwise the window is shown and
// the handler is not called.
TEST(SecondStart, WithoutALinkTheWindowComesForwardWithLinksTheyGoOnInOrder) {
    Headless plain;
    std::vector<std::vector<std::string>> handed;
    auto on_links = [&](std::vector<std::string> links) { handed.push_back(std::move(links)); };
    host::second_start(plain, {{"--hidden", "/some/file"}, "/"}, on_links);
    EXPECT_TRUE(plain.window_visible());
    EXPECT_TRUE(handed.empty());

    Headless linked;
    host::second_start(linked,
                       {{"vesparol-helper:pair?workspace=b", "x", "vesparol-helper://pair?workspace=a"}, "/"},
                       on_links);
    EXPECT_FALSE(linked.window_visible());
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_THAT(handed[0], ::testing::ElementsAre("vesparol-helper:pair?workspace=b", "vesparol-helper://pair?workspace=a"));
}

// The whole origin has to match. A port, a user name or another host is refused even under the
// right scheme, as is the form without the two slashes. Path, query and fragment are free.
TEST(Navigation, OnlyTheApplicationsOwnOriginIsAllowed) {
    for (std::string ok : {"vesparol-app://main/", "vesparol-app://main/index.html", "vesparol-app://main/x?y#z"})
        EXPECT_TRUE(shell::navigation_allowed(ok)) << ok;
    for (std::string no : {"http://127.0.0.1:8000/", "vesparol-app://other/", "vesparol-app://main:1/",
                           "vesparol-app://u@main/", "file:///etc/passwd", "about:blank", "javascript:alert(1)",
                           "vesparol-app:main/"})
        EXPECT_FALSE(shell::navigation_allowed(no)) << no;
}

TEST(Context, CarriesTheApplicationsIdentity) {
    auto built = context::build();
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->product_name, "Vesparol Helper");
    EXPECT_EQ(built->identifier, "com.vesparol.helper-app");
    // Compared with a literal, so it has to be changed together with the application's version.
    EXPECT_EQ(built->version, (context::Version{0, 2, 27, "", ""}));
    EXPECT_EQ(built->description, "Vesparol Helper: the helper in the system tray");
    EXPECT_EQ(built->package_name, "vesparol-helper-app");
    EXPECT_EQ(built->scheme, "vesparol-helper");
    EXPECT_EQ(built->window_icon.size(), 4096u);
    EXPECT_TRUE(built->assets.get("/index.html"));
}

TEST(Context, VersionsParseBySemanticVersioning) {
    EXPECT_EQ(context::parse_version("1.20.3-rc.1+b5"), (context::Version{1, 20, 3, "rc.1", "b5"}));
    for (std::string bad : {"1.2", "1.2.3.4", "01.2.3", "1..3", "a.b.c", "", "1.2.3x"})
        EXPECT_FALSE(context::parse_version(bad).has_value()) << bad;
}

TEST(Context, IsBuiltOnAThreadWithAnEightMegabyteStack) {
    std::size_t stack = 0;
    bool other_thread = false;
    const auto caller = pthread_self();
    auto built = context::build_on_own_thread([&]() -> std::expected<context::Context, std::string> {
        pthread_attr_t attr;
        // Reads the attributes of the running thread, so the size is the stack it really has and
        // not the one asked for. The attributes must be destroyed after use.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        other_thread = !pthread_equal(pthread_self(), caller);
        return context::build();
    });
    ASSERT_TRUE(built.has_value());
    EXPECT_TRUE(other_thread);
    // At least, not exactly, because the system may provide more than was requested.
    EXPECT_GE(stack, context::kBuildStack);

    // An error from the builder comes back to the caller's thread with a prefix that says what was
    // being done.
    auto failed = context::build_on_own_thread([]() -> std::expected<context::Context, std::string> {
        return std::unexpected(std::string("boom"));
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "the generated desktop context failed during its creation: boom");
}

}  // namespace

namespace {

// Hidden needs two things together: a paired workspace, and --hidden as the one argument after the
// program name. A command before it or the form --hidden=1 does not count, and an unpaired
// computer shows the window even at login.
TEST(StartVisible, OnlyALoginStartOfAPairedComputerStartsHidden) {
    vesparol_testkit::TempHome home;
    const std::vector<std::string> login{"vesparol-helper", "--hidden"};
    EXPECT_TRUE(host::start_visible(login, home.path()));
    EXPECT_TRUE(host::start_visible({"vesparol-helper"}, home.path()));

    vesparol_helper::config::Place place{home.path(), home.path() / "workspaces" / "acme"};
    vesparol_helper::config::Config config;
    config.workspace = "https://acme.vesparol.com";
    config.helper_id = "h1";
    config.mode = "personal";
    ASSERT_TRUE(place.save(config).has_value());
    // Makes sure that the saved configuration counts as paired; without that the checks below
    // would say nothing about pairing.
    ASSERT_FALSE(vesparol_helper::config::paired(home.path()).empty());

    EXPECT_FALSE(host::start_visible(login, home.path()));
    EXPECT_TRUE(host::start_visible({"vesparol-helper"}, home.path()));
    EXPECT_TRUE(host::start_visible({"vesparol-helper", "status", "--hidden"}, home.path()));
    EXPECT_TRUE(host::start_visible({"vesparol-helper", "--hidden=1"}, home.path()));
}

}  // namespace
