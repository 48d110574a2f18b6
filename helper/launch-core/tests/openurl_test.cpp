#include "launch-core/openurl.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace openurl = vesparol_launch_core::openurl;
using openurl::CodingTool;
using openurl::OpenRequest;

namespace {

constexpr std::string_view kRepo = "https://github.com/acme/app";

std::string link_with(std::string_view query) { return "vesparol://open?" + std::string(query); }

std::string error_of(std::string_view link) {
    auto parsed = openurl::parse_default_open_url(link);
    return parsed ? std::string("<parsed>") : parsed.error().message();
}

}  // namespace

TEST(OpenUrlLength, LimitIsCountedInBytesOfTheWholeLink) {
    // Trailing plus signs are blanks that the repo grammar trims, so the padded link stays valid.
    std::string base = link_with("tool=zed&repo=https://github.com/acme/app");
    std::string exact = base + std::string(openurl::kMaxOpenUrlBytes - base.size(), '+');
    ASSERT_EQ(exact.size(), 8192u);
    auto parsed = openurl::parse_default_open_url(exact);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->repo, kRepo);

    EXPECT_EQ(error_of(exact + "+"), "open URL is too long");
}

TEST(OpenUrlParse, RefusalsInCheckOrder) {
    const std::string repo = "repo=" + std::string(kRepo);
    struct Case {
        std::string link;
        std::string message;
    };
    const std::vector<Case> cases{
        {"not a link", "open URL is invalid"},
        {"vesparol://open:99999?tool=zed", "open URL is invalid"},
        {"https://open?tool=zed&" + repo, "open URL must use the vesparol scheme"},
        {"vesparolx://open?tool=zed&" + repo, "open URL must use the vesparol scheme"},
        {"vesparol://capture?tool=zed&" + repo, "URL must target vesparol://open or vesparol://capture"},
        {"vesparol://OPEN?tool=zed&" + repo, "URL must target vesparol://open or vesparol://capture"},
        {"vesparol://open/x?tool=zed&" + repo, "URL must target vesparol://open or vesparol://capture"},
        {"vesparol://open//?tool=zed&" + repo, "URL must target vesparol://open or vesparol://capture"},
        {"vesparol:open?tool=zed&" + repo, "URL must target vesparol://open or vesparol://capture"},
        {"vesparol://open", "missing required parameter: tool"},
        {"vesparol://open?", "missing required parameter: tool"},
        {link_with("tool=zed"), "missing required parameter: repo"},
        {link_with(repo), "missing required parameter: tool"},
        // Parameters are collected first; then the tool is judged before the repo is looked at.
        {link_with("tool=Zed&repo="), "empty parameter: repo"},
        {link_with("tool=Zed&repo=bad"), "tool is not recognized: Zed"},
        {link_with("tool=%20zed&repo=bad"), "tool is not recognized:  zed"},
        {link_with("tool=zed&" + repo + "&title=Fix+login"), "unknown parameter: title"},
        {link_with("tool=zed&" + repo + "&ti%74le=x"), "unknown parameter: title"},
        {link_with("TOOL=zed&" + repo), "unknown parameter: TOOL"},
        {link_with("tool=zed&" + repo + "&sha=abcdef1&sha=abcdef1"), "duplicate parameter: sha"},
        {link_with("tool=zed&" + repo + "&tool=zed"), "duplicate parameter: tool"},
        {link_with("tool=zed&repo="), "empty parameter: repo"},
        {link_with("tool=zed&repo"), "empty parameter: repo"},
        {link_with("tool=zed&" + repo + "&branch="), "empty parameter: branch"},
        // When several pairs are bad, the first in query order decides.
        {link_with("title=x&tool=zed&repo="), "unknown parameter: title"},
        {link_with("repo=&title=x"), "empty parameter: repo"},
        {link_with("sha=1&sha=2&title=x"), "duplicate parameter: sha"},
        {link_with("tool=zed&repo=github.com"), "repo parameter is invalid"},
        {link_with("tool=zed&" + repo + "&branch=-x"), "branch parameter is invalid"},
        {link_with("tool=zed&" + repo + "&sha=xyz"), "sha parameter is invalid"},
        {link_with("tool=zed&" + repo + "&prompt_id=a.b"), "prompt_id parameter is invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.link), c.message) << c.link;
}

TEST(OpenUrlParse, AllowListIsTheCallersAndCheckedBeforeTheRepo) {
    const std::vector<CodingTool> editors{CodingTool::cursor, CodingTool::zed};
    auto refused = openurl::parse_open_url(link_with("tool=claude_code&repo="), editors);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "empty parameter: repo");

    refused = openurl::parse_open_url(link_with("tool=claude_code&repo=bad"), editors);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "tool is not allowlisted: claude_code");
    EXPECT_EQ(refused.error().kind(), openurl::OpenUrlError::Kind::ToolNotAllowed);

    refused = openurl::parse_open_url(link_with("tool=zed&repo=https://github.com/acme/app"), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "tool is not allowlisted: zed");

    EXPECT_TRUE(openurl::parse_open_url(link_with("tool=zed&repo=https://github.com/acme/app"), editors));
    for (CodingTool tool : openurl::kAllTools) {
        auto parsed = openurl::parse_default_open_url(
            link_with("tool=" + std::string(tool.wire_name()) + "&repo=https://github.com/acme/app"));
        ASSERT_TRUE(parsed) << tool.wire_name();
        EXPECT_EQ(parsed->tool, tool);
    }
}

TEST(OpenUrlParse, FullLinkIsCleanedIntoARequest) {
    struct Case {
        std::string link;
        OpenRequest expected;
    };
    const std::vector<Case> cases{
        {"VESPAROL://open/?tool=claude_code&repo=git%40github.com%3Aacme%2Fapp.git&branch=+feature/Login-2+"
         "&sha=ABCDEF1&prompt_id=task_42-a",
         {CodingTool::claude_code, "git@github.com:acme/app.git", "feature/Login-2", "abcdef1", "task_42-a"}},
        // Blanks around the repo, as plus signs or percent escapes, are trimmed away.
        {link_with("tool=cursor&repo=++https://github.com/acme/app%20%0A"),
         {CodingTool::cursor, "https://github.com/acme/app", std::nullopt, std::nullopt, std::nullopt}},
        // User, password, port and fragment of the link itself are not looked at; empty pieces are skipped.
        {"vesparol://me:pw@open:77?&&tool=codex_cli&&repo=ssh://git@github.com:2222/acme/app.git&#top",
         {CodingTool::codex_cli, "ssh://git@github.com:2222/acme/app.git", std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto parsed = openurl::parse_default_open_url(c.link);
        ASSERT_TRUE(parsed) << c.link << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, c.expected) << c.link;
    }
}

TEST(OpenUrlParse, BlankInsideTheRepoIsRefused) {
    EXPECT_EQ(error_of(link_with("tool=zed&repo=https://github.com/acme/my+app")), "repo parameter is invalid");
    EXPECT_EQ(error_of(link_with("tool=zed&repo=git@github.com:acme/my%09app")), "repo parameter is invalid");
}

TEST(CodingToolParse, ExactWireNamesOnly) {
    EXPECT_EQ(CodingTool::parse("codex_cli"), CodingTool::codex_cli);
    EXPECT_EQ(CodingTool::parse("claude_code"), CodingTool::claude_code);
    EXPECT_EQ(CodingTool::parse("cursor"), CodingTool::cursor);
    EXPECT_EQ(CodingTool::parse("vscode"), CodingTool::vscode);
    EXPECT_EQ(CodingTool::parse("zed"), CodingTool::zed);
    for (std::string_view other : {"Zed", "ZED", " zed", "zed ", "code", "claude", ""})
        EXPECT_FALSE(CodingTool::parse(other)) << other;
    EXPECT_TRUE(CodingTool(CodingTool::claude_code).is_terminal_agent());
    EXPECT_FALSE(CodingTool(CodingTool::vscode).is_terminal_agent());
}

TEST(RepoGrammar, RemotesThatPass) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://github.com/acme/app", "https://github.com/acme/app"},
        {"http://example.com/app", "http://example.com/app"},
        {"https://git.example.com:8443/acme/app.git/", "https://git.example.com:8443/acme/app.git/"},
        {"ssh://git@github.com:2222/acme/app.git", "ssh://git@github.com:2222/acme/app.git"},
        {"ssh://github.com/app", "ssh://github.com/app"},
        {"git@github.com:acme/app.git", "git@github.com:acme/app.git"},
        {"first.last_name@git.example.com:~ana/app", "first.last_name@git.example.com:~ana/app"},
        {"git@git-host.example.com:a/b/c.d_e~f-g", "git@git-host.example.com:a/b/c.d_e~f-g"},
        {" \u00a0https://github.com/acme/app\u3000\n", "https://github.com/acme/app"},
        {"https://h.io/" + std::string(2048 - 13, 'a'), "https://h.io/" + std::string(2048 - 13, 'a')},
    };
    for (const auto& [value, expected] : cases) {
        auto clean = openurl::sanitize_repo(value);
        ASSERT_TRUE(clean) << value;
        EXPECT_EQ(*clean, expected);
    }
}

TEST(RepoGrammar, RemotesThatFail) {
    const std::vector<std::string> cases{
        "",
        "   ",
        "https://h.io/" + std::string(2049 - 13, 'a'),
        // Web form.
        "https://user@github.com/acme/app",
        "https://:secret@github.com/acme/app",
        "https://github.com",
        "https://github.com/",
        "https://github.com//",
        "https://github.com/acme/app?ref=main",
        "https://github.com/acme/app?",
        "https://github.com/acme/app#readme",
        "HTTPS://github.com/acme/app",
        "https://exa mple.com/acme/app",
        // SSH form.
        "ssh:///acme/app",
        "ssh://git:secret@github.com/acme/app",
        "ssh://git@github.com/",
        "ssh://git@github.com/acme/app?x",
        "ssh://git@github.com/acme/app#x",
        // Copy form.
        "github.com:acme/app",
        "@github.com:acme/app",
        "git@github.com/acme/app",
        "git@:acme/app",
        "git@localhost:acme/app",
        "git@github.com:/acme/app",
        "git@github.com:",
        "git@github.com:acme/app/",
        "git@github.com:acme//app",
        "git@github.com:acme/./app",
        "git@github.com:acme/../app",
        "git@github.com:./app",
        "git+x@github.com:acme/app",
        "git@git_hub.com:acme/app",
        "git@github.com:acme/a+b",
        "git@github.com:acme/caf\u00e9",
        // Controls and white space anywhere.
        "git@github.com:acme/app\x01",
        "https://github.com/acme/app\x7f",
        "git@github.com:acme/a\u0085pp",
        "git@github.com:acme/\u2003app",
    };
    for (const auto& value : cases) {
        auto clean = openurl::sanitize_repo(value);
        EXPECT_FALSE(clean) << value;
        if (!clean) {
            EXPECT_EQ(clean.error().message(), "repo parameter is invalid");
        }
    }
}

TEST(RepoGrammar, OptionLikePiecesOfSshAndCopyFormsAreRefused) {
    // git passes user, host and path on to ssh and the far side's command line, where a
    // leading hyphen reads as an option.
    for (std::string_view value : {
             "-oProxyCommand@github.com:acme/app",
             "git@-github.com:acme/app",
             "git@github.com:-acme/app",
             "git@github.com:acme/-app",
             "ssh://-oProxyCommand@github.com/acme/app",
             "ssh://git@-github.com/acme/app",
             "ssh://git@github.com/-acme/app",
             "ssh://git@github.com/acme/%2Dapp",
             "ssh://%2Dgit@github.com/acme/app",
         }) {
        EXPECT_FALSE(openurl::sanitize_repo(value)) << value;
        EXPECT_FALSE(openurl::is_safe_scp_remote(value)) << value;
    }
    // Hyphens elsewhere are ordinary characters.
    for (std::string_view value : {"git-user@git-host.example.com:acme-co/app-", "ssh://git-user@git-host.io/a-b/c-"})
        EXPECT_TRUE(openurl::sanitize_repo(value)) << value;
}

TEST(ForbiddenArgumentCharacters, EachOfTheNineIsRefusedInARepo) {
    const std::string forbidden = "\"$&';<>`|";
    ASSERT_EQ(forbidden.size(), 9u);
    for (char c : forbidden) {
        const std::string text(1, c);
        EXPECT_TRUE(openurl::has_forbidden_argument_char("a" + text + "b")) << c;
        // The web form would otherwise pass: the URL parser percent-encodes these.
        EXPECT_FALSE(openurl::sanitize_repo("https://github.com/acme/app" + text)) << c;
        EXPECT_FALSE(openurl::sanitize_repo("https://github.com/acme/a" + text + "p/x")) << c;
    }
    for (std::string_view harmless : {"", "plain", "a(b)c", "a\\b", "a*b?c", "a#b", "~!@%^=+,"})
        EXPECT_FALSE(openurl::has_forbidden_argument_char(harmless)) << harmless;
}

TEST(BranchGrammar, Cases) {
    const std::vector<std::pair<std::string, std::string>> passing{
        {"main", "main"},
        {"feature/Login-2", "feature/Login-2"},
        {"release_1.0/hot.fix-3", "release_1.0/hot.fix-3"},
        {"ends.with.dot.", "ends.with.dot."},
        {"a.lockx/b", "a.lockx/b"},
        {" \tmain\n", "main"},
        {std::string(200, 'b'), std::string(200, 'b')},
    };
    for (const auto& [value, expected] : passing) {
        auto clean = openurl::sanitize_branch(value);
        ASSERT_TRUE(clean) << value;
        EXPECT_EQ(*clean, expected);
    }
    const std::vector<std::string> failing{
        "",       "   ",        "-main",   "/main",     "main/",      "a..b",     "a//b",    "a@{1}",
        "a b",    "a\\b",       "caf\u00e9", "a/.hidden", ".hidden",  "a.lock",   "a.lock/b", "x/a.lock/b",
        "a~1",    "a:b",        "a^b",     "a\x01",     "a\x7f",      std::string(201, 'b'),
    };
    for (const auto& value : failing) {
        auto clean = openurl::sanitize_branch(value);
        EXPECT_FALSE(clean) << value;
        if (!clean) {
            EXPECT_EQ(clean.error().message(), "branch parameter is invalid");
        }
    }
}

TEST(ShaGrammar, Cases) {
    const std::vector<std::pair<std::string, std::string>> passing{
        {"ABCDEF1", "abcdef1"},
        {" 0123456789abcdefABCDEF \n", "0123456789abcdefabcdef"},
        {std::string(64, 'F'), std::string(64, 'f')},
    };
    for (const auto& [value, expected] : passing) {
        auto clean = openurl::sanitize_sha(value);
        ASSERT_TRUE(clean) << value;
        EXPECT_EQ(*clean, expected);
    }
    for (const std::string& value :
         {std::string(""), std::string("abcdef"), std::string(65, 'a'), std::string("abcdefg"), std::string("abc def1"),
          std::string("abcdef1\x01")}) {
        auto clean = openurl::sanitize_sha(value);
        EXPECT_FALSE(clean) << value;
        if (!clean) {
            EXPECT_EQ(clean.error().message(), "sha parameter is invalid");
        }
    }
}

TEST(PromptIdGrammar, Cases) {
    const std::vector<std::pair<std::string, std::string>> passing{
        {"task_42-A", "task_42-A"},
        {"  id\n", "id"},
        {std::string(80, 'p'), std::string(80, 'p')},
    };
    for (const auto& [value, expected] : passing) {
        auto clean = openurl::sanitize_prompt_id(value);
        ASSERT_TRUE(clean) << value;
        EXPECT_EQ(*clean, expected);
    }
    for (const std::string& value : {std::string(""), std::string(81, 'p'), std::string("a.b"), std::string("a b"),
                                     std::string("a/b"), std::string("\u00e9t\u00e9")}) {
        auto clean = openurl::sanitize_prompt_id(value);
        EXPECT_FALSE(clean) << value;
        if (!clean) {
            EXPECT_EQ(clean.error().message(), "prompt_id parameter is invalid");
        }
    }
}

TEST(QueryParams, DecodedValuesStayUntrimmed) {
    auto url = openurl::parse_protocol_base("vesparol://open?tool=zed&repo=+a%2Bb+&branch=%E2%82%AC&sha=%FF");
    ASSERT_TRUE(url);
    auto params = openurl::collect_query_params(*url, openurl::kParamNames);
    ASSERT_TRUE(params);
    EXPECT_EQ(openurl::optional_param(*params, "repo"), " a+b ");
    EXPECT_EQ(openurl::optional_param(*params, "branch"), "\u20ac");
    EXPECT_EQ(openurl::optional_param(*params, "sha"), "\ufffd");
    EXPECT_EQ(openurl::optional_param(*params, "prompt_id"), std::nullopt);

    // The allowed names are the caller's.
    const std::vector<std::string_view> only_tool{"tool"};
    auto refused = openurl::collect_query_params(*url, only_tool);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "unknown parameter: repo");
}
