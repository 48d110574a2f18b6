#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The transfer core's terms that need no libcurl: what a transfer is asked to do, the head
// of its answer, the kinds of failure, and one whole transfer for the modules outside
// common that set their requests up themselves (the relayed calls of jobs). Only common's
// own drivers see the library (common/http_transfer.hpp).
namespace vesparol_common::http_transfer {

// Starts libcurl once for the whole process. The error is "could not start the HTTP
// library: {the library's text}".
std::expected<void, std::string> global_init();

// What one transfer is asked to do.
struct Setup {
    std::string url;
    // "GET" and "HEAD" without a body use the library's own forms; anything else is sent
    // as given.
    std::string method = "GET";
    // Ready lines for the library: "Name: value", "Name;" for an empty value, "Name:" to
    // switch one of the library's own headers off. Wiped before they are freed.
    std::vector<std::string> header_lines{};
    // Sent, possibly empty, when set.
    std::optional<std::string> body{};
    // Empty: the request carries no user agent of ours.
    std::string user_agent{};
    // Zero: the library's default (connecting) or no limit (the whole request).
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::milliseconds timeout{0};
    // Zero: the library's own (118 s).
    std::chrono::seconds idle_close{0};
    // Zero: the library's default size of the pieces a body arrives in.
    long buffer_size = 0;
    // More body than this stops the transfer at once: by the announced length before any
    // byte is read, else once limit + 1 bytes arrived. None: no limit.
    std::optional<std::uint64_t> body_limit{};
    // The body of an answer outside 200 to 299 is not read.
    bool success_body_only = false;
};

// The final answer's status line and headers, complete before any of its body.
struct Head {
    std::uint16_t status = 0;
    std::string reason;  // the reason phrase the server sent
    // In order, names as sent; an old-style continuation line is joined to its value.
    std::vector<std::pair<std::string, std::string>> headers;
};

// Why a transfer could not start.
enum class StartFailure { NoHandle, OutOfMemory };

// How a transfer failed, as far as callers tell failures apart.
enum class Failure {
    None,      // no failure: an answer, or a stop this side asked for
    TimedOut,  // a time-out of the request (connecting included)
    Refused,   // the connection was refused
    Other,
};

// What one whole transfer came to, without the library's own codes.
struct Called {
    Head head;
    bool head_done = false;  // the final answer's head arrived whole
    std::string body;        // empty when too large
    bool too_large = false;  // more than the limit: reading stopped on purpose
    Failure failure = Failure::None;
    std::string words;  // the library's own words for a failure, the address taken out
};

// Runs one transfer to its end on the calling thread, on a handle of its own, and words a
// failure without `address`. Once `stop` is set the transfer ends within a tenth of a
// second as a failure of the kind Other. The library must have been started (`global_init`).
std::expected<Called, StartFailure> call(Setup setup, std::string_view address,
                                         const std::atomic<bool>* stop = nullptr);

}  // namespace vesparol_common::http_transfer
