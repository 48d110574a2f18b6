#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "common/http_setup.hpp"

// The one libcurl transfer core. Every module that speaks HTTP (the blocking client and its
// asynchronous twin, downloads, the relayed calls of jobs) sets its transfers up, collects
// the answer and words its failures here, so that all of them are secured alike and no
// failure text holds an address or a secret. Only the drivers include this header: they
// choose the handle's life (a pool, a multi handle, a handle of its own) and run it.
namespace vesparol_common::http_transfer {

// The text when no transfer handle could be made.
inline constexpr const char* kNoHandle = "could not make an HTTP transfer handle";

struct HandleFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, HandleFree>;

// Hands the body on piece by piece instead of keeping it. Both run on the driving thread.
struct Streaming {
    // Once, when the final answer's head is complete.
    std::function<void(const Head&)> on_head;
    // False holds the transfer: the same piece is offered again once the driver resumes it.
    std::function<bool(std::string_view)> on_piece;
};

// What a transfer came to.
struct Outcome {
    CURLcode code = CURLE_OK;
    Head head;
    bool head_done = false;  // the final answer's head arrived whole
    std::string body;        // empty when streamed, too large or not read
    bool too_large = false;  // more than the limit: reading stopped on purpose
    bool unread = false;     // the body of an answer outside 200 to 299 was left unread
    bool sent = false;       // the request went out on a connection, a new or a reused one
    long os_errno = 0;
    std::string detail;  // the library's own words for a failure

    // A failure of the transfer, not the stop this side asked for.
    bool failed() const { return code != CURLE_OK && !(code == CURLE_WRITE_ERROR && (too_large || unread)); }
    // What kind of failure it was, so that callers decide without the library's codes.
    Failure failure() const;
};

// One transfer and every buffer the library points at while it runs; never moved once
// attached, and kept until the library has let go of the handle.
class Transfer {
public:
    explicit Transfer(Setup setup, std::optional<Streaming> streaming = std::nullopt);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Sets a fresh or reset handle up for this transfer; the error is the transfer's whole
    // answer ("out of memory").
    std::optional<std::string> attach(CURL* handle);
    CURL* handle() const { return handle_; }
    // Collects the answer once the library is done; `attach`ed handle stays the caller's.
    Outcome finish(CURLcode code);

    const Setup& setup() const { return setup_; }

private:
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
    static int on_sending(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port);
    std::size_t take_body(std::string_view piece);
    bool body_refused_at_start();

    Setup setup_;
    std::optional<Streaming> streaming_;
    curl_slist* lines_ = nullptr;
    CURL* handle_ = nullptr;
    Outcome outcome_;
    bool body_started_ = false;
    char error_buffer_[CURL_ERROR_SIZE] = {};
};

// Runs one transfer to its end on the calling thread, on a handle of its own. The library
// must have been started (`global_init`).
std::expected<Outcome, StartFailure> perform(Setup setup, std::optional<Streaming> streaming = std::nullopt);

// Resets a handle that goes back to a pool: no pointer to the last transfer's buffers is
// left behind, while its open connections and caches survive.
void reset(CURL* handle);

// The multi handle's own settings, for the drivers that run several transfers at once.
struct MultiFree {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, MultiFree>;
Multi make_multi();

// "the answer was larger than 16 MiB", "… than 1000 bytes".
std::string larger_than(std::uint64_t limit);

// The words the HTTP clients use for a failure, free of the address, the host and every
// sensitive value in `hidden`.
std::string client_words(const Outcome& outcome, const Setup& setup, const std::vector<std::string>& hidden);
// Whether the client's words for this failure are the whole-request time-out.
bool whole_request_timed_out(const Outcome& outcome, const Setup& setup);
// The shorter words of downloads: time-outs by their length, the usual failures by name,
// the rest in the library's words.
std::string download_words(const Outcome& outcome, const Setup& setup);
// The library's own words for a failure, trimmed, with `address` taken out.
std::string library_words(const Outcome& outcome, std::string_view address);

// "{code} {reason}" with the standard reason phrase for the code; for a code without one,
// the phrase the server sent, else the code alone.
std::string status_text(std::uint16_t status, std::string_view sent_reason);

}  // namespace vesparol_common::http_transfer
