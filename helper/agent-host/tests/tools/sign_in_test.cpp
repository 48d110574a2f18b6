/*
 * Checks how sign-in state, billing kind and account email are found for the coding tools. The
 * parser tests hand text straight to free functions. The fixture tests put recorder scripts in a
 * private folder, point the environment at a temporary home and ask ToolChecks, which runs a
 * script or reads a file and keeps the answer for a while. Cache age follows a manual clock, but
 * the limit on a running script is real time. After changing a script or file, a test has to
 * advance that clock or clear the caches before a cached check can give a new answer.
 */
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/tools/programs.hpp"
#include "agent-host/src/tools/tools.hpp"
#include "agent-host/tests/tools/coding_tools_support.hpp"
#include "testkit/recorder.hpp"
#include "testkit/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tools = vesparol_agent_host::tools;
namespace programs = vesparol_agent_host::programs;
using tools::CursorStatus;
using tools::GrokAccount;
using tools::VendorAuth;
using vesparol_agent_host::coding_tools_testing::ManualClock;
using vesparol_testkit::recorded_runs;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;
using vesparol_testkit::write_recorder;
using Runs = std::vector<std::vector<std::string>>;

// An unpadded base64url payload of {"email":"dev@example.com"}.
constexpr const char* kEmailPayload = "eyJlbWFpbCI6ImRldkBleGFtcGxlLmNvbSJ9";

TEST(SignInParsers, ClaudeStatusGivesSignInAndBilling) {
    struct Case {
        std::string output;
        VendorAuth auth;
        const char* billing;
    };
    // A named API key source or a provider such as bedrock outweighs "loggedIn":false, but a
    // missing or non-boolean loggedIn leaves the state unknown. With oauth_token the mere presence
    // of subscriptionType decides, so null still means a subscription. The text must be one JSON
    // object: a notice before it or a second value after it spoils it, while a surrounding
    // non-breaking space (bytes C2 A0) is stripped, which a JSON parser alone would not accept.
    const Case cases[] = {
        {R"({"apiKeySource":"ANTHROPIC_API_KEY","loggedIn":false})", VendorAuth::signed_in, "api"},
        {R"({"apiKeySource":"ANTHROPIC_API_KEY"})", VendorAuth::unknown, "api"},
        {R"({"loggedIn":true,"apiProvider":"firstParty"})", VendorAuth::signed_in, "subscription"},
        {R"({"loggedIn":false,"apiProvider":"bedrock"})", VendorAuth::signed_in, "api"},
        {R"({"loggedIn":true,"authMethod":"oauth_token"})", VendorAuth::signed_in, ""},
        {R"({"loggedIn":true,"authMethod":"oauth_token","subscriptionType":null})", VendorAuth::signed_in,
         "subscription"},
        {R"({"loggedIn":true,"authMethod":"claude.ai"})", VendorAuth::signed_in, "subscription"},
        {R"({"loggedIn":true,"authMethod":""})", VendorAuth::signed_in, "subscription"},
        {R"({"loggedIn":true,"authMethod":7})", VendorAuth::signed_in, "subscription"},
        {R"({"loggedIn":false,"apiKeySource":""})", VendorAuth::signed_out, ""},
        {R"({"loggedIn":"yes"})", VendorAuth::unknown, ""},
        {"Update available!\n{\"loggedIn\":true}", VendorAuth::unknown, ""},
        {"{\"loggedIn\":true} {}", VendorAuth::unknown, ""},
        {"\xc2\xa0 {\"loggedIn\":true}\n", VendorAuth::signed_in, "subscription"},
        {"[]", VendorAuth::unknown, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // The two parsers judge the same text separately, so one can succeed where the other
        // cannot: a key source without loggedIn gives an unknown state but "api" billing.
        EXPECT_EQ(tools::claude_signed_in_from_status(c.output), c.auth);
        EXPECT_EQ(tools::claude_billing_from_status(c.output), c.billing);
    }
}

TEST(SignInParsers, CursorStatus) {
    using S = std::optional<CursorStatus>;
    struct Case {
        const char* output;
        S status;
    };
    // Only a real boolean in isAuthenticated yields a status; the string "true" does not. An
    // address is trimmed, and a blank or non-string one is passed over for the next place: "  " at
    // the top level leads to account.email, and the number 5 leads to user.email. A signed-out
    // status carries no address even when the output has one.
    const Case cases[] = {
        {R"({"isAuthenticated":false,"email":"a@b.c"})", CursorStatus{std::nullopt, false}},
        {R"({"isAuthenticated":true,"email":"  ","account":{"email":"  me@x.io "}})", CursorStatus{"me@x.io", true}},
        {R"({"isAuthenticated":true,"userEmail":"u@x.io","user":{"email":"v@x.io"}})", CursorStatus{"u@x.io", true}},
        {R"({"isAuthenticated":true,"email":5,"user":{"email":"v@x.io"}})", CursorStatus{"v@x.io", true}},
        {R"({"isAuthenticated":true})", CursorStatus{std::nullopt, true}},
        {R"({"isAuthenticated":"true","email":"a@b.c"})", std::nullopt},
        {R"({"email":"a@b.c"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(tools::cursor_status_from_json(c.output), c.status);
    }
}

TEST(SignInParsers, GrokAccountsAndCodexBilling) {
    using Accounts = std::optional<std::vector<GrokAccount>>;
    // An empty object is a readable file with no accounts, which differs from the nullopt given
    // for an array or broken JSON.
    EXPECT_EQ(tools::grok_accounts_from_json("{}"), Accounts(std::vector<GrokAccount>{}));
    // Each entry that is an object counts as an account, with or without an address, and the
    // number under "n" is skipped. Three entries therefore give two accounts.
    EXPECT_EQ(tools::grok_accounts_from_json(R"({"a":{"token":"t"},"n":3,"b":{"email":" g@x.io "}})"),
              Accounts(std::vector<GrokAccount>{{std::nullopt}, {"g@x.io"}}));
    EXPECT_EQ(tools::grok_accounts_from_json("[{}]"), std::nullopt);
    EXPECT_EQ(tools::grok_accounts_from_json("{"), std::nullopt);

    struct Case {
        const char* file;
        const char* billing;
    };
    // A recognised auth_mode wins over the other fields: chatgpt means a subscription although a
    // key is present, and apikey means "api" although tokens are. An unrecognised mode falls back
    // to those fields, where null counts as absent.
    const Case cases[] = {
        {R"({"auth_mode":"chatgpt","OPENAI_API_KEY":"sk-1"})", "subscription"},
        {R"({"OPENAI_API_KEY":"","tokens":{}})", "subscription"},
        {R"({"auth_mode":"apikey","tokens":{}})", "api"},
        {R"({"auth_mode":"api_key"})", "api"},
        {R"({"auth_mode":"api"})", "api"},
        {R"({"auth_mode":"other","OPENAI_API_KEY":"sk-1"})", "api"},
        {R"({"OPENAI_API_KEY":null,"tokens":null})", ""},
        {"{not json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(tools::codex_billing_from_auth(c.file), c.billing);
    }
}

// Recorder programs for the four tools in a search folder of their own, a home folder, none
// of the tools' variables, and a login shell that finds nothing.
class SignIn : public testing::Test {
protected:
    // The member initialisers have already run when this body starts, so lookup_ and checks_ exist
    // before the environment is changed.
    SignIn() {
        env_.set("HOME", home().string()).set("SHELL", write_recorder(root_.path() / "shell", log("shell"), "exit 1"));
        for (const char* name : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "GROK_AUTH_PATH", "GEMINI_HOME", "GEMINI_API_KEY",
                                 "GOOGLE_API_KEY", "NVM_DIR", "FNM_DIR"})
            env_.set(name, std::nullopt);
        fs::create_directories(home());
    }

    programs::Seams make_seams() {
        programs::Seams seams;
        // Only the private bin folder is searched and the application paths are left empty, so a
        // tool exists for the lookup just when a test has written it.
        seams.search_base = {.system_dirs = {bin()}, .cursor_app = {}, .vscode_app = {}, .zed_app = {}};
        // Long enough for a recorder script on a crowded machine; the hanging cases wait it out.
        seams.timings.status_limit = 1500ms;
        // Cache age is measured on the manual clock, so the tests can step to the exact
        // millisecond of an expiry.
        seams.now = clock_.function();
        return seams;
    }

    fs::path home() const { return root_.path() / "home"; }
    fs::path bin() const { return root_.path() / "bin"; }
    fs::path log(const std::string& name) const { return root_.path() / (name + ".log"); }
    // The tool `name` records its arguments, then where its streams go and what it was given,
    // then runs `then`.
    void tool(const std::string& name, const std::string& then) {
        // The recording comes before `then`, so a script that hangs or fails has still left its
        // trace. $$ names the main shell even inside the command substitution, so fd 1 is the
        // script's real stdout and not the substitution's pipe. The dash form prints "unset" only
        // when the variable does not exist. Each run appends five lines, and calling this again
        // for the same name replaces the script.
        write_recorder(bin() / name, log(name),
                       "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                       "printf '%s\\nPATH=%s\\nNO_OPEN_BROWSER=%s\\n' \"$streams\" \"$PATH\" "
                       "\"${NO_OPEN_BROWSER-unset}\" >> '" +
                           log(name + "-env").string() + "'\n" + then);
    }
    Runs runs(const std::string& name) const { return recorded_runs(log(name)); }
    // Lines of all runs since the log was last removed come back together, five for each. A tool
    // that never ran has no log and gives an empty list.
    std::vector<std::string> seen(const std::string& name) const {
        std::vector<std::string> out;
        std::ifstream in(log(name + "-env"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Moves only the manual clock; a script that is running is not affected.
    void expire(std::chrono::milliseconds by) { clock_.advance(by); }

    // The order of these members matters. make_seams() uses root_ and clock_, so both must be
    // declared before lookup_, and checks_ needs lookup_. env_ comes last and is therefore
    // destroyed first, while the folders its values point to still exist.
    TempHome root_;
    ManualClock clock_;
    std::shared_ptr<const programs::Lookup> lookup_ = std::make_shared<const programs::Lookup>(make_seams());
    tools::ToolChecks checks_{lookup_};
    ScopedEnv env_;
};

TEST_F(SignIn, ClaudeRunsItsStatusCommand) {
    tool("claude", R"(echo '{"loggedIn":true,"authMethod":"claude.ai"}')");
    EXPECT_EQ(checks_.claude_vendor_auth("claude"), VendorAuth::signed_in);
    EXPECT_EQ(runs("claude"), (Runs{{"auth", "status", "--json"}}));
    // Only stdout is a pipe, because the answer is read from it; stdin and stderr go to the null
    // device.
    EXPECT_THAT(seen("claude"), testing::ElementsAre("/dev/null", testing::StartsWith("pipe:"), "/dev/null",
                                                     "PATH=" + lookup_->launch_path(), "NO_OPEN_BROWSER=unset"));
    // Billing is read from the same status command, but the cached sign-in answer is not reused,
    // so the program runs a second time.
    EXPECT_EQ(checks_.claude_billing("claude"), "subscription");
    EXPECT_EQ(runs("claude").size(), 2u) << "the billing keeps a cache of its own";

    // The cached answer is not tied to the program name: asking about a program that does not
    // exist still returns the last result until it expires or is cleared.
    EXPECT_EQ(checks_.claude_vendor_auth("no-such-claude"), VendorAuth::signed_in) << "one slot, served while fresh";
    checks_.clear_caches();
    EXPECT_EQ(checks_.claude_vendor_auth("no-such-claude"), VendorAuth::unknown);
    EXPECT_EQ(checks_.claude_billing("no-such-claude"), "") << "cleared with the others";
}

// The script ignores TERM, so it outlasts the status limit. Each of the two checks runs it and
// waits out its own 1500 ms in real time.
TEST_F(SignIn, ClaudeStatusThatHangsIsUnknown) {
    tool("claude", "trap '' TERM; sleep 30");
    EXPECT_EQ(checks_.claude_vendor_auth("claude"), VendorAuth::unknown);
    EXPECT_EQ(checks_.claude_billing("claude"), "");
}

TEST_F(SignIn, SignedInLastsSixtySecondsOthersThree) {
    tool("claude", R"(echo '{"loggedIn":true}')");
    EXPECT_EQ(checks_.claude_vendor_auth("claude"), VendorAuth::signed_in);
    // Changes what the next run would say; the cached answer from the first script is still in
    // place.
    tool("claude", R"(echo '{"loggedIn":false}')");
    expire(59'999ms);
    EXPECT_EQ(checks_.claude_vendor_auth("claude"), VendorAuth::signed_in) << "served even after signing out";
    // Brings the age to exactly 60,000 ms. An answer is stale once its age reaches the limit, not
    // only after passing it.
    expire(1ms);
    EXPECT_EQ(checks_.claude_vendor_auth("claude"), VendorAuth::signed_out);
    tool("claude", R"(echo '{"loggedIn":true}')");
    // The signed-out answer was fetched a moment ago at 60,000 ms and its age counts from there:
    // at 2,999 ms it is still served, and the next millisecond forces a new run.
    expire(2'999ms);
    EXPECT_EQ(checks_.claude_vendor_auth("claude"), VendorAuth::signed_out);
    expire(1ms);
    EXPECT_EQ(checks_.claude_vendor_auth("claude"), VendorAuth::signed_in);
}

TEST_F(SignIn, BillingKindsLastTenMinutesTheEmptyOneToo) {
    // This output gives no billing kind. The empty result has to be cached like a found one, or
    // the changed script below would be noticed too early.
    tool("claude", R"(echo '{"loggedIn":false}')");
    EXPECT_EQ(checks_.claude_billing("claude"), "");
    tool("claude", R"(echo '{"apiKeySource":"ANTHROPIC_API_KEY"}')");
    expire(599'999ms);
    EXPECT_EQ(checks_.claude_billing("claude"), "");
    // 599,999 plus 1 makes the full 600,000 ms, at which the command is run again.
    expire(1ms);
    EXPECT_EQ(checks_.claude_billing("claude"), "api");
}

TEST_F(SignIn, CursorRunsOnceForStateAndEmail) {
    tool("agent", R"(echo '{"isAuthenticated":true,"email":"me@cursor.sh"}')");
    EXPECT_EQ(checks_.cursor_vendor_auth("agent"), VendorAuth::signed_in);
    EXPECT_EQ(checks_.vendor_account_emails("agent").cursor, "me@cursor.sh");
    // The state and the email were asked for separately, yet a single run is logged: the email
    // lookup reuses the cached status.
    EXPECT_EQ(runs("agent"), (Runs{{"status", "--format", "json"}}));
    // NO_OPEN_BROWSER is set to 1 for this status command, unlike for the claude and codex ones.
    EXPECT_THAT(seen("agent"), testing::ElementsAre("/dev/null", testing::StartsWith("pipe:"), "/dev/null",
                                                    "PATH=" + lookup_->launch_path(), "NO_OPEN_BROWSER=1"));
}

TEST_F(SignIn, CursorSignedOutDropsTheEmailAndIsReusedThreeSeconds) {
    tool("agent", R"(echo '{"isAuthenticated":false,"email":"me@cursor.sh"}')");
    EXPECT_EQ(checks_.cursor_status("agent"), (CursorStatus{std::nullopt, false}));
    EXPECT_EQ(checks_.cursor_vendor_auth("agent"), VendorAuth::signed_out);
    EXPECT_EQ(checks_.vendor_account_emails("agent").cursor, std::nullopt);
    // The status was fetched by the first call and served to the two after it. Three seconds later
    // it is stale, so the next call makes the second run.
    expire(3s);
    EXPECT_EQ(checks_.cursor_vendor_auth("agent"), VendorAuth::signed_out);
    EXPECT_EQ(runs("agent").size(), 2u);
    // A program that is missing still gets the cached answer, since the slot ignores the name.
    // Only after three more seconds is the missing program noticed and the state unknown.
    EXPECT_EQ(checks_.cursor_vendor_auth("missing-agent"), VendorAuth::signed_out) << "cached";
    expire(3s);
    EXPECT_EQ(checks_.cursor_vendor_auth("missing-agent"), VendorAuth::unknown);
}

TEST_F(SignIn, CodexAuthFileAloneMeansSignedIn) {
    // If this command were asked, its failure would mean signed out, so a signed-in result below
    // shows that the file decided.
    tool("codex", "exit 1");
    fs::create_directories(home() / ".codex");
    // The content is deliberately unreadable: the presence of the file is enough for the sign-in
    // state, while billing and email need to parse it and so stay empty.
    std::ofstream(home() / ".codex/auth.json") << "{ not json";
    EXPECT_EQ(checks_.codex_vendor_auth("codex"), VendorAuth::signed_in);
    EXPECT_TRUE(runs("codex").empty()) << "the status command is not needed";
    EXPECT_EQ(checks_.codex_billing(), "");
    EXPECT_EQ(checks_.vendor_account_emails("agent").codex, std::nullopt);
}

TEST_F(SignIn, CodexStatusCommandDecidesWithoutAFile) {
    struct Case {
        const char* then;
        VendorAuth auth;
    };
    // Status 0 means signed in, and every other ending, death by a signal included, means signed
    // out. A command that does not end within the limit says nothing, so the state is unknown.
    const Case cases[] = {
        {"exit 0", VendorAuth::signed_in},
        {"exit 1", VendorAuth::signed_out},
        {"kill -9 $$", VendorAuth::signed_out},
        {"trap '' TERM; sleep 30", VendorAuth::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.then);
        // Each case needs a clean start: a cached state would keep the new script from running,
        // and the logs grow with each run while the checks below expect exactly one. Removing a
        // log that does not exist yet is not an error.
        checks_.clear_caches();
        fs::remove(log("codex"));
        fs::remove(log("codex-env"));
        tool("codex", c.then);
        EXPECT_EQ(checks_.codex_vendor_auth("codex"), c.auth);
        EXPECT_EQ(runs("codex"), (Runs{{"login", "status"}}));
        // Here stdout goes to the null device as well, because only the exit status is used.
        EXPECT_THAT(seen("codex"), testing::ElementsAre("/dev/null", "/dev/null", "/dev/null",
                                                        "PATH=" + lookup_->launch_path(), "NO_OPEN_BROWSER=unset"));
    }
    checks_.clear_caches();
    EXPECT_EQ(checks_.codex_vendor_auth("not-installed"), VendorAuth::unknown);
}

TEST_F(SignIn, CodexEmailFromTheIdTokenPayload) {
    fs::path codex_home = root_.path() / "codex-home";
    env_.set("CODEX_HOME", codex_home.string());
    fs::create_directories(codex_home);
    // Opening the stream empties the old file, and the temporary stream is closed at the end of
    // its statement, so the token is completely written before it is read. The email function
    // keeps no cache, so each call sees the new file.
    auto with_token = [&](const std::string& token) {
        std::ofstream(codex_home / "auth.json") << R"({"tokens":{"id_token":")" << token << R"("}})";
        return tools::codex_account_email();
    };
    EXPECT_EQ(with_token(std::string("hdr.") + kEmailPayload + ".sig"), "dev@example.com");
    // One "=" of padding is enough to reject the payload that was accepted just before.
    EXPECT_EQ(with_token(std::string("hdr.") + kEmailPayload + "=.sig"), std::nullopt) << "padded";
    EXPECT_EQ(with_token(kEmailPayload), std::nullopt) << "no second segment";
    EXPECT_EQ(with_token("hdr.e30.sig"), std::nullopt) << "no email claim";
    // The last token written has no email but still sits under "tokens", with no mode and no key,
    // which reads as a subscription.
    EXPECT_EQ(checks_.codex_billing(), "subscription");
}

TEST_F(SignIn, EmptyCodexHomeMeansNoCodexFiles) {
    // Files where an empty CODEX_HOME could lead: the working folder and the home's ".codex".
    fs::path work = root_.path() / "work";
    fs::create_directories(work);
    // If either copy were read, it would give "api" billing, an email and a signed-in state, so a
    // wrong lookup shows up in every check at the end.
    const std::string auth = std::string(R"({"auth_mode":"apikey","tokens":{"id_token":"h.)") + kEmailPayload + R"(.s"}})";
    std::ofstream(work / "auth.json") << auth;
    fs::create_directories(home() / ".codex");
    std::ofstream(home() / ".codex/auth.json") << auth;
    env_.set("CODEX_HOME", "");
    tool("codex", "exit 1");

    // The working folder belongs to the whole process. The results are therefore stored first and
    // the folder is put back before they are compared, so a failed check cannot leave later tests
    // in the wrong place.
    fs::path was = fs::current_path();
    fs::current_path(work);
    EXPECT_EQ(tools::codex_home(), std::nullopt);
    VendorAuth auth_state = checks_.codex_vendor_auth("codex");
    std::string billing = checks_.codex_billing();
    auto email = tools::codex_account_email();
    fs::current_path(was);

    // Either sign-in file would have meant signed in; signed out can only come from the script's
    // exit status 1.
    EXPECT_EQ(auth_state, VendorAuth::signed_out) << "decided by the status command";
    EXPECT_EQ(runs("codex").size(), 1u);
    EXPECT_EQ(billing, "");
    EXPECT_EQ(email, std::nullopt);
}

TEST_F(SignIn, GrokFromItsSignInFile) {
    fs::path file = home() / ".grok/auth.json";
    fs::create_directories(file.parent_path());
    struct Case {
        const char* content;
        VendorAuth auth;
        std::optional<std::string> email;
    };
    const Case cases[] = {
        {"{}", VendorAuth::signed_out, std::nullopt},
        {R"({"default":{"token":"t"}})", VendorAuth::signed_in, std::nullopt},
        {R"({"n":1,"a":{"email":" "},"b":{"email":"g@x.ai"}})", VendorAuth::signed_in, "g@x.ai"},
        {R"({"n":1})", VendorAuth::signed_out, std::nullopt},
    };
    env_.set("GROK_AUTH_PATH", "");  // empty: the home folder's file is used
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // The file changes with each case, so the cached state has to go; the email function reads
        // the file anew each time.
        checks_.clear_caches();
        std::ofstream(file) << c.content;
        EXPECT_EQ(checks_.grok_vendor_auth("grok"), c.auth);
        EXPECT_EQ(tools::grok_account_email(), c.email);
    }
    EXPECT_TRUE(runs("grok").empty()) << "Grok's check runs no command";

    fs::path elsewhere = root_.path() / "grok-auth.json";
    std::ofstream(elsewhere) << R"({"x":{"email":"e@x.ai"}})";
    env_.set("GROK_AUTH_PATH", elsewhere.string());
    // The home folder's file now holds the last case, which has no address, so this one must come
    // from the file the variable names.
    EXPECT_EQ(tools::grok_account_email(), "e@x.ai");
}

TEST_F(SignIn, GrokWithoutAFileAsksWhetherTheProgramIsThere) {
    EXPECT_EQ(checks_.grok_vendor_auth("grok"), VendorAuth::unknown);
    tool("grok", "exit 0");
    // Two caches are at work. Three seconds are enough to drop the unknown sign-in state, but not
    // the lookup's memory that the program was missing.
    expire(3s);
    EXPECT_EQ(checks_.grok_vendor_auth("grok"), VendorAuth::unknown) << "the lookup cache still says not found";
    lookup_->clear_cache();
    // The repeated check above stored unknown once more, so that answer has to expire again before
    // the cleared lookup is consulted. With the program found and no sign-in file, the state is
    // signed out.
    expire(3s);
    EXPECT_EQ(checks_.grok_vendor_auth("grok"), VendorAuth::signed_out);
    EXPECT_TRUE(runs("grok").empty());
}

TEST_F(SignIn, AntigravitySources) {
    // Without a known server build even a key held by the embedder does not help: the state is
    // unknown, not signed in.
    EXPECT_EQ(checks_.antigravity_vendor_auth(true), VendorAuth::unknown) << "no server build is known";
    EXPECT_EQ(tools::ToolChecks(lookup_, [] { return false; }).antigravity_vendor_auth(true), VendorAuth::unknown)
        << "no server build for this computer";
    // The function tells whether a server build exists for this computer; answering true lets the
    // sources in the cases below decide.
    tools::ToolChecks checks(lookup_, [] { return true; });

    struct Case {
        std::optional<std::string> gemini, google, settings;
        bool embedder_key;
        VendorAuth auth;
        std::optional<std::string> method;
    };
    // A key from any of three places signs in and names the method gemini-api-key. Blank keys do
    // not count, and "\xff" is not valid UTF-8, so it is passed over and the Google key is tried
    // next. A non-blank auth type in the settings file also signs in but names no method, as there
    // is no key to use.
    const Case cases[] = {
        {"   ", std::nullopt, std::nullopt, false, VendorAuth::signed_out, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, true, VendorAuth::signed_in, "gemini-api-key"},
        {"key", std::nullopt, std::nullopt, false, VendorAuth::signed_in, "gemini-api-key"},
        {"\xff", " g ", std::nullopt, false, VendorAuth::signed_in, "gemini-api-key"},
        {"\xff", std::nullopt, std::nullopt, false, VendorAuth::signed_out, std::nullopt},
        {std::nullopt, std::nullopt, R"({"auth":{"type":"oauth-personal"}})", false, VendorAuth::signed_in,
         std::nullopt},
        {std::nullopt, std::nullopt, R"({"auth":{"type":" "}})", false, VendorAuth::signed_out, std::nullopt},
    };
    fs::path settings = home() / ".gemini/antigravity-acp/settings.json";
    fs::create_directories(settings.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.value_or("-") + (c.embedder_key ? " +key" : ""));
        checks.clear_caches();
        // A case without a value removes the variable, so keys from the case before do not carry
        // over.
        env_.set("GEMINI_API_KEY", c.gemini).set("GOOGLE_API_KEY", c.google);
        // The settings file of the previous case would otherwise still count for a case that has
        // none.
        fs::remove(settings);
        if (c.settings) std::ofstream(settings) << *c.settings;
        EXPECT_EQ(checks.antigravity_vendor_auth(c.embedder_key), c.auth);
        EXPECT_EQ(tools::antigravity_auth_method(c.embedder_key), c.method);
    }

    // The last case left the Google key unset, so clearing this one leaves no key at all. The new
    // base folder is never created, so it holds no settings either and the session has no source.
    env_.set("GEMINI_API_KEY", std::nullopt).set("GEMINI_HOME", (root_.path() / "gemini").string());
    // GEMINI_HOME replaces only the ".gemini" part of the path; the antigravity-acp folder is
    // still added below it.
    EXPECT_EQ(tools::antigravity_server_home(), root_.path() / "gemini/antigravity-acp");
    EXPECT_EQ(tools::antigravity_session_source(false), std::nullopt);
}

TEST_F(SignIn, AccountEmailsFromEveryTool) {
    std::ofstream(home() / ".claude.json") << R"({"oauthAccount":{"emailAddress":"c@anthropic.test"}})";
    fs::create_directories(home() / ".codex");
    std::ofstream(home() / ".codex/auth.json") << R"({"tokens":{"id_token":"h.)" << kEmailPayload << R"(.s"}})";
    fs::create_directories(home() / ".grok");
    std::ofstream(home() / ".grok/auth.json") << R"({"a":{"email":"g@x.ai"}})";
    tool("agent", R"(echo '{"isAuthenticated":true,"user":{"email":"u@cursor.sh"}}')");

    // Claude, Codex and Grok are read from their files, while Cursor's address comes from running
    // its script. The third field stays empty because nothing written here supplies it.
    tools::AccountEmails expected{"c@anthropic.test", "dev@example.com", std::nullopt, "u@cursor.sh", "g@x.ai"};
    EXPECT_EQ(checks_.vendor_account_emails("agent"), expected);

    // Kept 15 s.
    fs::remove(home() / ".claude.json");
    // The file is already gone, so the address can only come from the cache. At 15,000 ms the
    // cache is stale and the next call finds no file.
    expire(14'999ms);
    EXPECT_EQ(checks_.vendor_account_emails("agent").claude, "c@anthropic.test");
    expire(1ms);
    EXPECT_EQ(checks_.vendor_account_emails("agent").claude, std::nullopt);

    // CLAUDE_CONFIG_DIR is the only place once set.
    std::ofstream(home() / ".claude.json") << R"({"oauthAccount":{"emailAddress":"c@anthropic.test"}})";
    // The home folder's file is back in place at this point, so finding no config next shows that
    // it is no longer looked at.
    env_.set("CLAUDE_CONFIG_DIR", (root_.path() / "claude-config").string());
    EXPECT_EQ(tools::claude_config(), std::nullopt);
    fs::create_directories(root_.path() / "claude-config");
    std::ofstream(root_.path() / "claude-config/.claude.json") << R"({"oauthAccount":{"emailAddress":""}})";
    // A config can be found and still give no account: the address in it is empty, which counts as
    // none.
    EXPECT_TRUE(tools::claude_config().has_value());
    EXPECT_EQ(tools::claude_account_email(), std::nullopt);
}

}  // namespace
