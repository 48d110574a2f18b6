/*
 * Serves an event stream and its registration endpoint through default handlers placed in a
 * FakeWorkspace. A GET adds a `Stream` with its connect event already queued, a POST binds
 * collections to it by client id, and `push_record` queues bytes for the streams that match. Test
 * threads and answering threads share one `State` under its mutex, and both `State::write` and the
 * waiting methods sleep on `changed`. A closed stream stays in the list with `open` cleared, so
 * totals and client ids go on counting.
 */
#include "testkit/fake_realtime.hpp"

#include <algorithm>
#include <utility>

#include <httplib.h>
#include <fmt/format.h>

#include "testkit/fake_workspace.hpp"

namespace vesparol_testkit {

namespace json = vesparol_common::json;
using json::Json;

namespace {

constexpr std::string_view kPath = "/api/realtime";

Answer record_error(int status, std::string message) {
    return Answer::json(status, {{"message", std::move(message)}, {"data", Json::object()}});
}

// The body's two keys in this order: a text client id and the collection names.
bool read_registration(std::string_view body, std::string& client_id, std::vector<std::string>& subscriptions) {
    auto parsed = json::parse_strict(body);
    // Exactly two members are accepted, so a body with an extra key is refused even when the two
    // expected ones are right.
    if (!parsed || !parsed->is_object() || parsed->size() != 2) return false;
    auto first = parsed->begin();
    auto second = std::next(first);
    if (first.key() != "clientId" || !first->is_string()) return false;
    if (second.key() != "subscriptions" || !second->is_array()) return false;
    for (const Json& name : *second) {
        if (!name.is_string()) return false;
        // Names are added as they are read, so a false return can leave some behind: for ["a", 3]
        // the caller keeps "a", and the refused registration is recorded with it. `client_id` is
        // set only on success.
        subscriptions.push_back(name.get<std::string>());
    }
    client_id = first->get<std::string>();
    return true;
}

}  // namespace

// `ended` says that the test wants the body finished, `open` that the answering side has not
// finished it yet. A stream is both until `write` has sent what was queued. All fields are guarded
// by the mutex of `State`.
struct FakeRealtime::Stream {
    std::string client_id;
    std::vector<std::string> subscriptions;
    std::deque<std::string> queue;
    bool ended = false;
    bool open = true;
};

// Lives apart from FakeRealtime under a shared_ptr, so a stream still being answered can go on
// using it after the fake is gone.
struct FakeRealtime::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::shared_ptr<Stream>> streams;
    std::deque<int> stream_refusals;
    std::deque<int> registration_refusals;
    std::vector<Registration> registrations;
    std::vector<std::chrono::steady_clock::time_point> request_times;
    bool closed = false;

    // The caller must hold `mutex`; taking it here would lock it twice, as the callers already
    // have it.
    std::size_t open_count() const {
        return static_cast<std::size_t>(
            std::count_if(streams.begin(), streams.end(), [](const auto& stream) { return stream->open; }));
    }

    // One turn of a stream's body on the fake's answering thread: waits for bytes or the end.
    static bool write(const std::shared_ptr<State>& state, const std::shared_ptr<Stream>& stream,
                      httplib::DataSink& sink) {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return !stream->queue.empty() || stream->ended || state->closed; });
        // The queue is looked at before the end flags, so bytes pushed ahead of `end_streams` or
        // `close` are still sent, and the body finishes on a later turn, once nothing is queued.
        if (stream->queue.empty()) {
            stream->open = false;
            state->changed.notify_all();
            lock.unlock();
            sink.done();
            return true;
        }
        std::string bytes;
        for (const std::string& piece : stream->queue) bytes += piece;
        stream->queue.clear();
        // The lock is let go during the network write, so a slow client holds up neither the test
        // nor the other streams.
        lock.unlock();
        if (sink.write(bytes.data(), bytes.size())) return true;
        // The write failed, so the client is gone and the bytes taken from the queue are lost.
        // Clearing `open` and notifying is what lets `wait_for_open_streams_at_most` see it.
        lock.lock();
        stream->open = false;
        state->changed.notify_all();
        return false;
    }

    // Takes the shared_ptr rather than being a plain member, because the answer's stream function
    // runs after this returns and must keep the state alive.
    static Answer open_stream(const std::shared_ptr<State>& self) {
        State& state = *self;
        std::lock_guard lock(state.mutex);
        state.request_times.push_back(std::chrono::steady_clock::now());
        // Checked before the scripted refusals, so a closed fake uses none of them up.
        if (state.closed) return record_error(503, "The fake workspace is going away.");
        if (!state.stream_refusals.empty()) {
            int status = state.stream_refusals.front();
            state.stream_refusals.pop_front();
            return record_error(status, "The fake workspace refused the stream.");
        }
        auto stream = std::make_shared<Stream>();
        // With two streams opened before, the next is "c3". Streams are not removed from the list,
        // so an id does not come back, and a refused request takes no number.
        stream->client_id = fmt::format("c{}", state.streams.size() + 1);
        // The first stream gets the lines `id:c1`, `event:PB_CONNECT` and
        // `data:{"clientId":"c1"}`, then the blank line that ends an event. Queueing it before the
        // stream joins the list keeps it ahead of anything a test pushes.
        stream->queue.push_back(fmt::format("id:{0}\nevent:PB_CONNECT\ndata:{{\"clientId\":\"{0}\"}}\n\n", stream->client_id));
        state.streams.push_back(stream);
        state.changed.notify_all();
        Answer answer;
        answer.content_type = "text/event-stream";
        answer.stream = [self, stream](httplib::DataSink& sink) { return write(self, stream, sink); };
        return answer;
    }

    Answer register_client(const Recorded& request) {
        // Held to the end, so the stream found below cannot be marked closed before its
        // collections are bound.
        std::lock_guard lock(mutex);
        Registration registration;
        registration.token = request.header("Authorization").value_or("");
        registration.body = request.body;
        // The checks run in a lambda called on the spot, so that every early return still reaches
        // the recording below. Their order matters: a request with a bad token or body does not
        // use up a scripted refusal.
        Answer answer = [&] {
            if (registration.token.empty() || registration.token.starts_with("Bearer "))
                return record_error(401, "The request requires valid record authorization token.");
            if (!read_registration(request.body, registration.client_id, registration.subscriptions))
                return record_error(400, "Failed to load the submitted data due to invalid formatting.");
            if (!registration_refusals.empty()) {
                int status = registration_refusals.front();
                registration_refusals.pop_front();
                return record_error(status, "The fake workspace refused the registration.");
            }
            // A stream that was ended but not yet drained still counts as open here. Binding
            // replaces the earlier collections instead of adding to them, so an empty list
            // unsubscribes the client.
            auto found = std::find_if(streams.begin(), streams.end(), [&](const auto& stream) {
                return stream->open && stream->client_id == registration.client_id;
            });
            if (found == streams.end()) return record_error(404, "Missing or invalid client id.");
            (*found)->subscriptions = registration.subscriptions;
            return Answer::empty(204);
        }();
        registration.status = answer.status;
        registrations.push_back(std::move(registration));
        changed.notify_all();
        return answer;
    }
};

FakeRealtime::FakeRealtime(FakeWorkspace& workspace) : state_(std::make_shared<State>()) {
    // The workspace keeps the handlers, so they hold only a weak pointer: they do not keep the
    // state alive, and answer 503 once it is gone.
    std::weak_ptr<State> weak = state_;
    workspace.script_default("GET", std::string(kPath), [weak](const Recorded&) {
        auto state = weak.lock();
        return state ? State::open_stream(state) : record_error(503, "The fake workspace is going away.");
    });
    workspace.script_default("POST", std::string(kPath), [weak](const Recorded& request) {
        auto state = weak.lock();
        return state ? state->register_client(request) : record_error(503, "The fake workspace is going away.");
    });
}

FakeRealtime::~FakeRealtime() { close(); }

std::size_t FakeRealtime::push_record(std::string_view collection, std::string_view action, const Json& record) {
    Json data = Json::object();
    data["action"] = action;
    data["record"] = record;
    std::string bytes = fmt::format("event: {}\ndata: {}\n\n", collection, json::compact(data));
    std::lock_guard lock(state_->mutex);
    // Counts the streams the event was queued for, not those that received it: a client that has
    // left is included until a write to it fails.
    std::size_t sent = 0;
    for (const auto& stream : state_->streams) {
        if (!stream->open || stream->ended) continue;
        if (std::find(stream->subscriptions.begin(), stream->subscriptions.end(), collection) ==
            stream->subscriptions.end())
            continue;
        stream->queue.push_back(bytes);
        ++sent;
    }
    state_->changed.notify_all();
    return sent;
}

void FakeRealtime::push_raw(std::string bytes) {
    std::lock_guard lock(state_->mutex);
    // Subscriptions are not looked at, so a stream that has not registered gets the bytes too.
    for (const auto& stream : state_->streams)
        if (stream->open && !stream->ended) stream->queue.push_back(bytes);
    state_->changed.notify_all();
}

void FakeRealtime::end_streams() {
    std::lock_guard lock(state_->mutex);
    // Touches only the streams opened so far; a later GET opens a new one as usual, unlike after
    // `close`.
    for (const auto& stream : state_->streams) stream->ended = true;
    state_->changed.notify_all();
}

void FakeRealtime::refuse_next_stream(int status) {
    std::lock_guard lock(state_->mutex);
    // Refusals queue up, one request each: after calls with 500 and 503, the next stream request
    // gets 500, the one after it 503, and the third a stream.
    state_->stream_refusals.push_back(status);
}

void FakeRealtime::refuse_next_registration(int status) {
    std::lock_guard lock(state_->mutex);
    state_->registration_refusals.push_back(status);
}

std::vector<std::chrono::steady_clock::time_point> FakeRealtime::stream_request_times() const {
    std::lock_guard lock(state_->mutex);
    return state_->request_times;
}

std::size_t FakeRealtime::streams_opened() const {
    std::lock_guard lock(state_->mutex);
    return state_->streams.size();
}

std::size_t FakeRealtime::open_streams() const {
    std::lock_guard lock(state_->mutex);
    return state_->open_count();
}

std::vector<FakeRealtime::Registration> FakeRealtime::registrations() const {
    std::lock_guard lock(state_->mutex);
    return state_->registrations;
}

bool FakeRealtime::wait_for_streams(std::size_t opened, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The condition is tested before sleeping, so a count already reached returns at once. The
    // result is false if it is still not met at the timeout.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->streams.size() >= opened; });
}

bool FakeRealtime::wait_for_registrations(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->registrations.size() >= count; });
}

bool FakeRealtime::wait_for_open_streams_at_most(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->open_count() <= count; });
}

void FakeRealtime::close() {
    std::lock_guard lock(state_->mutex);
    // Wakes every waiting `write`, which sends what is queued and then ends its body. Later stream
    // requests get 503.
    state_->closed = true;
    state_->changed.notify_all();
}

}  // namespace vesparol_testkit
