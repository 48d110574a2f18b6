// The backend client's one request path: the session, its renewal, and one request turned
// into a value or a failure.
#include <fmt/format.h>

#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/http.hpp"
#include "agent-host/src/rt/mutex.hpp"

namespace vesparol_agent_host::pb {

namespace http = vesparol_common::http;
namespace json = vesparol_common::json;

// The HTTP client is set once by the constructor and not replaced, so `http` returns it without
// the lock; the session changes on renewal and is touched only under the lock.
struct Pb::State {
    State(http::AsyncClient http, Session session) : http(std::move(http)), session(std::move(session)) {}

    http::AsyncClient http;
    // Held only while the session is copied out or swapped in, never across a request.
    rt::AsyncRwLock lock;
    Session session;
};

std::expected<http::AsyncClient, std::string> client(const boost::asio::any_io_executor& executor,
                                                     const Timings& timings) {
    http::Settings settings;
    settings.user_agent = std::string(kUserAgent);
    settings.connect_timeout = timings.connect_timeout;
    settings.timeout = timings.request_timeout;
    settings.body_limit = kMaxAnswerBytes;
    return rt::http::client(executor, std::move(settings));
}

Pb::Pb(std::string base, std::shared_ptr<SessionSource> source, Session session, Timings timings, WallClock clock,
       http::AsyncClient http)
    : base_(std::move(base)),
      source_(std::move(source)),
      timings_(timings),
      clock_(std::move(clock)),
      state_(std::make_unique<State>(std::move(http), std::move(session))) {}

Pb::~Pb() = default;

const http::AsyncClient& Pb::http() const { return state_->http; }

rt::Task<std::expected<std::shared_ptr<Pb>, std::string>> Pb::connect(
    std::string address, std::shared_ptr<SessionSource> source, Timings timings, WallClock clock) {
    // The source is asked before anything is built, so its error text goes back unchanged and no
    // client exists without a session.
    auto first = co_await source->session(std::nullopt);
    if (!first) co_return std::unexpected(std::move(first.error()));
    // The HTTP client is tied to the executor this coroutine runs on.
    auto executor = co_await boost::asio::this_coro::executor;
    auto made = client(executor, timings);
    if (!made) co_return std::unexpected(fmt::format("could not build an HTTP client: {}", made.error()));
    while (!address.empty() && address.back() == '/') address.pop_back();
    // The constructor is private, which rules out `std::make_shared`; the object must still be
    // owned by a shared pointer, because its coroutines call `shared_from_this`.
    co_return std::shared_ptr<Pb>(
        new Pb(std::move(address), std::move(source), std::move(*first), timings, std::move(clock), std::move(*made)));
}

rt::Task<Session> Pb::session() {
    auto self = shared_from_this();
    // The guard lives until the returned copy has been made, so a renewal cannot swap the session
    // halfway through.
    auto reading = co_await state_->lock.read();
    co_return state_->session;
}

rt::Task<std::expected<Session, std::string>> Pb::renew(std::optional<Session> refused) {
    auto self = shared_from_this();
    // The source is awaited without the lock, so other calls can go on reading the old session
    // during a slow fetch.
    auto given = co_await source_->session(std::move(refused));
    if (!given) co_return std::unexpected(std::move(given.error()));
    {
        auto writing = co_await state_->lock.write();
        // Copied rather than moved, since the same session is also returned below.
        state_->session = *given;
    }
    co_return std::move(*given);
}

Call<Json> Pb::send(std::string method, std::string path, std::optional<Json> body) {
    auto self = shared_from_this();
    auto sending = send_reporting_token(std::move(method), std::move(path), std::move(body));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return std::move(sent->answer);
}

// Makes at most two attempts. With a margin of 600, a token that has 300 seconds left is renewed
// first, and one with 900 left is used as it is. An answer of 401 leads to one forced renewal and
// one repeat; the result of that repeat is final, even if it is 401 again.
Call<Pb::Sent> Pb::send_reporting_token(std::string method, std::string path, std::optional<Json> body) {
    auto self = shared_from_this();
    Session used = co_await session();
    if (used.runs_out_within(timings_.renew_margin, clock_)) {
        // Ahead of expiry a failed renewal is no failure: the old token may still serve.
        if (auto renewed = co_await renew(std::nullopt)) used = std::move(*renewed);
    }
    // Method, path and body are passed as copies because the second attempt may need them again.
    auto first = co_await attempt(method, path, body, used.token);
    if (first) co_return Sent{std::move(*first), std::move(used.token)};
    // Other failures are not repeated, transport failures with status 0 included, since such a
    // request may already have taken effect at the backend.
    if (first.error().status != 401) co_return std::unexpected(std::move(first.error()));

    // Handing over the refused session lets the source see whether that token has already been
    // replaced for another call.
    auto renewed = co_await renew(std::move(used));
    if (!renewed) co_return std::unexpected(PbError{std::move(renewed.error()), nullptr, 401});
    auto second = co_await attempt(std::move(method), std::move(path), std::move(body), renewed->token);
    if (!second) co_return std::unexpected(std::move(second.error()));
    co_return Sent{std::move(*second), std::move(renewed->token)};
}

Call<Json> Pb::attempt(std::string method, std::string path, std::optional<Json> body, std::string token) {
    auto self = shared_from_this();
    http::Request request;
    request.method = std::move(method);
    // The base has no trailing slash and the path begins with one, so they join without a
    // separator.
    request.url = base_ + path;
    request.headers.push_back(http::Header{"Authorization", authorization(path, token), true});
    // An absent body sends no content type at all, whereas a body that holds JSON null is still a
    // body and is sent.
    if (body) {
        request.headers.push_back(http::Header{"Content-Type", "application/json", false});
        request.body = json::compact(*body);
    }
    auto answer = co_await rt::http::send(state_->http, std::move(request));
    if (!answer) co_return std::unexpected(PbError::network(answer.error().message));
    co_return read_answer(answer->status, answer->body);
}

}  // namespace vesparol_agent_host::pb
