// LineSplitter at every split of its input, and LineReader over real pipes.
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent-host/src/rt/line_reader.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "testkit/block_on.hpp"
#include "testkit/pipes.hpp"

namespace {

namespace rt = vesparol_agent_host::rt;
using vesparol_testkit::block_on;
using testing::ElementsAre;

// Everything the splitter gives for `input` pushed in the given pieces, the last line included;
// an error shows as "!" and its message.
std::vector<std::string> split(const std::vector<std::string>& pieces, std::size_t cap = rt::kDefaultMaxLine) {
    rt::LineSplitter splitter(cap);
    std::vector<std::string> lines;
    auto drain = [&] {
        while (auto line = splitter.next()) lines.push_back(*line ? **line : "!" + line->error().message);
    };
    for (const auto& piece : pieces) {
        splitter.push(piece);
        drain();
    }
    if (auto last = splitter.finish()) lines.push_back(*last);
    return lines;
}

TEST(LineSplitter, SameLinesWhereverTheInputIsCut) {
    const std::string input = "first\r\nsecond\n\nin\rside\r\nlast without feed";
    const std::vector<std::string> expected{"first", "second", "", "in\rside", "last without feed"};
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(split({input.substr(0, cut), input.substr(cut)}), expected);
    }
    std::vector<std::string> bytes;
    for (char c : input) bytes.emplace_back(1, c);
    EXPECT_EQ(split(bytes), expected);
}

TEST(LineSplitter, ALineOverTheCapIsAnErrorFinishedOrNot) {
    EXPECT_THAT(split({"12345678\nok\n"}, 8), ElementsAre("12345678", "ok"));
    EXPECT_THAT(split({"123456789\nnever\n"}, 8), ElementsAre("!line longer than 8 bytes"));
    // Unterminated: refused as soon as it outgrows the cap, without waiting for its end.
    EXPECT_THAT(split({"12345", "6789", "more\n"}, 8), ElementsAre("!line longer than 8 bytes"));
    EXPECT_THAT(split({"", "\n", "\r\n"}), ElementsAre("", ""));
}

rt::Task<std::vector<std::string>> read_all(std::shared_ptr<rt::LineReader> reader) {
    std::vector<std::string> lines;
    while (true) {
        auto next = reader->next();
        auto line = co_await std::move(next);
        if (!line) {
            lines.push_back("!" + line.error().message);
            co_return lines;
        }
        if (!*line) co_return lines;
        lines.push_back(**line);
    }
}

TEST(LineReader, ReadsLinesFromAPipeToItsEnd) {
    rt::Runtime runtime;
    auto pipe = vesparol_testkit::make_pipe();
    std::string text = "crlf\r\n" + std::string(20000, 'x') + "\nlast";
    ASSERT_EQ(::write(pipe.write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    pipe.write.reset();
    auto reader = std::make_shared<rt::LineReader>(vesparol_testkit::to_stream(runtime.executor(), std::move(pipe.read)));
    EXPECT_THAT(block_on(runtime, read_all(reader)), ElementsAre("crlf", std::string(20000, 'x'), "last"));
    // After the end, the end again.
    auto again = block_on(runtime, read_all(reader));
    EXPECT_TRUE(again.empty());
}

// A writer that keeps the pipe full makes the reader's chunk grow; lines that straddle reads
// of every size still come out whole and in order.
TEST(LineReader, AFullPipeReadInGrowingChunksKeepsEveryLineWhole) {
    rt::Runtime runtime;
    auto pipe = vesparol_testkit::make_pipe();
    std::vector<std::string> expected;
    std::string text;
    for (int i = 0; text.size() < 400'000; ++i) {
        expected.push_back(std::to_string(i) + ":" + std::string(static_cast<std::size_t>(i * 7919 % 3001), 'a' + i % 26));
        text += expected.back() + "\n";
    }
    std::thread writer([&text, fd = std::move(pipe.write)] {
        for (std::size_t at = 0; at < text.size();) {
            ssize_t n = ::write(fd.get(), text.data() + at, text.size() - at);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    });
    auto reader = std::make_shared<rt::LineReader>(vesparol_testkit::to_stream(runtime.executor(), std::move(pipe.read)));
    auto lines = block_on(runtime, read_all(reader));
    writer.join();
    EXPECT_EQ(lines, expected);
}

TEST(LineReader, ALineOverTheCapEndsTheReaderWithoutWaitingForMore) {
    rt::Runtime runtime;
    auto pipe = vesparol_testkit::make_pipe();
    std::string text = "short\n" + std::string(100, 'y');  // the writer stays open
    ASSERT_EQ(::write(pipe.write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    auto reader = std::make_shared<rt::LineReader>(vesparol_testkit::to_stream(runtime.executor(), std::move(pipe.read)), 64);
    EXPECT_THAT(block_on(runtime, read_all(reader)), ElementsAre("short", "!line longer than 64 bytes"));
}

rt::Task<rt::LineReader::Next> next_of(std::shared_ptr<rt::LineReader> reader) {
    auto next = reader->next();
    co_return co_await std::move(next);
}

std::string shown(const std::optional<rt::LineReader::Next>& got) {
    if (!got) return "(needs a read)";
    if (!*got) return "!" + got->error().message;
    return **got ? ***got : std::string("(end)");
}

// What one read brought comes out without waiting; the line it cut in two needs the next read.
TEST(LineReader, TryNextGivesTheLinesAlreadyReadAndNothingThatNeedsARead) {
    rt::Runtime runtime;
    auto pipe = vesparol_testkit::make_pipe();
    std::string text = "a\nb\r\nc";
    ASSERT_EQ(::write(pipe.write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    auto reader = std::make_shared<rt::LineReader>(vesparol_testkit::to_stream(runtime.executor(), std::move(pipe.read)));
    EXPECT_EQ(shown(block_on(runtime, next_of(reader))), "a");
    EXPECT_EQ(shown(reader->try_next()), "b");
    EXPECT_EQ(shown(reader->try_next()), "(needs a read)");  // the writer is still open
    EXPECT_EQ(shown(reader->try_next()), "(needs a read)");
    text = "d\ne";
    ASSERT_EQ(::write(pipe.write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    pipe.write.reset();
    EXPECT_EQ(shown(block_on(runtime, next_of(reader))), "cd");
    // "e" is buffered, but whether it is a last line only a read can tell.
    EXPECT_EQ(shown(reader->try_next()), "(needs a read)");
    EXPECT_EQ(shown(block_on(runtime, next_of(reader))), "e");
    EXPECT_EQ(shown(reader->try_next()), "(end)");
    EXPECT_EQ(shown(block_on(runtime, next_of(reader))), "(end)");
}

TEST(LineReader, TryNextReportsALineOverTheCapOnceThenTheEnd) {
    rt::Runtime runtime;
    auto pipe = vesparol_testkit::make_pipe();
    std::string text = "ok\n" + std::string(100, 'y');  // the writer stays open
    ASSERT_EQ(::write(pipe.write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    auto reader = std::make_shared<rt::LineReader>(vesparol_testkit::to_stream(runtime.executor(), std::move(pipe.read)), 64);
    EXPECT_EQ(shown(block_on(runtime, next_of(reader))), "ok");
    EXPECT_EQ(shown(reader->try_next()), "!line longer than 64 bytes");
    EXPECT_EQ(shown(reader->try_next()), "(end)");
}

}  // namespace
