/*
 * Checks the files the helper keeps in its home: links and program paths, tokens, workspace
 * settings and the device id. The tests call the agents functions on temporary homes and then look
 * at raw file text and permissions, because when a file is rewritten matters as much as what it
 * says. Odd spacing in a prepared file serves as a marker that a rewrite would remove. The
 * two-process tests run one body in a forked child and in the parent at once, then judge by the
 * files left behind whether any change was lost.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "src/agents.hpp"
#include "src/config.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace agents = vesparol_helper::agents;
using vesparol_testkit::TempHome;

// Also spelled out in the raw JSON of the Gemini key test, so both must change together.
constexpr const char* kAgentsWorkspace = "https://acme.example";

// Gives the permission bits alone. A file that cannot be examined gives 0, which fails a
// comparison with 0600.
unsigned file_mode_of(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Runs `body` in a forked child and in this process at once, the child starting when this
// process does; true when the child ended with 0.
bool in_two_processes(const std::function<void()>& body) {
    // The pipe is the starting signal: the child blocks in read until the parent writes one byte.
    int go[2];
    if (::pipe(go) != 0) return false;
    pid_t child = ::fork();
    // The child closes its copy of the write end, so a parent that dies gives end of file instead
    // of an endless wait. Leaving through _exit skips destructors, so the child does not remove
    // the temporary home that the parent still uses.
    if (child == 0) {
        ::close(go[1]);
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(2);
        body();
        ::_exit(0);
    }
    ::close(go[0]);
    (void)::write(go[1], "g", 1);
    ::close(go[1]);
    body();
    int status = 0;
    ::waitpid(child, &status, 0);
    // Only the exit status crosses back. A failed gtest check inside the child's body would be
    // recorded in the child and lost, so bodies should leave their results in files.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(AgentsFile, SaveWritesTheRecordAndMakesTheFolder) {
    TempHome home;
    // Two missing levels, so save has to create the parents as well.
    fs::path folder = home.path() / "new" / "home";
    agents::AgentsConfig config;
    agents::linked_set(config.linked, "grok", true);
    ASSERT_TRUE(agents::save(folder, config));
    EXPECT_EQ(agents::load(folder).linked, config.linked);
    EXPECT_EQ(vesparol_common::files::read(folder / "agents.json").value(), agents::agents_config_text(config));
    EXPECT_THAT(home.list("new/home"), testing::ElementsAre("agents.json")) << "no temporary left";
}

TEST(AgentsFile, SaveFailures) {
    TempHome home;
    home.write("blocker", "a file where the folder should be");
    // A regular file stands where a folder is needed. This error is the bare system text, while a
    // failed write below also names the file.
    auto folder_failure = agents::save(home.path() / "blocker" / "home", {});
    ASSERT_FALSE(folder_failure);
    EXPECT_EQ(folder_failure.error(), "Not a directory");

    // The folder exists this time, but agents.json is itself a directory, so the failure comes
    // from the write step.
    fs::create_directories(home.path() / "h" / "agents.json" / "x");
    auto write_failure = agents::save(home.path() / "h", {});
    ASSERT_FALSE(write_failure);
    EXPECT_THAT(write_failure.error(),
                testing::StartsWith(fmt::format("could not save {}: ", (home.path() / "h" / "agents.json").string())));
}

TEST(AgentsFile, LinkedFlagsByToolId) {
    vesparol_agent_host::env::LinkedTools linked;
    for (const char* id : {"claude", "codex", "cursor", "grok", "antigravity"}) {
        EXPECT_FALSE(agents::linked_get(linked, id)) << id;
        agents::linked_set(linked, id, true);
        EXPECT_TRUE(agents::linked_get(linked, id)) << id;
    }
    EXPECT_EQ(linked, (vesparol_agent_host::env::LinkedTools{true, true, true, true, true}));
    // Ids are case-sensitive. Since every flag is true here, clearing "Claude" or "gemini" would
    // show if either were mapped to a real flag; unknown ids are ignored when set and read as
    // false.
    agents::linked_set(linked, "Claude", false);
    agents::linked_set(linked, "gemini", false);
    EXPECT_EQ(linked, (vesparol_agent_host::env::LinkedTools{true, true, true, true, true}));
    EXPECT_FALSE(agents::linked_get(linked, "gemini"));
}

// One wrong value must not make the next change throw away every link and program path
// the file held: the unreadable file is kept beside the new one.
TEST(AgentsFile, ADamagedFileIsKeptWhenAChangeReplacesIt) {
    TempHome home;
    // The null has the wrong type for a flag, which makes the whole record unreadable, including
    // the valid codex_cli path.
    const std::string damaged = R"({"linked":{"claude":null},"programs":{"codex_cli":"/opt/c"}})";
    home.write("agents.json", damaged);
    // There is one place for a damaged copy, so the newer one replaces this.
    home.write("agents.json.damaged", "an earlier copy");
    // Setting grok to false equals the default. The file is replaced all the same, and the result
    // is the text of an empty configuration.
    ASSERT_TRUE(agents::change_agents(home.path(), [](agents::AgentsConfig& c) { agents::linked_set(c.linked, "grok", false); }));
    EXPECT_EQ(home.read("agents.json.damaged"), damaged);
    EXPECT_EQ(home.read("agents.json"), agents::agents_config_text({}));

    // A file that reads is replaced without a copy.
    ASSERT_TRUE(agents::change_agents(home.path(), [](agents::AgentsConfig& c) { c.linked.codex = true; }));
    EXPECT_EQ(home.read("agents.json.damaged"), damaged);
    EXPECT_TRUE(agents::load(home.path()).linked.codex);
    EXPECT_THAT(home.list(), testing::UnorderedElementsAre("agents.json", "agents.json.damaged"));
}

TEST(AgentsFile, ASyntaxErrorReadsAsDefaultsAndTheNextChangeHoldsOnlyThatChange) {
    TempHome home;
    // Cut off after the comma, so even the codex link before it is not recovered.
    home.write("agents.json", R"({"linked":{"codex":true},)");
    EXPECT_EQ(agents::load(home.path()).linked, vesparol_agent_host::env::LinkedTools{});
    ASSERT_TRUE(agents::change_agents(home.path(), [](agents::AgentsConfig& c) { c.linked.cursor = true; }));
    EXPECT_EQ(agents::load(home.path()).linked, (vesparol_agent_host::env::LinkedTools{false, false, true, false, false}));
}

// Reading, changing and writing must be one step across processes. If both read 7 marks and both
// wrote 8, one mark would be gone, and the 40 expected from two times 20 would come out short.
TEST(AgentsFile, ChangesFromTwoProcessesAreNeverLost) {
    TempHome home;
    ASSERT_TRUE(in_two_processes([&] {
        for (int i = 0; i < 20; ++i) {
            (void)agents::change_agents(home.path(), [&](agents::AgentsConfig& c) {
                // Each change appends one mark to a program path; none may be lost.
                c.programs.grok_cli += "x";
            });
        }
    }));
    EXPECT_EQ(agents::load(home.path()).programs.grok_cli, std::string(40, 'x'));
}

TEST(AgentTokensFile, AnExistingOpenFileBecomesPrivate) {
    TempHome home;
    home.write("agent-tokens.json", R"({"w a":"t"})");
    // Readable by everyone at first; the change has to narrow an existing file, not just create
    // new ones privately.
    fs::permissions(home.path() / "agent-tokens.json", fs::perms(0644));
    ASSERT_TRUE(agents::change_tokens(home.path(), [](agents::Tokens& t) {
        t["w b"] = "u";
        return true;
    }));
    EXPECT_EQ(file_mode_of(home.path() / "agent-tokens.json"), 0600u);
    EXPECT_EQ(home.read("agent-tokens.json"), R"({"w a":"t","w b":"u"})");
}

TEST(AgentTokensFile, ADamagedFileIsKeptPrivately) {
    TempHome home;
    // The number is not a valid token, so the whole file reads as empty and "w a" is not returned
    // either.
    home.write("agent-tokens.json", R"({"w a":"secret","w b":7})");
    fs::permissions(home.path() / "agent-tokens.json", fs::perms(0644));
    EXPECT_TRUE(agents::read_tokens(home.path()).empty());
    agents::keep_gemini_key(home.path(), "w", "k");
    EXPECT_EQ(home.read("agent-tokens.json.damaged"), R"({"w a":"secret","w b":7})");
    // The copy still holds a token, so it must be private even though the original was 0644.
    EXPECT_EQ(file_mode_of(home.path() / "agent-tokens.json.damaged"), 0600u);
    // The new file starts from nothing and holds only the new key; old entries live on in the copy
    // alone.
    EXPECT_EQ(home.read("agent-tokens.json"), R"({"w :gemini":"k"})");
}

TEST(AgentTokensFile, ForgettingAWorkspaceKeepsADamagedFile) {
    TempHome home;
    home.write("agent-tokens.json", R"({"https://a.x t":"secret","https://b.x t":null})");
    // Nothing readable is left to write back, so the damaged file is set aside and no new one
    // takes its place.
    agents::forget_tokens(home.path(), "https://a.x");
    EXPECT_EQ(home.read("agent-tokens.json.damaged"), R"({"https://a.x t":"secret","https://b.x t":null})");
    EXPECT_EQ(file_mode_of(home.path() / "agent-tokens.json.damaged"), 0600u);
    EXPECT_FALSE(fs::exists(home.path() / "agent-tokens.json"));
}

TEST(AgentTokensFile, TwoProcessesAddingTokensKeepThemAll) {
    TempHome home;
    ASSERT_TRUE(in_two_processes([&] {
        // Taken inside the body, so parent and child get different ids and their keys cannot
        // collide: 2 times 50 gives 100 entries.
        pid_t me = ::getpid();
        for (int i = 0; i < 50; ++i)
            (void)agents::change_tokens(home.path(), [&](agents::Tokens& t) {
                t[fmt::format("w {}-{}", me, i)] = "t";
                return true;
            });
    }));
    EXPECT_EQ(agents::read_tokens(home.path()).size(), 100u);
}

TEST(AgentTokensFile, GeminiKeyIsWrittenOnlyWhenItChanges) {
    TempHome home;
    agents::keep_gemini_key(home.path(), kAgentsWorkspace, "k1");
    EXPECT_EQ(home.read("agent-tokens.json"), R"({"https://acme.example :gemini":"k1"})");

    // The same key again: no write (a file changed behind our back stays as it is).
    home.write("agent-tokens.json", R"({"https://acme.example :gemini":"k1", "x y":"z"})");
    agents::keep_gemini_key(home.path(), kAgentsWorkspace, "k1");
    EXPECT_EQ(home.read("agent-tokens.json"), R"({"https://acme.example :gemini":"k1", "x y":"z"})");

    // An empty key removes the entry. The other entry stays, and the extra space is gone because
    // this call does write.
    agents::keep_gemini_key(home.path(), kAgentsWorkspace, "");
    EXPECT_EQ(home.read("agent-tokens.json"), R"({"x y":"z"})");

    // Removing a key that is not there writes nothing.
    home.write("agent-tokens.json", R"({ "x y":"z"})");
    agents::keep_gemini_key(home.path(), kAgentsWorkspace, "");
    EXPECT_EQ(home.read("agent-tokens.json"), R"({ "x y":"z"})");
}

TEST(AgentSettingsFile, KeptOnlyWhenChangedOrMissing) {
    TempHome home;
    fs::path file = vesparol_helper::config::Place::of(home.path(), kAgentsWorkspace).dir / "agent-settings.json";

    // Defaults and no file: written, so the file exists after the first read that carried settings.
    agents::keep_workspace_settings(home.path(), kAgentsWorkspace, {});
    EXPECT_EQ(vesparol_common::files::read(file).value(), agents::workspace_settings_text({}));

    // Equal settings and a file: nothing written.
    vesparol_common::files::write_atomic(file, "{ }").value();
    // The text "{ }" reads as the defaults, so it equals the settings passed in and keeps its odd
    // spacing.
    agents::keep_workspace_settings(home.path(), kAgentsWorkspace, {});
    EXPECT_EQ(vesparol_common::files::read(file).value(), "{ }");

    agents::WorkspaceSettings changed;
    changed.clone_roots = {"/src"};
    agents::keep_workspace_settings(home.path(), kAgentsWorkspace, changed);
    EXPECT_EQ(agents::workspace_settings(home.path(), kAgentsWorkspace), changed);
    // Going back to the defaults is a change too and must reach the file, or the old clone root
    // would return at the next read.
    agents::keep_workspace_settings(home.path(), kAgentsWorkspace, {});
    EXPECT_EQ(agents::workspace_settings(home.path(), kAgentsWorkspace), agents::WorkspaceSettings{});
}

TEST(AgentsDevice, IdIsMadeOnceAndKept) {
    TempHome home;
    fs::path folder = home.path() / "shared" / "new";
    std::string id = agents::device_id(folder);
    // The letter c and 16 lowercase hex digits, 17 characters in all.
    EXPECT_TRUE(std::regex_match(id, std::regex("^c[0-9a-f]{16}$"))) << id;
    EXPECT_EQ(agents::device_id(folder), id);
    EXPECT_EQ(vesparol_common::files::read(folder / "device").value(), id);
    EXPECT_THAT(home.list("shared/new"), testing::ElementsAre("device"));

    // Blanks around a stored id are trimmed when it is read, but the file is not tidied.
    home.write("shared/new/device", " c0011223344556677\n");
    EXPECT_EQ(agents::device_id(folder), "c0011223344556677");
    EXPECT_EQ(home.read("shared/new/device"), " c0011223344556677\n") << "left unchanged";

    // A file with nothing but white space counts as having no id, so a new one is made and stored.
    home.write("shared/new/device", " \n");
    std::string fresh = agents::device_id(folder);
    EXPECT_TRUE(std::regex_match(fresh, std::regex("^c[0-9a-f]{16}$"))) << fresh;
    EXPECT_EQ(home.read("shared/new/device"), fresh);
    // Another folder gets another id, so the id belongs to the folder and not to the machine.
    EXPECT_NE(agents::device_id(home.path() / "other"), fresh);
}

// Both processes may find no id and make one, yet they must end with the same. Each round uses a
// new folder, because the race exists only before the first id is stored.
TEST(AgentsDevice, TwoProcessesAgree) {
    TempHome home;
    for (int round = 0; round < 10; ++round) {
        fs::path folder = home.path() / fmt::format("r{}", round);
        fs::path seen = home.path() / fmt::format("seen{}", round);
        ASSERT_TRUE(in_two_processes([&] {
            std::string id = agents::device_id(folder);
            fs::path mine = seen;
            // The child cannot return its id directly, so each process leaves it in a file named
            // after its pid, such as seen3.1234.
            mine += fmt::format(".{}", ::getpid());
            (void)vesparol_common::files::write_atomic(mine, id);
        }));
        // A set merges equal ids, so a size of 1 means that both processes got the same one.
        std::set<std::string> ids;
        for (const auto& entry : fs::directory_iterator(home.path()))
            if (entry.path().filename().string().starts_with(seen.filename().string() + "."))
                ids.insert(vesparol_common::files::read(entry.path()).value());
        EXPECT_EQ(ids.size(), 1u) << "round " << round;
        // The agreed id must also be the stored one, or later calls would return something else.
        EXPECT_EQ(ids.count(vesparol_common::files::read(folder / "device").value()), 1u);
    }
}

}  // namespace
