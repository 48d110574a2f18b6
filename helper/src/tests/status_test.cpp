/*
 * Pins down how the status record behaves, from its exact JSON text on disk to the strict reader,
 * the liveness rule, the stopped marking, the reporter that keeps one folder's file current, and
 * the lock on a folder. A typical test takes a TempHome, puts a status.json in it through save()
 * or as raw text, makes a call, and compares the file's text or the record read back.
 * full_record() is the shared starting value, and base_file() is its JSON form for cases that
 * change one detail. Most reporter tests run on FakeClocks, so time passes only where the test
 * moves it, and the parent process serves as the other running process.
 */
#include "src/status.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "src/run.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace status = vesparol_helper::status;
namespace run = vesparol_helper::run;
using vesparol_common::json::Json;
using vesparol_testkit::TempHome;

// getpid() returns a signed pid_t while the record keeps an unsigned 32-bit number, so the cast
// lets the two be compared without a sign mismatch.
std::uint32_t my_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Holds optional parts both filled and empty: the first app has an icon and the second has none,
// the first job has an error and the second has none. Several tests repeat its numbers and texts
// as literals, so a change here has to be carried into them.
status::Status full_record() {
    status::Status s;
    s.state = "online";
    s.name = "Studio Mac";
    s.mode = "personal";
    s.workspace = "https://acme.vesparol.com";
    s.version = "0.2.27";
    s.apps = {"Figma", "Zed \"nightly\""};
    s.app_list = {{"figma", "Figma", "/Applications/Figma.app", "found", "ab12"},
                  {"zed", "Zed \"nightly\"", "/Applications/Zed.app", "added", ""}};
    s.actions = {"Export frames"};
    // An empty list still gets its key in the file, as "roots": [], whereas an empty icon or error
    // drops its key.
    s.roots = {};
    // Rows stand newest first, 1700000100 before 1700000000, the same order the reporter keeps.
    s.jobs = {{"j2", "Render", "failed", "Ana", 1700000100, "disk full"},
              {"j1", "Sync", "done", "someone", 1700000000, ""}};
    s.message = "";
    s.agents = status::AgentsStatus{"running", "", "", 2, "c0123456789abcdef"};
    s.pid = 4242;
    s.updated = 1700000200;
    return s;
}

// Compares the whole text, so key order, the two-space indent and the missing final line feed are
// all part of the expected format, not just the values.
TEST(StatusFile, WritesKeysInOrderPrettyWithoutTrailingLineFeed) {
    TempHome home;
    ASSERT_TRUE(status::save(home.path(), full_record()));
    // In a raw string the backslashes around "nightly" are characters of the file itself, and the
    // literal ends directly after the brace. Reindenting it would change what is expected.
    const std::string expected = R"({
  "state": "online",
  "name": "Studio Mac",
  "mode": "personal",
  "workspace": "https://acme.vesparol.com",
  "version": "0.2.27",
  "apps": [
    "Figma",
    "Zed \"nightly\""
  ],
  "app_list": [
    {
      "id": "figma",
      "name": "Figma",
      "path": "/Applications/Figma.app",
      "source": "found",
      "icon": "ab12"
    },
    {
      "id": "zed",
      "name": "Zed \"nightly\"",
      "path": "/Applications/Zed.app",
      "source": "added"
    }
  ],
  "actions": [
    "Export frames"
  ],
  "roots": [],
  "jobs": [
    {
      "id": "j2",
      "title": "Render",
      "status": "failed",
      "asked_by": "Ana",
      "at": 1700000100,
      "error": "disk full"
    },
    {
      "id": "j1",
      "title": "Sync",
      "status": "done",
      "asked_by": "someone",
      "at": 1700000000
    }
  ],
  "message": "",
  "agents": {
    "state": "running",
    "reason": "",
    "message": "",
    "tasks": 2,
    "device": "c0123456789abcdef"
  },
  "pid": 4242,
  "updated": 1700000200
})";
    EXPECT_EQ(home.read("status.json"), expected);
}

TEST(StatusFile, AbsentAgentsIsLeftOutAndTextIsUtf8Unescaped) {
    status::Status s = full_record();
    s.agents.reset();
    // A hex escape swallows any hex digits that follow it. Here each \xa9 is followed by a space
    // or an s, so it ends where it should and gives the two UTF-8 bytes of é.
    s.message = "Caf\xc3\xa9 / r\xc3\xa9seau";
    Json value = status::to_json(s);
    EXPECT_FALSE(value.contains("agents"));
    // The window gets the same form as the file: message directly before pid.
    std::vector<std::string> keys;
    // Walking the value yields the keys in their stored order, which a lookup by name would not
    // reveal.
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, testing::ElementsAre("state", "name", "mode", "workspace", "version", "apps", "app_list",
                                           "actions", "roots", "jobs", "message", "pid", "updated"));

    TempHome home;
    ASSERT_TRUE(status::save(home.path(), s));
    std::string text = *home.read("status.json");
    EXPECT_THAT(text, testing::HasSubstr("\"message\": \"Caf\xc3\xa9 / r\xc3\xa9seau\""));
    EXPECT_EQ(text.back(), '}');
}

// A record without agents must come back with none, not with a default one, so both forms make the
// round trip. A failed read yields an empty optional, which never equals a record, so it fails the
// same comparison.
TEST(StatusFile, SavedRecordReadsBackEqual) {
    TempHome home;
    for (bool with_agents : {true, false}) {
        status::Status s = full_record();
        if (!with_agents) s.agents.reset();
        // The largest 32-bit and 64-bit values, 2^32-1 and 2^64-1. Either would be damaged on the
        // way through a signed integer of its own width, and the second also through a double.
        s.pid = 4294967295u;
        s.updated = 18446744073709551615ull;
        ASSERT_TRUE(status::save(home.path(), s));
        EXPECT_EQ(status::read(home.path()), s);
    }
}

// A valid file as an older or newer helper might leave it, edited case by case.
Json base_file() { return status::to_json(full_record()); }

// One change to a good file and whether the reader should still accept the result.
struct ReadCase {
    const char* name;
    std::function<void(Json&)> edit;
    bool readable;
};

// One wrong value at any depth makes the whole file unreadable; no partial record comes back.
// Unknown keys are ignored, and numbers must be non-negative integers in range, so even
// 1700000200.0 is refused although it is a whole number.
TEST(StatusFile, ReadsStrictly) {
    const std::vector<ReadCase> cases = {
        {"unchanged", [](Json&) {}, true},
        {"no app_list", [](Json& j) { j.erase("app_list"); }, true},
        {"agents null", [](Json& j) { j["agents"] = nullptr; }, true},
        {"agents missing", [](Json& j) { j.erase("agents"); }, true},
        {"unknown keys at every level",
         [](Json& j) {
             j["future"] = {{"x", 1}};
             j["jobs"][0]["extra"] = true;
             j["app_list"][0]["extra"] = Json::array();
             j["agents"]["extra"] = "x";
         },
         true},
        {"largest pid", [](Json& j) { j["pid"] = 4294967295u; }, true},
        {"pid -1", [](Json& j) { j["pid"] = -1; }, false},
        {"pid 2^32", [](Json& j) { j["pid"] = 4294967296ull; }, false},
        {"pid as text", [](Json& j) { j["pid"] = "4242"; }, false},
        {"pid fractional", [](Json& j) { j["pid"] = 42.5; }, false},
        {"updated as a float", [](Json& j) { j["updated"] = 1700000200.0; }, false},
        {"tasks 2^32", [](Json& j) { j["agents"]["tasks"] = 4294967296ull; }, false},
        {"job at negative", [](Json& j) { j["jobs"][0]["at"] = -5; }, false},
        {"list where a text belongs", [](Json& j) { j["name"] = Json::array({"a"}); }, false},
        {"text where a list belongs", [](Json& j) { j["apps"] = "Figma"; }, false},
        {"number inside apps", [](Json& j) { j["apps"].push_back(7); }, false},
        {"job error null", [](Json& j) { j["jobs"][0]["error"] = nullptr; }, false},
        {"agents not an object", [](Json& j) { j["agents"] = "running"; }, false},
        {"job row not an object", [](Json& j) { j["jobs"].push_back("j3"); }, false},
        {"positional form", [](Json& j) { j = Json::array({"online"}); }, false},
    };
    TempHome home;
    for (const auto& c : cases) {
        // Built anew for each case, so that one edit does not carry over into the next.
        Json file = base_file();
        c.edit(file);
        // Writes the text directly instead of through save(), because a Status could not hold
        // values such as a textual pid.
        home.write("status.json", file.dump(2));
        EXPECT_EQ(status::read(home.path()).has_value(), c.readable) << c.name;
    }
}

// Each round removes one key from an otherwise good file. The rows at index 1 are the ones without
// an error or icon, so the removed key is the only thing that can make the reader refuse. app_list
// and agents are not listed as required, and inside agents only state is.
TEST(StatusFile, EveryRequiredKeyMissingMakesTheFileUnreadable) {
    struct Where {
        std::vector<std::string> keys;
        // Returns a reference so that erase() acts on the file being built. The lambdas spell out
        // -> Json& because a deduced return type would be a copy.
        std::function<Json&(Json&)> at;
    };
    const std::vector<Where> places = {
        {{"state", "name", "mode", "workspace", "version", "apps", "actions", "roots", "jobs", "message", "pid",
          "updated"},
         [](Json& j) -> Json& { return j; }},
        {{"id", "title", "status", "asked_by", "at"}, [](Json& j) -> Json& { return j["jobs"][1]; }},
        {{"id", "name", "path", "source"}, [](Json& j) -> Json& { return j["app_list"][1]; }},
        {{"state"}, [](Json& j) -> Json& { return j["agents"]; }},
    };
    TempHome home;
    for (const auto& where : places) {
        for (const auto& key : where.keys) {
            Json file = base_file();
            where.at(file).erase(key);
            home.write("status.json", file.dump(2));
            EXPECT_FALSE(status::read(home.path())) << "without " << key;
        }
    }
}

// A missing optional key reads as an empty list, an empty text or 0, depending on its field. The
// pid check at the end shows that the fields around the gaps are still filled from the file.
TEST(StatusFile, OptionalKeysTakeTheirDefaults) {
    Json file = base_file();
    file.erase("app_list");
    file["agents"] = {{"state", "off"}};
    file["jobs"][0].erase("error");
    TempHome home;
    home.write("status.json", file.dump());
    auto read = status::read(home.path());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->app_list.empty());
    EXPECT_EQ(read->agents, (status::AgentsStatus{"off", "", "", 0, ""}));
    EXPECT_EQ(read->jobs[0].error, "");
    EXPECT_EQ(read->pid, 4242u);
}

// Changes the first occurrence only. If `from` is absent, the expectation records it and
// std::string::replace then throws std::out_of_range, so no case goes on with unchanged text.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// These are defects of the text itself, which an edit to a parsed Json value could not express.
// substr(1) drops the opening brace so a second state key can go in front. The UTF-8 case cuts the
// closing brace and adds an unknown key, which alone would be accepted, so the lone 0xff byte is
// what gets refused. The 64-bit case uses 2^64, one more than fits.
TEST(StatusFile, RawTextsThatDoNotRead) {
    std::string good = base_file().dump(2);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"two state keys", "{\"state\": \"online\", " + good.substr(1)},
        {"text after the closing brace", good + " x"},
        {"second value", good + good},
        {"updated beyond 64 bits", replace(good, "1700000200", "18446744073709551616")},
        {"not UTF-8", good.substr(0, good.size() - 1) + ", \"x\": \"\xff\"}"},
        {"empty", ""},
        {"null", "null"},
    };
    TempHome home;
    for (const auto& [name, text] : cases) {
        home.write("status.json", text);
        EXPECT_FALSE(status::read(home.path())) << name;
    }
    // Trailing white space is allowed, in contrast to the " x" case above.
    home.write("status.json", good + " \n\t ");
    EXPECT_TRUE(status::read(home.path())) << "white space after the value reads";
    fs::remove(home.path() / "status.json");
    EXPECT_FALSE(status::read(home.path())) << "missing file";
}

// A record is live when its state is starting, online or offline and it is at most 45 seconds old.
// States match exactly, so a capital letter or a trailing space makes one dead. A stamp 300
// seconds in the future still counts as live.
TEST(StatusLive, StateAndAgeDecide) {
    const std::uint64_t now = 1'700'000'000;
    struct Case {
        const char* state;
        std::int64_t age;
        bool live;
    };
    const std::vector<Case> cases = {
        {"online", 0, true},    {"online", 45, true},   {"online", 46, false},  {"offline", 45, true},
        {"starting", 10, true}, {"online", -300, true},  {"stopped", 0, false},  {"removed", 0, false},
        {"Online", 0, false},   {"", 0, false},          {"online ", 0, false},
    };
    for (const auto& c : cases) {
        status::Status s;
        s.state = c.state;
        // The subtraction is done in signed numbers so that a negative age works: -300 gives
        // 1,700,000,300, ahead of `now`.
        s.updated = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - c.age);
        EXPECT_EQ(s.live(now), c.live) << c.state << " aged " << c.age;
    }
    // Without an argument, live() measures against the real clock. Going back 60 seconds is well
    // past the 45-second limit, so the time the test itself takes does not matter.
    status::Status fresh;
    fresh.state = "online";
    fresh.updated = status::now_seconds();
    EXPECT_TRUE(fresh.live());
    fresh.updated -= 60;
    EXPECT_FALSE(fresh.live());
}

// save() creates the missing parent folders itself. The exact listing shows that nothing but the
// final file remains.
TEST(StatusSave, CreatesFoldersWithOrdinaryModeAndLeavesNoTemporary) {
    TempHome home;
    fs::path folder = home.path() / "workspaces" / "acme";
    ASSERT_TRUE(status::save(folder, full_record()));
    EXPECT_THAT(home.list("workspaces/acme"), testing::ElementsAre("status.json"));
    struct stat st{};
    ASSERT_EQ(::stat((folder / "status.json").c_str(), &st), 0);
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // expected mode is 0666 & ~022 = 0644. The mask belongs to the whole process, so no other
    // thread should create files between the two calls.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST(StatusSave, FailsWhenTheFileCannotBePlaced) {
    TempHome home;
    // An ordinary file stands where the folder should be, so nothing can be created beneath it.
    home.write("plain", "x");
    EXPECT_FALSE(status::save(home.path() / "plain", full_record()));
    // A folder standing where the file belongs: the rename is refused.
    fs::create_directories(home.path() / "place" / "status.json" / "inside");
    EXPECT_FALSE(status::save(home.path() / "place", full_record()));
    // A refused save has to clean up after itself, so no temporary file may show up beside the
    // blocking folder.
    EXPECT_THAT(home.list("place"), testing::ElementsAre("status.json"));
}

// Eight threads make 160 saves to the same path. All must report success, the file must read as
// one whole record at the end, and no temporary may remain, whichever writer comes last.
TEST(StatusSave, ConcurrentSavesOfOneFolderAllLand) {
    TempHome home;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread runs.
        // Failures are counted in an atomic and checked after the joins.
        threads.emplace_back([&, t] {
            status::Status s = full_record();
            for (int i = 0; i < 20; ++i) {
                s.name = fmt::format("writer {} round {}", t, i);
                if (!status::save(home.path(), s)) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(status::read(home.path()));
    EXPECT_THAT(home.list(), testing::ElementsAre("status.json"));
}

// The file carries this process's pid, so mark_stopped() may rewrite it. Only state and updated
// change; the message from the offline state stays.
TEST(StatusMarkStopped, OwnFileTurnsStoppedKeepingTheRest) {
    TempHome home;
    status::Status s = full_record();
    s.pid = my_pid();
    s.message = "the service is down";
    s.state = "offline";
    s.updated = 5;
    ASSERT_TRUE(status::save(home.path(), s));
    // Together with the later now_seconds() call this brackets the new stamp, since the exact
    // second cannot be known. The old stamp of 5 falls far outside that range.
    std::uint64_t before = status::now_seconds();
    status::mark_stopped(home.path());
    auto read = status::read(home.path());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->state, "stopped");
    EXPECT_GE(read->updated, before);
    EXPECT_LE(read->updated, status::now_seconds());
    // Takes the stamp from the file, already checked by range above, so that one comparison covers
    // all the other fields.
    status::Status expected = s;
    expected.state = "stopped";
    expected.updated = read->updated;
    EXPECT_EQ(*read, expected);
}

// mark_stopped() does nothing to a file with another process's pid, to a file that does not parse,
// or where there is no file. In the last case it does not create the folder either.
TEST(StatusMarkStopped, LeavesOtherFilesAlone) {
    TempHome home;
    status::Status other = full_record();
    other.pid = static_cast<std::uint32_t>(::getppid());
    ASSERT_TRUE(status::save(home.path() / "other", other));
    std::string before = *home.read("other/status.json");
    status::mark_stopped(home.path() / "other");
    EXPECT_EQ(home.read("other/status.json"), before);

    home.write("broken/status.json", "{\"state\":");
    status::mark_stopped(home.path() / "broken");
    EXPECT_EQ(home.read("broken/status.json"), "{\"state\":");

    status::mark_stopped(home.path() / "never");
    EXPECT_FALSE(fs::exists(home.path() / "never"));
}

TEST(StatusMarkStopped, AllPlacesOfTheHome) {
    TempHome home;
    status::Status mine = full_record();
    mine.pid = my_pid();
    // A folder counts as a place when it holds config.json, so these two get one and "c" below
    // does not, although all three status files carry this process's pid.
    for (const char* place : {"workspaces/a", "workspaces/b"}) {
        home.write(fs::path(place) / "config.json", "{}");
        ASSERT_TRUE(status::save(home.path() / place, mine));
    }
    // Not a place: no configuration.
    ASSERT_TRUE(status::save(home.path() / "workspaces" / "c", mine));
    status::mark_all_stopped(home.path());
    EXPECT_EQ(status::read(home.path() / "workspaces" / "a")->state, "stopped");
    EXPECT_EQ(status::read(home.path() / "workspaces" / "b")->state, "stopped");
    EXPECT_EQ(status::read(home.path() / "workspaces" / "c")->state, "online");
}

// ---- run::offered ----

run::Offer sample_offer() {
    run::Offer offer;
    using vesparol_helper::run_testing::offered_app;
    // The second app is the one with true as its last argument. The tests expect it in app_list
    // but not in apps.
    offer.apps = {offered_app("figma", "Figma", "/Applications/Figma.app", "found", "ab12", false),
                  offered_app("chess", "Chess", "/Applications/Chess.app", "found", "", true),
                  offered_app("zed", "Zed", "/Applications/Zed.app", "workspace", "", false)};
    // Two of the four have a name that is text. The one without a name and the one whose name is
    // the number 7 are left out of the record's actions.
    offer.actions = {Json{{"name", "Export frames"}, {"id", "export"}}, Json{{"id", "nameless"}},
                     Json{{"name", 7}}, Json{{"name", "Publish"}}};
    offer.roots = {"Projects", "Archive"};
    return offer;
}

TEST(RunOffered, FillsTheFourListsOnly) {
    status::Status s = full_record();
    run::offered(s, sample_offer());
    EXPECT_THAT(s.apps, testing::ElementsAre("Figma", "Zed"));
    EXPECT_THAT(s.app_list,
                testing::ElementsAre(status::StatusApp{"figma", "Figma", "/Applications/Figma.app", "found", "ab12"},
                                     status::StatusApp{"chess", "Chess", "/Applications/Chess.app", "found", ""},
                                     status::StatusApp{"zed", "Zed", "/Applications/Zed.app", "workspace", ""}));
    EXPECT_THAT(s.actions, testing::ElementsAre("Export frames", "Publish"));
    EXPECT_THAT(s.roots, testing::ElementsAre("Projects", "Archive"));

    // A fresh record given just the four new lists. Its equality with `s` shows that state, jobs,
    // agents and the other fields were left alone.
    status::Status untouched = full_record();
    untouched.apps = s.apps;
    untouched.app_list = s.app_list;
    untouched.actions = s.actions;
    untouched.roots = s.roots;
    EXPECT_EQ(s, untouched);

    // An empty offer empties the lists, so offered() replaces them and does not append.
    run::offered(s, run::Offer{});
    EXPECT_TRUE(s.apps.empty() && s.app_list.empty() && s.actions.empty() && s.roots.empty());
}

// ---- reporter ----

// Hand-stepped clocks, so tests never wait for the reporter's intervals.
struct FakeClocks {
    // Seconds that end up in a record's updated field, while mono_ms drives the touch interval.
    // Both are atomic because the clock functions may run on threads the test starts.
    std::atomic<std::uint64_t> wall{1'700'000'000};
    std::atomic<std::int64_t> mono_ms{0};

    // The functions capture `this`, so the FakeClocks object has to outlive any reporter that uses
    // them. In the fixture it is a member and the reporters are locals of the test body, which go
    // first.
    status::Clocks clocks() {
        return status::Clocks{[this] { return wall.load(); },
                              [this] {
                                  return std::chrono::steady_clock::time_point(
                                      std::chrono::milliseconds(mono_ms.load()));
                              }};
    }
    // Moves both clocks together, but the wall clock by whole seconds only: 14,999 ms adds 14 to
    // it. Tests that need steps below a second move the two fields by hand.
    void advance(std::chrono::milliseconds by) {
        wall += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(by).count());
        mono_ms += by.count();
    }
};

// Leaves pid, version and updated at their defaults. The reporter sets the first two itself, and
// updated stays 0 in memory.
status::Status initial_record() {
    status::Status s;
    s.state = "starting";
    s.name = "Studio Mac";
    s.mode = "personal";
    s.workspace = "https://acme.vesparol.com";
    return s;
}

class ReporterTest : public testing::Test {
protected:
    // Member initialisers run before this body, so `folder` already has its value although it is
    // declared further down.
    ReporterTest() { fs::create_directories(folder); }  // a place always has its folder

    TempHome home;
    FakeClocks time;
    // Built from home.path(), so `home` must stay declared above it.
    fs::path folder = home.path() / "workspaces" / "acme";

    // A null stop pointer means there is no stop flag. The default Timings give the 15-second
    // touch interval that the tests count on.
    std::unique_ptr<status::Reporter> make(status::Status initial = initial_record(),
                                           std::shared_ptr<const std::atomic<bool>> stop = nullptr) {
        return std::make_unique<status::Reporter>(folder, std::move(initial), std::move(stop), status::Timings{},
                                                  time.clocks());
    }
    // The raw text, for checks that a file is byte for byte unchanged; on_disk() gives the parsed
    // record.
    std::optional<std::string> file() const { return home.read("workspaces/acme/status.json"); }
    std::optional<status::Status> on_disk() const { return status::read(folder); }
};

// The constructor writes at once. It replaces the caller's pid and version both in memory and in
// the file, while the current time goes only into the file and the caller's 77 stays in memory.
TEST_F(ReporterTest, CreationWritesWithThisProcessAndVersion) {
    status::Status initial = initial_record();
    initial.pid = 12345;
    initial.version = "9.9.9";
    initial.updated = 77;
    auto reporter = make(initial);
    auto written = on_disk();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->pid, my_pid());
    EXPECT_EQ(written->version, "0.2.27");
    EXPECT_EQ(written->updated, time.wall.load());
    EXPECT_EQ(written->state, "starting");
    auto snap = reporter->snapshot();
    EXPECT_EQ(snap.pid, my_pid());
    EXPECT_EQ(snap.version, "0.2.27");
    EXPECT_EQ(snap.updated, 77u) << "the record in memory keeps what the creator passed";
}

// A file is left alone only when three things hold together: its pid is another process's, that
// process is still running, and the record is live by state and age. The cases break these
// conditions in turn, and breaking one is enough for the reporter to write.
TEST_F(ReporterTest, WritesOverAFileUnlessAnotherProcessKeepsItLive) {
    const pid_t ended = vesparol_testkit::ended_process();
    struct Case {
        const char* name;
        const char* state;
        bool other_process;
        std::uint64_t age;
        bool written;
        pid_t pid = 0;  // the other process, when not the parent
    };
    const std::vector<Case> cases = {
        {"another live process", "online", true, 10, false},
        {"a process that crashed 10 s ago", "online", true, 10, true, ended},
        {"another process 45 s ago", "offline", true, 45, false},
        {"another process 46 s ago", "online", true, 46, true},
        {"another process stopped", "stopped", true, 0, true},
        {"this process", "online", false, 0, true},
    };
    for (const auto& c : cases) {
        status::Status theirs = full_record();
        theirs.state = c.state;
        // The parent is a real, running process other than this one.
        theirs.pid = c.other_process ? static_cast<std::uint32_t>(c.pid != 0 ? c.pid : ::getppid()) : my_pid();
        // Ages count back from the fake wall clock, which the reporter also reads. save() does not
        // check who owns a file, so each case replaces the file the previous one left.
        theirs.updated = time.wall - c.age;
        ASSERT_TRUE(status::save(folder, theirs));
        const std::string before = *file();
        auto reporter = make();
        if (c.written) {
            auto written = on_disk();
            EXPECT_EQ(written->pid, my_pid()) << c.name;
            EXPECT_EQ(written->state, "starting") << c.name;
        } else {
            EXPECT_EQ(file(), before) << c.name;
        }
    }
}

// The same rule holds after construction: neither changes nor touches may write while the other
// record is live.
TEST_F(ReporterTest, NewReporterLeavesAnotherLiveProcessesFileByteIdentical) {
    status::Status theirs = full_record();
    theirs.pid = static_cast<std::uint32_t>(::getppid());
    theirs.updated = time.wall;
    ASSERT_TRUE(status::save(folder, theirs));
    const std::string before = *file();
    auto reporter = make();
    reporter->update(status::change::name("Other"));
    reporter->set_state("offline", "no network");
    reporter->job_started("j", "t", "a");
    reporter->job_ended("j", std::nullopt);
    time.advance(std::chrono::seconds(30));  // still live: 30 s old
    // The 15-second interval has passed, so it is the other process's file that holds this touch
    // back.
    reporter->touch();
    EXPECT_EQ(file(), before);
    EXPECT_THAT(home.list("workspaces/acme"), testing::ElementsAre("status.json"));
}

TEST_F(ReporterTest, TouchWritesAtMostEveryFifteenSeconds) {
    auto reporter = make();
    std::uint64_t first = on_disk()->updated;
    // 14,999 ms and then 1 ms make exactly 15 s. The clocks are moved by hand because advance()
    // would drop the fraction both times and leave the wall clock at 14 s instead of 15.
    time.mono_ms += 14'999;
    time.wall += 14;
    reporter->touch();
    EXPECT_EQ(on_disk()->updated, first) << "just under 15 s after creation";
    time.mono_ms += 1;
    time.wall += 1;
    reporter->touch();
    std::uint64_t second = on_disk()->updated;
    EXPECT_EQ(second, first + 15);
    time.advance(std::chrono::seconds(14));
    reporter->touch();
    EXPECT_EQ(on_disk()->updated, second);
    time.advance(std::chrono::seconds(1));
    reporter->touch();
    EXPECT_EQ(on_disk()->updated, second + 15);

    // A change writes at once and restarts the interval.
    time.advance(std::chrono::seconds(10));
    reporter->set_state("online", "");
    std::uint64_t changed = on_disk()->updated;
    // Twenty seconds have passed since the last touch wrote, but only ten since the state change,
    // so this touch does not write.
    time.advance(std::chrono::seconds(10));
    reporter->touch();
    EXPECT_EQ(on_disk()->updated, changed);
}

TEST_F(ReporterTest, TouchIntervalIsASetting) {
    auto reporter = std::make_unique<status::Reporter>(folder, initial_record(), nullptr,
                                                       status::Timings{std::chrono::milliseconds(50)},
                                                       time.clocks());
    std::uint64_t first = on_disk()->updated;
    // The file stamps whole seconds, so the wall clock moves by one to make a write within 50 ms
    // visible. At 49 ms nothing is written, at 50 ms the stamp becomes first + 1.
    time.wall += 1;
    time.mono_ms += 49;
    reporter->touch();
    EXPECT_EQ(on_disk()->updated, first);
    time.mono_ms += 1;
    reporter->touch();
    EXPECT_EQ(on_disk()->updated, first + 1);
}

TEST_F(ReporterTest, SkippedAndFailedWritesLeaveTheLastWriteWhereItWas) {
    auto reporter = make();
    time.advance(std::chrono::seconds(20));

    // Another live process takes the place: every touch tries, none writes.
    status::Status theirs = full_record();
    theirs.pid = static_cast<std::uint32_t>(::getppid());
    theirs.updated = time.wall;
    ASSERT_TRUE(status::save(folder, theirs));
    reporter->touch();
    EXPECT_EQ(on_disk()->pid, theirs.pid);

    // It stops; the very next touch writes, without waiting another interval.
    theirs.state = "stopped";
    ASSERT_TRUE(status::save(folder, theirs));
    // No time has passed since the skipped touch. Had that attempt counted as a write, the
    // interval would have started over and this call would do nothing.
    reporter->touch();
    EXPECT_EQ(on_disk()->pid, my_pid());

    // A save that fails does not count as a write either.
    time.advance(std::chrono::seconds(20));
    fs::remove(folder / "status.json");
    // A folder that is not empty cannot be replaced by the rename, so the save inside set_state()
    // fails.
    fs::create_directories(folder / "status.json" / "blocker");
    reporter->set_state("offline", "the service is down");
    fs::remove_all(folder / "status.json");
    // Writes with the clocks standing still, because the last successful write is 20 seconds old.
    // The state and message come from memory, where set_state() left them despite the failed save.
    reporter->touch();
    auto written = on_disk();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->state, "offline");
    EXPECT_EQ(written->message, "the service is down");
}

// Once the flag is raised, only a record whose state is "stopped" reaches the disk. Other changes
// are still made in memory and go out with that write.
TEST_F(ReporterTest, StopFlagLetsOnlyStoppedRecordsThrough) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto reporter = make(initial_record(), stop);
    reporter->set_state("online", "");
    // Moves the stamp on, so that even a write with otherwise equal contents would change the
    // file's text.
    time.advance(std::chrono::seconds(1));
    stop->store(true);

    const std::string before = *file();
    reporter->set_state("offline", "gone");
    reporter->job_started("late", "Late job", "Ana");
    reporter->update(status::change::agents_running(1, "dev"));
    time.advance(std::chrono::seconds(20));
    reporter->touch();
    EXPECT_EQ(file(), before);

    reporter->set_state("stopped", "");
    auto written = on_disk();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->state, "stopped");
    ASSERT_EQ(written->jobs.size(), 1u) << "the record kept the changes it could not write";

    time.advance(std::chrono::seconds(1));
    // The record in memory is already stopped, so later changes to it pass the flag as well.
    reporter->job_ended("late", std::nullopt);
    EXPECT_EQ(on_disk()->jobs.at(0).status, "done");
}

TEST_F(ReporterTest, KeepsTwentyJobsNewestFirst) {
    auto reporter = make();
    // Fills the list exactly to its limit with j0 to j19. One more start puts j20 in front and
    // pushes j0 off the end.
    for (int i = 0; i < 20; ++i) reporter->job_started(fmt::format("j{}", i), "t", "a");
    ASSERT_EQ(on_disk()->jobs.size(), 20u);
    reporter->job_started("j20", "Newest", "Ana");
    auto jobs = on_disk()->jobs;
    ASSERT_EQ(jobs.size(), 20u);
    EXPECT_EQ(jobs.front(), (status::Job{"j20", "Newest", "running", "Ana", time.wall.load(), ""}));
    EXPECT_EQ(jobs.back().id, "j1") << "j0, the oldest, is gone";
}

// After the three starts the rows are the second "same", "other", then the first "same". The
// search begins at the front, so the end lands on index 0 and index 2 stays running. Without an
// error text a job becomes done, with one it becomes failed, and `at` changes from the start time
// to the end time.
TEST_F(ReporterTest, JobEndedMarksTheNewestRowWithTheId) {
    auto reporter = make();
    reporter->job_started("same", "First run", "Ana");
    reporter->job_started("other", "Other", "Bo");
    reporter->job_started("same", "Second run", "Ana");
    std::uint64_t started = time.wall;

    time.advance(std::chrono::seconds(30));
    reporter->job_ended("same", std::nullopt);
    auto jobs = on_disk()->jobs;
    EXPECT_EQ(jobs[0], (status::Job{"same", "Second run", "done", "Ana", time.wall.load(), ""}));
    EXPECT_EQ(jobs[2], (status::Job{"same", "First run", "running", "Ana", started, ""}));
    // A finished job has an empty error, and an empty error leaves its key out of the file.
    EXPECT_THAT(*file(), testing::Not(testing::HasSubstr("\"error\"")));

    time.advance(std::chrono::seconds(5));
    reporter->job_ended("other", "it ended in the workspace");
    EXPECT_EQ(on_disk()->jobs[1],
              (status::Job{"other", "Other", "failed", "Bo", time.wall.load(), "it ended in the workspace"}));

    // An id that is not listed changes nothing but still writes.
    auto before = reporter->snapshot();
    time.advance(std::chrono::seconds(5));
    reporter->job_ended("unknown", "boom");
    EXPECT_EQ(reporter->snapshot(), before);
    EXPECT_EQ(on_disk()->updated, time.wall.load());
}

// Repeating the same state still writes, with a new stamp. The stamp goes into the copy being
// saved, so the snapshot keeps its initial 0, and comparing a snapshot with the file requires
// lining up `updated` first.
TEST_F(ReporterTest, UpdatedMovesInTheFileButNotInTheSnapshot) {
    auto reporter = make();
    std::uint64_t last = on_disk()->updated;
    for (int i = 0; i < 3; ++i) {
        time.advance(std::chrono::seconds(2));
        reporter->set_state("online", "");
        EXPECT_GT(on_disk()->updated, last);
        last = on_disk()->updated;
    }
    EXPECT_EQ(reporter->snapshot().updated, 0u);
}

// A name or mode that is missing or not text becomes empty and does not keep its former value. One
// reporter runs through all the cases, so the second must clear the "shared" left by the first.
TEST_F(ReporterTest, NameAndModeTakeTextsOnly) {
    struct Case {
        const char* name;
        Json helper;
        const char* want_name;
        const char* want_mode;
    };
    const std::vector<Case> cases = {
        {"both texts", {{"name", "Desk"}, {"mode", "shared"}}, "Desk", "shared"},
        {"mode missing", {{"name", "Desk"}}, "Desk", ""},
        {"mode null", {{"name", "Desk"}, {"mode", nullptr}}, "Desk", ""},
        {"mode a number", {{"name", "Desk"}, {"mode", 3}}, "Desk", ""},
        {"name not a text", {{"name", Json::array()}, {"mode", "personal"}}, "", "personal"},
        {"not an object", Json("Desk"), "", ""},
    };
    auto reporter = make();
    for (const auto& c : cases) {
        reporter->update(status::change::name_and_mode(c.helper));
        auto written = on_disk();
        EXPECT_EQ(written->name, c.want_name) << c.name;
        EXPECT_EQ(written->mode, c.want_mode) << c.name;
    }
    reporter->update(status::change::name("Renamed"));
    EXPECT_EQ(on_disk()->name, "Renamed");
    // change::name() leaves the mode alone, and the last case had already emptied it.
    EXPECT_EQ(on_disk()->mode, "");
}

// change::offer() replaces the lists and keeps state and message. change::online_with_offer() also
// sets the state to online and clears the message, here "no network".
TEST_F(ReporterTest, OfferChangesAndTheirStateAndMessage) {
    auto reporter = make();
    reporter->set_state("offline", "no network");
    reporter->update(status::change::offer(run::recorded(sample_offer())));
    auto written = on_disk();
    EXPECT_EQ(written->state, "offline");
    EXPECT_EQ(written->message, "no network");
    EXPECT_THAT(written->apps, testing::ElementsAre("Figma", "Zed"));
    EXPECT_EQ(written->app_list.size(), 3u);

    // Has one root and nothing else, so the apps from the first offer must disappear.
    run::Offer fewer;
    fewer.roots = {"Projects"};
    reporter->update(status::change::online_with_offer(run::recorded(fewer)));
    written = on_disk();
    EXPECT_EQ(written->state, "online");
    EXPECT_EQ(written->message, "");
    EXPECT_TRUE(written->apps.empty());
    EXPECT_THAT(written->roots, testing::ElementsAre("Projects"));
}

// Each change replaces the whole agents part: the error case comes after three running tasks and
// still expects 0. Given "off", agents_waiting() uses that as the state too, while "held" gives
// the state "waiting". The record's own state is not affected.
TEST_F(ReporterTest, AgentsChanges) {
    struct Case {
        const char* name;
        status::Change change;
        status::AgentsStatus want;
    };
    const std::vector<Case> cases = {
        {"off", status::change::agents_waiting("off", "c1"), {"off", "off", "Run my agents here is off.", 0, "c1"}},
        {"held",
         status::change::agents_waiting("held", "c1"),
         {"waiting", "held", "Another Vesparol Helper runs your agents on this computer.", 0, "c1"}},
        {"no tools",
         status::change::agents_without_tools("c2"),
         {"waiting", "no_tools", "Link a coding tool to run your agents here.", 0, "c2"}},
        {"running", status::change::agents_running(3, "c3"), {"running", "", "", 3, "c3"}},
        {"error",
         status::change::agents_error("could not reach the workspace", "c4"),
         {"waiting", "error", "could not reach the workspace", 0, "c4"}},
    };
    auto reporter = make();
    for (const auto& c : cases) {
        reporter->update(c.change);
        auto written = on_disk();
        EXPECT_EQ(written->agents, c.want) << c.name;
        EXPECT_EQ(written->state, "starting") << c.name;
    }
}

// A write that copied the record first must not save it after a write that copied it
// later: the older copy would stay on disk.
TEST_F(ReporterTest, AnOlderCopyNeverLandsAfterANewerOne) {
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    status::Clocks clocks = time.clocks();
    // The write stamps its copy between taking it and saving it; the first write after
    // `hold` is raised waits there until the test lets it go.
    clocks.wall = [&, inner = clocks.wall] {
        if (hold.exchange(false)) {
            held = true;
            released.wait();
        }
        return inner();
    };
    auto reporter = std::make_shared<status::Reporter>(folder, initial_record(), nullptr, status::Timings{}, clocks);

    // Raised after construction, so that the constructor's own write does not wait.
    hold = true;
    std::thread older([&] { reporter->update(status::change::name("older")); });
    while (!held) std::this_thread::yield();
    // Starts once the older write is known to hold its copy. If the two writes were not kept
    // apart, this one would save first and the older copy would then replace it, leaving "older"
    // in the file.
    std::thread newer([&] { reporter->update(status::change::name("newer")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for an unguarded save to finish
    release.set_value();
    older.join();
    newer.join();
    EXPECT_EQ(on_disk()->name, "newer");
}

// Many threads change one reporter at once: every write lands whole, and the file ends
// with the newest record, never an older copy saved late.
TEST_F(ReporterTest, ConcurrentChangesEndWithTheNewestRecord) {
    // Uses default Clocks instead of the fake ones. Each thread holds its own shared_ptr to the
    // reporter.
    std::shared_ptr<status::Reporter> reporter =
        std::make_shared<status::Reporter>(folder, initial_record(), nullptr, status::Timings{}, status::Clocks{});
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([reporter, t] {
            for (int i = 0; i < 15; ++i) {
                std::string id = fmt::format("t{}-{}", t, i);
                reporter->job_started(id, "Job", "Ana");
                reporter->update(status::change::name(id));
                reporter->job_ended(id, std::nullopt);
                reporter->touch();
            }
        });
    }
    for (auto& t : threads) t.join();
    auto written = on_disk();
    ASSERT_TRUE(written);
    status::Status expected = reporter->snapshot();
    // The snapshot does not carry the stamp of the last write, so it is taken from the file. All
    // other fields must match.
    expected.updated = written->updated;
    EXPECT_EQ(*written, expected);
    // The threads start 90 jobs in all, 6 times 15, of which the newest 20 remain.
    EXPECT_EQ(written->jobs.size(), 20u);
    EXPECT_THAT(home.list("workspaces/acme"), testing::ElementsAre("status.json"));
}

}  // namespace

namespace {

// An unpairing removes the place's folder while its loop still runs: whatever the loop
// reports after that, the folder stays gone.
TEST_F(ReporterTest, NeverBringsBackAPlaceFolderThatWasRemoved) {
    auto reporter = make();
    ASSERT_TRUE(on_disk().has_value());
    // save() creates missing folders, so the reporter itself has to hold back once its folder is
    // gone. mark_stopped() must do the same.
    fs::remove_all(folder);
    reporter->set_state("removed", "The workspace removed this computer. Pair it again to use it.");
    reporter->job_started("j", "t", "a");
    // Past the 15-second interval, so the touch is due and only the missing folder can stop it.
    time.advance(std::chrono::seconds(20));
    reporter->touch();
    status::mark_stopped(folder);
    EXPECT_FALSE(fs::exists(folder));
}

// The lock lives as long as the PlaceLock object, so the inner block's end releases it. It
// excludes a second take even within one process, and locked_elsewhere() answers true there
// although the holder is this very process.
TEST(PlaceLockTest, OneHolderAtATimeAndTheLockGoesWithItsHolder) {
    vesparol_testkit::TempHome tmp;
    const auto folder = tmp.path();
    EXPECT_FALSE(status::locked_elsewhere(folder));
    {
        auto held = status::PlaceLock::take(folder);
        ASSERT_TRUE(held.has_value()) << held.error().text;
        EXPECT_TRUE(status::locked_elsewhere(folder));
        auto second = status::PlaceLock::take(folder);
        ASSERT_FALSE(second.has_value());
        // `held` separates a lock someone has from other failures, and `holder` then gives the pid
        // that has it.
        EXPECT_TRUE(second.error().held);
        EXPECT_EQ(second.error().holder, static_cast<std::uint32_t>(::getpid()));
    }
    EXPECT_FALSE(status::locked_elsewhere(folder));
    EXPECT_TRUE(status::PlaceLock::take(folder).has_value());

    // A missing folder is an error with `held` false, so a caller can tell it from a place that is
    // in use.
    auto missing = status::PlaceLock::take(folder / "gone");
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(missing.error().held);
    EXPECT_FALSE(fs::exists(folder / "gone")) << "the folder is never made";
}

}  // namespace
