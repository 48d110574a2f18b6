#include "agent-host/src/rt/http.hpp"

#include "agent-host/src/rt/runtime.hpp"

#include <atomic>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesparol_agent_host::rt::http {

namespace asio = boost::asio;
using vesparol_common::http::TransferId;

namespace {

// Pieces a reader has not taken yet are kept up to this many bytes; past it the transfer
// waits until the reader has taken them all.
constexpr std::size_t kMostBuffered = 1024 * 1024;

// A waiting operation: its handler, its executor's context kept busy until it is done, and
// its client kept open. The client is let go on the waiting side once the handler ran, never
// on the client's own thread, which cannot close its own client.
template <typename Value>
struct Waiter {
    asio::any_completion_handler<void(Value)> handler;
    asio::any_io_executor work;
    std::optional<AsyncClient> client;

    Waiter(asio::any_completion_handler<void(Value)> h, const asio::any_io_executor& executor, AsyncClient c)
        : handler(std::move(h)),
          work(asio::prefer(executor, asio::execution::outstanding_work.tracked)),
          client(std::move(c)) {}

    // Completes on the waiting side's executor, never inside the caller.
    void complete(Value value) && {
        asio::any_io_executor executor = std::move(work);
        asio::post(executor, [h = std::move(handler), v = std::move(value), keep = std::move(client)]() mutable {
            auto slot = asio::get_associated_cancellation_slot(h);
            if (slot.is_connected()) slot.clear();
            std::move(h)(std::move(v));
            keep.reset();
        });
    }
};

// What a cancellation slot needs to remove a transfer that may not have started yet.
struct Cancelling {
    AsyncClient client;
    std::atomic<TransferId> id{0};
    std::atomic<bool> asked{false};

    explicit Cancelling(AsyncClient c) : client(std::move(c)) {}

    void cancel() {
        asked = true;
        if (TransferId started = id.load(); started != 0) client.cancel(started);
    }
    void started(TransferId started) {
        id = started;
        if (asked.load()) client.cancel(started);
    }
};

// Connects the handler's cancellation slot, when it has one, to the transfer.
template <typename Handler>
std::shared_ptr<Cancelling> cancel_through(Handler& handler, const AsyncClient& client) {
    auto cancelling = std::make_shared<Cancelling>(client);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected())
        slot.assign([cancelling](asio::cancellation_type_t type) {
            if (type != asio::cancellation_type::none) cancelling->cancel();
        });
    return cancelling;
}

}  // namespace

namespace detail {

struct StreamShared {
    std::mutex mutex;
    std::atomic<TransferId> id{0};
    std::optional<Waiter<Result>> opener;  // waits for the head
    std::optional<Waiter<Piece>> reader;   // waits for a piece
    std::deque<std::string> pieces;
    std::size_t buffered = 0;
    bool holding = false;                   // the transfer waits for the reader
    std::optional<Result> end;              // how the transfer ended

    // The client's thread: the head is in.
    void on_head(const Response& head) {
        std::optional<Waiter<Result>> waiting;
        {
            std::lock_guard lock(mutex);
            waiting.swap(opener);
        }
        if (waiting) std::move(*waiting).complete(head);
    }

    // The client's thread: a piece of the body.
    bool on_piece(std::string_view piece) {
        std::optional<Waiter<Piece>> waiting;
        {
            std::lock_guard lock(mutex);
            if (!reader) {
                if (buffered >= kMostBuffered) {
                    holding = true;
                    return false;
                }
                pieces.emplace_back(piece);
                buffered += piece.size();
                return true;
            }
            waiting.swap(reader);
        }
        std::move(*waiting).complete(std::optional<std::string>(std::string(piece)));
        return true;
    }

    // The client's thread: the transfer ended.
    void on_end(Result result) {
        std::optional<Waiter<Result>> opening;
        std::optional<Waiter<Piece>> reading;
        {
            std::lock_guard lock(mutex);
            end = result;
            opening.swap(opener);
            reading.swap(reader);
        }
        if (opening) std::move(*opening).complete(std::move(result));
        if (reading) std::move(*reading).complete(ended());
    }

    // What a reader gets once the pieces are all taken.
    Piece ended() const {
        if (end && !*end) return std::unexpected(end->error());
        return std::optional<std::string>();
    }
};

void start_send(asio::any_completion_handler<void(Result)> handler, asio::any_io_executor executor,
                AsyncClient client, Request request) {
    auto cancelling = cancel_through(handler, client);
    auto waiter = std::make_shared<Waiter<Result>>(std::move(handler), executor, client);
    TransferId id = client.send(std::move(request), [waiter](Result result) { std::move(*waiter).complete(std::move(result)); });
    cancelling->started(id);
}

void start_open(asio::any_completion_handler<void(Result)> handler, asio::any_io_executor executor,
                AsyncClient client, Request request, std::shared_ptr<StreamShared> shared) {
    auto cancelling = cancel_through(handler, client);
    vesparol_common::http::StreamHandlers handlers;
    handlers.on_head = [shared](const Response& head) { shared->on_head(head); };
    handlers.on_piece = [shared](std::string_view piece) { return shared->on_piece(piece); };
    TransferId id = 0;
    {
        // Held until the id is known, so that no part of the answer is seen without it.
        std::lock_guard lock(shared->mutex);
        shared->opener.emplace(std::move(handler), executor, client);
        id = client.stream(std::move(request), std::move(handlers),
                           [shared](Result result) { shared->on_end(std::move(result)); });
        shared->id = id;
    }
    cancelling->started(id);
}

void start_next(asio::any_completion_handler<void(Piece)> handler, asio::any_io_executor executor,
                AsyncClient client, std::shared_ptr<StreamShared> shared) {
    std::unique_lock lock(shared->mutex);
    if (shared->pieces.empty() && !shared->end) {
        auto cancelling = cancel_through(handler, client);
        shared->reader.emplace(std::move(handler), executor, client);
        lock.unlock();
        cancelling->started(shared->id.load());
        return;
    }
    Piece piece = shared->ended();
    bool resume = false;
    if (!shared->pieces.empty()) {
        piece = std::optional<std::string>(std::move(shared->pieces.front()));
        shared->pieces.pop_front();
        shared->buffered -= (*piece)->size();
        resume = shared->holding && shared->pieces.empty();
        if (resume) shared->holding = false;
    }
    lock.unlock();
    if (resume) client.resume(shared->id.load());
    Waiter<Piece>(std::move(handler), executor, client).complete(std::move(piece));
}

}  // namespace detail

std::expected<AsyncClient, std::string> client(const asio::any_io_executor& executor, Settings settings) {
    auto* runtime = Runtime::of(executor);
    if (!runtime) return std::unexpected(std::string("no run time runs this executor"));
    auto engine = runtime->http_engine();
    if (!engine) return std::unexpected(std::move(engine.error()));
    return AsyncClient::create(std::move(settings), *engine);
}

Task<Result> send(AsyncClient client, Request request) {
    co_return co_await async_send(std::move(client), std::move(request), asio::use_awaitable);
}

Stream::Stream(AsyncClient client, std::shared_ptr<detail::StreamShared> shared, Response head)
    : client_(std::move(client)), shared_(std::move(shared)), head_(std::move(head)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        end();
        client_ = std::move(other.client_);
        shared_ = std::move(other.shared_);
        head_ = std::move(other.head_);
    }
    return *this;
}

Stream::~Stream() { end(); }

void Stream::end() {
    if (!shared_) return;
    bool running = false;
    {
        std::lock_guard lock(shared_->mutex);
        running = !shared_->end.has_value();
    }
    if (running) client_.cancel(shared_->id.load());
    shared_.reset();
}

Task<Piece> Stream::next() { return async_next(asio::use_awaitable); }

Task<std::expected<Stream, Error>> stream(AsyncClient client, Request request) {
    auto shared = std::make_shared<detail::StreamShared>();
    Result head = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [](auto handler, AsyncClient c, Request r, std::shared_ptr<detail::StreamShared> s) {
            auto executor = detail::executor_of(handler);
            detail::start_open(std::move(handler), std::move(executor), std::move(c), std::move(r), std::move(s));
        },
        asio::use_awaitable, client, std::move(request), shared);
    if (!head) co_return std::unexpected(std::move(head.error()));
    co_return Stream(std::move(client), std::move(shared), std::move(*head));
}

}  // namespace vesparol_agent_host::rt::http
