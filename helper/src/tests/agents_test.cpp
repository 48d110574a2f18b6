/*
 * These tests cover a private JSON file of agent tokens and the status shown while no agents run
 * here. The file is one flat object whose keys are a workspace address, a blank and an agent's
 * name. The tests place raw text or tokens in a temporary home, call the read, write, change and
 * forget functions on it, and then inspect the text, the permissions and the folder's contents.
 * Changes go through a callback that edits the tokens in memory and decides whether they are
 * written back.
 */
#include "src/agents.hpp"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace agents = vesparol_helper::agents;
namespace status = vesparol_helper::status;
using vesparol_testkit::TempHome;

constexpr const char* kFile = "agent-tokens.json";

// Returns only the permission bits, and 0 when the file cannot be examined, so a missing file
// fails a comparison with 0600 instead of passing.
unsigned mode_of(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST(AgentTokens, ReadsAnObjectOfTextsAndNothingElse) {
    struct Case {
        const char* name;
        const char* text;
        agents::Tokens want;
    };
    // Reading is all or nothing: one member with a number for its value empties the whole result,
    // even though the member before it is good. No error is reported, so a caller cannot tell a
    // broken file from an empty or missing one.
    const std::vector<Case> cases = {
        {"members", R"({"https://a.x a1":"t1","https://a.x :gemini":"k"})",
         {{"https://a.x a1", "t1"}, {"https://a.x :gemini", "k"}}},
        {"empty object", "{}", {}},
        {"a member that is not a text", R"({"https://a.x a1":"t1","https://a.x a2":7})", {}},
        {"not an object", R"(["t1"])", {}},
        {"syntax error", R"({"https://a.x a1":"t1")", {}},
        {"text after the object", R"({"https://a.x a1":"t1"} x)", {}},
    };
    TempHome home;
    for (const auto& c : cases) {
        home.write(kFile, c.text);
        EXPECT_EQ(agents::read_tokens(home.path()), c.want) << c.name;
    }
    fs::remove(home.path() / kFile);
    EXPECT_TRUE(agents::read_tokens(home.path()).empty()) << "missing file";
}

TEST(AgentTokens, WritesCompactlyInByteOrderAndPrivately) {
    TempHome home;
    // An existing file readable by others is replaced by a private one.
    home.write(kFile, "{}");
    fs::permissions(home.path() / kFile, fs::perms(0644));
    // The keys are given out of order on purpose. In the file a.x comes before b.x, and "z" (byte
    // 0x7a) comes before the accented letter (first byte 0xc3), so the order is by byte and not by
    // language rules.
    agents::Tokens tokens = {{"https://b.x \xc3\xa9t\xc3\xa9", "3"}, {"https://b.x z", "2"},
                             {"https://a.x a1", "1 \"quoted\""}};
    ASSERT_TRUE(agents::write_tokens(home.path(), tokens));
    EXPECT_EQ(home.read(kFile),
              "{\"https://a.x a1\":\"1 \\\"quoted\\\"\",\"https://b.x z\":\"2\",\"https://b.x \xc3\xa9t\xc3\xa9\":\"3\"}");
    EXPECT_EQ(mode_of(home.path() / kFile), 0600u);
    EXPECT_EQ(agents::read_tokens(home.path()), tokens);
    EXPECT_THAT(home.list(), testing::ElementsAre(kFile));
}

TEST(AgentTokens, WriteFailureNamesTheFile) {
    TempHome home;
    // Writing does not create a missing folder; it fails, and the message starts with the full
    // path of the file.
    auto result = agents::write_tokens(home.path() / "missing-folder", {{"w a", "t"}});
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), testing::StartsWith("could not write " +
                                                    (home.path() / "missing-folder" / kFile).string() + ": "));
}

TEST(AgentTokens, ForgetRemovesOnlyThatWorkspacesMembers) {
    TempHome home;
    ASSERT_TRUE(agents::write_tokens(home.path(), {{"https://acme.x a1", "t1"},
                                                    {"https://acme.x :gemini", "k"},
                                                    {"https://acme.xy a1", "t2"},
                                                    {"https://acme.x", "no blank after the address"}}));
    agents::forget_tokens(home.path(), "https://acme.x");
    EXPECT_EQ(agents::read_tokens(home.path()),
              (agents::Tokens{{"https://acme.xy a1", "t2"}, {"https://acme.x", "no blank after the address"}}));
    EXPECT_EQ(mode_of(home.path() / kFile), 0600u);

    agents::forget_tokens(home.path(), "https://acme.xy");
    // Nothing matches this time, and the remaining member keeps the file in existence.
    agents::forget_tokens(home.path(), "https://acme.x");
    EXPECT_EQ(agents::read_tokens(home.path()), (agents::Tokens{{"https://acme.x", "no blank after the address"}}));
}

TEST(AgentTokens, ForgetDeletesTheFileWhenNothingRemains) {
    TempHome home;
    ASSERT_TRUE(agents::write_tokens(home.path(), {{"https://acme.x a1", "t1"}}));
    // The only member goes, and the file is deleted instead of being left as an empty object.
    agents::forget_tokens(home.path(), "https://acme.x");
    EXPECT_FALSE(fs::exists(home.path() / kFile));

    agents::forget_tokens(home.path(), "https://acme.x");
    EXPECT_FALSE(fs::exists(home.path() / kFile)) << "a missing file stays missing";
}

TEST(AgentTokens, ForgetRewritesTheFileEvenWhenNothingMatches) {
    TempHome home;
    // The loose spacing and the open permissions make a rewrite visible: afterwards the text is
    // compact and the mode is 0600, although no token was removed.
    home.write(kFile, "{ \"https://other.x a1\" : \"t1\" }\n");
    fs::permissions(home.path() / kFile, fs::perms(0644));
    agents::forget_tokens(home.path(), "https://acme.x");
    EXPECT_EQ(home.read(kFile), "{\"https://other.x a1\":\"t1\"}");
    EXPECT_EQ(mode_of(home.path() / kFile), 0600u);
}

TEST(AgentTokens, ConcurrentChangesAreNeverLost) {
    TempHome home;
    ASSERT_TRUE(agents::write_tokens(home.path(), {{"https://gone.x a", "x"}, {"https://keep.x a", "y"}}));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Reading, editing and writing have to act as one step. If two threads read the
                // same tokens and wrote one after the other, the later write would drop the
                // earlier thread's addition and the count below would fall short.
                auto result = agents::change_tokens(home.path(), [&](agents::Tokens& tokens) {
                    tokens[fmt::format("https://w{}.x agent{}", t, i)] = "token";
                    return true;
                });
                EXPECT_TRUE(result) << result.error();
                // One removal runs among the additions, so forgetting has to be kept apart from
                // changes in the same way.
                if (t == 0 && i == 5) agents::forget_tokens(home.path(), "https://gone.x");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    auto tokens = agents::read_tokens(home.path());
    // Two tokens at the start plus 8 times 10 added ones make 82, less the one that was forgotten.
    EXPECT_EQ(tokens.size(), 81u);
    EXPECT_TRUE(tokens.contains("https://keep.x a"));
    EXPECT_FALSE(tokens.contains("https://gone.x a"));
    EXPECT_THAT(home.list(), testing::ElementsAre(kFile)) << "no temporary file left";
}

TEST(AgentTokens, ChangeThatDeclinesWritesNothing) {
    TempHome home;
    home.write(kFile, "{ }");
    // Returning false drops the edit but still counts as success. The blank inside the braces
    // proves that the file was not even rewritten, since a write would have given {}.
    auto result = agents::change_tokens(home.path(), [](agents::Tokens& tokens) {
        tokens["w a"] = "t";
        return false;
    });
    EXPECT_TRUE(result);
    EXPECT_EQ(home.read(kFile), "{ }");
}

TEST(AgentsWaitingStatus, StateAndMessageFollowTheReason) {
    struct Case {
        const char* reason;
        status::AgentsStatus want;
    };
    // Only the exact text "off" gives the state off; every other reason, even "Off" or an empty
    // one, gives waiting. The reason is passed through unchanged, and one without a known sentence
    // gets an empty message. The second argument ends up as the last field.
    const std::vector<Case> cases = {
        {"off", {"off", "off", "Run my agents here is off.", 0, "c1"}},
        {"held", {"waiting", "held", "Another Vesparol Helper runs your agents on this computer.", 0, "c1"}},
        {"no_tools", {"waiting", "no_tools", "Link a coding tool to run your agents here.", 0, "c1"}},
        {"Off", {"waiting", "Off", "", 0, "c1"}},
        {"error", {"waiting", "error", "", 0, "c1"}},
        {"", {"waiting", "", "", 0, "c1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(agents::waiting_status(c.reason, "c1"), c.want) << c.reason;
}

}  // namespace
