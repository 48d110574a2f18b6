// Memory checks of the lenient reader. An address-space limit means something only without
// sanitizers (their shadow memory and quarantines dwarf it), so the plain tree runs these
// and the sanitizer trees skip them.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/json.hpp"

namespace json = vesparol_common::json;

namespace {

// Leaves the process `extra` bytes of address space beyond what it holds now. A sanitizer
// build skips the one test that calls it.
[[maybe_unused]] void limit_growth_to(std::size_t extra) {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + extra;
    ::setrlimit(RLIMIT_AS, &limit);
}

}  // namespace

// A peer's line that names one key millions of times must cost what its one member costs,
// not a member per repetition held until the object closes.
TEST(JsonMemoryDeathTest, ARepeatedKeyHoldsOneMember) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit below allows";
#else
    std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            constexpr std::size_t kInput = 16u << 20;
            std::string text = "{";
            text.reserve(kInput + 64);
            while (text.size() < kInput) text += "\"key\":12,";
            text += "\"key\":\"last\",\"other\":[1,{\"key\":2,\"key\":3}]}";
            // The text itself is held already; the reading gets a third of its size again.
            limit_growth_to(kInput / 3);
            auto parsed = json::parse(text);
            bool right = parsed && json::compact(*parsed) == R"({"key":"last","other":[1,{"key":3}]})";
            std::fputs(right ? "read\n" : "not read\n", stderr);
            std::_Exit(right ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^read");
    GTEST_FLAG_SET(death_test_style, style);
#endif
}
