#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace vesparol_testkit {

class FakeWorkspace;

// The workspace backend's realtime event stream, served by a FakeWorkspace below
// "/api/realtime" (made by `FakeWorkspace::realtime()`).
//
// GET "/api/realtime" opens a stream: 200, "text/event-stream", chunked, whose first event
// names its client id ("c1", "c2", ... in the order streams open) as "PB_CONNECT", followed by
// whatever the test pushes. POST "/api/realtime" registers a client: it wants a bare token
// in "Authorization" (401 otherwise) and a body {"clientId": text, "subscriptions": [texts]}
// (400 otherwise), binds the collections to that client's stream and answers 204, or 404
// for a client id no open stream has. Open streams end when the fake goes away.
class FakeRealtime {
public:
    // One registration as received, accepted or not.
    struct Registration {
        std::string client_id;
        std::vector<std::string> subscriptions;
        std::string token;  // the "Authorization" value as sent
        std::string body;   // as sent
        int status = 0;     // what the fake answered
    };

    explicit FakeRealtime(FakeWorkspace& workspace);
    ~FakeRealtime();
    FakeRealtime(const FakeRealtime&) = delete;
    FakeRealtime& operator=(const FakeRealtime&) = delete;

    // Writes `event: {collection}\ndata: {"action":…,"record":…}\n\n` to every open stream
    // subscribed to the collection; how many streams it went to.
    std::size_t push_record(std::string_view collection, std::string_view action,
                            const vesparol_common::json::Json& record);
    // Writes the bytes as given to every open stream.
    void push_raw(std::string bytes);
    // Ends the body of every open stream, as a server that closes the stream does.
    void end_streams();
    // The next stream request is answered with this status and no stream.
    void refuse_next_stream(int status);
    // The next registration is answered with this status and a record-API error body.
    void refuse_next_registration(int status);

    // When each stream request arrived, refused ones included.
    std::vector<std::chrono::steady_clock::time_point> stream_request_times() const;
    // Streams opened so far (ended ones included), and those still open.
    std::size_t streams_opened() const;
    std::size_t open_streams() const;
    std::vector<Registration> registrations() const;
    bool wait_for_streams(std::size_t opened, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool wait_for_registrations(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until no more than `count` streams are open (the client's end is seen only when a
    // write to it fails, so push something first to find out).
    bool wait_for_open_streams_at_most(std::size_t count,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Ends every open stream for good; the fake calls it before it stops.
    void close();

private:
    struct Stream;
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vesparol_testkit
