#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.hpp"
#include "common/json.hpp"

// The blocking client of a workspace's service API for helpers: pairing, the helper's own
// record, the manifest and icons, the job long poll and the job reports, and update offers.
namespace vesparol_helper::api {

using Json = vesparol_common::json::Json;

// A failed call. The variants are told apart by `kind`; `code` is set for Status alone.
struct ApiError {
    enum class Kind { Unauthorized, Status, Unreachable };

    Kind kind = Kind::Unreachable;
    std::string message;
    std::uint16_t code = 0;

    // The workspace refused the secret (401); the message is the service's.
    static ApiError unauthorized(std::string message) { return {Kind::Unauthorized, std::move(message), 0}; }
    // Any other status outside 200 to 299, with the service's message.
    static ApiError status(std::uint16_t code, std::string message) { return {Kind::Status, std::move(message), code}; }
    // No answer, an unreadable one, or a successful answer that is not JSON.
    static ApiError unreachable(std::string message) { return {Kind::Unreachable, std::move(message), 0}; }

    bool is_status(std::uint16_t wanted) const { return kind == Kind::Status && code == wanted; }
    // "{message}", "the workspace answered {code}: {message}" or "could not reach the workspace: {message}".
    std::string text() const;

    friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The outcome of one job long poll.
struct NextJob {
    enum class Kind { Idle, Job, Recheck };
    Kind kind = Kind::Idle;
    Json job;  // the job record when kind is Job, else null

    static NextJob idle() { return {Kind::Idle, nullptr}; }
    static NextJob of(Json job) { return {Kind::Job, std::move(job)}; }
    static NextJob recheck() { return {Kind::Recheck, nullptr}; }
    friend bool operator==(const NextJob&, const NextJob&) = default;
};

// One look at a pending pairing.
struct Pairing {
    enum class Kind { Waiting, Approved, Gone };
    Kind kind = Kind::Waiting;
    Json helper;  // the approved helper's record when kind is Approved, else null

    static Pairing waiting() { return {Kind::Waiting, nullptr}; }
    static Pairing approved(Json helper) { return {Kind::Approved, std::move(helper)}; }
    static Pairing gone() { return {Kind::Gone, nullptr}; }
    friend bool operator==(const Pairing&, const Pairing&) = default;
};

// The helper's own record and what the workspace defines for it.
struct Defined {
    Json helper;
    Json roots;
    Json apps;
};

// What a job came to: its outputs, or the error text it failed with.
using Outcome = std::expected<Json, std::string>;

// Time-outs of the client; tests shorten them.
struct Timings {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds request{45'000};  // from sending to the end of reading the answer
};

// Connections a client adds to the process's kept ones besides a long poll's own. Kept
// connections are shared by every client of the process, so a busy workspace borrows the
// share of idle ones; an idle workspace holds its lock, its long poll and this one.
inline constexpr std::size_t kIdleConnections = 1;
// A kept connection idle this long is closed, so those a burst of jobs opened do not stay
// open for minutes after it; a little under the minute after which servers commonly close
// an idle connection themselves.
inline constexpr std::chrono::seconds kIdleClose{55};

// Answers are read to this many bytes at most; a longer one fails the call as unreachable.
inline constexpr std::uint64_t kMaxAnswerBytes = 16 * 1024 * 1024;

// The longest long poll the service is asked for, in seconds, well inside the request time-out.
inline constexpr std::uint64_t kMaxWait = 25;
// Job error texts are cut to this many characters.
inline constexpr std::size_t kMaxErrorChars = 1000;

// One workspace's client. Never changed after it is built; one client is shared by a
// place's loop, job and heartbeat threads, which may call it at the same time. Copies share
// the connection pool.
class Api {
public:
    // The workspace address is already normalised. The error is the HTTP client's
    // description of why it could not be built.
    static std::expected<Api, std::string> create(std::string_view workspace, std::string secret,
                                                  const Timings& timings = {});

    // "{workspace}/v1/helpers"; every endpoint path is appended to it.
    const std::string& base() const { return base_; }

    // Sends with the helper's secret in "Authorization". Only a failure to send or to read
    // the answer is an error (Unreachable); every status is an answer.
    std::expected<vesparol_common::http::Response, ApiError> send(vesparol_common::http::Request request) const;
    // The same on a channel that another thread may interrupt (a long poll a stop ends).
    std::expected<vesparol_common::http::Response, ApiError> send(vesparol_common::http::Request request,
                                                                  vesparol_common::http::Channel* channel) const;

    // The pairing request, sent without the secret. The whole answer.
    std::expected<Json, ApiError> pair(const Json& body) const;
    std::expected<Pairing, ApiError> pairing(std::string_view id) const;
    std::expected<Defined, ApiError> me_and_defined(vesparol_common::http::Channel* channel = nullptr) const;
    // `me_and_defined` of several workspaces at once, answered in the order of `apis`; the
    // slowest workspace, not their sum, sets how long it takes.
    static std::vector<std::expected<Defined, ApiError>> me_and_defined_all(std::span<const Api> apis);
    std::expected<Json, ApiError> me() const;
    std::expected<Json, ApiError> rename(std::string_view name) const;
    std::expected<void, ApiError> unpair() const;
    // None when the service has no update for this kind (204); else the whole answer.
    std::expected<std::optional<Json>, ApiError> update(std::string_view kind) const;
    // Waits at most `wait` seconds, and never more than kMaxWait.
    std::expected<NextJob, ApiError> next_job(std::uint64_t wait,
                                              vesparol_common::http::Channel* channel = nullptr) const;
    // None when another computer took the job or it no longer exists (409, 404).
    std::expected<std::optional<Json>, ApiError> claim(std::string_view id) const;
    std::expected<void, ApiError> progress(std::string_view id, std::optional<double> progress,
                                           std::string_view message) const;
    // A channel lets a stop end a report that the workspace is slow to take.
    std::expected<void, ApiError> finish(std::string_view id, const Outcome& outcome,
                                         vesparol_common::http::Channel* channel = nullptr) const;
    // One job's report among several sent at once.
    struct Finishing {
        const Api* api;
        std::string id;
        Outcome outcome;
    };
    // `finish` of several jobs at once, each on its own workspace's client, answered in the
    // order given; none is waited for longer than `wait`, so the slowest workspace, not their
    // sum, sets how long it takes.
    static std::vector<std::expected<void, ApiError>> finish_all(std::span<const Finishing> finishings,
                                                                 std::chrono::milliseconds wait);
    std::expected<Json, ApiError> publish_manifest(const Json& manifest) const;
    // Any answer counts as delivered; only a failure to send is an error.
    std::expected<void, ApiError> upload_icon(std::string_view hash, std::string_view png) const;

private:
    vesparol_common::http::Request signed_request(vesparol_common::http::Request request) const;
    vesparol_common::http::Request finish_request(std::string_view id, const Outcome& outcome) const;

    Api(vesparol_common::http::Client client, std::string base, std::string secret)
        : client_(std::move(client)), base_(std::move(base)), secret_(std::move(secret)) {}

    vesparol_common::http::Client client_;
    std::string base_;
    std::string secret_;
};

// The body of a successful answer as JSON, or the error the answer stands for.
std::expected<Json, ApiError> json_of(const vesparol_common::http::Response& response);
// The error an answer outside 200 to 299 stands for, its message taken from "detail".
ApiError error_of(const vesparol_common::http::Response& response);
// Cut to at most `max` characters (Unicode scalar values), the last one then being "…".
std::string truncate(std::string_view text, std::size_t max);

}  // namespace vesparol_helper::api
