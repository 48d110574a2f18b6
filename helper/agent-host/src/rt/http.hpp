#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent-host/src/rt/asio.hpp"
#include "common/http_async.hpp"

// HTTP for coroutines: the asynchronous client of `common` seen through Asio. An operation
// completes on the executor of the coroutine (or handler) that waits for it, keeps that
// executor's context busy while it runs, and honours per-operation cancellation: a
// cancelled wait removes its transfer at once and ends with Error::Kind::Cancelled, so
// racing a timer against a request is a time-out.
//
// With g++ 12, build a Request as a named variable inside a coroutine, never as a braced
// temporary in the `co_await` expression: that compiler copies such a temporary into the
// coroutine frame as plain bytes, and a short string inside it then points at the old place.
namespace vesparol_agent_host::rt::http {

using vesparol_common::http::AsyncClient;
using vesparol_common::http::AsyncEngine;
using vesparol_common::http::Error;
using vesparol_common::http::Header;
using vesparol_common::http::Request;
using vesparol_common::http::Response;
using vesparol_common::http::Settings;

using Result = std::expected<Response, Error>;
// The next piece of a streamed body; none once the body ended.
using Piece = std::expected<std::optional<std::string>, Error>;

namespace detail {

// Between the client's thread and the waiting side of one stream. It holds no client, so
// the client's thread never drops the last copy of its own client.
struct StreamShared;

// The operations behind the templates; `executor` is the one the handler completes on.
void start_send(boost::asio::any_completion_handler<void(Result)> handler, boost::asio::any_io_executor executor,
                AsyncClient client, Request request);
void start_open(boost::asio::any_completion_handler<void(Result)> handler, boost::asio::any_io_executor executor,
                AsyncClient client, Request request, std::shared_ptr<StreamShared> shared);
void start_next(boost::asio::any_completion_handler<void(Piece)> handler, boost::asio::any_io_executor executor,
                AsyncClient client, std::shared_ptr<StreamShared> shared);

// The executor a handler completes on, as the operations keep it.
template <typename Handler>
boost::asio::any_io_executor executor_of(const Handler& handler) {
    return boost::asio::get_associated_executor(handler);
}

}  // namespace detail

// A client with `settings` on the HTTP engine of the run time that runs `executor` (a task's
// strand, say), which it shares with every other client made there. Refused for an executor
// of no run time, and once the run time has stopped.
std::expected<AsyncClient, std::string> client(const boost::asio::any_io_executor& executor, Settings settings);

// One request, for any completion token: `void(Result)`. The answer is what the blocking
// client's `send` gives.
template <typename Token>
auto async_send(AsyncClient client, Request request, Token&& token) {
    return boost::asio::async_initiate<Token, void(Result)>(
        [](auto handler, AsyncClient c, Request r) {
            auto executor = detail::executor_of(handler);
            detail::start_send(std::move(handler), std::move(executor), std::move(c), std::move(r));
        },
        token, std::move(client), std::move(request));
}

// One request from a coroutine.
Task<Result> send(AsyncClient client, Request request);

// The body of a streamed answer, piece by piece as it arrives. Pieces not yet taken are held
// to about 1 MiB; past that the transfer waits for the reader. Dropping the stream ends its
// transfer.
class Stream {
public:
    Stream(AsyncClient client, std::shared_ptr<detail::StreamShared> shared, Response head);
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&& other) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    // The status and headers. The body of an answer outside 200 to 299 is never read: its
    // stream ends at once.
    const Response& head() const { return head_; }

    // The next piece, none at the end of the body, or why the body broke off. Cancelling the
    // wait ends the whole stream.
    template <typename Token>
    auto async_next(Token&& token) {
        return boost::asio::async_initiate<Token, void(Piece)>(
            [](auto handler, AsyncClient c, std::shared_ptr<detail::StreamShared> s) {
                auto executor = detail::executor_of(handler);
                detail::start_next(std::move(handler), std::move(executor), std::move(c), std::move(s));
            },
            token, client_, shared_);
    }
    Task<Piece> next();

private:
    void end();

    AsyncClient client_;
    std::shared_ptr<detail::StreamShared> shared_;
    Response head_;
};

// A streamed request (a GET, usually) from a coroutine: done once the status and headers
// are in, with the connect time-out and no whole-request time-out.
Task<std::expected<Stream, Error>> stream(AsyncClient client, Request request);

}  // namespace vesparol_agent_host::rt::http
