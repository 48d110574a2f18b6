// One relayed HTTP call: the checks made before connecting, the call itself against a
// local server, its limits, and how its failures read.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "src/actions.hpp"
#include "src/relay.hpp"
#include "src/run.hpp"
#include "src/tests/run_support.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace relay = vesparol_helper::relay;
namespace run = vesparol_helper::run;
namespace api = vesparol_helper::api;
namespace config = vesparol_helper::config;
namespace status = vesparol_helper::status;
using namespace std::chrono_literals;
using vesparol_common::json::Json;
using vesparol_helper::run_testing::closed_address;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::TempHome;
using Clock = std::chrono::steady_clock;

// A server that answers every connection with the same raw bytes and then closes it, for
// answers a well-behaved server never gives: a body without a length, one that breaks
// off, header bytes outside ASCII.
class RawServer {
public:
    // The address is zeroed before use, so the port asked for is 0 and the kernel picks a free
    // one, which lets tests run side by side without agreeing on a number.
    explicit RawServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        // These are EXPECT and not ASSERT because a fatal gtest assertion returns from the
        // function, which a constructor does not allow.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
        // By now getsockname has overwritten addr with the port the kernel chose, in network byte
        // order, hence ntohs.
        address_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        // The thread starts last because serve() reads fd_ and reply_ through this. The socket is
        // already listening, so a client that connects before the thread first polls waits in the
        // backlog.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop, join waits for serve() to leave it, and only then
    // is the socket closed. Closing earlier would let the thread poll a descriptor that is gone or
    // already belongs to something else.
    ~RawServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    const std::string& address() const { return address_; }

private:
    void serve() {
        while (!stop_) {
            pollfd listening{fd_, POLLIN, 0};
            // Waiting at most 20 ms at a time keeps accept4 from blocking for good, so the loop
            // gets back to stop_ soon after the destructor sets it.
            if (::poll(&listening, 1, 20) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char buffer[4096];
            // The request head is read up to its blank line before the reply goes out. Closing a
            // TCP socket with unread bytes can send a reset, and the client could then lose the
            // reply. A request body is not waited for.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd readable{client, POLLIN, 0};
                // A client that sends nothing for two seconds ends the reading but still gets the
                // reply. The bound also keeps the destructor's join from hanging on a silent
                // connection.
                if (::poll(&readable, 1, 2000) <= 0) break;
                ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    std::string reply_;
    int fd_ = -1;
    std::string address_;
    // Written by the test's thread and read by the serving one, so it has to be atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Turns body_b64 back into bytes and fails the test if the text is not strict base64. With no
// characters to ignore and no end pointer, libsodium refuses stray characters and trailing text,
// and the ORIGINAL variant requires the = padding.
std::string decoded(const Json& answer) {
    const std::string in = answer.at("body_b64").get<std::string>();
    std::string out(in.size(), '\0');
    std::size_t length = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), in.data(), in.size(), nullptr,
                                &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0)
        << in;
    // The buffer was as long as the encoded text, which is more than the decoded bytes need, so it
    // is cut to the length actually written.
    out.resize(length);
    return out;
}

// Most cases point at a port where nothing listens. A check that let the call through would end in
// a refused connection with other wording, so the exact error text shows that the call stopped at
// its check.
TEST(RelayChecks, ACallThatFailsItsChecksIsNeverMade) {
    const std::string closed = closed_address();
    struct Case {
        Json inputs;
        std::string error;
    };
    // The rows also pin how inputs are normalised. Blanks alone or a number count as no address,
    // and " connect " is trimmed and upper-cased before it is judged and quoted. "YQ" has only
    // valid base64 characters but lacks its padding, so it is refused too.
    const std::vector<Case> cases = {
        {Json::object(), "The call named no address."},
        {{{"url", "   "}}, "The call named no address."},
        {{{"url", 42}}, "The call named no address."},
        {{{"url", "ftp://x"}}, "\"ftp://x\" is not an http or https address."},
        {{{"url", "example.com/page"}}, "\"example.com/page\" is not an http or https address."},
        {{{"url", "httpx://example.com"}}, "\"httpx://example.com\" is not an http or https address."},
        {{{"url", closed}, {"host", "example.com"}},
         "This call says example.com and would connect to \"127.0.0.1\", so it was not made."},
        {{{"url", closed}, {"method", "TRACE"}}, "\"TRACE\" is not a method this computer relays."},
        {{{"url", closed}, {"method", " connect "}}, "\"CONNECT\" is not a method this computer relays."},
        {{{"url", closed}, {"body_b64", "not base64!"}}, "The call's body did not arrive readable."},
        {{{"url", closed}, {"body_b64", "YQ"}}, "The call's body did not arrive readable."},
        {{{"url", closed}, {"headers", {{"Bad Name", "x"}}}}, "\"Bad Name\" is not a header name."},
        {{{"url", closed}, {"headers", {{"X-Note", "one\r\ntwo"}}}},
         "The value of \"X-Note\" is not one a header carries."},
    };
    for (const Case& c : cases) {
        auto answer = relay::fetch(c.inputs);
        ASSERT_FALSE(answer.has_value()) << c.inputs.dump();
        EXPECT_EQ(answer.error(), c.error) << c.inputs.dump();
    }

    auto unparsable = relay::fetch({{"url", "http://exa mple.com/"}});
    ASSERT_FALSE(unparsable.has_value());
    // Only the start is compared, so the reason given after the colon is left open.
    EXPECT_THAT(unparsable.error(), ::testing::StartsWith("\"http://exa mple.com/\" is not an address: "));
}

// A whole number that is not negative is moved to the nearest bound, while a value of the wrong
// kind gives the default. So a time-out of 5 becomes 1000 ms and 500000 becomes 120000 ms, but -5,
// 1500.5 and "5000" all give 30000 ms. For max_bytes the default is also the ceiling: 0 becomes 1
// and 2000000 becomes 1048576.
TEST(RelayChecks, LimitsAreHeldWithinTheirBounds) {
    struct Case {
        Json inputs;
        std::size_t max_bytes;
        std::chrono::milliseconds timeout;
    };
    const std::vector<Case> cases = {
        {Json::object(), 1048576, 30000ms},
        {{{"timeout_ms", 5}}, 1048576, 1000ms},
        {{{"timeout_ms", 500000}}, 1048576, 120000ms},
        {{{"timeout_ms", "5000"}}, 1048576, 30000ms},
        {{{"timeout_ms", -5}}, 1048576, 30000ms},
        {{{"timeout_ms", 1500.5}}, 1048576, 30000ms},
        {{{"timeout_ms", 4500}, {"max_bytes", 0}}, 1, 4500ms},
        {{{"max_bytes", 2000000}}, 1048576, 30000ms},
        {{{"max_bytes", 512}}, 512, 30000ms},
        {{{"max_bytes", "512"}}, 1048576, 30000ms},
    };
    for (const Case& c : cases) {
        relay::Limits limits = relay::limits_of(c.inputs);
        EXPECT_EQ(limits.max_bytes, c.max_bytes) << c.inputs.dump();
        EXPECT_EQ(limits.timeout, c.timeout) << c.inputs.dump();
    }
}

// said() keeps what lies between the scheme and the path, with the port if one is written, so a
// query such as x=1 stays out of the message. Only the Other kind adds the underlying error text.
TEST(RelayWording, FailuresNameTheHostAndPort) {
    using Kind = relay::CallError::Kind;
    EXPECT_EQ(relay::said({Kind::TimedOut, "operation timed out"}, "http://10.0.0.5:8080/api?x=1"),
              "10.0.0.5:8080 did not answer in time from this computer.");
    EXPECT_EQ(relay::said({Kind::Refused, "connection refused"}, "https://intranet.local/a/b"),
              "intranet.local refused the connection from this computer.");
    EXPECT_EQ(relay::said({Kind::Other, "could not resolve host"}, "https://nowhere.invalid"),
              "nowhere.invalid could not be called from this computer: could not resolve host");
    // Text without a scheme or path is used whole as the place.
    EXPECT_EQ(relay::said({Kind::Other, "odd"}, "plain"), "plain could not be called from this computer: odd");
}

// Names are lower-cased before they are compared, so the two cookie headers are one entry and the
// later value, "two", wins. A value with a control byte or a byte above ASCII drops that header
// alone, though a tab is let through. The expected order is by name, not by arrival.
TEST(RelayWording, AnsweredHeadersAreVisibleAsciiLowerCaseAndBounded) {
    auto headers = relay::answered_headers({{"X-Zeta", "last"},
                                            {"Content-Type", "text/plain"},
                                            {"X-Tab", "a\tb"},
                                            {"X-Accent", "caf\xc3\xa9"},
                                            {"X-Control", "a\x01"},
                                            {"set-cookie", "one"},
                                            {"Set-Cookie", "two"}});
    EXPECT_THAT(headers, ::testing::ElementsAre(::testing::Pair("content-type", "text/plain"),
                                                ::testing::Pair("set-cookie", "two"), ::testing::Pair("x-tab", "a\tb"),
                                                ::testing::Pair("x-zeta", "last")));

    // Taking on stops at the first value past the bound, even when a later one would fit.
    const std::string big(relay::kMaxHeaderBytes - 10, 'v');
    // Name and value bytes both count. "a" takes 2 and "b" takes the bound less 9, which leaves 7.
    // "c" needs 9 and ends the taking on, so "d" is left out although its single byte would fit.
    auto bounded = relay::answered_headers({{"a", "1"}, {"b", big}, {"c", "too much"}, {"d", ""}});
    EXPECT_THAT(bounded, ::testing::ElementsAre(::testing::Pair("a", "1"), ::testing::Pair("b", big)));
    // One byte of name and the bound less one of value add up to exactly the bound, which still
    // fits. The next case is one byte over and gives nothing.
    auto exact = relay::answered_headers({{"a", std::string(relay::kMaxHeaderBytes - 1, 'v')}});
    EXPECT_EQ(exact.size(), 1u);
    auto over = relay::answered_headers({{"a", std::string(relay::kMaxHeaderBytes, 'v')}});
    EXPECT_TRUE(over.empty());
}

// Each test gets its own workspace, so scripted answers and recorded requests do not carry over
// from one test to the next.
class RelayCall : public ::testing::Test {
protected:
    std::string url(const std::string& path) const { return ws.address() + path; }
    FakeWorkspace ws;
};

TEST_F(RelayCall, AnAnswerComesBackWithStatusHeadersAndBody) {
    // The length is passed by hand because the body holds a zero byte: 4 + 1 + 2 = 7. Built from
    // the bare literal, the string would end after "made".
    Answer answer = Answer::text(201, std::string("made\0it", 7), "application/octet-stream");
    answer.headers.push_back({"X-Answer", "yes"});
    ws.script("GET", "/thing", answer);

    auto fetched = relay::fetch({{"url", url("/thing?q=1")}});
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : fetched->items()) keys.push_back(key);
    // This order is not alphabetical, so the check also holds the answer to the order in which its
    // keys were put in.
    EXPECT_THAT(keys, ::testing::ElementsAre("status", "headers", "body_b64", "truncated"));
    EXPECT_EQ(fetched->at("status"), 201);
    EXPECT_EQ(fetched->at("headers").at("x-answer"), "yes");
    EXPECT_EQ(fetched->at("headers").at("content-type"), "application/octet-stream");
    EXPECT_EQ(fetched->at("headers").at("content-length"), "7");
    EXPECT_EQ(decoded(*fetched), std::string("made\0it", 7));
    EXPECT_EQ(fetched->at("truncated"), false);

    // The workspace files the request under its path without the query, which is read through
    // param().
    auto seen = ws.requests("GET", "/thing");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].param("q"), "1");
}

// The caller's Host and Connection are withheld, a number is sent as its text, and of two names
// that differ only in case the later one is sent. The method arrives as " post " and has to be
// trimmed and upper-cased to match the scripted POST.
TEST_F(RelayCall, TheCallCarriesTheCallersHeadersAndNothingOfItsOwn) {
    ws.script("POST", "/post", Answer::json({{"ok", true}}));
    Json headers = {{"Host", "evil.example"}, {"Connection", "close"}, {"X-Number", 5},
                    {"X-Dup", "first"},       {"x-dup", "second"},     {"Authorization", "Bearer abc"}};
    auto fetched = relay::fetch({{"url", url("/post")}, {"method", " post "}, {"headers", headers},
                                 {"body_b64", "aGVsbG8gd29ybGQ="}});
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    EXPECT_EQ(fetched->at("status"), 200);

    auto seen = ws.requests("POST", "/post");
    ASSERT_EQ(seen.size(), 1u);
    const auto& request = seen[0];
    EXPECT_EQ(request.body, "hello world");
    // Host comes from the address that is called, not from the caller's headers, so a caller
    // cannot name one host and reach another.
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(ws.port()));
    EXPECT_EQ(request.header("X-Number"), "5");
    EXPECT_EQ(request.header("X-Dup"), "second");
    EXPECT_EQ(request.header("Authorization"), "Bearer abc");
    // Connection was given by the caller and must still be missing. The others are headers that
    // HTTP clients often add by themselves, so each has to be held back on purpose.
    for (const char* absent : {"Connection", "User-Agent", "Accept", "Content-Type", "Expect", "Accept-Encoding"})
        EXPECT_FALSE(request.header(absent).has_value()) << absent;
}

TEST_F(RelayCall, ARedirectIsAnsweredNotFollowed) {
    Answer moved = Answer::empty(302);
    moved.headers.push_back({"Location", "/elsewhere"});
    ws.script("GET", "/old", moved);
    // The target is scripted so that a followed redirect would succeed and be recorded, which the
    // last check would then catch.
    ws.script_default("GET", "/elsewhere", Answer::json({{"followed", true}}));

    auto fetched = relay::fetch({{"url", url("/old")}});
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    EXPECT_EQ(fetched->at("status"), 302);
    EXPECT_EQ(fetched->at("headers").at("location"), "/elsewhere");
    EXPECT_TRUE(ws.requests("GET", "/elsewhere").empty());
}

// A 404 comes back as a value with its status, since an error is kept for calls that got no whole
// answer. The address says LocalHost and the host input LOCALHOST, so comparing them with case
// would refuse the call.
TEST_F(RelayCall, ErrorStatusesAreAnswersAndHostAndSchemeCompareWithoutCase) {
    ws.script("DELETE", "/gone", Answer::json(404, {{"detail", "no"}}));
    std::string address = "HTTP://LocalHost:" + std::to_string(ws.port()) + "/gone";
    auto fetched = relay::fetch({{"url", address}, {"host", "LOCALHOST"}, {"method", "delete"}});
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    EXPECT_EQ(fetched->at("status"), 404);
    EXPECT_EQ(ws.requests("DELETE", "/gone").size(), 1u);
}

// One byte fits a limit of one and two bytes do not. The body over the limit is left out whole
// rather than cut to "a", and the status is still reported.
TEST_F(RelayCall, ABodyOverTheLimitIsLeftOut) {
    ws.script("GET", "/one", Answer::text(200, "a"));
    ws.script("GET", "/two", Answer::text(200, "ab"));
    // A limit of 0 counts as 1.
    auto one = relay::fetch({{"url", url("/one")}, {"max_bytes", 0}});
    ASSERT_TRUE(one.has_value()) << one.error();
    EXPECT_EQ(one->at("body_b64"), "YQ==");
    EXPECT_EQ(one->at("truncated"), false);

    auto two = relay::fetch({{"url", url("/two")}, {"max_bytes", 0}});
    ASSERT_TRUE(two.has_value()) << two.error();
    EXPECT_EQ(two->at("status"), 200);
    EXPECT_EQ(two->at("body_b64"), "");
    EXPECT_EQ(two->at("truncated"), true);
}

// The answer announces 10 bytes against a limit of 4, but a HEAD answer carries no body. The
// announced length alone must not mark it as truncated.
TEST_F(RelayCall, AHeadAnswerHasNoBodyToCut) {
    ws.script("HEAD", "/big", Answer::text(200, "0123456789"));
    auto fetched = relay::fetch({{"url", url("/big")}, {"method", "HEAD"}, {"max_bytes", 4}});
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    EXPECT_EQ(fetched->at("status"), 200);
    EXPECT_EQ(fetched->at("headers").at("content-length"), "10");
    EXPECT_EQ(fetched->at("body_b64"), "");
    EXPECT_EQ(fetched->at("truncated"), false);
}

// The chunks hold 5 and 6 bytes and no total is announced, so the limit can only be applied while
// the bytes arrive. With a limit of 8 the first chunk fits and the second passes it, and even the
// first 5 bytes are then dropped. A limit of 11 is met exactly and gives the whole body.
TEST(RelayRaw, ABodyWithoutALengthIsCutWhenItPassesTheLimit) {
    RawServer server(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Good: yes\r\nX-Bad: caf\xc3\xa9\r\n\r\n"
        "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    auto cut = relay::fetch({{"url", server.address()}, {"max_bytes", 8}});
    ASSERT_TRUE(cut.has_value()) << cut.error();
    EXPECT_EQ(cut->at("body_b64"), "");
    EXPECT_EQ(cut->at("truncated"), true);

    auto whole = relay::fetch({{"url", server.address()}, {"max_bytes", 11}});
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(decoded(*whole), "hello world");
    EXPECT_EQ(whole->at("truncated"), false);
    EXPECT_EQ(whole->at("headers").at("x-good"), "yes");
    // A header value outside ASCII costs only that header, not the call.
    EXPECT_FALSE(whole->at("headers").contains("x-bad"));
}

TEST(RelayRaw, AnAnswerThatBreaksOffFailsPartWay) {
    // The head promises 100 bytes and 10 follow before the server closes. The call must fail
    // rather than hand over the short body as if it were whole.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    auto fetched = relay::fetch({{"url", server.address() + "/file"}});
    ASSERT_FALSE(fetched.has_value());
    EXPECT_THAT(fetched.error(),
                ::testing::StartsWith("The answer from " + server.address() + "/file stopped part way: "));
}

TEST(RelayFailures, AClosedPortRefusesTheConnection) {
    const std::string closed = closed_address();
    const std::string place = closed.substr(std::string("http://").size());
    // Capitals in the scheme are fine.
    auto fetched = relay::fetch({{"url", "HTTPS" + closed.substr(4) + "/x"}});
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), place + " refused the connection from this computer.");
}

TEST(RelayFailures, AServerThatNeverAnswersRunsIntoTheTimeOut) {
    FakeWorkspace ws;
    // held() keeps the answer back until release(), so only the time-out can end the call.
    ws.script("GET", "/slow", Answer::json({{"late", true}}).held());
    const auto started = Clock::now();
    // 5 ms counts as the shortest time-out allowed, one second.
    auto fetched = relay::fetch({{"url", ws.address() + "/slow"}, {"timeout_ms", 5}});
    const auto took = Clock::now() - started;
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), "127.0.0.1:" + std::to_string(ws.port()) + " did not answer in time from this computer.");
    // The lower bound shows that 5 ms was raised to a second, with 50 ms of slack for timers. The
    // upper one shows that the default of 30 seconds was not used.
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 5s);
    ws.release();
}

// The job runner runs relayed calls without a log line or a status row of their own.
TEST(RelayJob, ARelayJobRunsQuietlyThroughTheJobThread) {
    using namespace vesparol_helper::run_testing;
    TempHome home;
    FakeWorkspace ws;
    script_workspace(ws);
    ws.script("GET", "/target", Answer::text(200, "relayed"));

    auto lines = std::make_shared<Lines>();
    auto seen = std::make_shared<Seen>();
    // Uses the run_action from run::available(), because the job has to make a real HTTP call to
    // reach /target.
    auto wiring = wiring_for(lines, seen, [](run::Neighbours& n) { n.run_action = run::available().run_action; });

    status::Status first;
    first.state = "online";
    std::filesystem::create_directories(home.path() / "place");  // a place always has its folder
    auto reporter = std::make_shared<status::Reporter>(home.path() / "place", first);
    auto made = api::Api::create(ws.address(), "s3cret");
    ASSERT_TRUE(made.has_value());
    config::Config cfg;
    cfg.workspace = ws.address();
    cfg.helper_id = "h-local";

    run::JobInput input;
    input.place = home.path() / "place";
    input.helper_id = "h-record";
    input.job = {{"id", "j1"}, {"title", "Relay"}, {"action", "relay.fetch"},
                 {"inputs", {{"url", ws.address() + "/target"}}}};
    input.apps = run::shown({});
    input.computer = std::make_shared<const config::Computer>();
    input.api = std::make_shared<const api::Api>(std::move(*made));
    input.config = std::make_shared<const config::Config>(cfg);
    input.reporter = reporter;
    input.running = std::make_shared<std::atomic<std::size_t>>(1);
    // The job is counted as running in both counters before it is handed over, since the test
    // calls run::work itself.
    wiring->state->jobs_running.fetch_add(1);
    run::work(std::move(input), wiring);

    // Nothing is waited for here, so run::work must have posted the job's finish by the time it
    // returns.
    auto finished = ws.requests("POST", kFinish);
    ASSERT_EQ(finished.size(), 1u);
    Json body = finished[0].json();
    EXPECT_EQ(body.at("status"), "done") << body.dump();
    // The relay's answer becomes the job's outputs as it is: this status is that of /target, while
    // the one above is the job's own. The body is "relayed" in base64.
    EXPECT_EQ(body.at("outputs").at("status"), 200);
    EXPECT_EQ(body.at("outputs").at("body_b64"), "cmVsYXllZA==");
    EXPECT_THAT(lines->all(), ::testing::IsEmpty());
    EXPECT_TRUE(status::read(home.path() / "place")->jobs.empty());
}

}  // namespace
