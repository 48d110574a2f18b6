/*
 * Checks small helpers for clock text, thread labels, thread spawning, the computer's name, hex,
 * SHA-256 and base64. Pure functions are run over tables of inputs and exact results. Label tests
 * do their work inside a throwaway thread, because the label belongs to a thread and would
 * otherwise stay set for later tests. The host name tests swap PATH for a folder of their own, and
 * the spawn failure test lowers a process limit, so it does that in a death test's child process.
 */
#include "src/lib.hpp"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/temp_home.hpp"

namespace {

using vesparol_testkit::ScopedEnv;
using vesparol_testkit::TempHome;

TEST(LibClock, FormatsUtcTimeOfDay) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    // Only the time within the day counts: 1700000000 is 19675 whole days plus 80000 seconds,
    // which is 22:13:20, and 86400 starts again at midnight. Negative input is expected to give
    // midnight instead of counting back, so -1 is not 23:59:59.
    for (const Case& c : {
             Case{0, "00:00:00Z"},
             Case{43200, "12:00:00Z"},
             Case{50587, "14:03:07Z"},
             Case{86399, "23:59:59Z"},
             Case{86400, "00:00:00Z"},
             Case{1700000000, "22:13:20Z"},
             Case{-1, "00:00:00Z"},  // before 1970
             Case{-86400 * 365, "00:00:00Z"},
             Case{std::numeric_limits<std::int64_t>::min(), "00:00:00Z"},
         }) {
        EXPECT_EQ(vesparol_helper::clock_at(c.seconds), c.text) << c.seconds;
    }
}

TEST(LibClock, ReadsTheCurrentTime) {
    // The clock's own source: time() reads a coarser clock that can lag a second behind.
    auto seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // A reading on each side of the call brackets it. If the second turns in between, the text
    // matches one of the two; comparing with a single reading would fail now and then.
    std::int64_t before = seconds();
    std::string now = vesparol_helper::clock();
    std::int64_t after = seconds();
    EXPECT_THAT(now, testing::AnyOf(vesparol_helper::clock_at(before), vesparol_helper::clock_at(after)));
}

TEST(LibLabel, PrefixAndEntryForms) {
    std::thread([] {
        EXPECT_EQ(vesparol_helper::label(), "");
        EXPECT_EQ(vesparol_helper::label_prefix(), "");
        EXPECT_EQ(vesparol_helper::log_entry_at(43200, "text"), "12:00:00Z text");

        vesparol_helper::set_label("a");
        EXPECT_EQ(vesparol_helper::label(), "a");
        EXPECT_EQ(vesparol_helper::label_prefix(), "[a] ");
        EXPECT_EQ(vesparol_helper::log_entry_at(43200, "text"), "12:00:00Z [a] text");
        EXPECT_EQ(vesparol_helper::log_entry_at(50587, "text"), "14:03:07Z [a] text");
        // This form takes the current time, so only its shape can be matched.
        EXPECT_THAT(vesparol_helper::log_entry("text"), testing::MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}Z \\[a\\] text"));

        // An empty label removes the brackets too, so no "[] " is left in front of the text.
        vesparol_helper::set_label("");
        EXPECT_EQ(vesparol_helper::label_prefix(), "");
    }).join();
}

TEST(LibLabel, EachThreadHasItsOwn) {
    std::thread([] {
        vesparol_helper::set_label("outer");
        // A plain std::thread starts without a label even under a labelled parent. Handing the
        // label on is what spawn adds.
        std::thread([] { EXPECT_EQ(vesparol_helper::label(), ""); }).join();
        EXPECT_EQ(vesparol_helper::label(), "outer");
    }).join();
}

TEST(LibSpawn, HandsTheLabelOnAsItWasAtTheCall) {
    std::thread([] {
        vesparol_helper::set_label("a");
        std::promise<void> relabelled;
        std::string seen;
        std::string entry;
        // The child holds still until the parent has changed its own label. Reading "a" after that
        // proves the label was taken when spawn was called, not when the operation ran.
        std::thread child = vesparol_helper::spawn([&, ready = relabelled.get_future()]() mutable {
            ready.wait();
            seen = vesparol_helper::label();
            entry = vesparol_helper::log_entry_at(43200, "text");
        });
        vesparol_helper::set_label("b");
        // Released only after the label is "b"; released earlier, the child could read "a" even if
        // spawn looked the label up late.
        relabelled.set_value();
        ASSERT_TRUE(child.joinable());
        child.join();
        EXPECT_EQ(seen, "a");
        EXPECT_EQ(entry, "12:00:00Z [a] text");
        EXPECT_EQ(vesparol_helper::label(), "b");
    }).join();
}

TEST(LibSpawn, RunsMoveOnlyOperations) {
    // A closure that owns a unique_ptr cannot be copied, so this compiles only while spawn moves
    // its operation all the way into the thread.
    auto value = std::make_unique<int>(7);
    int seen = 0;
    vesparol_helper::spawn([v = std::move(value), &seen] { seen = *v; }).join();
    EXPECT_EQ(seen, 7);
}

TEST(LibDeathTest, SpawnFailureIsFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit below allows";
#else
    // A fresh process, so no stack cached from an earlier test's thread can be reused.
    std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The limit is set in the child alone. The first number in statm is the current size in pages,
    // so the child may grow by 4 MiB. Up to 64 spawns are tried, so the room runs out even where
    // one stack is smaller than that.
    EXPECT_DEATH(
        {
            // Leave no room for another thread's stack.
            std::ifstream statm("/proc/self/statm");
            unsigned long pages = 0;
            statm >> pages;
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + (4 << 20);
            ::setrlimit(RLIMIT_AS, &limit);
            std::vector<std::thread> threads;
            threads.reserve(64);
            for (int i = 0; i < 64; ++i) threads.push_back(vesparol_helper::spawn([] {
                // The threads never end, so each keeps its stack and the room shrinks with every
                // spawn.
                for (;;) ::pause();
            }));
        },
        "failed to spawn thread: Resource temporarily unavailable");
    // The flag is shared by the whole test program, so later death tests get their earlier style
    // back.
    GTEST_FLAG_SET(death_test_style, style);
#endif
}

class LibHostname : public testing::Test {
protected:
    // A `hostname` program of our own as the only one on PATH.
    void program(const std::string& body) {
        std::filesystem::path path = tools_.path() / "hostname";
        // The temporary stream closes at the end of this statement. The script must be complete
        // and no longer open for writing before it is run.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }

    TempHome tools_;
    // Declared after tools_ because its value is read from tools_.path(), and destroyed before it,
    // while the folder still exists.
    ScopedEnv env_{"PATH", tools_.path().string()};
};

TEST_F(LibHostname, Ladder) {
    struct Case {
        const char* what;
        std::optional<std::string> program;
        std::optional<std::string> computername;
        std::optional<std::string> hostname;
        std::string name;
    };
    // The order is program output, COMPUTERNAME, HOSTNAME, then a fixed text. Output is trimmed
    // and counts only if something remains; a variable is taken as it stands, even when empty,
    // unless its bytes are not valid UTF-8.
    const std::vector<Case> cases = {
        {"trimmed program output", "printf '  box-7 \\n'", "env-name", "host-name", "box-7"},
        {"unicode white space trimmed", "printf '\\343\\200\\200box\\302\\240\\n'", std::nullopt, std::nullopt, "box"},
        {"invalid bytes replaced", "printf '\\377box\\n'", std::nullopt, std::nullopt, "\xEF\xBF\xBD" "box"},
        {"exit status not looked at", "echo named; exit 3", std::nullopt, std::nullopt, "named"},
        {"blank output falls through, variable not trimmed", "printf ' \\n'", "  pc  ", "h", "  pc  "},
        {"standard error is not the name", "echo err-name >&2", std::nullopt, "h", "h"},
        {"missing program, empty variable taken", std::nullopt, "", "h", ""},
        {"invalid COMPUTERNAME skipped", std::nullopt, "\xFF", "h2", "h2"},
        {"neither variable", std::nullopt, std::nullopt, std::nullopt, "this computer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a case with no program would run the script of the case before it.
        // Removing a missing file is no error, so the first round passes too.
        std::filesystem::remove(tools_.path() / "hostname");
        if (c.program) program(*c.program);
        ScopedEnv vars;
        vars.set("COMPUTERNAME", c.computername).set("HOSTNAME", c.hostname);
        EXPECT_EQ(vesparol_helper::hostname(), c.name);
    }
}

TEST(LibHex, LowerCaseTwoDigitsPerByte) {
    const unsigned char bytes[] = {0, 15, 255};
    EXPECT_EQ(vesparol_helper::hex_of(std::span<const unsigned char>(bytes)), "000fff");
    // Bytes from 0x80 up are negative where char is signed; they must still give two digits, "ab"
    // and not "ffffffab".
    EXPECT_EQ(vesparol_helper::hex_of(std::string_view("\x01\xab\x7f\x80", 4)), "01ab7f80");
    EXPECT_EQ(vesparol_helper::hex_of(std::string_view()), "");
}

TEST(LibDigests, Sha256AndBase64OfKnownBytes) {
    EXPECT_EQ(vesparol_helper::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(vesparol_helper::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    struct Case {
        std::string_view bytes;
        const char* text;
    };
    // One byte leaves two padding signs, two bytes leave one, three leave none. The last case
    // needs its explicit length because it ends in a zero byte; its four groups of six bits are
    // 62, 63, 60 and 0, giving "+/8A".
    for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                          Case{std::string_view("\xfb\xff\x00", 3), "+/8A"}})
        EXPECT_EQ(vesparol_helper::base64_of(c.bytes), c.text) << c.text;
}

}  // namespace
