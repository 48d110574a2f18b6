#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/http.hpp"

// The asynchronous twin of the blocking client: the same requests, set-up, limits and failure
// words, run by a libcurl multi handle on a thread, the client's own or an engine's that
// several clients share. Nothing here waits:
// each call starts a transfer and returns its id, and the transfer's end is handed to a
// callback. Callbacks run on the client's thread, one at a time; they must be quick, may
// start, cancel or resume transfers, and must not drop the last copy of the client.
namespace vesparol_common::http {

// One transfer of an AsyncClient, to cancel or resume it.
using TransferId = std::uint64_t;

// The end of a transfer: the answer or why there is none. Called exactly once per transfer,
// never from inside the call that started it.
using Completion = std::function<void(std::expected<Response, Error>)>;

// The parts of a streamed answer as they arrive, before its Completion.
struct StreamHandlers {
    // Once: the status and headers of the final answer (its body is empty).
    std::function<void(const Response& head)> on_head;
    // Each piece of the body of a 2xx answer. False holds the transfer: the same piece is
    // offered again after `resume`.
    std::function<bool(std::string_view piece)> on_piece;
};

namespace detail {
class Engine;
}

// One libcurl multi handle run by a thread of its own, under any number of clients: they
// share its open connections, each within its own settings. Copies are handles to one
// engine. Its owner stops it before letting go of it; a client may outlive that stop, and
// its requests then fail at once as Cancelled ("the client was closed").
class AsyncEngine {
public:
    // None when the library could not make a multi handle.
    static std::expected<AsyncEngine, std::string> create();
    // Ends every transfer still running as Cancelled ("the client was closed") and joins the
    // thread. Idempotent; never from a Completion (the engine's own thread).
    void stop() const;

private:
    friend class AsyncClient;
    explicit AsyncEngine(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
    std::shared_ptr<detail::Engine> engine_;
};

// Copies share one engine, and with it the open connections, so requests that follow each
// other reuse a connection. The last copy to go ends the client's transfers still running
// as Cancelled ("the client was closed"); a client with an engine of its own also joins its
// thread then, so the last copy of such a client must never go in one of its callbacks.
class AsyncClient {
public:
    // With an engine of its own.
    static std::expected<AsyncClient, std::string> create(Settings settings);
    // On `engine`, which it shares with other clients; it adds `kept_connections` to the
    // engine's cache while it lives.
    static std::expected<AsyncClient, std::string> create(Settings settings, const AsyncEngine& engine);

    // One request with the client's connect and whole-request time-outs (or the request's
    // own) and its body limit; the Completion gets what `Client::send` would give.
    TransferId send(Request request, Completion done) const;

    // A streamed request: the connect time-out only, no whole-request time-out and no body
    // limit. The head and then the pieces of a 2xx answer go to `handlers`; the body of any
    // other answer is left unread. The Completion gets the head again (body empty) once the
    // body ended, or the failure.
    TransferId stream(Request request, StreamHandlers handlers, Completion done) const;

    // Removes the transfer at once; its Completion gets Cancelled ("the request was
    // cancelled"). Nothing happens for a transfer that has already ended.
    void cancel(TransferId id) const;
    // Lets a transfer held by its `on_piece` go on.
    void resume(TransferId id) const;

    const Settings& settings() const;

private:
    struct State;
    explicit AsyncClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace vesparol_common::http
