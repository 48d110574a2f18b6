/*
 * Checks how adapter settings take overrides, load and save version pins and decide whether an
 * adapter is present, and then how the watchdog judges a slow adapter and reads its replies. The
 * settings tests share a fixture that joins a temporary home, a lookup over one folder and a fake
 * installer. They run the same presence check before and after a program or an installed adapter
 * appears, so the order of their statements matters. The watchdog tests need no fixture: they pass
 * times as plain numbers and therefore wait for nothing.
 */
#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "agent-host/src/agent/settings.hpp"
#include "agent-host/src/agent/watchdog.hpp"
#include "agent-host/tests/agent/manager_support.hpp"
#include "testkit/recorder.hpp"
#include "testkit/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace agent = vesparol_agent_host::agent;
namespace programs = vesparol_agent_host::programs;
using vesparol_agent_host::manager_testing::OneFolderLookup;
using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;

// Answers from what a test puts in its fields and records each adapter question. An adapter is
// found by its exact spec, version included; the brand is recorded but plays no part in the
// answer.
class RecordingInstallers final : public agent::Installers {
public:
    // Mutable because installed_bin is const in the interface and still has to record the
    // question.
    mutable std::vector<std::string> asked;
    std::map<std::string, fs::path> adapters;
    std::optional<fs::path> server;
    std::optional<fs::path> installed_bin(const fs::path&, std::string_view brand, std::string_view spec) const override {
        asked.push_back(std::string(brand) + " " + std::string(spec));
        auto it = adapters.find(std::string(spec));
        return it == adapters.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<fs::path> installed_server(const fs::path&) const override { return server; }
    std::optional<fs::path> installed_bin_dir(const fs::path&) const override { return std::nullopt; }
};

class Settings : public testing::Test {
protected:
    // Adding a program also clears the lookup cache, so a check that missed it earlier can find it
    // now.
    fs::path tool(const std::string& name) { return lookup_.add(name); }
    agent::AdapterSettings make() { return agent::AdapterSettings(root_.path() / "data", installers_, lookup_.programs()); }

    // Has to stay above lookup_, whose initialiser reads root_.path(): members are initialised in
    // the order of declaration.
    TempHome root_;
    OneFolderLookup lookup_{root_.path() / "bin"};
    std::shared_ptr<RecordingInstallers> installers_ = std::make_shared<RecordingInstallers>();
};

TEST_F(Settings, OverridesAreTrimmedAndReplacedTogether) {
    auto settings = make();
    // Blanks go from both ends, so "codex\t" becomes "codex" and a lone " " becomes the empty
    // string.
    settings.set_adapter_overrides(" /a/claude ", "codex\t", "", " ", "grok-x");
    EXPECT_EQ(settings.overrides(), (agent::AdapterOverrides{"/a/claude", "codex", "", "", "grok-x"}));
    // The second call replaces the whole set: "grok-x" is gone because its argument is now blank,
    // not kept from the first call.
    settings.set_adapter_overrides("", "", "agy", "", "");
    EXPECT_EQ(settings.overrides(), (agent::AdapterOverrides{"", "", "agy", "", ""}));
}

TEST_F(Settings, PinsLoadSaveAndChooseTheClaudeAdapter) {
    root_.write("data/adapter-pins.json", R"({"claude": "0.110.0"})");
    auto settings = make();
    // The second value tells whether a pin supplied the version; it is false when the default
    // 0.109.0 is used.
    EXPECT_EQ(settings.claude_adapter_version(), (std::pair<std::string, bool>{"0.110.0", true}));
    ASSERT_TRUE(settings.save_adapter_pin("claude", "0.111.0"));
    EXPECT_EQ(settings.claude_adapter_version(), (std::pair<std::string, bool>{"0.111.0", true}));
    EXPECT_EQ(root_.read("data/adapter-pins.json"), "{\n  \"claude\": \"0.111.0\"\n}");

    // The claude entry is well formed here and is still ignored. A second settings object is made
    // below, so that the answer comes from this file and not from the pin saved above.
    root_.write("data/adapter-pins.json", R"({"claude": "0.120.0", "codex": 3})");
    EXPECT_EQ(make().claude_adapter_version(), (std::pair<std::string, bool>{"0.109.0", false}))
        << "one non-string member voids the whole file";

    // The file cannot be written: the pin still holds for this manager.
    TempHome other;
    // A plain file stands where the data folder should be, so creating anything below it fails
    // with "Not a directory" whatever the user's permissions are.
    other.write("blocked", "");
    agent::AdapterSettings blocked(other.path() / "blocked", installers_, lookup_.programs());
    EXPECT_EQ(blocked.save_adapter_pin("claude", "0.200.0").error(), "could not save the adapter pin: Not a directory");
    EXPECT_EQ(blocked.claude_adapter_version(), (std::pair<std::string, bool>{"0.200.0", true}));
}

TEST_F(Settings, PresenceChecks) {
    auto settings = make();
    EXPECT_FALSE(settings.adapter_present("grok", "   "));
    tool("grok");
    EXPECT_TRUE(settings.adapter_present("grok", "   ")) << "blanks look up grok";
    EXPECT_FALSE(settings.adapter_present("cursor", ""));
    // The program looked up for cursor is named agent, not cursor.
    tool("agent");
    EXPECT_TRUE(settings.adapter_present("cursor", ""));

    // The fake matches the whole spec, so this key has to change together with the default codex
    // adapter version.
    installers_->adapters["@agentclientprotocol/codex-acp@2.8.0"] = "/installed/codex-acp";
    EXPECT_FALSE(settings.adapter_present("codex", "my-codex")) << "a set program never falls back";
    // Shows that the installer was not even asked while an override was set, which the false
    // result alone would not prove.
    EXPECT_TRUE(installers_->asked.empty());
    EXPECT_TRUE(settings.adapter_present("codex", ""));
    EXPECT_EQ(installers_->asked.back(), "codex @agentclientprotocol/codex-acp@2.8.0");
    EXPECT_FALSE(settings.adapter_present("claude", ""));
    EXPECT_EQ(installers_->asked.back(), "claude @agentclientprotocol/claude-agent-acp@0.109.0");
    // A program in the search folder is enough for claude, although the installer has just
    // answered that it has none.
    tool("claude-agent-acp");
    EXPECT_TRUE(settings.adapter_present("claude", ""));
    tool("npx");
    // The installed codex adapter has to go first, or it would hide whether npx is counted.
    installers_->adapters.clear();
    EXPECT_FALSE(settings.adapter_present("codex", "")) << "npx does not count" ;

    EXPECT_FALSE(settings.antigravity_server_present(""));
    installers_->server = "/installed/agy";
    EXPECT_TRUE(settings.antigravity_server_present(""));
    // The installed server is still set here, so false means that a named program is looked up by
    // itself, without falling back to it.
    EXPECT_FALSE(settings.antigravity_server_present("agy-missing"));

    EXPECT_EQ(agent::AdapterSettings::adapter_download_bytes("codex"), 123731968u);
    // Brands without a size of their own, unknown ones included, share one figure.
    for (auto brand : {"claude", "cursor", "other"})
        EXPECT_EQ(agent::AdapterSettings::adapter_download_bytes(brand), 255852544u);
}

TEST_F(Settings, GrokSignInStampIsTheFileTime) {
    lookup_.env().set("GROK_AUTH_PATH", (root_.path() / "auth.json").string());
    EXPECT_FALSE(agent::grok_sign_in());
    root_.write("auth.json", "{}");
    // An hour back, so that the stamp cannot be confused with the moment the file was written.
    auto when = std::chrono::file_clock::now() - 1h;
    fs::last_write_time(root_.path() / "auth.json", when);
    auto stamp = agent::grok_sign_in();
    ASSERT_TRUE(stamp);
    EXPECT_EQ(*stamp, std::chrono::file_clock::to_sys(when));
}

// Quiet time is the elapsed time less the stamp. At 240 s with a line at 100 s it is 140 s, over
// the 120 s limit; at 840 s with a line at 800 s it is 40 s. The two limits differ at the edge:
// exactly 120 s of quiet is too long, while exactly 900 s in total still waits.
TEST(Watchdog, VerdictAtEachCheck) {
    const auto quiet = 120'000ms;
    const auto total = 900'000ms;
    struct Case {
        std::chrono::milliseconds elapsed;
        // Milliseconds since the same start as elapsed, 0 when nothing was written. It is
        // unsigned, so a plain 100 - 500 would wrap to a huge quiet time; the last row guards
        // against that.
        std::uint64_t stamp;
        agent::WatchVerdict expected;
    };
    using V = agent::WatchVerdict;
    for (auto [elapsed, stamp, expected] : std::vector<Case>{
             {120'000ms, 0, V::quiet_too_long},         // never wrote anything
             {120'000ms, 100'000, V::keep_waiting},     // a line at 100 s
             {240'000ms, 100'000, V::quiet_too_long},   // then silent
             {840'000ms, 800'000, V::keep_waiting},
             {960'000ms, 959'000, V::past_total},        // chatty but never answering
             {900'000ms, 899'000, V::keep_waiting},      // exactly the total is not past it
             {100ms, 500, V::keep_waiting},              // a stamp ahead of the clock counts as no quiet
         })
        EXPECT_EQ(agent::watchdog_check(elapsed, stamp, quiet, total), expected) << elapsed.count();
    EXPECT_EQ(agent::watchdog_failure(V::past_total), "the agent adapter never answered");
    EXPECT_EQ(agent::watchdog_failure(V::quiet_too_long), "the agent adapter did not answer in time");
}

TEST(Watchdog, ProtocolVersionAndStderrLines) {
    using Json = agent::Json;
    EXPECT_EQ(agent::protocol_version_of(Json::parse(R"({"protocolVersion":1})")), 1u);
    EXPECT_EQ(agent::protocol_version_of(Json::parse(R"({"protocolVersion":2})")), 2u);
    // A string, a negative, a fraction, a missing member and a non-object all read as 0 instead of
    // throwing.
    for (auto other : {R"({"protocolVersion":"1"})", R"({"protocolVersion":-1})", R"({"protocolVersion":1.5})",
                       R"({})", R"([1])"})
        EXPECT_EQ(agent::protocol_version_of(Json::parse(other)), 0u) << other;

    EXPECT_EQ(agent::stderr_line_text("token vp_abc123 here"), "token vp_[redacted] here");
    // The limit falls between the two bytes of the character, so the whole character is dropped
    // and the result is one byte shorter than the limit. Half a character would be invalid UTF-8.
    std::string long_line(agent::kStderrLineBytes - 1, 'a');
    long_line += "\xc3\xa9";  // a two-byte character across the cut
    long_line += std::string(100, 'b');
    EXPECT_EQ(agent::stderr_line_text(long_line), std::string(agent::kStderrLineBytes - 1, 'a'));
    // Four bytes of the token fit before the limit, yet its 13-byte replacement appears whole. The
    // result is thus 9 bytes longer than kStderrLineBytes, which callers cannot take as a maximum
    // length.
    std::string token_across(agent::kStderrLineBytes - 4, 'x');
    token_across += "vp_secretsecret";
    EXPECT_EQ(agent::stderr_line_text(token_across), std::string(agent::kStderrLineBytes - 4, 'x') + "vp_[redacted]");
}

}  // namespace
