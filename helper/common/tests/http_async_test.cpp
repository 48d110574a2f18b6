/*
 * Drives the callback-based HTTP client against a scripted fake server and checks how its
 * transfers end. A test scripts answers, starts transfers with send or stream, and passes each one
 * a completion made by Ended, which carries the final Result back to the test thread through a
 * promise and future. Answers marked held stay open until the fake is released, so a test can
 * first wait until the transfers are in flight and then cancel, close, hold or time them out. The
 * streaming test also shares a small locked record between its handlers and the test thread.
 */
#include "common/http_async.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/fake_workspace.hpp"

namespace http = vesparol_common::http;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using namespace std::chrono_literals;

namespace {

using Result = std::expected<http::Response, http::Error>;

// The two durations are the limit for connecting and the limit for the whole request. A test that
// needs a response to stay open, or a size limit as well, passes its own settings.
http::AsyncClient async_client(http::Settings settings = {"TestAgent/1.0", 2000ms, 5000ms}) {
    auto made = http::AsyncClient::create(std::move(settings));
    EXPECT_TRUE(made) << made.error();
    return *made;
}

// A Completion that a test can wait on.
struct Ended {
    // Shared so that a completion, which keeps its own reference, can still fulfil the promise
    // after this object has gone.
    std::shared_ptr<std::promise<Result>> promise = std::make_shared<std::promise<Result>>();
    // Must stay declared after the promise: members are initialised in declaration order, and this
    // one is taken from it.
    std::future<Result> future = promise->get_future();
    http::Completion completion() {
        // A second call for the same transfer would make set_value throw, so each completion can
        // deliver one result.
        return [p = promise](Result result) { p->set_value(std::move(result)); };
    }
    // Can be called once per object, because taking the value leaves the future empty. Tests that
    // look at a result twice keep it in a local variable.
    Result get() {
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }
};

}  // namespace

TEST(HttpAsync, AnswersAndFailuresAreTheBlockingClientsOwn) {
    FakeWorkspace ws;
    ws.script_default("POST", "/made", Answer::text(201, "made"));
    // Twice the 1000 byte limit given to the client below, so this transfer has to fail as too
    // large.
    ws.script_default("GET", "/big", Answer::text(200, std::string(2000, 'x')));
    ws.script_default("GET", "/slow", Answer::empty(204).held());
    // The whole-request limit also bounds the answered requests: long enough for a crowded machine.
    http::AsyncClient c = async_client({"TestAgent/1.0", 2000ms, 1000ms, 1000});

    Ended made, big, slow, bad;
    c.send({"POST", ws.address() + "/made", {{"Authorization", "Helper s3cret", true}}, "{}"}, made.completion());
    c.send({"GET", ws.address() + "/big"}, big.completion());
    c.send({"GET", ws.address() + "/slow"}, slow.completion());
    // The bad header is reported through the completion, like a network failure, and not by send
    // itself.
    c.send({"GET", ws.address() + "/x", {{"X-Bad", "a\r\nb"}}}, bad.completion());

    Result answer = made.get();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, "made");
    EXPECT_EQ(answer->header("content-type"), "text/plain");
    EXPECT_EQ(big.get().error(), (http::Error{http::Error::Kind::TooLarge, "the answer was larger than 1000 bytes"}));
    EXPECT_EQ(slow.get().error(), (http::Error{http::Error::Kind::TimedOut, "operation timed out after 1000 ms"}));
    EXPECT_EQ(bad.get().error().message, "the value of the request header X-Bad holds a line break");
    ws.release();

    auto posted = ws.requests("POST", "/made");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].header("Authorization"), "Helper s3cret");
    EXPECT_EQ(posted[0].header("User-Agent"), "TestAgent/1.0");
    EXPECT_EQ(posted[0].body, "{}");
    // The request with the line break was turned down before it could reach the server.
    EXPECT_EQ(ws.requests("GET", "/x").size(), 0u);
}

TEST(HttpAsync, CancelledAndClosedTransfersEndAtOnce) {
    FakeWorkspace ws;
    ws.script_default("GET", "/held", Answer::empty(204).held());
    // Declared outside the client's scope, since the second one is completed by the client going
    // away.
    Ended cancelled, closed;
    {
        // The zero whole-request limit does not end these held transfers: both must report
        // Cancelled and not TimedOut.
        http::AsyncClient c = async_client({"TestAgent/1.0", 2000ms, 0ms});
        http::TransferId id = c.send({"GET", ws.address() + "/held"}, cancelled.completion());
        c.send({"GET", ws.address() + "/held"}, closed.completion());
        // Both requests must have reached the server first, so that what gets cancelled is a
        // transfer in flight and not one still waiting to start.
        ASSERT_TRUE(ws.wait_for_held(2));
        c.cancel(id);
        EXPECT_EQ(cancelled.get().error(), (http::Error{http::Error::Kind::Cancelled, "the request was cancelled"}));
        c.cancel(id);  // already ended: nothing happens
    }
    // The same kind as an explicit cancel, but with other words, so a caller can tell the two
    // endings apart.
    EXPECT_EQ(closed.get().error(), (http::Error{http::Error::Kind::Cancelled, "the client was closed"}));
    ws.release();
}

TEST(HttpAsync, AStreamHandsOnItsHeadThenItsPiecesAndCanBeHeld) {
    FakeWorkspace ws;
    ws.script_default("GET", "/events", Answer::streamed({"first;", "second;", "third;"}).held());
    ws.script_default("GET", "/refused", Answer::json(403, {{"detail", "no"}}));
    http::AsyncClient c = async_client();

    // Written by the stream's handlers and read by the test while the transfer runs, hence the
    // lock around each access.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> parts;
        bool hold_next = false;
        bool held = false;
    };
    auto seen = std::make_shared<Seen>();
    http::StreamHandlers handlers;
    handlers.on_head = [seen](const http::Response& head) {
        std::lock_guard lock(seen->mutex);
        seen->parts.push_back("head " + std::to_string(head.status) + " " + head.header("content-type").value_or(""));
    };
    handlers.on_piece = [seen](std::string_view piece) {
        std::lock_guard lock(seen->mutex);
        // Returning false declines the piece and pauses the stream. The piece is not recorded here
        // because it is delivered again after resume, and clearing the flag first lets that second
        // delivery through.
        if (seen->hold_next) {
            seen->hold_next = false;
            seen->held = true;
            return false;
        }
        seen->parts.emplace_back(piece);
        return true;
    };
    auto parts = [seen] {
        std::lock_guard lock(seen->mutex);
        return seen->parts;
    };
    Ended ended;
    http::TransferId id = c.stream({"GET", ws.address() + "/events"}, handlers, ended.completion());
    // The first piece arrives while the answer is still open.
    ASSERT_TRUE(ws.wait_for_held(1));
    // Polls for up to 500 times 10 ms, about five seconds, and stops as soon as the head and one
    // piece are there.
    for (int i = 0; i < 500 && parts().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_THAT(parts(), ::testing::ElementsAre("head 200 text/plain", "first;"));
    {
        // The flag has to be set before the release below, or the remaining pieces could pass
        // before the hold takes effect.
        std::lock_guard lock(seen->mutex);
        seen->hold_next = true;
    }
    ws.release();
    // The held piece comes again once resumed.
    auto held = [seen] {
        std::lock_guard lock(seen->mutex);
        return seen->held;
    };
    for (int i = 0; i < 500 && !held(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(held());
    // Still the head and "first;": nothing was recorded while the stream was held.
    EXPECT_EQ(parts().size(), 2u);
    c.resume(id);
    Result end = ended.get();
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(end->status, 200);
    // The pieces went to the handler, so the final response carries the status but no body.
    EXPECT_EQ(end->body, "");
    std::string body;
    // Starts at 1 to skip the head entry. The pieces are joined before comparing, so it does not
    // matter how the rest of the body was cut up.
    for (std::size_t i = 1; i < parts().size(); ++i) body += parts()[i];
    EXPECT_EQ(body, "first;second;third;");

    // The body of an answer outside 2xx is not read.
    Ended refused;
    http::StreamHandlers none;
    none.on_piece = [seen](std::string_view) {
        ADD_FAILURE() << "a piece of a refused answer";
        return true;
    };
    c.stream({"GET", ws.address() + "/refused"}, none, refused.completion());
    Result answer = refused.get();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 403);
    // A refusal still ends as an answer with its status, not as an error, although its JSON text
    // is dropped.
    EXPECT_EQ(answer->body, "");
}
