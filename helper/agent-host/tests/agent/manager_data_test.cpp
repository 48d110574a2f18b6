/*
 * Checks the parts of the agent code that decide without starting an adapter: which runtime key
 * and adapter version to use, where scratch folders go and when they are removed, which
 * connections may be closed, and how much error output is kept. Code that touches files gets a
 * temporary home of its own per test, so tests share nothing on disk. Time is passed in as an
 * argument rather than waited for, which lets limits be tested to the second. Expected failures
 * are compared by their full text, so rewording a message in the tested code breaks a test here.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/agent/keys.hpp"
#include "agent-host/src/install/pins.hpp"
#include "agent-host/src/agent/scratch.hpp"
#include "agent-host/src/agent/state.hpp"
#include "testkit/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace agent = vesparol_agent_host::agent;
using agent::RuntimeKey;
using vesparol_testkit::TempHome;
using Keys = std::vector<RuntimeKey>;

// A default key comes out as Claude with the model `fable`, while a codex key with an empty model
// keeps it empty. Nothing is trimmed: a single blank counts as a model and is not replaced.
TEST(NormalizeConfig, CanonicalBrandsAndTheClaudeModel) {
    RuntimeKey key;
    ASSERT_TRUE(agent::normalize_config(key));
    EXPECT_EQ(key, RuntimeKey::of("claude", "fable", ""));

    key = RuntimeKey::of("codex", "", "high");
    ASSERT_TRUE(agent::normalize_config(key));
    EXPECT_EQ(key, RuntimeKey::of("codex", "", "high"));

    key = RuntimeKey::of("claude", " ", "");
    ASSERT_TRUE(agent::normalize_config(key));
    EXPECT_EQ(key.model, " ") << "a model of blanks stays";

    // Brands match exactly, so a capital letter or a leading blank is enough to be refused. The
    // error quotes the input as given, and the key must survive a failed call untouched.
    key = RuntimeKey::of("Claude", "", "");
    EXPECT_EQ(agent::normalize_config(key).error(), "unsupported agent brand `Claude`");
    EXPECT_EQ(key, RuntimeKey::of("Claude", "", "")) << "left unchanged on failure";

    for (auto brand : {"cursor", "codex", "grok", "antigravity"}) EXPECT_EQ(agent::normalize_brand(brand), brand);
    EXPECT_EQ(agent::normalize_brand(" grok").error(), "unsupported agent brand ` grok`");
}

TEST(AdapterOverrides, ServeTheirBrand) {
    // The values are positional, in the order claude, codex, antigravity, cursor, grok. Each is
    // different, so two swapped fields would fail the checks below.
    agent::AdapterOverrides overrides{"c", "x", "a", "u", "g"};
    EXPECT_EQ(overrides.for_brand("claude"), "c");
    EXPECT_EQ(overrides.for_brand("codex"), "x");
    EXPECT_EQ(overrides.for_brand("antigravity"), "a");
    EXPECT_EQ(overrides.for_brand("cursor"), "u");
    EXPECT_EQ(overrides.for_brand("grok"), "g");
}

TEST(AdapterPins, ReadRules) {
    TempHome home;
    struct Case {
        std::string file;
        agent::Pins expected;
    };
    // Reading is all or nothing: one value that is not a string, text after the object, or a byte
    // that is not UTF-8 yields no pins at all, even when the Claude entry is good. Trailing white
    // space is accepted, and of a repeated name the last value counts.
    std::vector<Case> cases = {
        {R"({"claude": "0.110.0", "codex": "2.9.0"})", {{"claude", "0.110.0"}, {"codex", "2.9.0"}}},
        {R"({"claude": "0.110.0", "claude": "0.111.0"})", {{"claude", "0.111.0"}}},
        {"{\"claude\": \"0.110.0\"}\r\n\t ", {{"claude", "0.110.0"}}},
        {R"({"claude": "0.110.0", "codex": 3})", {}},
        {R"({"claude": "0.110.0"} x)", {}},
        {R"(["0.110.0"])", {}},
        {"{\"claude\": \"0.1\xff\"}", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        home.write("adapter-pins.json", c.file);
        EXPECT_EQ(agent::read_pins(home.path()), c.expected);
    }
    // A missing file reads the same as an empty or broken one: no pins, and no error for the
    // caller to handle.
    fs::remove(home.path() / "adapter-pins.json");
    EXPECT_TRUE(agent::read_pins(home.path()).empty());
}

TEST(AdapterPins, WrittenAtomicallyAndPretty) {
    TempHome home;
    // Neither `data` nor `nested` exists yet, so the write has to create the whole path.
    fs::path data = home.path() / "data/nested";
    ASSERT_TRUE(agent::write_pins(data, {{"claude", "0.110.0"}}));
    EXPECT_EQ(home.read("data/nested/adapter-pins.json"), "{\n  \"claude\": \"0.110.0\"\n}");
    EXPECT_EQ(home.list("data/nested"), std::vector<std::string>{"adapter-pins.json"}) << "no temporary left";
    EXPECT_EQ(agent::read_pins(data), (agent::Pins{{"claude", "0.110.0"}}));

    // A plain file in the middle of the path makes creating the folder fail, whichever user runs
    // the test; the system's reason is appended to the message.
    home.write("blocked", "a file where the folder should be");
    auto failed = agent::write_pins(home.path() / "blocked/data", {{"claude", "0.110.0"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "could not save the adapter pin: Not a directory");
}

TEST(AdapterPins, ClaudeVersionChoice) {
    // The pin is passed as a pointer, null meaning that none is set. The bool in the result tells
    // whether the pin was chosen over the built-in version.
    auto choose = [](std::optional<std::string> pin) {
        return agent::choose_claude_adapter(agent::kBuiltinClaudeAdapter, pin ? &*pin : nullptr);
    };
    using Choice = std::pair<std::string, bool>;
    // A pin wins only when it is a plain version above the built-in 0.109.0; an equal one gives
    // the built-in with false. Parts compare as numbers: 0.99.0 loses because 99 is below 109,
    // although as text it would sort higher.
    EXPECT_EQ(choose(std::nullopt), (Choice{"0.109.0", false}));
    EXPECT_EQ(choose("0.110.0"), (Choice{"0.110.0", true}));
    EXPECT_EQ(choose("0.110.0-beta.2"), (Choice{"0.110.0-beta.2", true}));
    EXPECT_EQ(choose("0.109.0"), (Choice{"0.109.0", false}));
    EXPECT_EQ(choose("0.99.0"), (Choice{"0.109.0", false}));
    EXPECT_EQ(choose("newest"), (Choice{"0.109.0", false}));
    EXPECT_EQ(choose("v0.120.0"), (Choice{"0.109.0", false})) << "ranks higher but is no plain version";
    // Text after the version disqualifies the whole pin, even though its leading 0.120.0 is above
    // the built-in.
    EXPECT_EQ(choose("0.120.0 --registry=http://evil"), (Choice{"0.109.0", false}));
}

// Sets a path's modification time to `age` before `now`.
void age_path(const fs::path& path, agent::WallTime now, std::chrono::seconds age) {
    // File times use a clock whose epoch may differ from the system clock's, hence the conversion.
    // A negative age gives a time in the future.
    auto when = std::chrono::file_clock::from_sys(now - age);
    fs::last_write_time(path, when);
}

TEST(ScratchFolders, NamedByLabelAndTime) {
    TempHome home;
    // The time ends in 123 milliseconds, so a name built from whole seconds would fail the check.
    agent::WallTime at{std::chrono::milliseconds(1'700'000'000'123)};
    auto made = agent::new_scratch_dir(home.path(), "claude", at);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, home.path() / "agent-sessions" / "claude-1700000000123");
    EXPECT_TRUE(fs::is_directory(*made));
    // A time before the epoch is clamped: five seconds before it gives 0, not a negative number in
    // the name.
    EXPECT_EQ(agent::scratch_dir_name("x", agent::WallTime{} - 5s), "x-0");

    home.write("file", "");
    auto failed = agent::new_scratch_dir(home.path() / "file", "claude", at);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "could not create session dir: Not a directory");
}

TEST(ScratchFolders, ATakenNameMovesToTheNextSuffix) {
    TempHome home;
    agent::WallTime at{std::chrono::milliseconds(1'700'000'000'123)};
    fs::path root = home.path() / "agent-sessions";
    // Writing a file inside it creates the folder that takes the plain name. The file's text is
    // read again later to show that the existing folder was not reused or emptied.
    home.write("agent-sessions/claude-1700000000123/kept", "theirs");

    auto second = agent::new_scratch_dir(home.path(), "claude", at);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, root / "claude-1700000000123-2");
    EXPECT_TRUE(fs::is_empty(*second));
    // A plain file takes a name as well as a folder does.
    home.write("agent-sessions/claude-1700000000123-3", "");
    // Suffix 2 was used by the call before and 3 is now a file, so the search goes on to 4.
    auto fourth = agent::new_scratch_dir(home.path(), "claude", at);
    ASSERT_TRUE(fourth) << fourth.error();
    EXPECT_EQ(*fourth, root / "claude-1700000000123-4");
    EXPECT_EQ(home.read("agent-sessions/claude-1700000000123/kept"), "theirs");

    // Past the last suffix it gives up instead of trying forever.
    for (int n = 5; n <= agent::kScratchNameTries; ++n) fs::create_directory(root / fmt::format("claude-1700000000123-{}", n));
    // Suffixes 2 to 4 were taken above and the loop filled the rest up to and including the limit,
    // so no name is free and the last "exists" error is reported.
    auto none = agent::new_scratch_dir(home.path(), "claude", at);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "could not create session dir: File exists");
}

TEST(ScratchFolders, CleanupRemovesOnlyStaleUnusedFolders) {
    TempHome home;
    // One `now` serves both for setting the ages and for the cleanup; reading the clock twice
    // would push the "exact" folder past its limit.
    auto now = std::chrono::system_clock::now();
    fs::path root = home.path() / "agent-sessions";
    for (auto name : {"exact", "older", "fresh", "future", "in-use", "holds-deeper"}) fs::create_directories(root / name);
    home.write("agent-sessions/old-file", "");
    // Has to come before the ages are set, since adding an entry to a folder renews its
    // modification time.
    home.write("agent-sessions/holds-deeper/work/deep/file", "");
    // The limit is seven days, 7 × 86,400 = 604,800 seconds. A folder of exactly that age stays;
    // one second more and it goes.
    age_path(root / "exact", now, 604'800s);
    age_path(root / "older", now, 604'801s);
    age_path(root / "fresh", now, 10s);
    age_path(root / "future", now, -3600s);
    age_path(root / "in-use", now, 900'000s);
    age_path(root / "holds-deeper", now, 900'000s);
    age_path(root / "old-file", now, 900'000s);

    // A folder is kept when a path in use is the folder itself or lies anywhere below it, as with
    // `holds-deeper`. A path outside the scratch root has no effect.
    agent::cleanup_stale_scratch(home.path(), {root / "in-use", root / "holds-deeper/work/deep", "/elsewhere"}, now);
    EXPECT_EQ(home.list("agent-sessions"),
              (std::vector<std::string>{"exact", "fresh", "future", "holds-deeper", "in-use", "old-file"}));

    agent::cleanup_stale_scratch(home.path() / "missing", {}, now);  // no folder: nothing happens
    // With nothing in use both folders go, `holds-deeper` along with its contents. The old file
    // stays at the same age, because only folders are removed.
    agent::cleanup_stale_scratch(home.path(), {}, now);
    EXPECT_EQ(home.list("agent-sessions"), (std::vector<std::string>{"exact", "fresh", "future", "old-file"}));
}

// Builds a state with one connection per entry, each used one second later than the one before:
// with three entries, at base, base + 1s and base + 2s.
agent::ManagerState state_with(const std::vector<std::pair<RuntimeKey, agent::Json>>& residents,
                               agent::Instant base) {
    agent::ManagerState state;
    for (std::size_t i = 0; i < residents.size(); ++i) {
        agent::Connection connection;
        connection.init = residents[i].second;
        connection.last_use = base + std::chrono::seconds(i);  // the first is the longest idle
        state.connections.emplace(residents[i].first, std::move(connection));
    }
    return state;
}

TEST(Capacity, CandidatesClosableAndSpared) {
    auto base = std::chrono::steady_clock::now();
    auto a = RuntimeKey::of("claude", "fable", "");
    auto b = RuntimeKey::of("codex", "", "");
    auto c = RuntimeKey::of("grok", "", "");
    auto state = state_with({{a, {}}, {b, {}}, {c, {}}}, base);
    // Having a session does not make a runtime busy; its busy count must be above zero. So `c` is
    // busy through s1, while `b` with s2 is not.
    state.sessions["s1"] = agent::SessionState{.id = "s1", .key = c, .busy = 1};
    state.sessions["s2"] = agent::SessionState{.id = "s2", .key = b, .busy = 0};

    // Asked ten seconds after `base`, the idle times are 10s for `a`, 9s for `b` and 8s for `c`.
    auto candidates = agent::adapter_candidates(state, base + 10s);
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[0].key, a);
    EXPECT_EQ(candidates[0].idle, 10s);
    EXPECT_FALSE(candidates[1].busy);
    EXPECT_TRUE(candidates[2].busy);
    EXPECT_TRUE(agent::runtime_busy(state.sessions, c));
    EXPECT_FALSE(agent::runtime_busy(state.sessions, b));
    // The whole key has to match: a blank in the third part makes it a different runtime from `c`,
    // so the session of `c` does not count.
    EXPECT_FALSE(agent::runtime_busy(state.sessions, RuntimeKey::of("grok", "", " ")));

    // `b` and `c` tie at 9s to fix the order of equals, and the cursor entry is idle longest but
    // busy, so it must not appear in any result.
    std::vector<agent::AdapterCandidate> list = {
        {a, 5s, false}, {b, 9s, false}, {c, 9s, false}, {RuntimeKey::of("cursor", "", ""), 20s, true}};
    struct Case {
        std::optional<RuntimeKey> spared;
        std::optional<RuntimeKey> kept;
        std::chrono::seconds min_idle;
        Keys expected;
    };
    // The result runs from longest to shortest idle, ties in list order. The spared and the kept
    // key are both left out, and a minimum of 6s drops `a` with its 5s.
    std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 0s, {b, c, a}},
        {b, std::nullopt, 0s, {c, a}},
        {std::nullopt, c, 0s, {b, a}},
        {a, b, 0s, {c}},
        {std::nullopt, std::nullopt, 6s, {b, c}},
        {std::nullopt, std::nullopt, 10s, {}},
    };
    for (const auto& k : cases) EXPECT_EQ(agent::closable_adapters(list, k.spared, k.kept, k.min_idle), k.expected);
}

// Only an object under `close` counts, even an empty one; `true` and null do not. A level of the
// wrong type further up, such as an array or a bare string, must give "not spared" rather than an
// exception.
TEST(Capacity, SparedRuntimeNeedsACloseObject) {
    auto key = RuntimeKey::of("claude", "fable", "");
    struct Case {
        const char* init;
        bool spared;
    };
    for (auto [init, spared] : std::vector<Case>{
             {R"({"agentCapabilities":{"sessionCapabilities":{"close":{}}}})", true},
             {R"({"agentCapabilities":{"sessionCapabilities":{"close":{"x":1}}}})", true},
             {R"({"agentCapabilities":{"sessionCapabilities":{"close":true}}})", false},
             {R"({"agentCapabilities":{"sessionCapabilities":{"close":null}}})", false},
             {R"({"agentCapabilities":{"sessionCapabilities":{}}})", false},
             {R"({"agentCapabilities":[]})", false},
             {R"("text")", false},
         }) {
        SCOPED_TRACE(init);
        auto state = state_with({{key, agent::Json::parse(init)}}, std::chrono::steady_clock::now());
        state.last_key = key;
        EXPECT_EQ(agent::spared_runtime(state).has_value(), spared);
        state.last_key = RuntimeKey::of("codex", "", "");
        EXPECT_FALSE(agent::spared_runtime(state)) << "only the last-used key is spared";
    }
}

TEST(StderrTail, KeepsTheLastFiftyLines) {
    agent::StderrTail tail;
    // One line more than the tail holds, so exactly the oldest has to drop out.
    for (int i = 1; i <= 51; ++i) tail.push("line " + std::to_string(i));
    auto lines = tail.lines();
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 51");
}

}  // namespace
