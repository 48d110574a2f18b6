/*
 * Tests the scripting side of FakeWorkspace over real HTTP: which answer a request gets, how path
 * patterns match, what is recorded, and how answers can be held back or delayed. A queued answer
 * is used once, in order, then the default repeats, and without either the fake gives its own 404.
 * Tests with a held answer send that request from a second thread, wait until the workspace
 * reports it as held, and only then act. The last test opens raw sockets to load the listening
 * socket itself.
 */
#include "testkit/fake_workspace.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/http.hpp"

namespace http = vesparol_common::http;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::Recorded;
using namespace std::chrono_literals;

namespace {

http::Client workspace_client() {
    auto made = http::Client::create({"t", 2000ms, 5000ms});
    // The message reaches the log before the dereference below; ASSERT would not compile in a
    // function that returns a value.
    EXPECT_TRUE(made) << made.error();
    return *made;
}

struct Fetched {
    int status = 0;
    std::string body;
};

// On a transport error the test is marked as failed and status 0 comes back, so the caller's own
// comparison fails as well.
Fetched get(const http::Client& c, const FakeWorkspace& ws, const std::string& method, const std::string& target) {
    auto response = c.send({method, ws.address() + target});
    EXPECT_TRUE(response) << response.error().message;
    if (!response) return {};
    return {response->status, response->body};
}

}  // namespace

TEST(FakeWorkspace, QueuedAnswersComeFirstThenTheDefaultThen404) {
    FakeWorkspace ws;
    http::Client c = workspace_client();
    ws.script("GET", "/a", Answer::text(200, "one"));
    ws.script("GET", "/a", Answer::text(201, "two"));
    ws.script_default("GET", "/a", Answer::text(202, "again"));
    ws.script("POST", "/once", Answer::text(200, "only"));

    EXPECT_EQ(get(c, ws, "GET", "/a").body, "one");
    EXPECT_EQ(get(c, ws, "GET", "/a").status, 201);
    // Both queued answers are used up by now, so the default takes over and, unlike them, stays.
    EXPECT_EQ(get(c, ws, "GET", "/a").body, "again");
    EXPECT_EQ(get(c, ws, "GET", "/a").body, "again");
    EXPECT_EQ(get(c, ws, "POST", "/once").body, "only");
    Fetched missing = get(c, ws, "POST", "/once");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"detail":"the fake workspace has no answer for POST /once"})");
    // The method is part of the match: the default for GET /a does not serve DELETE.
    EXPECT_EQ(get(c, ws, "DELETE", "/a").status, 404);
}

TEST(FakeWorkspace, PatternsMatchSegments) {
    struct Case {
        std::string pattern;
        std::string path;
        bool matches;
    };
    // "*" stands for exactly one segment, so the encoded slash in a%2Fb still fits, while a/b or a
    // trailing slash does not. "**" takes one segment or more, so /api alone is no match.
    const Case cases[] = {
        {"/jobs/*/claim", "/jobs/j1/claim", true},
        {"/jobs/*/claim", "/jobs/a%2Fb/claim", true},
        {"/jobs/*/claim", "/jobs/a/b/claim", false},
        {"/jobs/*/claim", "/jobs/j1/claim/", false},
        {"/api/**", "/api/x", true},
        {"/api/**", "/api/x/y/z", true},
        {"/api/**", "/api", false},
        {"/exact", "/exact", true},
        {"/exact", "/exactly", false},
    };
    http::Client c = workspace_client();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.pattern + " ~ " + k.path);
        // A fresh workspace per case keeps the request counts below at 0 or 1.
        FakeWorkspace ws;
        ws.script_default("GET", k.pattern, Answer::text(200, "hit"));
        EXPECT_EQ(get(c, ws, "GET", k.path).status == 200, k.matches);
        // The record is looked up with the same pattern, so lookup and answering must agree on
        // what matches.
        EXPECT_EQ(ws.requests("GET", k.pattern).size(), k.matches ? 1u : 0u);
    }
}

TEST(FakeWorkspace, RecordsWhatWasSentAndAnswersFromResponders) {
    FakeWorkspace ws;
    // The responder runs per request and builds the answer from what was recorded, for any method.
    ws.script_default("*", "/r/*", [](const Recorded& r) {
        return Answer::json(200, {{"method", r.method}, {"wait", r.param("wait").value_or("")}});
    });
    http::Client c = workspace_client();
    auto response = c.send({"PUT", ws.address() + "/r/x?wait=25&kind=a%20b&kind=c", {{"X-One", "1"}}, R"({"k":[1]})"});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, R"({"method":"PUT","wait":"25"})");
    EXPECT_EQ(response->header("Content-Type"), "application/json");

    auto got = ws.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "/r/x?wait=25&kind=a%20b&kind=c");
    EXPECT_EQ(got[0].path, "/r/x");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The values are decoded, and a repeated name keeps its entries in the order sent; target
    // above stays exactly as it came in.
    EXPECT_EQ(got[0].query, (Pairs{{"wait", "25"}, {"kind", "a b"}, {"kind", "c"}}));
    EXPECT_EQ(got[0].header("x-one"), "1");
    EXPECT_EQ(got[0].json(), (vesparol_common::json::Json{{"k", {1}}}));
}

TEST(FakeWorkspace, HeldAnswersWaitForReleaseWhileOthersGoOn) {
    FakeWorkspace ws;
    ws.script("GET", "/poll", Answer::json(200, {{"job", nullptr}}).held());
    ws.script_default("GET", "/other", Answer::text(200, "free"));
    http::Client c = workspace_client();

    // A held request blocks its caller, so it needs a thread of its own while this one goes on.
    auto poll = std::async(std::launch::async, [&] { return get(c, ws, "GET", "/poll"); });
    // Without this wait the checks below could run before the request has even arrived.
    ASSERT_TRUE(ws.wait_for_held(1));
    EXPECT_EQ(ws.held_count(), 1u);
    EXPECT_EQ(get(c, ws, "GET", "/other").body, "free");
    // Still unanswered after 50 ms although /other was served in the meantime, so holding one
    // request blocks neither the server nor the others.
    EXPECT_EQ(poll.wait_for(50ms), std::future_status::timeout);

    ws.release();
    EXPECT_EQ(poll.get().body, R"({"job":null})");
    EXPECT_EQ(ws.held_count(), 0u);
}

TEST(FakeWorkspace, DelayedAnswersArriveLate) {
    FakeWorkspace ws;
    ws.script("GET", "/late", Answer::text(200, "late").after(150ms));
    http::Client c = workspace_client();
    // Taken before sending, so the measured span covers the full delay; a steady clock cannot be
    // set back during it.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(get(c, ws, "GET", "/late").body, "late");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
}

TEST(FakeWorkspace, GoingAwayEndsHeldRequestsWithoutARelease) {
    // Held by pointer so the test can destroy it in the middle, and the URL is copied out
    // beforehand because the sending thread must not touch the workspace after that.
    auto ws = std::make_unique<FakeWorkspace>();
    ws->script("GET", "/forever", Answer::empty(204).held());
    std::string url = ws->address() + "/forever";
    http::Client c = workspace_client();
    auto stuck = std::async(std::launch::async, [&] { return c.send({"GET", url}); });
    ASSERT_TRUE(ws->wait_for_held(1));

    auto started = std::chrono::steady_clock::now();
    ws.reset();
    // The held request ends with its scripted 204, not with a broken connection, so a client that
    // is still waiting sees a normal answer.
    auto answer = stuck.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 204);
}

TEST(FakeWorkspace, ABurstOfConnectionsAtOnceFindsRoomInTheAcceptQueue) {
    // Far beyond the library's own backlog of 5, opened faster than one thread accepts.
    constexpr int kConnections = 256;
    FakeWorkspace ws;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(ws.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> sockets;
    for (int i = 0; i < kConnections; ++i) {
        // Non-blocking, so connect returns at once, usually with EINPROGRESS, and one thread can
        // start all the handshakes together.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        int started = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(started == 0 || errno == EINPROGRESS);
        sockets.push_back(pollfd{fd, POLLOUT, 0});
    }
    // A dropped handshake is sent again only a second later; an accepted one completes at once.
    auto limit = std::chrono::steady_clock::now() + 10s;
    std::size_t connected = 0;
    while (connected < sockets.size() && std::chrono::steady_clock::now() < limit) {
        ::poll(sockets.data(), sockets.size(), 100);
        // poll overwrites revents on each call, so the count starts again from zero; adding up
        // would count a socket once per round.
        connected = 0;
        for (const pollfd& p : sockets) connected += (p.revents & POLLOUT) ? 1 : 0;
    }
    for (const pollfd& p : sockets) ::close(p.fd);
    EXPECT_EQ(connected, sockets.size());
    // All handshakes could still complete through retries within the ten seconds, so the drop
    // count is checked separately.
    EXPECT_EQ(ws.listen_drops(), 0u);
}
