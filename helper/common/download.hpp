#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

// Size-limited downloads: a GET whose body is kept in memory only up to a limit, so that a
// server sending more than it should never makes the helper hold more than it meant to.
// TLS is always verified, redirects are not followed, and only http and https are spoken.
// Failure texts never hold the address or a header value.
namespace vesparol_common::download {

struct Settings {
    std::string user_agent{};
    // The whole request, connecting and reading included; zero means no limit.
    std::chrono::milliseconds timeout{0};
};

struct Answer {
    std::uint16_t status = 0;
    // The status as people read it: "404 Not Found".
    std::string status_text;
    // The body of a 2xx answer, never more than the limit; empty for any other status,
    // whose body is not read.
    std::string body;
    // The body of a 2xx answer held more than the limit (by its announced length, or
    // after limit + 1 bytes arrived). Reading stopped there; `body` is then empty.
    bool too_large = false;

    bool success() const { return status >= 200 && status <= 299; }
};

// GETs `url`. Any status is an answer; only a failure to build the transfer, to connect,
// to send or to read ("operation timed out after 600000 ms") is an error.
std::expected<Answer, std::string> get(const std::string& url, std::uint64_t limit, const Settings& settings);

// "{code} {reason}" with the standard reason phrase for the code; for a code without one,
// the phrase the server sent, else the code alone.
std::string status_text(std::uint16_t status, std::string_view sent_reason);

}  // namespace vesparol_common::download
