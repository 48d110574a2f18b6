/*
 * Checks the blocking HTTP client, its batch call send_all, its interruptible Channel and the
 * process-wide prepare step against servers on the loopback address. Most tests script a
 * FakeWorkspace, send requests, and then compare both the returned answer or error and what the
 * server recorded. Two small socket servers stand in where a test needs a plain-text reply to a
 * TLS client or a connection that the server never closes first. Held answers act as the meeting
 * point between threads: a test waits until a request is held, acts, and then releases it. The
 * client's port number, as the server saw it, shows whether connections were reused.
 */
#include "common/http.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/fake_workspace.hpp"
#include "testkit/loopback.hpp"
#include "testkit/process_helpers.hpp"
#include "testkit/wait.hpp"

namespace vesparol_common::http {
// Failed expectations show the kind and the words.
void PrintTo(const Error& error, std::ostream* out) {
    *out << "{kind " << static_cast<int>(error.kind) << ", \"" << error.message << "\"}";
}
}  // namespace vesparol_common::http

namespace http = vesparol_common::http;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

// Planted in headers and addresses so that a search of an error message shows whether either was
// copied into it.
constexpr const char* kSecret = "vhh_s3cr3t-value";

// The parameter is the limit for the whole request; connecting has a fixed limit of two seconds.
http::Client client(std::chrono::milliseconds timeout = 5000ms) {
    auto made = http::Client::create({"TestAgent/1.0", 2000ms, timeout});
    EXPECT_TRUE(made) << made.error();
    return *made;
}

// Looks for the whole address and also for the bare host, because a message could quote just a
// part of the address.
void expect_no_leak(const std::string& error, const std::string& url) {
    EXPECT_THAT(error, Not(HasSubstr(url)));
    EXPECT_THAT(error, Not(HasSubstr("127.0.0.1")));
    EXPECT_THAT(error, Not(HasSubstr(kSecret)));
}

}  // namespace

TEST(HttpClient, MethodsHeadersAndBodiesTravelBothWays) {
    struct Case {
        std::string method;
        std::string body;
        // Set for the empty POST too: it must still announce a Content-Length of 0, while GET and
        // DELETE are not checked for one.
        bool body_expected_on_wire;
    };
    const Case cases[] = {
        {"GET", "", false},          {"POST", R"({"a":1})", true}, {"POST", "", true},
        {"PUT", "\x89PNG\r\n", true}, {"PATCH", R"({"n":"x"})", true}, {"DELETE", "", false},
    };
    FakeWorkspace ws;
    ws.script_default("*", "/echo/**", Answer::text(201, "made", "text/plain").after(0ms));
    http::Client c = client();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.method);
        // Leaves the requests of the earlier cases out, so that exactly one is recorded per round.
        ws.clear_requests();
        // The escaped slash must arrive still escaped, or a/b would become two path segments. In
        // the query, the plus sign is read by the server as a space, so y is "a b".
        http::Request request{k.method, ws.address() + "/echo/a%2Fb/c?x=1&y=a+b"};
        request.headers = {{"Authorization", std::string("Helper ") + kSecret, true}};
        request.body = k.body;
        auto response = c.send(request);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, 201);
        EXPECT_EQ(response->body, "made");
        // Header names are looked up without regard to case.
        EXPECT_EQ(response->header("content-TYPE"), "text/plain");

        auto got = ws.requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, k.method);
        EXPECT_EQ(got[0].path, "/echo/a%2Fb/c");
        EXPECT_EQ(got[0].param("y"), "a b");
        EXPECT_EQ(got[0].header("authorization"), std::string("Helper ") + kSecret);
        EXPECT_EQ(got[0].header("User-Agent"), "TestAgent/1.0");
        EXPECT_EQ(got[0].body, k.body);
        if (k.body_expected_on_wire) {
            EXPECT_EQ(got[0].header("Content-Length"), std::to_string(k.body.size()));
            // The library must not label a body it was given without a type.
            EXPECT_EQ(got[0].header("Content-Type"), std::nullopt);
        }
        // The library can add an Expect header to uploads and then wait for the server's go-ahead,
        // which would delay the body.
        EXPECT_EQ(got[0].header("Expect"), std::nullopt);
    }
}

// An HTTP error status still fills the expected value: callers must check success() or the status
// as well as the presence of a response.
TEST(HttpClient, GivenContentTypeIsSentAndStatusesAreAnswersNotErrors) {
    FakeWorkspace ws;
    ws.script("POST", "/x", Answer::json(500, {{"detail", "boom"}}));
    auto response = client().send({"POST", ws.address() + "/x", {{"Content-Type", "application/json"}}, "{}"});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 500);
    EXPECT_FALSE(response->success());
    EXPECT_EQ(response->body, R"({"detail":"boom"})");
    EXPECT_EQ(ws.requests()[0].header("Content-Type"), "application/json");
}

TEST(HttpClient, RedirectsAreNotFollowed) {
    FakeWorkspace ws;
    Answer moved = Answer::empty(302);
    moved.headers = {{"Location", "/elsewhere"}};
    ws.script("GET", "/old", moved);
    // Would answer 200 if the client went there, so following the redirect would change both the
    // status and the number of requests.
    ws.script_default("GET", "/elsewhere", Answer::text(200, "followed"));
    auto response = client().send({"GET", ws.address() + "/old"});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->header("location"), "/elsewhere");
    EXPECT_EQ(ws.requests().size(), 1u);
}

TEST(HttpClient, TimeOutsEndTheRequestWithTheirLength) {
    FakeWorkspace ws;
    // Held until the release at the end, so neither request can finish before its time-out.
    ws.script_default("GET", "/slow", Answer::empty(204).held());
    http::Client c = client(200ms);
    auto started = std::chrono::steady_clock::now();
    auto whole = c.send({"GET", ws.address() + "/slow"});
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), (http::Error{http::Error::Kind::TimedOut, "operation timed out after 200 ms"}));

    // A request's own time-out replaces the client's.
    http::Request quick{"GET", ws.address() + "/slow"};
    quick.timeout = 100ms;
    auto own = c.send(quick);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().message, "operation timed out after 100 ms");
    // The two waits add up to about 300 ms. The wide bound leaves room for a slow machine but
    // still catches a fall back to a much longer limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ws.release();
}

TEST(HttpClient, ConnectionRefusedNamesNeitherAddressNorSecrets) {
    // Nothing listens on this port, so the connection is refused at once and no time-out comes
    // into play.
    auto port = vesparol_testkit::unused_loopback_port();
    ASSERT_TRUE(port);
    std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/v1/helpers/self";
    auto response = client().send({"GET", url, {{"Authorization", kSecret, true}}});
    ASSERT_FALSE(response);
    // Compares the whole message, so any added detail, such as the port, would fail here.
    EXPECT_EQ(response.error(), (http::Error{http::Error::Kind::Connect, "connection refused"}));
    expect_no_leak(response.error().message, url);
}

// A server that answers a single connection with a plain-text HTTP line and closes it:
// a TLS client fails its handshake at once, however busy the machine is.
class PlainTextListener {
public:
    // The socket is listening before the thread starts, so a client can connect as soon as the
    // constructor returns, even if accept has not been reached yet.
    PlainTextListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        port_ = vesparol_testkit::bind_loopback(fd_).value_or(0);
        ::listen(fd_, 1);
        thread_ = std::thread([this] {
            // Also returns when the destructor shuts the socket down, with a negative value if no
            // client ever came.
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            // The array includes the closing zero byte of the literal, which is why the write
            // sends one byte less than its size.
            const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
            (void)::write(client, answer, sizeof answer - 1);
            ::close(client);
        });
    }
    // Shutting the listening socket down wakes an accept that is still waiting. Without it, the
    // join would block for good in a test that never connected.
    ~PlainTextListener() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(HttpClient, FailuresOtherThanConnectingStayFreeOfTheAddress) {
    PlainTextListener ws;
    struct Case {
        std::string url;
        std::string expected_start;
    };
    // The last two addresses need no server, because their scheme alone is enough to turn them
    // down.
    const Case cases[] = {
        // TLS spoken to a plain HTTP port.
        {"https://127.0.0.1:" + std::to_string(ws.port()) + "/x?token=" + kSecret, "TLS failure"},
        {std::string("ftp://127.0.0.1/") + kSecret, "the address uses a scheme other than http or https"},
        {std::string("file:///tmp/") + kSecret, "the address uses a scheme other than http or https"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.url);
        auto response = client().send({"GET", k.url});
        ASSERT_FALSE(response);
        // Just the start is compared, since the TLS wording may continue with details; the check
        // after it covers the rest of the message.
        EXPECT_THAT(response.error().message, ::testing::StartsWith(k.expected_start));
        expect_no_leak(response.error().message, k.url);
    }
}

// A line break would end the header early and make "X: y" a header of its own. The error names the
// header but leaves out its value, which may be a secret.
TEST(HttpClient, HeaderValuesWithLineBreaksAreRefusedWithoutShowingThem) {
    FakeWorkspace ws;
    auto response = client().send({"GET", ws.address() + "/x", {{"Authorization", std::string(kSecret) + "\r\nX: y", true}}});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, "the value of the request header Authorization holds a line break");
    EXPECT_TRUE(ws.requests().empty());
}

// The flag on a header decides what is hidden, not its name. The body is given as a length, here 5
// for "12345", so its content stays out of logs too.
TEST(HttpClient, DescribeHidesSensitiveValues) {
    http::Request request{"POST", "https://a.example.com/p", {{"Authorization", kSecret, true}, {"Accept", "a/b"}},
                          "12345"};
    EXPECT_EQ(http::describe(request),
              "POST https://a.example.com/p\nAuthorization: (hidden)\nAccept: a/b\n(5 bytes of body)");
}

TEST(HttpClient, OneClientServesManyThreadsAndReusesConnections) {
    FakeWorkspace ws(FakeWorkspace::Options{.keep_alive = true});
    ws.script_default("GET", "/n/*", [](const vesparol_testkit::Recorded& r) {
        // Drops the leading "/n/", so the answer to /n/203 is "203".
        return Answer::text(200, r.path.substr(3));
    });
    http::Client c = client();
    std::vector<std::future<int>> done;
    for (int t = 0; t < 6; ++t) {
        done.push_back(std::async(std::launch::async, [&c, &ws, t] {
            int good = 0;
            for (int i = 0; i < 10; ++i) {
                // Each thread has its own range of numbers: thread 2 asks for 200 to 209. An
                // answer handed to the wrong caller therefore cannot match.
                std::string n = std::to_string(t * 100 + i);
                auto response = c.send({"GET", ws.address() + "/n/" + n});
                // Failures lower the count instead of ending the thread, and the main thread
                // checks for the full 10.
                if (response && response->status == 200 && response->body == n) ++good;
            }
            return good;
        }));
    }
    for (auto& f : done) EXPECT_EQ(f.get(), 10);

    // Back to back from one thread, the same connection carries every request.
    ws.clear_requests();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.send({"GET", ws.address() + "/n/1"}));
    // The remote port is the client's end of the connection, so a single value means a single
    // connection.
    std::set<int> ports;
    for (const auto& r : ws.requests()) ports.insert(r.remote_port);
    EXPECT_EQ(ports.size(), 1u);
}

TEST(HttpSendAll, RequestsTravelTogetherAndAnswerInTheirOrder) {
    FakeWorkspace ws;
    ws.script_default("GET", "/held/*", [](const vesparol_testkit::Recorded& r) {
        return Answer::text(200, r.path.substr(6)).held();
    });
    ws.script_default("POST", "/made", Answer::text(201, "made"));
    // A second server keeps the request that must time out apart from the first one: it is not
    // counted among the two held requests, and releasing those does not answer it.
    FakeWorkspace slow;
    slow.script_default("GET", "/slow", Answer::empty(204).held());
    auto port = vesparol_testkit::unused_loopback_port();
    ASSERT_TRUE(port);

    http::Client c = client();
    http::Client quick = client(200ms);
    http::Request post{"POST", ws.address() + "/made", {{"Authorization", kSecret, true}}, "{}"};
    // Successes and three kinds of failure are mixed on purpose, so that a failing entry would
    // show if it disturbed its neighbours or shifted the results.
    const std::vector<http::Sending> sendings = {
        {c, {"GET", ws.address() + "/held/1"}},
        {quick, {"GET", slow.address() + "/slow"}},
        {c, {"GET", ws.address() + "/held/2"}},
        {c, {"GET", "http://127.0.0.1:" + std::to_string(*port) + "/x"}},
        {c, {"GET", ws.address() + "/held/3", {{"X-Bad", "a\r\nb"}}}},
        {c, post},
    };
    // The call returns when all its requests have ended, and two of them wait for the release
    // below, so it has to run on another thread.
    auto sent = std::async(std::launch::async, [&] { return http::send_all(sendings); });
    // Both good held requests are open at the same time: one after the other, the first
    // would never let the second start.
    ASSERT_TRUE(ws.wait_for_held(2));
    ws.release();
    auto results = sent.get();
    // Comes after the results are in, because an earlier release could let this request be
    // answered before its 200 ms ran out.
    slow.release();

    // One result for each entry, failures included, so an index in the results matches the same
    // index in the sendings.
    ASSERT_EQ(results.size(), sendings.size());
    ASSERT_TRUE(results[0]) << results[0].error().message;
    EXPECT_EQ(results[0]->body, "1");
    ASSERT_FALSE(results[1]);
    EXPECT_EQ(results[1].error().message, "operation timed out after 200 ms");  // its own client's time-out
    ASSERT_TRUE(results[2]) << results[2].error().message;
    EXPECT_EQ(results[2]->body, "2");
    ASSERT_FALSE(results[3]);
    EXPECT_EQ(results[3].error().message, "connection refused");
    ASSERT_FALSE(results[4]);
    EXPECT_EQ(results[4].error().message, "the value of the request header X-Bad holds a line break");
    ASSERT_TRUE(results[5]) << results[5].error().message;
    EXPECT_EQ(results[5]->status, 201);
    auto posted = ws.requests("POST", "/made");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, "{}");
    EXPECT_EQ(ws.requests("GET", "/held/3").size(), 0u);  // refused before anything was sent

    // An empty batch returns an empty list and needs no client.
    EXPECT_TRUE(http::send_all({}).empty());
    // The handles went back to their pools in a state fit for the next plain request.
    ws.script_default("GET", "/after", Answer::text(200, "after"));
    auto after = c.send({"GET", ws.address() + "/after"});
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->body, "after");
}

// Connecting took no time at all on the reused connection; the request still went out on
// it, so what ran out was the whole request's time.
TEST(HttpClient, AStallOnAReusedConnectionIsTheWholeRequestTimeOut) {
    FakeWorkspace ws(FakeWorkspace::Options{.keep_alive = true});
    ws.script("GET", "/first", Answer::text(200, "fast"));
    ws.script_default("GET", "/stalls", Answer::empty(204).held());
    // The connecting limit is shorter than the whole limit, so the two cannot be confused: the
    // stall must be reported after 300 ms and not after 100.
    auto made = http::Client::create({"TestAgent/1.0", 100ms, 300ms});
    ASSERT_TRUE(made);
    // Opens the connection that the stalling request then reuses.
    ASSERT_TRUE(made->send({"GET", ws.address() + "/first"}));
    auto stalled = made->send({"GET", ws.address() + "/stalls"});
    // Released before the checks, so the held answer is let go even if one of them ends the test
    // early.
    ws.release();
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), (http::Error{http::Error::Kind::TimedOut, "operation timed out after 300 ms"}));
    // A single port confirms that the second request really travelled on the first one's
    // connection, without which the test would prove nothing.
    std::set<int> ports;
    for (const auto& r : ws.requests()) ports.insert(r.remote_port);
    EXPECT_EQ(ports.size(), 1u);
}

TEST(HttpClient, AnAnswerLongerThanTheLimitFailsAsTooLarge) {
    FakeWorkspace ws;
    // 1,048,576 bytes, exactly the limit set below. The limit is inclusive: this body passes, and
    // one byte more fails.
    const std::string limit_bytes(1024 * 1024, '[');
    ws.script_default("GET", "/exact", Answer::text(200, limit_bytes));
    ws.script_default("GET", "/announced", Answer::text(200, limit_bytes + "["));
    // Chunked: no length is announced, so the limit is found while reading.
    ws.script_default("GET", "/chunked", Answer::streamed({limit_bytes, "[["}));
    auto made = http::Client::create({"TestAgent/1.0", 2000ms, 5000ms, 1024 * 1024});
    ASSERT_TRUE(made);
    auto exact = made->send({"GET", ws.address() + "/exact"});
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(exact->body.size(), limit_bytes.size());
    // A limit that is a whole number of MiB is worded as such; the limit of 1000 further down is
    // given in bytes.
    const http::Error too_large{http::Error::Kind::TooLarge, "the answer was larger than 1 MiB"};
    // The same error is expected whether the length was announced up front or the excess was found
    // while reading.
    for (const char* path : {"/announced", "/chunked"}) {
        SCOPED_TRACE(path);
        auto answer = made->send({"GET", ws.address() + path});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), too_large);
    }
    auto odd = http::Client::create({"TestAgent/1.0", 2000ms, 5000ms, 1000});
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->send({"GET", ws.address() + "/exact"}).error().message, "the answer was larger than 1000 bytes");
}

namespace {

using vesparol_testkit::wait_until;

}  // namespace

// Each blocking client used to keep a transfer handle with its own wake-up pair and its own
// connection; idle clients now cost nothing but their share of the kept connections.
TEST(HttpClient, IdleClientsShareTheKeptConnectionsInsteadOfHoldingDescriptorsEach) {
    FakeWorkspace ws(FakeWorkspace::Options{.keep_alive = true});
    ws.script_default("GET", "/n/*", [](const vesparol_testkit::Recorded& r) {
        return Answer::text(200, r.path.substr(3));
    });
    auto settings = [] { return http::Settings{"TestAgent/1.0", 2000ms, 5000ms, std::nullopt, 1}; };
    // Made before the descriptors are counted, so that whatever the first client of the process
    // opens is already part of the starting number.
    std::optional<http::Client> first = *http::Client::create(settings());
    const std::size_t before = vesparol_testkit::open_descriptor_count();

    constexpr int kClients = 8;
    std::vector<http::Client> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(*http::Client::create(settings()));
        // The requests run one after another, each from a new client, so each can take over the
        // connection that the previous one left.
        auto response = clients.back().send({"GET", ws.address() + "/n/" + std::to_string(i)});
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->body, std::to_string(i));
    }
    // One connection, both of its ends in this process (the server is a thread of ours),
    // carried every request; three descriptors or more per client would be the old cost.
    EXPECT_LE(vesparol_testkit::open_descriptor_count(), before + 2);
    // The descriptor count allows for one connection, and the single port shows that it was indeed
    // the same one throughout.
    std::set<int> ports;
    for (const auto& r : ws.requests()) ports.insert(r.remote_port);
    EXPECT_EQ(ports.size(), 1u);

    // With the last client gone nobody reuses a kept connection: it is closed.
    clients.clear();
    // The first client still counts as a user of the shared connections, so clearing the vector
    // alone is not enough.
    first.reset();
    // Polled, because the connection's two ends are closed on other threads and may still be open
    // when the reset returns.
    EXPECT_TRUE(wait_until([&] { return vesparol_testkit::open_descriptor_count() <= before; }))
        << vesparol_testkit::open_descriptor_count() << " open, " << before << " before";
}

TEST(HttpChannel, AnInterruptionEndsTheRequestInFlightAtOnceAndEveryLaterOne) {
    FakeWorkspace ws(FakeWorkspace::Options{.keep_alive = true});
    ws.script_default("GET", "/poll", Answer::text(200, "job").held());
    ws.script_default("GET", "/quick", Answer::text(200, "quick"));
    // Nothing but the interruption ends the long request early.
    http::Client c = client(60s);
    // Passed along with a request to make it interruptible from another thread. The channel is
    // used for one request after another here, and requests sent without it are unaffected.
    auto channel = http::Channel::create();
    ASSERT_TRUE(channel);

    // An answered request leaves the channel fit for the next one.
    auto first = std::async(std::launch::async, [&] { return c.send({"GET", ws.address() + "/poll"}, *channel); });
    ASSERT_TRUE(ws.wait_for_held(1));
    ws.release();
    auto answered = first.get();
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->body, "job");

    auto waiting = std::async(std::launch::async, [&] { return c.send({"GET", ws.address() + "/poll"}, *channel); });
    // The interruption must hit a request that is already waiting for its answer, not one that has
    // yet to be sent.
    ASSERT_TRUE(ws.wait_for_held(1));
    // The held request keeps no other request of the process waiting.
    auto beside = c.send({"GET", ws.address() + "/quick"});
    ASSERT_TRUE(beside) << beside.error().message;
    EXPECT_EQ(beside->body, "quick");
    EXPECT_FALSE(channel->interrupted());

    // Interrupting from a different thread than the one that waits is the intended use. Joining at
    // once means the call has returned before the result is awaited.
    std::thread([&] { channel->interrupt(); }).join();
    // Far below the client's limit of 60 seconds, so ending within this time cannot be put down to
    // a time-out.
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    const http::Error cancelled{http::Error::Kind::Cancelled, "the request was cancelled"};
    auto ended = waiting.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), cancelled);
    EXPECT_TRUE(channel->interrupted());

    // Forgets the earlier requests, so that the empty list below shows the later request never
    // left.
    ws.clear_requests();
    // An interruption is permanent for its channel: even a request that would be answered at once
    // ends as cancelled.
    auto later = c.send({"GET", ws.address() + "/quick"}, *channel);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), cancelled);
    EXPECT_TRUE(ws.requests().empty());
    ws.release();
}

// Every client's requests run on one thread of the process: answers and each client's own
// settings must never cross over to another caller.
TEST(HttpClient, ManyThreadsOnManyClientsEachGetTheirOwnAnswers) {
    FakeWorkspace ws(FakeWorkspace::Options{.keep_alive = true});
    ws.script_default("POST", "/echo/*", [](const vesparol_testkit::Recorded& r) {
        // The answer puts together the number from the path, the sender's agent name and the body,
        // so a mix-up in any of the three shows in the text.
        return Answer::text(200, r.path.substr(6) + " " + r.header("User-Agent").value_or("") + " " + r.body);
    });
    // Few enough connections at once for the fake's short queue of connections to accept.
    constexpr int kClients = 3;
    // Twice the number of clients, so that each client is shared by two threads: 0 and 3 use the
    // first, 1 and 4 the second, 2 and 5 the third.
    constexpr int kThreads = 6;
    constexpr int kRequests = 15;
    std::vector<http::Client> clients;
    for (int k = 0; k < kClients; ++k)
        clients.push_back(*http::Client::create({"Agent/" + std::to_string(k), 10s, 10s, std::nullopt, 2}));
    std::vector<std::future<std::vector<std::string>>> done;
    for (int t = 0; t < kThreads; ++t) {
        done.push_back(std::async(std::launch::async, [&, t] {
            // Mismatches are collected and returned, so that the main thread can show them all in
            // one failed expectation.
            std::vector<std::string> wrong;
            const http::Client& c = clients[t % kClients];
            for (int i = 0; i < kRequests; ++i) {
                std::string n = std::to_string(t * 100 + i);
                std::string body = "body-" + n;
                auto response = c.send({"POST", ws.address() + "/echo/" + n, {}, body});
                // For thread 4 and request 2 this is "402 Agent/1 body-402".
                std::string expected = n + " Agent/" + std::to_string(t % kClients) + " " + body;
                if (!response) wrong.push_back(n + ": " + response.error().message);
                else if (response->body != expected) wrong.push_back(n + ": " + response->body);
            }
            return wrong;
        }));
    }
    for (auto& f : done) EXPECT_THAT(f.get(), ::testing::IsEmpty());
    // 6 times 15 makes 90: no request was lost, and none was sent twice.
    EXPECT_EQ(ws.requests().size(), static_cast<std::size_t>(kThreads * kRequests));
}

TEST(HttpClient, AClientGoingAwayLeavesAnotherClientsRequestAlone) {
    FakeWorkspace ws(FakeWorkspace::Options{.keep_alive = true});
    ws.script_default("GET", "/held", Answer::text(200, "held answer").held());
    ws.script_default("GET", "/quick", Answer::text(200, "quick"));
    // The long limit keeps this request alive through the comings and goings below, so that an
    // early end could not be a time-out.
    http::Client staying = client(60s);
    auto held = std::async(std::launch::async, [&] { return staying.send({"GET", ws.address() + "/held"}); });
    ASSERT_TRUE(ws.wait_for_held(1));
    for (int i = 0; i < 3; ++i) {
        // Created and destroyed in each round while the other client's request is still held, so
        // its clean-up runs beside a transfer that is not its own.
        http::Client passing = client();
        auto quick = passing.send({"GET", ws.address() + "/quick"});
        ASSERT_TRUE(quick) << quick.error().message;
        EXPECT_EQ(quick->body, "quick");
    }
    ws.release();
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
    auto answer = held.get();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "held answer");
}

namespace {

// Answers every request on a connection with "ok" and keeps the connection open for as long
// as the client does, counting the connections it accepted.
class PatientServer {
public:
    PatientServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, which lets the system choose a free one; getsockname then writes
        // the chosen port back into this structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "could not listen";
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. Shutting the listener ends the accept loop, and shutting the connections
    // ends the reads of their threads, so that the join can return. The listener is closed last,
    // when no thread can still be using its descriptor.
    ~PatientServer() {
        ::shutdown(listener_, SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        thread_.join();
        ::close(listener_);
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_.load(); }

private:
    // Runs until accept fails, which the destructor brings about. It then waits for the
    // connections' threads before closing their descriptors, so that no thread reads from a number
    // that has been given to something else.
    void serve() {
        std::vector<std::thread> connections;
        while (true) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            ++accepted_;
            {
                // The destructor walks this list from another thread to shut the connections down.
                std::lock_guard lock(mutex_);
                open_.push_back(fd);
            }
            // The descriptor is captured by value because the loop moves on to the next connection
            // while this thread still reads.
            connections.emplace_back([fd] {
                // Kept across reads, as one request may arrive in several parts and one read may
                // hold more than one request.
                std::string seen;
                char buffer[4096];
                while (true) {
                    ssize_t got = ::read(fd, buffer, sizeof buffer);
                    if (got <= 0) break;
                    seen.append(buffer, static_cast<std::size_t>(got));
                    // A blank line ends a request. This works for requests without a body, such as
                    // the GETs sent here; the bytes of a body would be left over and counted
                    // towards the next request.
                    for (std::size_t end; (end = seen.find("\r\n\r\n")) != std::string::npos;) {
                        seen.erase(0, end + 4);
                        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                        (void)::write(fd, answer.data(), answer.size());
                    }
                }
            });
        }
        for (auto& connection : connections) connection.join();
        for (int fd : open_) ::close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    // Raised by the accepting thread and read by the test thread.
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<int> open_;  // closed once every connection's thread has ended
    std::thread thread_;
};

}  // namespace

TEST(HttpClient, AKeptConnectionIdleLongerThanItsLimitIsClosedNotReused) {
    struct Case {
        std::chrono::seconds idle_close;
        int connections;
    };
    // With a limit of zero the connection is kept and reused even after the pause, so one is
    // accepted. With one second it has expired by then, and the second request opens another.
    for (const Case& c : {Case{0s, 1}, Case{1s, 2}}) {
        SCOPED_TRACE(c.idle_close.count());
        PatientServer server;
        http::Settings settings{"TestAgent/1.0", 2000ms, 5000ms, std::nullopt, 1};
        settings.idle_close = c.idle_close;
        {
            http::Client client = *http::Client::create(settings);
            ASSERT_TRUE(client.send({"GET", server.address() + "/n"}));
            // The library counts whole seconds and looks at most once a second: past two.
            std::this_thread::sleep_for(2200ms);
            auto again = client.send({"GET", server.address() + "/n"});
            ASSERT_TRUE(again);
            EXPECT_EQ(again->body, "ok");
        }
        // The server never closes an idle connection by itself, so a second one can be put down to
        // the client's limit.
        EXPECT_EQ(server.accepted(), c.connections);
    }
}

namespace {

// Reads the list of files mapped into this process, which shows whether the shared library has
// been loaded yet. It relies on Linux's /proc.
bool library_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libcurl") != std::string::npos) return true;
    return false;
}

// The directory holds one entry per thread of the process.
std::size_t threads_now() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace

// Each of these suites runs in a process of its own, so nothing loaded the library before.
TEST(HttpPrepare, LoadsTheLibraryAndStartsTheEngineOnceBeforeAnyClient) {
    ASSERT_FALSE(library_mapped()) << "the library was loaded before any client was made";
    // Taken before anything is prepared, so that the increase below covers what prepare started.
    const std::size_t before = threads_now();
    auto prepared = http::prepare();
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_TRUE(library_mapped());
    // The shared engine's thread (and under ThreadSanitizer its runtime's own, started with
    // the process's first thread).
    const std::size_t after = threads_now();
    EXPECT_GT(after, before);
    // A repeated call succeeds and starts nothing further, so callers need not keep track of who
    // prepared first.
    EXPECT_TRUE(http::prepare());
    EXPECT_EQ(threads_now(), after);
}

// Loading it on some threads while others make their first clients and requests leaves
// every request whole.
TEST(HttpPrepareBeside, TheFirstRequestsLeaveEveryRequestWhole) {
    ASSERT_FALSE(library_mapped()) << "the library was loaded before any client was made";
    FakeWorkspace ws;
    ws.script_default("GET", "/n", Answer::text(200, "ok"));
    constexpr int kThreads = 4;
    // Sized before the threads start: each thread writes to its own element and the vector never
    // grows, so no lock is needed.
    std::vector<std::expected<void, std::string>> prepared(kThreads);
    // The outer optional stays empty if a thread could not make its client, which sets that case
    // apart from a request that failed.
    std::vector<std::optional<std::expected<http::Response, http::Error>>> answers(kThreads);
    {
        // The threads join when this scope closes, so all results are written before the checks
        // read them.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&prepared, i] { prepared[i] = http::prepare(); });
            threads.emplace_back([&answers, &ws, i] {
                auto made = http::Client::create({"TestAgent/1.0", 2000ms, 5000ms});
                if (made) answers[i] = made->send({"GET", ws.address() + "/n"});
            });
        }
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(prepared[i]) << prepared[i].error();
        ASSERT_TRUE(answers[i]) << "no client on thread " << i;
        ASSERT_TRUE(*answers[i]) << answers[i]->error().message;
        EXPECT_EQ((*answers[i])->body, "ok");
    }
    // One request for each of the four sending threads; the preparing threads send none.
    EXPECT_EQ(ws.requests("GET", "/n").size(), static_cast<std::size_t>(kThreads));
}
