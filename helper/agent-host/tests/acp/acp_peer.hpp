#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "agent-host/src/acp/runtime.hpp"
#include "agent-host/src/rt/channel.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/task.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "common/proc.hpp"
#include "testkit/block_on.hpp"
#include "testkit/pipes.hpp"

// A Runtime over two in-process pipes, with the adapter's side played by the test thread
// through plain blocking reads and writes.
namespace vesparol_agent_host_tests {

namespace rt = vesparol_agent_host::rt;
namespace agent_rt = vesparol_agent_host::agent::runtime;
using agent_rt::AgentEvent;
using agent_rt::Json;

inline constexpr std::chrono::seconds kPeerLimit{20};

// The adapter's ends: what it writes reaches our reader, what our writer writes it reads.
class ScriptedPeer {
public:
    ScriptedPeer(vesparol_common::proc::UniqueFd output, vesparol_common::proc::UniqueFd input)
        : output_(std::move(output)), input_(std::move(input)) {}

    // Writes every byte, blocking while the pipe is full; false when our side closed its end.
    bool try_write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(output_.get(), bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void write(std::string_view bytes) { EXPECT_TRUE(try_write(bytes)) << "the peer could not write"; }
    void send(std::string_view line) { write(std::string(line) + "\n"); }

    // The next line we wrote, without its line feed; none when our side closed its end or
    // nothing came within the limit.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = kPeerLimit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{input_.get(), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            ssize_t n = ::read(input_.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Whether our side has begun writing something, without taking it.
    bool input_ready(std::chrono::milliseconds limit = kPeerLimit) {
        pollfd fd{input_.get(), POLLIN, 0};
        return !buffer_.empty() || ::poll(&fd, 1, static_cast<int>(limit.count())) > 0;
    }
    Json read_frame() {
        auto line = read_line();
        EXPECT_TRUE(line.has_value()) << "no frame came";
        return line ? Json::parse(*line, nullptr, false) : Json();
    }

    void close_output() { output_.reset(); }
    void close_input() { input_.reset(); }

private:
    vesparol_common::proc::UniqueFd output_;
    vesparol_common::proc::UniqueFd input_;
    std::string buffer_;
};

inline rt::Task<std::optional<AgentEvent>> next_event_within(rt::Receiver<AgentEvent>* events,
                                                              std::chrono::milliseconds limit) {
    auto receive = events->receive();
    auto race = rt::timeout(limit, std::move(receive));
    auto got = co_await std::move(race);
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
}

class RuntimeOverPipes : public testing::Test {
protected:
    static constexpr std::uint64_t kGeneration = 7;

    void SetUp() override {
        vesparol_common::proc::ignore_sigpipe();
        auto to_us = vesparol_testkit::make_pipe();
        auto from_us = vesparol_testkit::make_pipe();
        auto [sender, receiver] = rt::channel<AgentEvent>();
        events_ = std::move(receiver);
        auto executor = runtime_.executor();
        connection_ = agent_rt::Runtime::start(executor, vesparol_testkit::to_stream(executor, std::move(to_us.read)),
                                               vesparol_testkit::to_stream(executor, std::move(from_us.write)),
                                               std::move(sender), kGeneration);
        peer_ = std::make_unique<ScriptedPeer>(std::move(to_us.write), std::move(from_us.read));
    }

    // The adapter's output ends, so the reader lets the connection go before the run time stops.
    void TearDown() override {
        if (peer_) peer_->close_output();
        auto until = std::chrono::steady_clock::now() + kPeerLimit;
        while (connection_ && connection_->is_alive() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        connection_.reset();
        peer_.reset();
    }

    // Starts one of the connection's operations as a task of its own.
    template <class T>
    rt::JoinHandle<T> start(rt::Task<T> op) {
        return rt::spawn(runtime_.executor(), std::move(op));
    }
    template <class T>
    T finish(rt::JoinHandle<T>& handle) {
        auto joined = vesparol_testkit::block_on(runtime_, handle.join());
        EXPECT_TRUE(joined.has_value()) << "the operation's task did not end normally";
        return joined ? std::move(*joined) : T();
    }
    template <class T>
    T run(rt::Task<T> op) {
        return vesparol_testkit::block_on(runtime_, std::move(op));
    }

    std::optional<AgentEvent> next_event(std::chrono::milliseconds limit = kPeerLimit) {
        return run(next_event_within(&events_, limit));
    }
    // The "session/update" params of the next event; fails the test when it is another kind.
    Json next_update() {
        auto event = next_event();
        if (!event) {
            ADD_FAILURE() << "no event came";
            return nullptr;
        }
        auto* update = std::get_if<AgentEvent::Update>(&event->kind);
        EXPECT_NE(update, nullptr) << "event of kind " << event->kind.index();
        return update ? update->params : Json();
    }
    // Sends an update with `marker` and waits for it: every line sent before has been handled.
    void sync(const std::string& marker = "sync") {
        peer_->send(Json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", marker}}}}.dump());
        EXPECT_EQ(next_update(), (Json{{"sessionId", marker}}));
    }
    void wait_closed() {
        auto until = std::chrono::steady_clock::now() + kPeerLimit;
        while (connection_->is_alive() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    rt::Runtime runtime_;
    rt::Receiver<AgentEvent> events_;
    std::shared_ptr<agent_rt::Runtime> connection_;
    std::unique_ptr<ScriptedPeer> peer_;
};

}  // namespace vesparol_agent_host_tests
