#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small blocking HTTP client. TLS certificates and host names are always verified,
// redirects are never followed, and only http and https are spoken. Failures are short
// lower-case texts that never hold the request's URL or any header value, so callers may
// show them to people as they are.
namespace vesparol_common::http {

struct Sending;
class Channel;

struct Header {
    std::string name;
    std::string value;
    // A sensitive value (a secret, a token) is never printed, logged or put in an error
    // text, and its copy inside the transfer is wiped once the request is done.
    bool sensitive = false;
};

struct Settings {
    std::string user_agent;
    // Zero leaves the library's default (connecting) or no limit (whole request).
    std::chrono::milliseconds connect_timeout{0};
    // From sending the request to the end of reading the answer.
    std::chrono::milliseconds timeout{0};
    // An answer's body longer than this fails the request as TooLarge, read no further than
    // that; none reads any length.
    std::optional<std::uint64_t> body_limit{};
    // Open connections the client adds to the process's cache, kept between requests for
    // later ones; the cache closes the oldest idle connection beyond the sum of every live
    // client's share.
    std::size_t kept_connections = 16;
    // A kept connection idle longer than this is closed when a later request of the process
    // looks for one; zero leaves the library's 118 s. Without it the connections a burst
    // opened beyond the cache's share stay open until as many come back to the cache.
    std::chrono::seconds idle_close{0};
};

// Why a request has no answer. The message is short, lower-case, and holds neither the
// request's address nor any header value: "connection refused", "operation timed out after
// 45000 ms", "the answer was larger than 16 MiB".
struct Error {
    enum class Kind {
        Connect,    // the host could not be found or reached, or connecting took too long
        TimedOut,   // the whole request took longer than its time-out
        TooLarge,   // the body was longer than the client's limit
        Cancelled,  // the caller gave the request up, or its client was closed
        Other,      // the request was refused before sending, or failed on the way
    };
    Kind kind = Kind::Other;
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers{};
    // Sent when not empty, and always (possibly empty) for POST, PUT and PATCH.
    std::string body{};
    // Replaces the client's whole-request time-out for this request.
    std::optional<std::chrono::milliseconds> timeout{};
};

// The request line and headers for a log or a test failure, sensitive values shown as
// "(hidden)" and the body as its size alone.
std::string describe(const Request& request);

struct Response {
    std::uint16_t status = 0;
    // As received, in order; names keep their spelling.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    bool success() const { return status >= 200 && status <= 299; }
    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

// Loads and starts the HTTP library and the process's shared engine, as the first client
// made would: a caller with other work before its first request runs this on another thread
// meanwhile, so that the request does not wait for the loading. Safe from any thread at any
// time, done once; the error is the one `Client::create` would give.
std::expected<void, std::string> prepare();

// Safe to use from several threads at once. Every request of every client runs on one
// thread of the process while the caller waits, and open connections are kept in one cache
// for later requests, so an idle client costs no thread and no descriptor of its own beyond
// its share of kept connections. Copies share their settings and that share.
class Client {
public:
    static std::expected<Client, std::string> create(Settings settings);

    // Blocks until the whole answer is read or a time-out ends the request. Any status is an
    // answer; only a failure to send or to read is an error.
    std::expected<Response, Error> send(const Request& request) const;
    // The same on `channel`: another thread ends it at once with `Channel::interrupt`
    // (Cancelled), and nothing wakes the caller while it waits.
    std::expected<Response, Error> send(const Request& request, Channel& channel) const;

    const Settings& settings() const;

private:
    struct State;
    friend std::vector<std::expected<Response, Error>> send_all(std::span<const Sending> sendings);
    explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// A place for requests that wait long (a long poll), one request at a time; the process's
// cache keeps one connection more for each live channel. Another thread may end the request
// in flight at once with `interrupt`; a waiting request sleeps until its answer, its own
// time-outs or the interruption, never on a timer.
class Channel {
public:
    // None when the library could not make what it needs.
    static std::shared_ptr<Channel> create();
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Ends the request in flight and every later one (Cancelled). Safe from any thread.
    void interrupt();
    bool interrupted() const;

private:
    struct State;
    friend class Client;
    explicit Channel(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Several requests at once, each on its own client's settings; the calling thread waits for
// all of them. The results are in the order of the requests, each what `Client::send` would
// give. Nothing waits for a slow request longer than its own time-outs allow.
struct Sending {
    Client client;
    Request request;
};
std::vector<std::expected<Response, Error>> send_all(std::span<const Sending> sendings);

}  // namespace vesparol_common::http
