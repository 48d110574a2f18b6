#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agent-host/src/stream/rewrite.hpp"

namespace rewrite = vesparol_agent_host::stream::rewrite;

namespace {

// RE2's own global replacement is the yardstick: with a replacement that only writes a fixed
// text, the walk must find exactly the matches it finds, empty ones included.
TEST(ReplaceEach, FindsTheMatchesGlobalReplaceFinds) {
    const std::vector<std::string> patterns = {"x*", "^", "$", "a|", "(^|b)c", "\\b", "[é]*", "é?x"};
    const std::vector<std::string> texts = {"", "x", "aéxb", "xxaxx", "bcbc cbc", "é\xF0\x9F\x98\x80x", "ab\ncd"};
    for (const auto& p : patterns) {
        const re2::RE2 pattern(p);
        ASSERT_TRUE(pattern.ok()) << p;
        for (const auto& t : texts) {
            std::string expected = t;
            re2::RE2::GlobalReplace(&expected, pattern, "<>");
            EXPECT_EQ(rewrite::replace_each(t, pattern, [](const rewrite::Groups&) { return std::string("<>"); }),
                      expected)
                << p << " on " << t;
        }
    }
}

TEST(ReplaceEach, HandsOverGroupsAndTheirPlace) {
    const re2::RE2 pattern("(a)(z)?");
    const std::string text = "bab az";
    const std::string got = rewrite::replace_each(text, pattern, [&](const rewrite::Groups& g) {
        return std::to_string(rewrite::offset_in(text, g[0])) + (g[2].data() ? "+" : "-");
    });
    EXPECT_EQ(got, "b1-b 4+");
}

}  // namespace
