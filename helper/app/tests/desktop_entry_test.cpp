/*
 * Checks the desktop files the application writes for itself, one to handle its link scheme and
 * one to start at login, along with the path quoting and the XDG folders behind them. The files go
 * under temporary folders passed in as the data or config home. A recorder script stands in for
 * xdg-mime, and its log shows how often it ran and with which words.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/src/desktop_entry.hpp"
#include "testkit/recorder.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace de = vesparol_helper_app::desktop_entry;
namespace fs = std::filesystem;
using vesparol_testkit::TempHome;

TEST(DesktopEntry, ExecQuotesThePathByTheDesktopEntryRules) {
    struct Case {
        std::string path;
        std::string exec;
    };
    // The raw strings are the exact characters expected. Two layers of escaping add up: a quote in
    // the path becomes \" for the quoted argument, then its backslash is doubled for the string
    // value, giving \\". A single backslash therefore ends as four, and a percent sign is doubled
    // so that it is not read as a field code.
    const std::vector<Case> cases{
        {"/usr/bin/vesparol-helper", R"("/usr/bin/vesparol-helper")"},
        {"/opt/My Apps/helper", R"("/opt/My Apps/helper")"},
        {"/opt/a\"b", R"("/opt/a\\"b")"},
        {"/opt/a$b", R"("/opt/a\\$b")"},
        {"/opt/a`b", R"("/opt/a\\`b")"},
        {"/opt/a\\b", R"("/opt/a\\\\b")"},
        {"/opt/100%/x", R"("/opt/100%%/x")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto exec = de::exec_argument(c.path);
        ASSERT_TRUE(exec.has_value()) << exec.error();
        EXPECT_EQ(*exec, c.exec);
    }
}

TEST(DesktopEntry, AControlCharacterInThePathIsRefused) {
    // The \x7f ends its literal because a hex escape takes in the hex digits after it, and a
    // following b would become part of the number.
    for (std::string path : {std::string("/opt/a\nb"), std::string("/opt/a\tb"), std::string("/opt/a\x7f")}) {
        auto exec = de::exec_argument(path);
        ASSERT_FALSE(exec.has_value());
        EXPECT_THAT(exec.error(), ::testing::StartsWith("This program's path cannot be written into a desktop entry: \""));
        EXPECT_FALSE(de::handler_entry(path).has_value());
        EXPECT_FALSE(de::login_entry(path).has_value());
    }
    // The newline is shown as a backslash and an n, so the message stays on one line.
    EXPECT_EQ(de::exec_argument("/opt/a\nb").error(),
              "This program's path cannot be written into a desktop entry: \"/opt/a\\nb\"");
}

class LinkHandler : public ::testing::Test {
protected:
    // Members are initialised in the order of declaration: log and recorder need tools, and entry
    // needs data.
    TempHome data;
    TempHome tools;
    fs::path log = tools.path() / "xdg-mime.log";
    std::string recorder = vesparol_testkit::write_recorder(tools.path() / "xdg-mime", log).native();
    fs::path entry = data.path() / "applications" / "com.vesparol.helper-app.desktop";
};

TEST_F(LinkHandler, WritesTheEntryAndMakesItTheSchemesHandler) {
    ASSERT_TRUE(de::register_handler(data.path(), "/opt/Vesparol Helper/vesparol-helper", recorder).has_value());
    // The %u stands outside the quotes because a field code may not be part of a quoted argument;
    // the desktop puts the link there.
    EXPECT_EQ(data.read("applications/com.vesparol.helper-app.desktop"),
              "[Desktop Entry]\nType=Application\nName=Vesparol Helper\n"
              "Exec=\"/opt/Vesparol Helper/vesparol-helper\" %u\n"
              "MimeType=x-scheme-handler/vesparol-helper;\nNoDisplay=true\nTerminal=false\n");
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the owner writes, everyone
    // reads.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(vesparol_testkit::recorded_runs(log),
              (std::vector<std::vector<std::string>>{
                  {"default", "com.vesparol.helper-app.desktop", "x-scheme-handler/vesparol-helper"}}));
}

TEST_F(LinkHandler, AnEntryAlreadyRightIsLeftAloneAndADifferentOneReplaced) {
    ASSERT_TRUE(de::register_handler(data.path(), "/usr/bin/vesparol-helper", recorder).has_value());
    struct stat first {};
    ASSERT_EQ(::stat(entry.c_str(), &first), 0);
    ASSERT_TRUE(de::register_handler(data.path(), "/usr/bin/vesparol-helper", recorder).has_value());
    struct stat second {};
    ASSERT_EQ(::stat(entry.c_str(), &second), 0);
    // The same inode shows that no new file took the old one's place, and the single run below
    // that xdg-mime was not called again.
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(vesparol_testkit::recorded_runs(log).size(), 1u);

    // Moved program: the entry follows it.
    ASSERT_TRUE(de::register_handler(data.path(), "/opt/vesparol-helper", recorder).has_value());
    EXPECT_THAT(*data.read("applications/com.vesparol.helper-app.desktop"),
                ::testing::HasSubstr("Exec=\"/opt/vesparol-helper\" %u\n"));
    // The log covers the whole test, so 2 is the first registration plus this one.
    EXPECT_EQ(vesparol_testkit::recorded_runs(log).size(), 2u);
}

TEST_F(LinkHandler, AFailingXdgMimeIsReported) {
    // The script fails with a reason on its standard error, and that text has to reach the caller.
    std::string failing = vesparol_testkit::write_script(tools.path() / "bad-mime", "echo 'no desktop' >&2; exit 4").native();
    auto registered = de::register_handler(data.path(), "/usr/bin/vesparol-helper", failing);
    ASSERT_FALSE(registered.has_value());
    EXPECT_THAT(registered.error(), ::testing::HasSubstr("no desktop"));
}

TEST(LoginItem, OnWritesTheAutostartEntryOffRemovesItAndTheQueryReadsIt) {
    TempHome config;
    const std::string program = "/opt/a b/vesparol-helper";
    EXPECT_FALSE(de::login_enabled(config.path(), program));
    ASSERT_TRUE(de::enable_login(config.path(), program).has_value());
    EXPECT_EQ(config.read("autostart/com.vesparol.helper-app.desktop"),
              "[Desktop Entry]\nType=Application\nName=Vesparol Helper\nExec=\"/opt/a b/vesparol-helper\" --hidden\n"
              "X-GNOME-Autostart-enabled=true\nNoDisplay=true\n");
    EXPECT_TRUE(de::login_enabled(config.path(), program));
    // An entry of another copy of the program does not count as this one's.
    EXPECT_FALSE(de::login_enabled(config.path(), "/usr/bin/vesparol-helper"));
    ASSERT_TRUE(de::disable_login(config.path()).has_value());
    EXPECT_FALSE(fs::exists(de::login_file(config.path())));
    // Turning it off again finds no file and still succeeds.
    EXPECT_TRUE(de::disable_login(config.path()).has_value());
}

TEST(LoginItem, AnEntryTheDesktopHidIsOff) {
    TempHome config;
    const std::string program = "/usr/bin/vesparol-helper";
    ASSERT_TRUE(de::enable_login(config.path(), program).has_value());
    // The rest is just what enable_login wrote, so the added line alone turns the answer to off.
    config.write("autostart/com.vesparol.helper-app.desktop",
                 *config.read("autostart/com.vesparol.helper-app.desktop") + "Hidden=true\n");
    EXPECT_FALSE(de::login_enabled(config.path(), program));
}

TEST(DesktopEntry, FoldersFollowTheXdgVariablesOnlyWhenAbsolute) {
    vesparol_testkit::ScopedEnv env;
    // One value is absolute and is used; the other is relative and is ignored in favour of .config
    // under the home.
    env.set("XDG_DATA_HOME", "/x/data").set("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(de::data_home("/home/p"), fs::path("/x/data"));
    EXPECT_EQ(de::config_home("/home/p"), fs::path("/home/p/.config"));
    env.set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(de::data_home("/home/p"), fs::path("/home/p/.local/share"));
}

}  // namespace
