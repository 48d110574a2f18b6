// The log sink and the host environment's records.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/env.hpp"
#include "agent-host/src/lib.hpp"

namespace {

namespace ah = vesparol_agent_host;
using ah::env::ToolBins;

// The sink is process-wide and set once, so its whole life runs in a child process of its
// own: standard error before, a race of two first installations, lines from many threads, a
// later sink refused. Installed here, in the suite's process, it would point at this test's
// locals after the test ended and take the lines of every later test. The child reports a
// broken expectation on standard error and with its exit code.
int sink_life() {
    auto fail = [](const std::string& what) {
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        return 1;
    };
    ah::log_line("agent host: before\r\nthe sink");

    std::mutex mutex;
    std::vector<std::string> first, second;
    auto sink_into = [&mutex](std::vector<std::string>& lines) {
        return [&mutex, &lines](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
    };
    std::atomic<bool> go{false};
    std::thread a([&] {
        while (!go.load()) std::this_thread::yield();
        ah::set_log(sink_into(first));
    });
    std::thread b([&] {
        while (!go.load()) std::this_thread::yield();
        ah::set_log(sink_into(second));
    });
    go.store(true);
    a.join();
    b.join();

    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([i] {
            for (int j = 0; j < 50; ++j) ah::log_line("[vesparol agent] line " + std::to_string(i));
        });
    for (auto& writer : writers) writer.join();
    std::vector<std::string> late;
    ah::set_log(sink_into(late));
    ah::log_line("agent host: after\nall");

    std::lock_guard lock(mutex);
    auto& installed = first.empty() ? second : first;
    if (first.empty() == second.empty()) return fail("exactly one of the racing sinks is installed");
    if (!late.empty()) return fail("a later sink took lines");
    if (installed.size() != 201u) return fail("the sink got " + std::to_string(installed.size()) + " lines");
    if (installed.back() != "agent host: after all") return fail("last line: " + installed.back());
    if (installed.front().rfind("[vesparol agent] line ", 0) != 0u) return fail("first line: " + installed.front());
    return 0;
}

TEST(LogSink, StandardErrorUntilSetThenTheFirstSinkForGood) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only the line written before any sink reaches standard error; a sink that stayed open
    // to later writes, or a failed check, shows there too.
    EXPECT_EXIT(std::exit(sink_life()), testing::ExitedWithCode(0), "^agent host: before  the sink\n$");
}

TEST(HostEnv, OrDefaultsFillsOnlyBlankCommandLines) {
    struct Case {
        ToolBins in;
        ToolBins out;
    };
    const Case cases[] = {
        {{}, {"claude", "codex", "agent", "grok", "", "", ""}},
        {{.cursor_cli = "   "}, {"claude", "codex", "agent", "grok", "", "", ""}},
        // U+3000 ideographic space and a no-break space are white space too.
        {{.claude_code = "\xE3\x80\x80\xC2\xA0\t"}, {"claude", "codex", "agent", "grok", "", "", ""}},
        {{.claude_code = "/opt/claude",
          .codex_cli = " my codex ",
          .cursor_cli = "cursor-agent",
          .grok_cli = "g",
          .claude_acp = "",
          .codex_acp = " ",
          .antigravity_acp = "/srv/agy"},
         {"/opt/claude", " my codex ", "cursor-agent", "g", "", " ", "/srv/agy"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ToolBins::or_defaults(c.in), c.out);
}

TEST(HostEnv, NoSecretsHasNoGeminiKey) {
    std::shared_ptr<ah::Platform> platform = std::make_shared<ah::NoSecrets>();
    EXPECT_EQ(platform->gemini_key(), std::nullopt);
}

}  // namespace
