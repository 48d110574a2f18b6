/*
 * Several threads write lines through sinks taken from one collector, and the tests then read them
 * back as a single list. A sink is a copyable callable that can be captured by value in a thread.
 * Reading goes through wait_for, which takes a predicate over the lines or a piece of text to look
 * for, or through a snapshot from lines().
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using vesparol_testkit::LineCollector;

TEST(LineCollector, GathersEveryThreadsLinesThroughCopiesOfItsSink) {
    LineCollector collector;
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([sink = collector.sink(), t] {
            for (int n = 0; n < kEach; ++n) sink(std::to_string(t) + ":" + std::to_string(n));
        });
    // An EXPECT lets the joins below run even when the wait fails, because destroying a joinable
    // std::thread ends the process.
    EXPECT_TRUE(collector.wait_for([](const std::vector<std::string>& lines) { return lines.size() == kThreads * kEach; }));
    for (auto& writer : writers) writer.join();

    auto lines = collector.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
    // Each writer's lines keep their order among the others'.
    std::vector<int> next(kThreads, 0);
    // Writers may interleave freely: "2:0", "0:0", "2:1" passes, since next[t] counts separately
    // for each writer.
    for (const auto& line : lines) {
        int t = std::stoi(line.substr(0, line.find(':')));
        EXPECT_EQ(line, std::to_string(t) + ":" + std::to_string(next[t]++));
    }
}

TEST(LineCollector, WaitsForALineThatComesLater) {
    LineCollector collector;
    auto sink = collector.sink();
    sink("first");
    EXPECT_FALSE(collector.wait_for("later", 20ms)) << "no line holds it yet";
    std::thread writer([sink] { sink("a later line"); });
    EXPECT_TRUE(collector.wait_for("later"));
    writer.join();
    EXPECT_EQ(collector.lines(), (std::vector<std::string>{"first", "a later line"}));
}

TEST(LineCollector, ASinkOutlivesItsCollector) {
    // Declared outside the block so that it is still callable once the collector is destroyed.
    vesparol_agent_host::LogSink sink;
    {
        LineCollector collector;
        sink = collector.sink();
        LineCollector other;
        other.sink()("elsewhere");
        sink("kept");
        EXPECT_EQ(collector.lines(), std::vector<std::string>{"kept"}) << "each collector has lines of its own";
    }
    sink("after the collector");  // must stay safe: the sanitizers' builds see a fault here
}

}  // namespace
