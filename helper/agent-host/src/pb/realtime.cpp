/*
 * Follows the record changes of a workspace over a server-sent event stream and passes them to a
 * receiver, connecting again whenever the stream ends. The task started by `spawn` runs one
 * connection after another, with a growing wait between failures. In each connection a reader and
 * a ticker feed one queue, which a single loop empties, so the connection's state needs no lock.
 * Bytes become events in the parser; the connect event triggers the registration of the
 * collections, and record events go on to the receiver. The task stops once that receiver is gone.
 */
#include "agent-host/src/pb/realtime.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "agent-host/src/rt/http.hpp"
#include "agent-host/src/rt/notify.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::pb::realtime {

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;
namespace http = vesparol_common::http;

namespace {

// The length of the end of `bytes` that begins a multi-byte character whose remaining bytes
// have not arrived; 0 when the bytes end on a whole character or on bytes that can never
// become one. Holding exactly these back decodes a stream cut anywhere as if it came whole.
std::size_t unfinished_tail(std::string_view bytes) {
    // Three bytes back suffice, because a UTF-8 character has at most four and an unfinished one
    // therefore at most three. For a stream cut after E2 82, the first step sees the continuation
    // byte 82 and moves on; the second finds the lead E2, completes it with 80 and returns 2.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        std::string_view tail = bytes.substr(bytes.size() - back);
        if ((static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) continue;  // look further back
        std::size_t pos = 0;
        if (text::decode_at(tail, pos)) return 0;  // a whole character (or ASCII)
        // Unfinished when continuation bytes can still complete it: one of these second
        // bytes suits every lead byte's allowed range.
        for (char second : {'\x80', '\x90', '\xA0'}) {
            // The guessed second byte matters only when the lead stands alone: E0 needs A0 or
            // above, F0 needs 90 or above, while ED and F4 accept 80. A second byte that has
            // already arrived is kept and only 80 is added after it.
            std::string candidate(tail);
            while (candidate.size() < 4) {
                candidate.push_back(candidate.size() == 1 ? second : '\x80');
                pos = 0;
                if (text::decode_at(candidate, pos) && pos == candidate.size()) return back;
            }
        }
        // No continuation can complete this lead byte, so it is released at once for lossy
        // decoding instead of being held back for ever.
        return 0;
    }
    return 0;
}

// Most of a stream is ASCII, which needs no decoding.
bool is_ascii(std::string_view bytes) {
    // Combining all bytes with OR leaves the top bit set if a single byte had it.
    unsigned char any = 0;
    for (char c : bytes) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

std::string too_much(std::size_t limit) {
    return fmt::format("the event stream held more than {} MiB without ending an event", limit / (1024 * 1024));
}

}  // namespace

// Takes the stream in pieces cut anywhere and returns the events completed by this piece. An
// unfinished character waits in `undecoded_`, an unfinished line in `buffer_`, and an unfinished
// event in `event_` and `data_`. Once the limit has been passed the parser stays failed, and each
// later call returns the same error.
std::expected<std::vector<SseEvent>, std::string> SseParser::push(std::string_view bytes) {
    if (failed_) return std::unexpected(too_much(max_held_));
    std::string_view whole = bytes;
    if (!undecoded_.empty()) {
        undecoded_.append(bytes);
        whole = undecoded_;
    }
    std::size_t keep = unfinished_tail(whole);
    std::string_view complete = whole.substr(0, whole.size() - keep);
    // A line feed can only be in the new text: the buffer held none before.
    std::size_t search_from = buffer_.size();
    if (is_ascii(complete)) buffer_.append(complete);
    else buffer_.append(text::lossy_utf8(complete));
    // `whole` may be a view into `undecoded_`, so the tail is copied out before that string is
    // replaced.
    std::string rest(whole.substr(whole.size() - keep));
    undecoded_ = std::move(rest);

    std::vector<SseEvent> out;
    std::size_t start = 0;
    for (std::size_t feed = buffer_.find('\n', search_from); feed != std::string::npos;
         feed = buffer_.find('\n', start)) {
        // The line is a view into `buffer_`, which is why consumed text is erased only after the
        // loop.
        std::string_view line(buffer_.data() + start, feed - start);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        take_line(line, out);
        start = feed + 1;
        if (collected() > max_held_) break;
    }
    buffer_.erase(0, start);
    // The unfinished line and the unfinished event count together against the limit. On failure,
    // events completed earlier in the same piece are dropped with `out`.
    if (collected() > max_held_ || buffer_.size() + collected() > max_held_) {
        failed_ = true;
        buffer_.clear();
        buffer_.shrink_to_fit();
        return std::unexpected(too_much(max_held_));
    }
    return out;
}

// Applies one line to the event being collected; an empty line ends it. The lines "event: x",
// "data: a", "data: b" and an empty one give the event x with the data a and b, joined by a line
// feed.
void SseParser::take_line(std::string_view line, std::vector<SseEvent>& out) {
    if (line.empty()) {
        // `has_data_` tells an empty data line from none, so an event with one empty data line is
        // still delivered. An event name without data is delivered too.
        if (has_data_ || !event_.empty()) out.push_back(SseEvent{std::exchange(event_, {}), std::exchange(data_, {})});
        has_data_ = false;
        return;
    }
    if (line.front() == ':') return;
    // A line without a colon is a field name with an empty value.
    std::string_view field = line, value;
    if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        // Only one blank after the colon is removed; further ones belong to the value.
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        if (has_data_) data_.push_back('\n');
        data_.append(value);
        has_data_ = true;
    } else if (field == "event") {
        event_.assign(value);
    }
}

// Sorts an event into a registration request, a record change or nothing. A connect event whose
// data is unusable still asks for registration, with an empty client id; other events whose data
// is not JSON are skipped.
Reading read_event(const SseEvent& event) {
    if (event.event == kConnectEvent) {
        auto data = json::parse(event.data);
        return Register{data && data->is_object() ? json::text_or_empty(*data, "clientId") : std::string()};
    }
    // The topic up to the first slash is the collection: "cards/abc" and "cards" both give
    // "cards".
    std::string collection = event.event.substr(0, event.event.find('/'));
    if (collection.empty()) return Skip{};
    auto data = json::parse(event.data);
    if (!data) return Skip{};
    Event::Record record{std::move(collection), {}, nullptr};
    if (data->is_object()) {
        record.action = json::text_or_empty(*data, "action");
        if (auto found = data->find("record"); found != data->end()) record.record = *found;
    }
    return record;
}

// With a last wait of 4 seconds and a maximum of 5, a failure gives 5, while a healthy end goes
// back to the first back-off.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds last, Outcome outcome, const Timings& timings) {
    if (outcome == Outcome::healthy_end) return timings.first_backoff;
    return std::min(last * 2, timings.max_backoff);
}

// Compares how far both clocks moved since the previous check. With a margin of 10 seconds, a wall
// clock 60 seconds further on and a monotonic one 5 seconds further on mean sleep. The marks move
// at every check, so small differences do not add up.
Watch::Verdict Watch::check(WallTime wall, Instant now, const Timings& timings) {
    // A wall clock that was set back counts as no time passed.
    auto wall_elapsed = std::max(wall - wall_mark_, WallTime::duration::zero());
    auto monotonic_elapsed = now - monotonic_mark_;
    wall_mark_ = wall;
    monotonic_mark_ = now;
    if (wall_elapsed > monotonic_elapsed + timings.sleep_margin) return Verdict::slept;
    if (now - last_bytes_ > timings.silence_limit) return Verdict::silent;
    return Verdict::keep;
}

namespace {

// What one connection waits for, all on one queue so that a piece of the body and a tick
// that come together are both taken, in either order.
struct Opened {
    std::uint16_t status = 0;
};
struct Piece {
    std::string bytes;
};
struct Ended {};  // the request failed, or the body ended or broke off
struct Tick {};
using Signal = std::variant<Opened, Piece, Ended, Tick>;

// The stream is opened without an Authorization header; the session's token goes with the
// registration that `subscribe` sends.
http::Request stream_request(const std::string& base) {
    http::Request request;
    request.url = base + std::string(kPath);
    request.headers.push_back({"Accept", "text/event-stream"});
    return request;
}

// Sends the stream's answer on as signals. After each piece it waits until the connection
// has taken it, so a fast server fills the HTTP layer's bounded buffer, not the queue.
// `alive`, a copy of the task's event sender that goes last, keeps the receiver from seeing
// the end before this task's HTTP client has let go (the run time may stop right after).
rt::Task<void> read_stream([[maybe_unused]] rt::Sender<Event> alive, http::AsyncClient client, http::Request request,
                           rt::Sender<Signal> signals, std::shared_ptr<rt::Notify> taken) {
    auto opening = rt::http::stream(std::move(client), std::move(request));
    auto stream = co_await std::move(opening);
    if (!stream) {
        signals.send(Ended{});
        co_return;
    }
    // An answer outside 2xx is reported by its status and its body is left unread; `take` turns
    // that status into a failure.
    if (!signals.send(Opened{stream->head().status}) || !stream->head().success()) co_return;
    while (true) {
        auto piece = co_await stream->next();
        // A broken read and the regular end of the body are reported alike.
        if (!piece || !*piece) {
            signals.send(Ended{});
            co_return;
        }
        if (!signals.send(Piece{std::move(**piece)})) co_return;
        co_await taken->notified();
    }
}

rt::Task<void> tick([[maybe_unused]] rt::Sender<Event> alive, std::chrono::milliseconds interval, rt::Sender<Signal> signals) {
    rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor);
    while (true) {
        timer.expires_after(interval);
        co_await timer.async_wait(rt::asio::use_awaitable);
        // Sending fails once the connection's queue is gone, which is how the ticker ends.
        if (!signals.send(Tick{})) co_return;
    }
}

// One open connection: what it has read, whom it registered and how it is watched.
class Connection {
public:
    explicit Connection(std::shared_ptr<TaskState> state)
        : state_(std::move(state)), watch_(state_->clocks.wall(), state_->clocks.monotonic()) {}

    // The outcome when the signal ends the connection.
    rt::Task<std::optional<Outcome>> take(Signal signal) {
        if (auto* opened = std::get_if<Opened>(&signal)) {
            // The answer's head counts as a sign of life, so the silence limit starts again here.
            watch_.bytes_arrived(state_->clocks.monotonic());
            if (opened->status < 200 || opened->status > 299) co_return Outcome::failure;
            co_return std::nullopt;
        }
        if (auto* piece = std::get_if<Piece>(&signal)) {
            auto taking = take_piece(std::move(piece->bytes));
            co_return co_await std::move(taking);
        }
        if (std::holds_alternative<Ended>(signal)) co_return ended();
        auto checking = check();
        co_return co_await std::move(checking);
    }

private:
    // Whether a registration was accepted decides between a fresh and a growing back-off: a server
    // that takes connections but refuses registrations is retried ever more slowly, up to the
    // maximum.
    Outcome ended() const { return accepted_ ? Outcome::healthy_end : Outcome::failure; }

    rt::Task<std::optional<Outcome>> take_piece(std::string bytes) {
        watch_.bytes_arrived(state_->clocks.monotonic());
        auto events = parser_.push(bytes);
        // An event stream over the size limit is treated like one that ended.
        if (!events) co_return ended();
        for (SseEvent& event : *events) {
            auto taking = take_event(std::move(event));
            if (auto outcome = co_await std::move(taking)) co_return outcome;
        }
        co_return std::nullopt;
    }

    // Passes a record on, or registers the client id of a connect event. Another connect event on
    // the same stream replaces the id, registers again and reports `Connected` again.
    rt::Task<std::optional<Outcome>> take_event(SseEvent event) {
        Reading reading = read_event(event);
        if (auto* record = std::get_if<Event::Record>(&reading)) {
            if (!state_->events.send(Event{std::move(*record)})) co_return Outcome::stop;
            co_return std::nullopt;
        }
        auto* connect = std::get_if<Register>(&reading);
        if (!connect) co_return std::nullopt;
        client_id_ = std::move(connect->client_id);
        auto registering = subscribe(state_->pb, client_id_, state_->collections);
        auto token = co_await std::move(registering);
        if (!token) co_return Outcome::failure;
        // This is the token the accepted request carried, which may be newer than the one before
        // the call if `send_reporting_token` renewed it.
        subscription_token_ = std::move(*token);
        accepted_ = true;
        if (!state_->events.send(Event{Event::Connected{}})) co_return Outcome::stop;
        co_return std::nullopt;
    }

    // Runs at each tick. It looks first for a vanished receiver, then for sleep or silence, and
    // last for a session that has changed since the registration.
    rt::Task<std::optional<Outcome>> check() {
        if (state_->events.is_closed()) co_return Outcome::stop;
        switch (watch_.check(state_->clocks.wall(), state_->clocks.monotonic(), state_->timings)) {
            case Watch::Verdict::slept:
                // After sleep the connection is given up and the back-off starts afresh, whether
                // or not a registration had been accepted.
                co_return Outcome::healthy_end;
            case Watch::Verdict::silent:
                co_return ended();
            case Watch::Verdict::keep:
                break;
        }
        if (client_id_.empty()) co_return std::nullopt;
        auto reading = state_->pb->session();
        Session session = co_await std::move(reading);
        // Any backend call may have renewed the session meanwhile. The registration is then
        // repeated with the same client id and the new token, without a second `Connected`.
        if (session.token == subscription_token_) co_return std::nullopt;
        auto registering = subscribe(state_->pb, client_id_, state_->collections);
        auto token = co_await std::move(registering);
        if (!token) co_return Outcome::failure;
        subscription_token_ = std::move(*token);
        co_return std::nullopt;
    }

    std::shared_ptr<TaskState> state_;
    Watch watch_;
    SseParser parser_;
    std::string client_id_;
    std::string subscription_token_;
    bool accepted_ = false;
};

// The wait is doubled before it is used: with a first back-off of 1 second, repeated failures wait
// 2, 4 and 8 seconds, up to the maximum.
rt::Task<void> follow(std::shared_ptr<TaskState> state) {
    rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor);
    auto delay = state->timings.first_backoff;
    while (true) {
        auto connecting = run_once(state);
        Outcome outcome = co_await std::move(connecting);
        if (outcome == Outcome::stop) co_return;
        delay = next_backoff(delay, outcome, state->timings);
        if (state->events.is_closed()) co_return;
        timer.expires_after(delay);
        co_await timer.async_wait(rt::asio::use_awaitable);
    }
}

}  // namespace

// Registers the collections for one client id and returns the token that was accepted. Every
// failure becomes an empty result, since the callers only need to know that the connection must be
// given up.
rt::Task<std::optional<std::string>> subscribe(std::shared_ptr<Pb> pb, std::string client_id,
                                               std::vector<std::string> collections) {
    Json body = Json::object();
    body["clientId"] = std::move(client_id);
    body["subscriptions"] = std::move(collections);
    auto sending = pb->send_reporting_token("POST", std::string(kPath), std::move(body));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::nullopt;
    co_return std::move(sent->token);
}

rt::Task<Outcome> run_once(std::shared_ptr<TaskState> state) {
    // A receiver that went away during the back-off gets no new connection.
    if (state->events.is_closed()) co_return Outcome::stop;
    // The stream gets its own client, because the request time-out and body limit of the one in
    // `Pb` would cut off a long-lived answer; `Watch` looks for silence instead.
    http::Settings settings{std::string(kUserAgent), state->timings.connect_timeout, std::chrono::milliseconds{0},
                            std::nullopt};
    auto executor = co_await rt::asio::this_coro::executor;
    auto client = rt::http::client(executor, std::move(settings));
    if (!client) co_return Outcome::failure;
    Connection connection(state);  // the silence counts from here, before the request goes
    auto [signals, queue] = rt::channel<Signal>();
    auto taken = std::make_shared<rt::Notify>();
    http::Request request = stream_request(state->pb->base());
    auto reader =
        rt::spawn(executor, read_stream(state->events, std::move(*client), std::move(request), signals, taken));
    auto ticker = rt::spawn(executor, tick(state->events, state->timings.check_interval, signals));
    while (true) {
        auto signal = co_await queue.receive();
        if (!signal) co_return Outcome::failure;
        bool was_piece = std::holds_alternative<Piece>(*signal);
        auto taking = connection.take(std::move(*signal));
        if (auto outcome = co_await std::move(taking)) co_return *outcome;
        // The reader may fetch the next piece only now, after the events of this one have been
        // handled, any registration included.
        if (was_piece) taken->notify_one();
    }
}

std::pair<Realtime, rt::Receiver<Event>> spawn(rt::asio::any_io_executor executor, std::shared_ptr<Pb> pb,
                                               std::vector<std::string> collections, Timings timings, Clocks clocks) {
    auto [events, receiver] = rt::channel<Event>();
    // One state serves all successive connections, so the event channel outlasts each of them and
    // the receiver notices a reconnection only by a new `Connected`.
    auto state = std::make_shared<TaskState>(
        TaskState{std::move(pb), std::move(collections), std::move(events), timings, std::move(clocks)});
    return {Realtime(rt::spawn(executor, follow(std::move(state)))), std::move(receiver)};
}

}  // namespace vesparol_agent_host::pb::realtime
