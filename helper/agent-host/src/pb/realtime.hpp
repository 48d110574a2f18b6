#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/channel.hpp"
#include "agent-host/src/rt/task.hpp"
#include "common/json.hpp"

// Following the workspace backend in real time over its server-sent event stream: one task
// per agent host opens the stream, registers the stream's client for a list of collections,
// keeps that registration in step with the session token, watches for silence and for the
// computer's sleep, reconnects with back-off, and hands every record change on.
//
// The stream's protocol is kept free of I/O here (the parser, the reading of an event, the
// watch and the back-off); the task only carries out what they decide.
namespace vesparol_agent_host::pb::realtime {

using Json = vesparol_common::json::Json;
using WallTime = std::chrono::system_clock::time_point;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kPath = "/api/realtime";
inline constexpr std::string_view kConnectEvent = "PB_CONNECT";
// What a connection's parser may hold at once (the unfinished line and the event being
// collected); a stream that needs more is cut off.
inline constexpr std::size_t kMaxHeldBytes = std::size_t{32} * 1024 * 1024;

struct Timings {
    // The wait before reconnecting: the first, doubled after each failure up to the most.
    std::chrono::milliseconds first_backoff{1'000};
    std::chrono::milliseconds max_backoff{30'000};
    // How often an open connection is checked.
    std::chrono::milliseconds check_interval{15'000};
    // Longer than this without a byte of the answer ends the connection.
    std::chrono::milliseconds silence_limit{330'000};
    // The wall clock running ahead of the monotonic one by more than this means the computer
    // slept (or its clock was set forward), and the stream is likely dead.
    std::chrono::milliseconds sleep_margin{30'000};
    std::chrono::milliseconds connect_timeout{10'000};
};

// The monotonic clock stops while the computer sleeps, as the macOS one does; the wall clock
// does not.
struct Clocks {
    std::function<WallTime()> wall = [] { return std::chrono::system_clock::now(); };
    std::function<Instant()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

// What the receiver gets.
struct Event {
    // A change of a record in a followed collection. `action` is empty and `record` null
    // when the event carries none.
    struct Record {
        std::string collection;
        std::string action;
        Json record;
        friend bool operator==(const Record&, const Record&) = default;
    };
    // Sent after each accepted registration that follows the stream's "PB_CONNECT".
    struct Connected {
        friend bool operator==(const Connected&, const Connected&) = default;
    };

    std::variant<Record, Connected> value;
    friend bool operator==(const Event&, const Event&) = default;
};

// One complete server-sent event: its "event" name (empty when it had none) and its "data"
// lines joined by line feeds (empty when it had none).
struct SseEvent {
    std::string event;
    std::string data;
    friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// Reads one connection's stream as it arrives, piece by piece. The bytes are decoded as one
// continuous UTF-8 stream (a character split between pieces arrives whole; invalid bytes
// become U+FFFD). A line ends only at a line feed; carriage returns at its end are dropped.
class SseParser {
public:
    explicit SseParser(std::size_t max_held = kMaxHeldBytes) : max_held_(max_held) {}

    // The events this piece completes, in order. Fails, for good, once the unfinished line
    // and the event being collected would hold more than `max_held` bytes together.
    std::expected<std::vector<SseEvent>, std::string> push(std::string_view bytes);

private:
    void take_line(std::string_view line, std::vector<SseEvent>& out);
    std::size_t collected() const { return event_.size() + data_.size(); }

    std::size_t max_held_;
    std::string undecoded_;  // the start of a character whose last bytes are still to come
    std::string buffer_;     // decoded text not yet ended by a line feed
    std::string event_;
    std::string data_;  // the data lines so far, joined by line feeds
    bool has_data_ = false;
    bool failed_ = false;
};

// What one completed event of the stream asks of the task.
struct Skip {
    friend bool operator==(const Skip&, const Skip&) = default;
};
// "PB_CONNECT": register this client id (empty when the data named none as text).
struct Register {
    std::string client_id;
    friend bool operator==(const Register&, const Register&) = default;
};
using Reading = std::variant<Skip, Register, Event::Record>;

// A record change names its collection before any slash of the event name; an empty
// collection or data that is not JSON is skipped.
Reading read_event(const SseEvent& event);

// How one connection ended.
enum class Outcome {
    stop,         // the receiver is gone: the task ends
    healthy_end,  // reconnect after the first back-off
    failure,      // reconnect after a doubled back-off
};

// The wait before the next connection, given the last wait and how the connection ended.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds last, Outcome outcome, const Timings& timings);

// Watches one open connection for silence and for the computer's sleep. The silence is
// counted from sending the stream request, so headers that never come end it too.
class Watch {
public:
    enum class Verdict {
        keep,
        slept,   // the wall clock ran ahead of the monotonic one by more than the margin
        silent,  // no byte for more than the silence limit
    };

    Watch(WallTime wall, Instant now) : wall_mark_(wall), monotonic_mark_(now), last_bytes_(now) {}

    void bytes_arrived(Instant now) { last_bytes_ = now; }
    // At each check; moves both marks to now. A wall clock set back counts as no time.
    Verdict check(WallTime wall, Instant now, const Timings& timings);

private:
    WallTime wall_mark_;
    Instant monotonic_mark_;
    Instant last_bytes_;
};

// ---- The subscription task ----

// The handle of the subscription task. Dropping it aborts the task wherever it waits: the
// open stream and any pending registration go with it, and nothing more is sent.
class Realtime {
public:
    explicit Realtime(rt::JoinHandle<void> task) : task_(std::move(task)) {}
    // The task has ended: its receiver went away, or it was aborted.
    bool finished() const { return task_.is_finished(); }

private:
    rt::JoinHandle<void> task_;
};

// What the task keeps across connections.
struct TaskState {
    std::shared_ptr<Pb> pb;
    std::vector<std::string> collections;
    rt::Sender<Event> events;
    Timings timings;
    Clocks clocks;
};

// Starts following `collections` on a task of `executor`'s run time; it connects at once
// and never fails. Its events arrive on the receiver in stream order, which sees the end
// once the task ends.
std::pair<Realtime, rt::Receiver<Event>> spawn(rt::asio::any_io_executor executor, std::shared_ptr<Pb> pb,
                                               std::vector<std::string> collections, Timings timings = {},
                                               Clocks clocks = {});

// Registers the stream's client for the collections through the backend client (with its
// renewal and retry). The session token that the accepted registration carried, or none.
rt::Task<std::optional<std::string>> subscribe(std::shared_ptr<Pb> pb, std::string client_id,
                                               std::vector<std::string> collections);

// One connection, from sending the stream request to its end.
rt::Task<Outcome> run_once(std::shared_ptr<TaskState> state);

}  // namespace vesparol_agent_host::pb::realtime
