#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

// One HTTP call made from this computer for a workspace, for services only this computer's
// network reaches. The call is checked before any connection is opened, made once with a
// client of its own, bounded in time and size, and answered with its body in base64.
namespace vesparol_helper::relay {

using vesparol_common::json::Json;

// The largest answer body ever returned, and the default limit.
inline constexpr std::size_t kMaxBytes = 1024 * 1024;
// Answer header names and values returned, at most, together.
inline constexpr std::size_t kMaxHeaderBytes = 32768;

// How long a call may take: the caller's "timeout_ms" is held between the bounds.
struct Timings {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds shortest{1'000};
    std::chrono::milliseconds longest{120'000};
    std::chrono::milliseconds usual{30'000};
};

// The size limit and the time-out a call's inputs ask for, held within the bounds.
struct Limits {
    std::size_t max_bytes = kMaxBytes;
    std::chrono::milliseconds timeout{30'000};

    bool operator==(const Limits&) const = default;
};
Limits limits_of(const Json& inputs, const Timings& timings = {});

// Makes the call the job's inputs describe ("url", "host", "method", "headers",
// "body_b64", "max_bytes", "timeout_ms"). Any HTTP status is an answer:
// {"status", "headers", "body_b64", "truncated"}. The failure is a sentence for the person.
// Setting `stop` ends a call in flight, as a failure.
std::expected<Json, std::string> fetch(const Json& inputs, const Timings& timings = {},
                                       std::shared_ptr<const std::atomic<bool>> stop = nullptr);

// The answer's headers as returned: visible ASCII values only (a tab allowed), under
// lower-case names, the last value of a name winning, and no more than kMaxHeaderBytes of
// names and values taken in the order the answer gave them.
std::map<std::string, std::string> answered_headers(const std::vector<std::pair<std::string, std::string>>& headers);

// Why the HTTP client could not complete a call.
struct CallError {
    enum class Kind { TimedOut, Refused, Other };
    Kind kind = Kind::Other;
    std::string text;  // the client's own words, without the address
};

// The failure text of a call that could not be completed, naming the host (and port) of `url`.
std::string said(const CallError& error, std::string_view url);

}  // namespace vesparol_helper::relay
