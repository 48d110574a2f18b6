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
    // Its destruction, with the last copy of the client, ends what still runs and joins.
    std::unique_ptr<detail::Engine> engine;
};

std::expected<AsyncClient, std::string> AsyncClient::create(Settings settings) {
    if (auto started = transfer::global_init(); !started) return std::unexpected(started.error());
    auto engine = detail::Engine::create(kLongestWait);
    if (!engine) return std::unexpected(std::string(transfer::kNoHandle));
    return AsyncClient(std::make_shared<State>(std::move(settings), std::move(engine)));
}

const Settings& AsyncClient::settings() const { return state_->settings; }

TransferId AsyncClient::send(Request request, Completion done) const {
    return state_->engine->start(detail::active_of(state_->settings, std::move(request), std::move(done), true));
}

TransferId AsyncClient::stream(Request request, StreamHandlers handlers, Completion done) const {
    transfer::Streaming streaming;
    streaming.on_head = [on_head = std::move(handlers.on_head)](const transfer::Head& head) {
        if (on_head) on_head(detail::response_of(head));
    };
    streaming.on_piece = std::move(handlers.on_piece);
    return state_->engine->start(
        detail::active_of(state_->settings, std::move(request), std::move(done), false, std::move(streaming)));
}

void AsyncClient::cancel(TransferId id) const { state_->engine->cancel(id); }

void AsyncClient::resume(TransferId id) const { state_->engine->resume(id); }

}  // namespace vesparol_common::http
