/*
 * Starts transfers on an engine's thread and returns their ids at once, leaving the results to
 * callbacks. A client either owns its engine or borrows one from an AsyncEngine, and that choice
 * decides what its State does when the last copy goes. Every transfer is tagged with the address
 * of its client's State, so that a client leaving a shared engine can end its own transfers and no
 * others.
 */
#include "common/http_async.hpp"

#include <chrono>
#include <optional>

#include "common/http_detail.hpp"
#include "common/http_engine.hpp"
#include "common/http_transfer.hpp"

namespace vesparol_common::http {

namespace transfer = vesparol_common::http_transfer;

namespace {

// The longest the thread sleeps without a reason; the library wakes it sooner for its own
// time-outs and for every command.
constexpr std::chrono::milliseconds kLongestWait{1000};

}  // namespace

struct AsyncClient::State {
    Settings settings;
    // Shared ownership keeps the engine object valid for a client that outlives the AsyncEngine it
    // was made with.
    std::shared_ptr<detail::Engine> engine;
    bool own_engine = false;

    // Only a client on a shared engine adds to the budget, and the destructor subtracts the same
    // amount only in that case.
    State(Settings s, std::shared_ptr<detail::Engine> e, bool own)
        : settings(std::move(s)), engine(std::move(e)), own_engine(own) {
        if (!own_engine) engine->budget(static_cast<long>(settings.kept_connections));
    }
    // With the last copy of the client: ends what still runs (and joins an engine of its own).
    ~State() {
        // Stopping the engine already ends every transfer on it, so neither `close` nor the budget
        // is needed here.
        if (own_engine) {
            engine->stop();
            return;
        }
        // `this` is the same address that `owned` put on each transfer.
        engine->close(this);
        engine->budget(-static_cast<long>(settings.kept_connections));
    }
};

std::expected<AsyncEngine, std::string> AsyncEngine::create() {
    if (auto started = transfer::global_init(); !started) return std::unexpected(started.error());
    auto engine = detail::Engine::create(kLongestWait);
    if (!engine) return std::unexpected(std::string(transfer::kNoHandle));
    return AsyncEngine(std::shared_ptr<detail::Engine>(std::move(engine)));
}

void AsyncEngine::stop() const { engine_->stop(); }

std::expected<AsyncClient, std::string> AsyncClient::create(Settings settings) {
    if (auto started = transfer::global_init(); !started) return std::unexpected(started.error());
    auto engine = detail::Engine::create(kLongestWait);
    if (!engine) return std::unexpected(std::string(transfer::kNoHandle));
    return AsyncClient(std::make_shared<State>(std::move(settings), std::move(engine), true));
}

// Needs no library start of its own: an AsyncEngine comes from `AsyncEngine::create`, which has
// done it.
std::expected<AsyncClient, std::string> AsyncClient::create(Settings settings, const AsyncEngine& engine) {
    return AsyncClient(std::make_shared<State>(std::move(settings), engine.engine_, false));
}

const Settings& AsyncClient::settings() const { return state_->settings; }

namespace {

// Must run before the transfer is handed to the engine, or `close` could not find it by its
// client.
std::unique_ptr<detail::Active> owned(std::unique_ptr<detail::Active> active, const void* owner) {
    active->owner = owner;
    return active;
}

}  // namespace

TransferId AsyncClient::send(Request request, Completion done) const {
    return state_->engine->start(
        owned(detail::active_of(state_->settings, std::move(request), std::move(done), true), state_.get()));
}

TransferId AsyncClient::stream(Request request, StreamHandlers handlers, Completion done) const {
    transfer::Streaming streaming;
    // Converts the transfer's head into a Response without a body; a caller that gave no `on_head`
    // is simply not told.
    streaming.on_head = [on_head = std::move(handlers.on_head)](const transfer::Head& head) {
        if (on_head) on_head(detail::response_of(head));
    };
    streaming.on_piece = std::move(handlers.on_piece);
    // The `false` leaves out the whole-request time-out that `send` asks for with `true`, since a
    // stream may stay open indefinitely.
    return state_->engine->start(owned(
        detail::active_of(state_->settings, std::move(request), std::move(done), false, std::move(streaming)),
        state_.get()));
}

// The id goes to the engine as it is, so it must come from a transfer started on that same engine.
void AsyncClient::cancel(TransferId id) const { state_->engine->cancel(id); }

void AsyncClient::resume(TransferId id) const { state_->engine->resume(id); }

}  // namespace vesparol_common::http
