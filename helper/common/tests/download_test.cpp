/*
 * Drives get and to_file against HTTP servers running in the same process and compares bodies,
 * statuses and error texts exactly. get keeps the body in memory up to a byte limit, while to_file
 * streams it to a path and reports running counts to a callback. BodyServer supplies bodies of a
 * chosen size; FakeWorkspace supplies scripted statuses, redirects, delays and broken transfers,
 * and has to be scripted before the request goes out. A 404 is a result for get but a failure for
 * to_file. redirect_target, loopback_http and status_text are called directly, with no server
 * behind them.
 */
#include "common/download.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "testkit/fake_workspace.hpp"
#include "testkit/loopback.hpp"
#include "testkit/temp_home.hpp"

namespace {

namespace download = vesparol_common::download;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeWorkspace;

// Answers /announced/N and /chunked/N with N bytes of "x", with and without a length, and
// counts what it managed to send.
class BodyServer {
public:
    // The port is bound before the thread starts, so url() is complete as soon as the constructor
    // returns. The wait at the end keeps a test from sending, or the destructor from stopping,
    // before the accept loop runs.
    BodyServer() {
        // set_content has the whole body at hand, so the answer carries its Content-Length and a
        // client can tell the size before it reads the body.
        server_.Get(R"(/announced/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(std::string(std::stoull(request.matches[1]), 'x'), "application/octet-stream");
        });
        server_.Get(R"(/chunked/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
            std::size_t size = std::stoull(request.matches[1]);
            // The library calls the provider again and again until it reports done or returns
            // false. The position is a captured copy in a mutable lambda, so it starts at 0 for
            // each response.
            response.set_chunked_content_provider(
                "application/octet-stream", [this, size, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                    // Tested before writing, so a size of 0 ends on the first call with an empty
                    // body.
                    if (sent == size) {
                        sink.done();
                        return true;
                    }
                    // Small pieces, so a refusal part-way shows in what was sent.
                    std::size_t n = std::min<std::size_t>(64 * 1024, size - sent);
                    // A failed write means the client has gone. Returning false ends the transfer,
                    // and sent_ stays at the last piece that was written.
                    if (!sink.write(std::string(n, 'x').data(), n)) return false;
                    sent += n;
                    sent_ = sent;
                    return true;
                });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~BodyServer() {
        // stop() makes listen_after_bind return; join() without it would wait forever.
        server_.stop();
        thread_.join();
    }

    std::string url(std::string_view how, std::size_t size) const {
        return fmt::format("http://127.0.0.1:{}/{}/{}", port_, how, size);
    }
    std::size_t sent() const { return sent_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Written on the server's threads and read on the test's, hence atomic. It holds the progress
    // of the latest chunked response, not a sum over responses, and /announced leaves it alone.
    std::atomic<std::size_t> sent_{0};
};

TEST(Download, KeepsTheBodyUpToTheLimitWithOrWithoutALength) {
    BodyServer server;
    struct Case {
        const char* how;
        std::size_t size;
        std::uint64_t limit;
        bool too_large;
    };
    // The limit is inclusive: 1000 bytes pass a limit of 1000 and 1001 do not, and a limit of 0
    // still admits an empty body. The chunked sizes exceed one 64 KiB piece, so 300001 bytes
    // arrive as four full pieces and one of 37857, and the limit is passed only in the last one.
    const std::vector<Case> cases = {
        {"announced", 1000, 1000, false}, {"announced", 1001, 1000, true}, {"announced", 0, 0, false},
        {"announced", 1, 0, true},        {"chunked", 300000, 300000, false}, {"chunked", 300001, 300000, true},
        {"chunked", 0, 0, false},         {"chunked", 1, 0, true},
    };
    for (const auto& c : cases) {
        std::string name = fmt::format("{} {} bytes, limit {}", c.how, c.size, c.limit);
        auto answer = download::get(server.url(c.how, c.size), c.limit, {});
        ASSERT_TRUE(answer.has_value()) << name << ": " << answer.error();
        EXPECT_EQ(answer->status, 200) << name;
        EXPECT_EQ(answer->too_large, c.too_large) << name;
        // A body over the limit is dropped whole, not cut to the limit, so a caller cannot mistake
        // a part for the file. It is still an answer with status 200, not an error.
        EXPECT_EQ(answer->body, c.too_large ? std::string() : std::string(c.size, 'x')) << name;
    }
}

TEST(Download, StopsReadingOnceTheLimitIsPassed) {
    BodyServer server;
    // No length is announced here, so only counting the arriving bytes can stop the transfer. The
    // limit of 100000 is passed within the second 64 KiB piece, at 131072 bytes.
    auto answer = download::get(server.url("chunked", 64 << 20), 100000, {});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->too_large);
    // The bound is far above the limit because the server counts what it handed to the socket, and
    // buffers on the way take in more than the client ever reads.
    EXPECT_LT(server.sent(), std::size_t{16} << 20) << "the transfer ended long before 64 MiB";
}

TEST(Download, OtherStatusesAreAnswersWithoutABody) {
    FakeWorkspace workspace;
    workspace.script_default("GET", "/missing", Answer::text(404, "nothing here"));
    workspace.script_default("GET", "/odd", Answer::text(203, "fine"));
    workspace.script_default("GET", "/teapot", Answer::text(418, "short and stout"));
    // The relative Location is resolved against the workspace's own address, so the second request
    // comes back to this server as /odd.
    workspace.script_default("GET", "/moved", Answer{.status = 302, .headers = {{"Location", "/odd"}}});
    workspace.script_default("GET", "/nowhere", Answer::empty(302));

    struct Case {
        const char* path;
        std::uint16_t status;
        const char* text;
        const char* body;
    };
    // Only the 2xx answers keep their text as the body; for 404 and 418 the text sent is dropped.
    // The status and status text are those of the last answer, so /moved reports 203 and not 302.
    const std::vector<Case> cases = {
        {"/missing", 404, "404 Not Found", ""},
        {"/odd", 203, "203 Non Authoritative Information", "fine"},
        {"/teapot", 418, "418 I'm a teapot", ""},
        {"/moved", 203, "203 Non Authoritative Information", "fine"},  // followed
        {"/nowhere", 302, "302 Found", ""},  // a redirect without a Location is the answer
    };
    for (const auto& c : cases) {
        auto answer = download::get(workspace.address() + c.path, 100, {});
        ASSERT_TRUE(answer.has_value()) << c.path << ": " << answer.error();
        EXPECT_EQ(answer->status, c.status) << c.path;
        EXPECT_EQ(answer->status_text, c.text) << c.path;
        EXPECT_EQ(answer->body, c.body) << c.path;
        EXPECT_FALSE(answer->too_large) << c.path;
    }
    EXPECT_EQ(workspace.requests("GET", "/odd").size(), 2u) << "asked directly and once redirected";
}

TEST(Download, SendsTheUserAgentAndRespectsTheTimeOut) {
    FakeWorkspace workspace;
    workspace.script_default("GET", "/slow", Answer::text(200, "late").after(std::chrono::milliseconds(2000)));
    workspace.script_default("GET", "/fast", Answer::text(200, "now"));

    auto fast = download::get(workspace.address() + "/fast", 10, {.user_agent = "vesparol-helper/0.2.27"});
    ASSERT_TRUE(fast.has_value()) << fast.error();
    EXPECT_EQ(workspace.requests("GET", "/fast").at(0).header("User-Agent"), "vesparol-helper/0.2.27");

    // The answer comes after 2000 ms, ten times the time-out, so a busy machine cannot let it win
    // the race. The message repeats the configured time-out, not the time measured.
    auto slow = download::get(workspace.address() + "/slow", 10, {.timeout = std::chrono::milliseconds(200)});
    EXPECT_EQ(slow, std::unexpected(std::string("operation timed out after 200 ms")));
}

TEST(Download, FailuresNameNeitherAddressNorHost) {
    auto port = vesparol_testkit::unused_loopback_port();
    ASSERT_TRUE(port);
    // Nothing listens on this port, so the connection is refused at once. Comparing the whole text
    // proves that no address, port or path has slipped into it.
    auto refused = download::get(fmt::format("http://127.0.0.1:{}/x.zip", *port), 10, {});
    EXPECT_EQ(refused, std::unexpected(std::string("connection refused")));
    EXPECT_EQ(download::get("ftp://127.0.0.1/x.zip", 10, {}),
              std::unexpected(std::string("the address uses a scheme other than http or https")));
}

// The server's own phrase counts only for a code without a standard reason. 404 with "Nope" stays
// "404 Not Found", 499 takes the phrase given, and 499 with an empty phrase is the bare number
// with no trailing blank.
TEST(Download, StatusTextUsesTheStandardReasonFirst) {
    EXPECT_EQ(download::status_text(404, "Nope"), "404 Not Found");
    EXPECT_EQ(download::status_text(500, ""), "500 Internal Server Error");
    EXPECT_EQ(download::status_text(499, "Client Closed"), "499 Client Closed");
    EXPECT_EQ(download::status_text(499, ""), "499");
}

// A chain of redirects /hop/N -> /hop/N-1 ... -> /hop/0, which answers "arrived".
void script_hops(FakeWorkspace& workspace, int count) {
    // Odd hops answer 302 and even ones 307, so a chain of two or more covers both kinds. With a
    // count of 2, /hop/2 sends 307 to /hop/1, which sends 302 to /hop/0.
    for (int i = 1; i <= count; ++i)
        workspace.script_default("GET", fmt::format("/hop/{}", i),
                                 Answer{.status = i % 2 ? 302 : 307, .headers = {{"Location", fmt::format("/hop/{}", i - 1)}}});
    workspace.script_default("GET", "/hop/0", Answer::text(200, "arrived"));
}

TEST(Download, FollowsAtMostFiveRedirects) {
    FakeWorkspace workspace;
    script_hops(workspace, 6);
    // /hop/5 needs exactly five redirects to reach /hop/0 and /hop/6 needs six, which pins the
    // boundary from both sides.
    auto five = download::get(workspace.address() + "/hop/5", 100, {});
    ASSERT_TRUE(five.has_value()) << five.error();
    EXPECT_EQ(five->body, "arrived");
    EXPECT_EQ(download::get(workspace.address() + "/hop/6", 100, {}), std::unexpected(std::string("too many redirects")));
}

TEST(Download, RedirectTargetsAreCheckedBeforeTheyAreFollowed) {
    struct Case {
        const char* from;
        const char* location;
        bool loopback_only;
        std::expected<std::string, std::string> target;
    };
    // "../z" from /x/y starts in the folder /x/ and so ends at /z. Going from https to http is
    // refused even for a loopback target and even with loopback_only off; that flag decides only
    // where a plain http address may lead.
    const Case cases[] = {
        {"https://a.example/x/y", "../z", true, "https://a.example/z"},
        {"https://a.example/x", "https://files.example/b?c=1", true, "https://files.example/b?c=1"},
        {"https://a.example/x", "http://files.example/b", false, std::unexpected("a redirect from https to http was refused")},
        {"https://a.example/x", "http://127.0.0.1/b", false, std::unexpected("a redirect from https to http was refused")},
        {"http://127.0.0.1:9/x", "http://files.example/b", true, std::unexpected("plain http is used only for loopback hosts")},
        {"http://127.0.0.1:9/x", "http://files.example/b", false, "http://files.example/b"},
        {"http://127.0.0.1:9/x", "http://localhost:8/b", true, "http://localhost:8/b"},
        {"https://a.example/x", "ftp://files.example/b", true,
         std::unexpected("the address uses a scheme other than http or https")},
        {"https://a.example/x", "https://[bad", true, std::unexpected("the redirect's address is not a valid URL")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(download::redirect_target(c.from, c.location, c.loopback_only), c.target) << c.from << " -> " << c.location;
    EXPECT_TRUE(download::loopback_http("http://[::1]:80/x"));
    // The host must be the loopback address as a whole; a name that merely begins with it can
    // resolve to anywhere.
    EXPECT_FALSE(download::loopback_http("http://127.0.0.1.example/x"));
    EXPECT_FALSE(download::loopback_http("https://127.0.0.1/x"));
}

// Fixture for to_file with one target path, a scripted server and the counts the callback
// reported.
class ToFile : public ::testing::Test {
protected:
    using Kind = download::FileFailure::Kind;

    // Clears the counts first, so after several fetches in one test they describe the last one
    // only.
    std::expected<std::uint64_t, download::FileFailure> fetch(const std::string& path, download::FileSettings settings = {}) {
        counts.clear();
        return download::to_file(workspace.address() + path, target, settings,
                                 [this](std::uint64_t n) { counts.push_back(n); });
    }
    std::optional<std::string> written() const { return home.read("archive.part"); }

    vesparol_testkit::TempHome home;
    // Initialised from home, so it must stay declared after it: members are built in the order of
    // declaration.
    std::filesystem::path target = home.path() / "archive.part";
    FakeWorkspace workspace;
    std::vector<std::uint64_t> counts;
};

TEST_F(ToFile, StreamsTheBodyThroughRedirectsAndCountsIt) {
    script_hops(workspace, 2);
    // Replaces the "arrived" answer that script_hops set for the end of the chain.
    workspace.script_default("GET", "/hop/0", Answer::streamed({"abc", "defg", "h"}, "application/gzip"));
    // These 27 bytes are longer than the 8 that arrive, so a file overwritten without being
    // truncated would show its old tail.
    home.write("archive.part", "an older and longer attempt");
    auto got = fetch("/hop/2", {.user_agent = "vesparol-desktop/0.1.0"});
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, 8u);
    EXPECT_EQ(written(), "abcdefgh");
    ASSERT_FALSE(counts.empty());
    // How often the callback runs depends on how the bytes arrive, so only the last count is
    // fixed: 3 + 4 + 1 = 8, a running total and not a piece size.
    EXPECT_EQ(counts.back(), 8u);
    EXPECT_EQ(workspace.requests("GET", "/hop/0").at(0).header("User-Agent"), "vesparol-desktop/0.1.0");
}

TEST_F(ToFile, FailuresSayWhatFailedAndKeepWhatArrived) {
    workspace.script_default("GET", "/missing", Answer::text(404, "nothing"));
    workspace.script_default("GET", "/cut", Answer{.content_type = "application/gzip", .pieces = {"part", "ial"}, .cut_off = true});
    home.write("archive.part", "earlier");
    EXPECT_EQ(fetch("/missing"), std::unexpected(download::FileFailure{Kind::status, "404 Not Found"}));
    EXPECT_EQ(written(), "earlier") << "nothing is created for a failed answer";

    // Unlike a bad status, a transfer that breaks off has already replaced the earlier file, and
    // the bytes received stay there.
    EXPECT_EQ(fetch("/cut"), std::unexpected(download::FileFailure{Kind::broke_off, "the answer ended early"}));
    EXPECT_EQ(written(), "partial");

    auto port = vesparol_testkit::unused_loopback_port();
    ASSERT_TRUE(port);
    EXPECT_EQ(download::to_file(fmt::format("http://127.0.0.1:{}/x", *port), target, {}, {}),
              std::unexpected(download::FileFailure{Kind::request, "connection refused"}));
    // Refused under the default settings because the host is not loopback, so the test needs no
    // network.
    EXPECT_EQ(download::to_file("http://downloads.example/x", target, {}, {}),
              std::unexpected(download::FileFailure{Kind::request, "plain http is used only for loopback hosts"}));

    workspace.script_default("GET", "/ok", Answer::text(200, "body"));
    EXPECT_EQ(download::to_file(workspace.address() + "/ok", home.path() / "no-folder/x", {}, {}),
              std::unexpected(download::FileFailure{Kind::write, "No such file or directory"}));
}

TEST_F(ToFile, ABodyThatStopsArrivingBreaksOffAtTheLowSpeedLimit) {
    workspace.script_default("GET", "/stalled", Answer::streamed({"first"}).held());
    auto got = fetch("/stalled", {.low_speed_bytes = 1024, .low_speed_window = std::chrono::seconds(1)});
    // Five bytes arrive and then nothing, so the rate stays under 1024 bytes a second for the
    // whole one-second window. The kind is the same as for a cut connection.
    EXPECT_EQ(got, std::unexpected(download::FileFailure{Kind::broke_off, "less than 1024 bytes a second arrived for 1 s"}));
    EXPECT_EQ(written(), "first");
    // Lets the held answer finish before the fixture is taken down.
    workspace.release();
}

}  // namespace
