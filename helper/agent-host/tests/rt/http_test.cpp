/*
 * Runs the HTTP client's one-shot send() and its piecewise stream() against a scripted fake
 * server, checking cancellation, connection reuse, streaming and what a connect error reveals. The
 * fixture owns an io_context served by two threads; a test hands a coroutine to run() and blocks
 * on its future while those threads do the work. The coroutines at the top turn answers into plain
 * strings, numbers or errors, so the assertions stay on the test thread. Answers marked held stay
 * open until the test calls release(), which is how a test acts in the middle of a request.
 */
#include "agent-host/src/rt/http.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/fake_workspace.hpp"
#include "testkit/loopback.hpp"

namespace asio = boost::asio;
namespace rt = vesparol_agent_host::rt;
namespace http = vesparol_agent_host::rt::http;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

using Kind = http::Error::Kind;

// An io_context of the test's own, run by two threads for as long as the test runs.
class RtHttp : public ::testing::Test {
protected:
    // The context and its work guard are built before this body runs, so run() finds outstanding
    // work and does not return while the context is idle.
    RtHttp() {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context.run(); });
    }
    // The guard must go before the joins, or run() would never return. Operations still pending
    // keep the threads going, so a test has to finish or cancel what it started.
    ~RtHttp() override {
        work_.reset();
        for (auto& t : threads_) t.join();
    }

    static http::AsyncClient client(http::Settings settings = {"TestAgent/1.0", 2000ms, 5000ms}) {
        auto made = http::AsyncClient::create(std::move(settings));
        EXPECT_TRUE(made) << made.error();
        return *made;
    }

    // Blocks the calling thread, so it must not be called from one of the context's two threads.
    // An exception thrown by the coroutine comes out again at get().
    template <typename T>
    T run(rt::Task<T> work) {
        auto done = asio::co_spawn(context, std::move(work), asio::use_future);
        EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
        return done.get();
    }

    asio::io_context context;

private:
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{context.get_executor()};
    std::vector<std::thread> threads_;
};

// Each answer is awaited before the next request is sent, so one connection can serve them all. A
// failed request is recorded as -1, which keeps the list at 50 entries and shows which one failed.
rt::Task<std::vector<int>> fifty_in_a_row(http::AsyncClient client, std::string base) {
    std::vector<int> statuses;
    for (int i = 0; i < 50; ++i) {
        http::Request request{"GET", base + "/n/" + std::to_string(i)};
        auto answer = co_await http::send(client, std::move(request));
        statuses.push_back(answer ? answer->status : -1);
    }
    co_return statuses;
}

rt::Task<std::vector<std::string>> read_stream(http::AsyncClient client, std::string url, FakeWorkspace* ws) {
    std::vector<std::string> seen;
    http::Request request{"GET", url};
    auto opened = co_await http::stream(client, std::move(request));
    if (!opened) co_return std::vector<std::string>{"failed: " + opened.error().message};
    seen.push_back("head " + std::to_string(opened->head().status));
    auto first = co_await opened->next();
    // A piece has two layers: the outer one is empty on an error, the inner one at the end of the
    // body. Both must be checked before the text is read.
    seen.push_back(first && *first ? **first : "no first piece");
    // The answer is still open: the fake holds it after its first piece. The piece can reach
    // us before the fake's thread counts itself held, and a release before that would be lost.
    ws->wait_for_held(1);
    // Counted before the release, so "held 1" shows that the first piece arrived while the answer
    // was still open.
    seen.push_back("held " + std::to_string(ws->held_count()));
    ws->release();
    while (true) {
        auto piece = co_await opened->next();
        if (!piece) {
            seen.push_back("error: " + piece.error().message);
            break;
        }
        if (!*piece) {
            seen.push_back("end");
            break;
        }
        seen.push_back(**piece);
    }
    co_return seen;
}

// "{status} end", or "failed" when the stream did not open.
rt::Task<std::string> open_and_drain(http::AsyncClient client, http::Request request) {
    auto opened = co_await http::stream(client, std::move(request));
    if (!opened) co_return "failed";
    std::string out = std::to_string(opened->head().status);
    while (true) {
        auto piece = co_await opened->next();
        if (!piece) co_return out + " error";
        if (!*piece) co_return out + " end";
        out += " " + **piece;
    }
}

rt::Task<http::Error> open_error(http::AsyncClient client, http::Request request) {
    auto opened = co_await http::stream(client, std::move(request));
    co_return opened ? http::Error{} : opened.error();
}

rt::Task<std::string> raced_with_a_timer(http::AsyncClient client, std::string url) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    http::Request request{"GET", url};
    // Both operands start together, and the first to succeed cancels the other; the await resumes
    // only when both have ended. Index 0 is the request and 1 the timer, so a held answer against
    // 50ms gives 1, "timed out".
    auto first = co_await (http::send(client, std::move(request)) || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 1 ? "timed out" : "answered";
}

}  // namespace

TEST_F(RtHttp, RequestsCancelledWhileHeldEndAtOnce) {
    FakeWorkspace ws;
    ws.script_default("GET", "/held", Answer::empty(204).held());
    http::AsyncClient c = client({"TestAgent/1.0", 2000ms, 0ms});
    constexpr int kRequests = 200;

    // Kept on the heap because the cancellation slot and the posted handler point at the signal,
    // which must not move when the vector grows.
    struct Op {
        explicit Op(asio::io_context& context) : strand(asio::make_strand(context)) {}
        asio::strand<asio::io_context::executor_type> strand;
        asio::cancellation_signal signal;
        std::future<http::Result> result;
    };
    std::vector<std::unique_ptr<Op>> ops;
    for (int i = 0; i < kRequests; ++i) {
        auto op = std::make_unique<Op>(context);
        op->result = asio::co_spawn(op->strand, http::send(c, {"GET", ws.address() + "/held"}),
                                    asio::bind_cancellation_slot(op->signal.slot(), asio::use_future));
        ops.push_back(std::move(op));
    }
    // The fake holds as many as it has workers; the rest wait in its queue, all of them open.
    ASSERT_TRUE(ws.wait_for_held(20, 10s));
    // A cancellation signal is not thread-safe and two threads run the context, so each emit is
    // posted to the strand its request runs on.
    for (auto& op : ops)
        asio::post(op->strand, [signal = &op->signal] { signal->emit(asio::cancellation_type::terminal); });
    for (auto& op : ops) {
        ASSERT_EQ(op->result.wait_for(10s), std::future_status::ready);
        // Cancellation arrives as an error value in the result, so get() is expected to return
        // here and not to throw.
        http::Result result = op->result.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Kind::Cancelled);
    }
    // Nothing waited for the fake: it still holds what it held.
    EXPECT_GE(ws.held_count(), 1u);
    ws.release();

    // A timer that wins the race is a time-out, and the request is gone with it.
    EXPECT_EQ(run(raced_with_a_timer(c, ws.address() + "/held")), "timed out");
    ws.release();
}

TEST_F(RtHttp, FiftyRequestsInARowShareOneConnection) {
    FakeWorkspace ws(FakeWorkspace::Options{.keep_alive = true});
    ws.script_default("GET", "/n/*", Answer::text(200, "n"));
    auto statuses = run(fifty_in_a_row(client(), ws.address()));
    EXPECT_EQ(statuses, std::vector<int>(50, 200));
    // The client's port as the fake saw it stands for the connection: 50 requests over one
    // connection leave a single entry in the set.
    std::set<int> connections;
    for (const auto& r : ws.requests()) connections.insert(r.remote_port);
    EXPECT_EQ(ws.requests().size(), 50u);
    EXPECT_EQ(connections.size(), 1u);
}

TEST_F(RtHttp, AStreamedBodyArrivesPieceByPieceBeforeTheAnswerEnds) {
    FakeWorkspace ws;
    ws.script_default("GET", "/events", Answer::streamed({"event: one\n\n", "event: two\n\n", "event: three\n\n"}).held());
    ws.script_default("GET", "/denied", Answer::json(403, {{"detail", "no"}}));
    http::AsyncClient c = client({"TestAgent/1.0", 2000ms, 100ms});  // no whole-request limit on streams
    auto seen = run(read_stream(c, ws.address() + "/events", &ws));
    std::string rest;
    // Skips the three entries checked one by one and the closing "end". Pieces need not match the
    // chunks sent, so they are compared joined: with six entries, 3 and 4 are added. Writing i + 1
    // on the left avoids wrapping below zero when the list is short, as after a failed open.
    for (std::size_t i = 3; i + 1 < seen.size(); ++i) rest += seen[i];
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], "head 200");
    EXPECT_EQ(seen[1], "event: one\n\n");
    EXPECT_EQ(seen[2], "held 1");
    EXPECT_EQ(rest, "event: two\n\nevent: three\n\n");
    EXPECT_EQ(seen.back(), "end");

    // The body of a refusal is not read: its stream ends at once.
    EXPECT_EQ(run(open_and_drain(c, {"GET", ws.address() + "/denied"})), "403 end");
}

TEST_F(RtHttp, ARefusedPortNamesNeitherAddressNorHeaderValues) {
    auto port = vesparol_testkit::unused_loopback_port();
    ASSERT_TRUE(port);
    const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/v1/records";
    const std::string token = "Bearer tok-4c1d-secret";
    http::Request request{"GET", url, {{"Authorization", token, true}}};
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "one request");
        http::Error error;
        if (streamed) {
            EXPECT_EQ(run(open_and_drain(client(), request)), "failed");
            // open_and_drain() reduces a failure to the word "failed", so the stream is opened a
            // second time to get the error itself. The request is passed by copy and stays usable
            // for each attempt.
            auto opened = run(open_error(client(), request));
            error = opened;
        } else {
            auto answer = run(http::send(client(), request));
            ASSERT_FALSE(answer);
            error = answer.error();
        }
        EXPECT_EQ(error.kind, Kind::Connect);
        EXPECT_EQ(error.message, "connection refused");
        EXPECT_THAT(error.message, Not(HasSubstr("127.0.0.1")));
        EXPECT_THAT(error.message, Not(HasSubstr(std::to_string(*port))));
        EXPECT_THAT(error.message, Not(HasSubstr("tok-4c1d")));
    }
}
