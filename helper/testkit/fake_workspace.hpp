#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace httplib {
class Server;
class DataSink;
}

namespace vesparol_testkit {

class FakeRealtime;

// One request as the fake workspace received it.
struct Recorded {
    std::string method;
    std::string target;  // as sent: path and query, still percent-encoded
    std::string path;    // the path part of `target`, still percent-encoded
    std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;
    int remote_port = 0;  // tells one connection from another
    std::chrono::steady_clock::time_point at{};  // when it arrived, before any answer

    // First match; header names compare without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> param(std::string_view name) const;
    // The body parsed strictly; a test failure (and null) when it is not JSON.
    vesparol_common::json::Json json() const;
};

// How the fake answers one request.
struct Answer {
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};
    // Waited before answering (cut short when the fake goes away).
    std::chrono::milliseconds delay{0};
    // Keeps the request open, as a long poll does, until the test calls release(). A
    // streamed answer is held after its first piece instead.
    bool hold = false;
    // Sent as a chunked body, one chunk per piece, instead of `body`.
    std::vector<std::string> pieces{};
    // Waited between two pieces (cut short when the fake goes away).
    std::chrono::milliseconds piece_gap{0};
    // The connection is dropped after the pieces instead of ending the body.
    bool cut_off = false;
    // Writes the body while the answer stays open (an event stream): called again and again
    // on the answering thread until it returns false or ends the sink.
    std::function<bool(httplib::DataSink&)> stream{};
    // Writes the body from `offset` on, called again and again on the answering thread:
    // with `provided_length` as the announced length of the body, else chunked (it then
    // ends the sink itself). False drops the connection.
    std::function<bool(std::uint64_t offset, httplib::DataSink&)> provide{};
    std::optional<std::uint64_t> provided_length{};

    static Answer json(int status, const vesparol_common::json::Json& body);
    static Answer json(const vesparol_common::json::Json& body) { return json(200, body); }
    static Answer empty(int status);
    static Answer text(int status, std::string body, std::string content_type = "text/plain");
    static Answer streamed(std::vector<std::string> pieces, std::string content_type = "text/plain");

    Answer& after(std::chrono::milliseconds wait) & {
        delay = wait;
        return *this;
    }
    Answer&& after(std::chrono::milliseconds wait) && {
        delay = wait;
        return std::move(*this);
    }
    Answer& held() & {
        hold = true;
        return *this;
    }
    Answer&& held() && {
        hold = true;
        return std::move(*this);
    }
};

using Responder = std::function<Answer(const Recorded&)>;

// The error shapes the workspace answers with: the record API's {"message", "data"}, and the
// service's {"detail": text} and {"detail": {"message"}}.
Answer error_answer(int status, std::string message,
                    vesparol_common::json::Json data = vesparol_common::json::Json::object());
Answer detail_answer(int status, std::string text);
Answer detail_message_answer(int status, std::string message);

// A workspace on 127.0.0.1 and a port of its own, for every suite that talks to one.
//
// Answers are scripted per method and path. A path is matched segment by segment against
// the request's path as sent (percent-encoded); a segment "*" matches any one segment and a
// last segment "**" matches the rest of the path (one or more segments). The method "*"
// matches any method. Scripts are tried in the order they were first made; the first one
// whose pattern matches and that has an answer ready answers: its queue of one-off answers
// first, then its default. A request nothing answers gets 404 with a "detail" that names it.
class FakeWorkspace {
public:
    struct Options {
        // Off: every connection carries one request and is closed after its answer, so the
        // fake never waits on an idle connection when it goes away. On: connections stay
        // open for more requests (up to 1 s idle); clients should then close theirs before
        // the fake goes away, or its destructor waits that second.
        bool keep_alive = false;
    };

    FakeWorkspace() : FakeWorkspace(Options{}) {}
    explicit FakeWorkspace(Options options);
    ~FakeWorkspace();
    FakeWorkspace(const FakeWorkspace&) = delete;
    FakeWorkspace& operator=(const FakeWorkspace&) = delete;

    // Connections the kernel dropped at the fake's accept queue since it started, each
    // retried by its client a second later. It listens with a backlog of 512 and answers
    // with TCP_NODELAY, so a benchmark measures its client, not the fake's door.
    std::uint64_t listen_drops() const;

    // "http://127.0.0.1:PORT", the form a normalised workspace address takes.
    const std::string& address() const { return address_; }
    int port() const { return port_; }

    // Adds a one-off answer to the queue of this method and path.
    void script(std::string method, std::string path, Answer answer);
    // The answer for every request of this method and path once its queue is empty.
    void script_default(std::string method, std::string path, Answer answer);
    // The same with an answer computed from the request.
    void script_default(std::string method, std::string path, Responder responder);

    // Every request received so far, in the order they arrived.
    std::vector<Recorded> requests() const;
    // Those of one method and path (a pattern as for scripts).
    std::vector<Recorded> requests(std::string_view method, std::string_view path) const;
    // Waits until at least `count` requests have arrived; false when the time ran out.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // How many requests a held answer keeps open right now.
    std::size_t held_count() const;
    // Waits until at least `count` requests are held; false when the time ran out.
    bool wait_for_held(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Lets every request held now go on with its answer.
    void release();

    // Forgets the recorded requests (scripts stay).
    void clear_requests();
    // Every request so far, a line each (method, target and the body's first characters), for
    // a test's failure message.
    std::string request_lines(std::size_t body_chars = 200) const;

    // ---- The backend: session tokens and record collections ----

    // From now on a request below "/api/" must carry a live minted token bare and one below
    // "/v1/" must carry "Bearer {token}" (the helpers' own "/v1/helpers/" calls aside, which
    // the place's secret authorises); anything else there answers 401 {"message", "data": {}}
    // before any script is asked.
    void require_tokens(bool on = true);
    // A new token for `user` that runs out at `exp` (seconds since the epoch), live until
    // revoked; the fake itself never looks at the expiry.
    std::string mint_token(std::string_view user, std::uint64_t exp);
    // The same, an hour ahead of now.
    std::string mint_token(std::string_view user);
    void revoke(std::string_view token);

    // Makes a record collection, served below "/api/collections/{name}/records" (list, get,
    // create, update, delete) and "/api/batch" where no script answers. A list reads page,
    // perPage, sort, fields and a filter of "field = 'text'" and "field >= 'text'" conditions
    // joined by "&&"; a field may be a dotted path into objects ("backend.card"), and two texts
    // that both read as ISO times compare as times. A read takes fields too.
    // A created record without an "id" gets one.
    void add_collection(std::string name, std::vector<vesparol_common::json::Json> records = {});
    // The collection's records as they stand, in the order they were made.
    std::vector<vesparol_common::json::Json> records(std::string_view collection) const;
    // Creates a record as a person's screen would, over HTTP, so that whoever follows the
    // collection hears of it; the answer's record, or null (and a test failure) when refused.
    vesparol_common::json::Json post_record(std::string_view collection, const vesparol_common::json::Json& body);

    // The realtime event stream below "/api/realtime" (fake_realtime.hpp), made on first use.
    FakeRealtime& realtime();

    // ---- What the chat relay leans on (fake_workspace_relay.cpp) ----

    // From now on a created record gets "created" (unless it brings one) and every written
    // record "updated", in the backend's form "2024-05-01 12:00:00.000Z".
    void stamp_writes(bool on = true);
    // From now on every record change (create, update, delete; a batch's once it is applied,
    // each in order) goes out on the realtime stream as the backend sends it.
    void push_changes(bool on = true);
    // One record change as it goes out.
    struct Change {
        std::string collection;
        std::string action;
        vesparol_common::json::Json record;
    };

    // The kickoff service below "/v1/agent-kickoffs/": GET "mine" answers {"items": the
    // kickoffs nobody holds}; POST "{id}/claim" {"device": D} gives the first device
    // {"claimed": true, "device": D} and every later call, the winner's too, {"claimed": false,
    // "device": winner}; POST "{id}/defer" {"reason"} frees the kickoff, keeping the reason
    // on it. An unknown id answers 404.
    void add_kickoffs(std::vector<vesparol_common::json::Json> kickoffs);
    // The kickoffs as they stand, each with "claimed_by" (empty while free).
    std::vector<vesparol_common::json::Json> kickoffs() const;

    // The service calls of turns (fake_workspace_turns.cpp), each answered as the workspace
    // does unless a script of the same method and pattern answers first:
    //   POST "/v1/agent-kickoffs/*/permission": {"question": {"id": `question_id`}} for a body
    //     whose "phase" is "ask", {} for any other;
    //   POST "/v1/cards/*/heartbeat", PUT "/v1/cards/*/questions/*",
    //   POST "/v1/agent-runs/card/*/usage": {}.
    void serve_turn_calls(std::string question_id = "q1");
    static constexpr const char* kPermissionPath = "/v1/agent-kickoffs/*/permission";
    static constexpr const char* kHeartbeatPath = "/v1/cards/*/heartbeat";
    static constexpr const char* kQuestionPath = "/v1/cards/*/questions/*";
    static constexpr const char* kUsagePath = "/v1/agent-runs/card/*/usage";

    // Every route a running agent host touches (fake_workspace_hosting.cpp), for the person
    // "u1" with the agent "a1" ("Ada"), the board "b1" and its card "c1" ("ABC-1", "Fix
    // login"): the preferences record (with `locale` as its "locale"; none at all without
    // one), the chat sessions and messages, the cards, runs, questions and change requests,
    // the agent list, what a session opens with (the token check GET "/v1/users/me", the
    // preamble, with the task "ABC-1" on branch "task/ABC-1" for "c1", and the board join),
    // the kickoff service (no kickoffs yet), the turns' calls, stamped writes and the realtime
    // stream, to which every change is pushed.
    void serve_hosting(std::optional<vesparol_common::json::Json> locale = vesparol_common::json::Json("en"));

    // A fault for the next request of this method and path (a pattern as for scripts); each
    // seeded fault strikes once, in the order seeded.
    struct Fault {
        enum class Kind {
            Unavailable,  // 503 before anything is applied
            Dropped,      // applied, then the connection closes without a whole answer
            Delayed,      // applied, answered after `delay`
        };
        Kind kind = Kind::Unavailable;
        std::chrono::milliseconds delay{0};
    };
    void seed_fault(std::string method, std::string path, Fault fault);
    // From now on each request of this method and path (a pattern as for scripts) meets the
    // fault with probability `rate`, drawn from a generator seeded with `seed`, once no
    // seeded fault strikes it. Rates of several calls are tried in the order given.
    void fault_rate(std::string method, std::string path, Fault fault, double rate, std::uint32_t seed);
    // How many requests a rate has struck so far, in the order the rates were given.
    std::vector<std::size_t> rate_strikes() const;

    // ---- Workspace files (fake_workspace_files.cpp) ----

    // How GET "/api/files/**" answers from now on: `size` generated bytes (`file_byte`),
    // announced with a Content-Length or sent chunked. A held body sends its first piece,
    // then waits for release() (or the fake's end).
    struct FileBody {
        std::uint64_t size = 0;
        bool with_length = true;
        bool held = false;
    };
    void serve_files(FileBody body);
    // Byte `index` of every generated file body: a pattern in which a lost, doubled or
    // moved piece shows.
    static char file_byte(std::uint64_t index);

private:
    struct Route {
        std::string method;
        std::vector<std::string> pattern;
        std::vector<Answer> queue;
        Responder fallback;
    };

    Answer answer_for(const Recorded& request);
    Answer scripted_or_served(const Recorded& request, std::optional<Fault>& fault);
    // The first seeded fault that matches, taken off the list; under `mutex_`.
    std::optional<Fault> take_fault(const Recorded& request);
    // Counts the caller as held until the next release() or the fake's end.
    void hold_until_released(std::unique_lock<std::mutex>& lock);
    Route& route(std::string method, std::string_view path);

    // The backend's share (fake_workspace_backend.cpp), under its own lock.
    using Collections = std::map<std::string, std::vector<vesparol_common::json::Json>, std::less<>>;
    std::optional<Answer> refuse_unauthorised(const Recorded& request) const;
    std::optional<Answer> serve_records(const Recorded& request);
    std::optional<Answer> serve_kickoffs(const Recorded& request);
    // Sends the changes out on the realtime stream when pushes are on; under `backend_mutex_`,
    // so that they go out in the order they were made.
    void push(const std::vector<Change>& changes);
    bool stamp_writes_ = false;
    bool push_changes_ = false;
    bool kickoffs_on_ = false;
    std::vector<vesparol_common::json::Json> kickoffs_;
    mutable std::mutex backend_mutex_;
    bool tokens_required_ = false;
    std::set<std::string, std::less<>> live_tokens_;
    Collections collections_;
    std::uint64_t records_made_ = 0;
    std::uint64_t tokens_made_ = 0;

    std::unique_ptr<FakeRealtime> realtime_;
    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
    int listening_ = -1;
    std::string address_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Route> routes_;
    std::vector<Recorded> requests_;
    std::vector<std::pair<std::pair<std::string, std::vector<std::string>>, Fault>> faults_;
    struct RateFault {
        std::string method;
        std::vector<std::string> pattern;
        Fault fault;
        double rate = 0;
        std::mt19937 random;
        std::size_t strikes = 0;
    };
    std::vector<RateFault> rate_faults_;
    std::size_t held_ = 0;
    std::size_t releases_ = 0;
    bool stopping_ = false;
};

}  // namespace vesparol_testkit
