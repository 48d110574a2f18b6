#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// Downloads of files whose content a signature or checksum binds: release archives and
// installer archives. A size-limited GET keeps its body in memory only up to a limit, so that
// a server sending more than it should never makes the helper hold more than it meant to; a
// file download streams its body to disk. TLS is always verified and only http and https are
// spoken. Release hosts commonly redirect to a file store, so redirects are followed, at most
// kMaxRedirects of them and never from https to http; no header of ours but the user agent is
// ever sent, so nothing of ours reaches the other host. Failure texts never hold the address
// or a header value.
namespace vesparol_common::download {

inline constexpr int kMaxRedirects = 5;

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

// GETs `url`, following redirects; each request has the whole time-out. Any final status
// is an answer; only a failure to build the transfer, to connect, to send or to read
// ("operation timed out after 600000 ms") or a redirect refused ("too many redirects") is
// an error.
std::expected<Answer, std::string> get(const std::string& url, std::uint64_t limit, const Settings& settings);

struct FileSettings {
    std::string user_agent{};
    // Zero: the library's default.
    std::chrono::milliseconds connect_timeout{0};
    // Fewer than `low_speed_bytes` a second over a whole `low_speed_window` (whole seconds)
    // breaks the transfer off; a zero window: no such limit. There is no whole-request limit.
    std::uint64_t low_speed_bytes = 0;
    std::chrono::milliseconds low_speed_window{0};
};

struct FileFailure {
    enum class Kind {
        request,    // no answer: not sent, not connected, a redirect refused, plain http refused
        status,     // the final answer's status is outside 200 to 299; `text` is "404 Not Found"
        write,      // the file could not be created or written
        broke_off,  // the body stopped arriving
        finish,     // the file could not be closed
    };
    Kind kind = Kind::request;
    std::string text;

    bool operator==(const FileFailure&) const = default;
};

// Blocking. GETs `url`, following redirects, and streams the body of a 2xx answer into
// `target`, which is created (or truncated) only once that answer's head has arrived: any
// other outcome leaves an earlier file as it was. Plain http is spoken only with loopback
// hosts. `on_bytes` gets the running count after each piece is written. Gives the number of
// bytes written; a failure part-way leaves what was written.
std::expected<std::uint64_t, FileFailure> to_file(const std::string& url, const std::filesystem::path& target,
                                                  const FileSettings& settings,
                                                  const std::function<void(std::uint64_t)>& on_bytes);

// Where a redirect from `from` to `location` leads, or why it is not followed: a scheme
// other than http or https, https to http, or (with `loopback_http_only`) plain http with a
// host that is not loopback.
std::expected<std::string, std::string> redirect_target(const std::string& from, std::string_view location,
                                                        bool loopback_http_only);

// Whether plain http may be spoken with the host of `url`: loopback hosts only ("127.0.0.1",
// "localhost", "[::1]", compared exactly).
bool loopback_http(const std::string& url);

// "{code} {reason}" with the standard reason phrase for the code; for a code without one,
// the phrase the server sent, else the code alone.
std::string status_text(std::uint16_t status, std::string_view sent_reason);

}  // namespace vesparol_common::download
