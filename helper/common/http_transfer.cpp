/*
 * Carries one HTTP request through libcurl and turns what comes back into a head, a body and words
 * for failures. A Transfer is attached to an easy handle, the library then calls its static
 * callbacks, which collect everything in one Outcome, and `finish` adds the result code and hands
 * that Outcome over. `attach` must come before the run and `finish` after it, while the handle
 * still exists. `perform` and `call` do the whole sequence on the calling thread; a driver with
 * its own multi handle calls the steps itself. The functions at the end word an Outcome for
 * different callers and leave it unchanged.
 */
#include "common/http_transfer.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace vesparol_common::http_transfer {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Open connections a multi handle keeps for later transfers.
constexpr long kCachedConnections = 64;

// "Connection refused" reads "connection refused" inside our texts.
std::string lower_first(std::string s) {
    // Plain ASCII arithmetic, so the process's locale has no say; an empty string or one that
    // starts with anything but A to Z comes back as it was.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

std::string library_text(CURLcode code) { return lower_first(curl_easy_strerror(code)); }

// A limit of zero means that none was set, so the text then names no number; 1500 gives "operation
// timed out after 1500 ms".
std::string timed_out(std::chrono::milliseconds limit) {
    if (limit.count() > 0) return fmt::format("operation timed out after {} ms", limit.count());
    return "operation timed out";
}

// The words every driver uses for a failure all see alike; none for the rest.
std::optional<std::string> common_failure(CURLcode code, long os_errno) {
    // An empty result tells the caller to go on with its own wording, which is how `client_words`
    // reaches its TLS branch.
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "could not resolve the host name";
        case CURLE_COULDNT_CONNECT:
            // The system's error number says more than the library's code, so its text is
            // preferred; zero means that no number was recorded.
            if (os_errno != 0) return lower_first(files::error_text(static_cast<int>(os_errno)));
            return "could not connect";
        case CURLE_GOT_NOTHING:
            return "the connection closed without an answer";
        case CURLE_PARTIAL_FILE:
            return "the answer ended early";
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "the address uses a scheme other than http or https";
        case CURLE_URL_MALFORMAT:
            return "the address is not a valid URL";
        default:
            return std::nullopt;
    }
}

// These codes get the library's detail text in `client_words`, because the code alone rarely says
// what was wrong with a certificate or a handshake. A code added here sends its detail through
// `scrub` as well.
bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    // An empty pattern matches at every position, so the loop below would not end.
    if (what.empty()) return;
    // The search goes on behind the inserted text. A replacement may contain the pattern, as
    // "(hidden)" does for the value "hidden", and searching from `at` again would replace it for
    // ever.
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

// The library's detail texts may name the host or the address; ours never do, and never
// hold a sensitive header value either.
std::string scrub(std::string detail, const Setup& setup, const std::vector<std::string>& hidden) {
    for (const std::string& value : hidden) replace_all(detail, value, "(hidden)");
    replace_all(detail, setup.url, "the address");
    if (auto parsed = url::parse(setup.url)) replace_all(detail, parsed->hostname(), "the host");
    return detail;
}

std::string with_os_error(std::string what, long os_errno) {
    if (os_errno == 0) return what;
    return fmt::format("{}: {}", what, lower_first(files::error_text(static_cast<int>(os_errno))));
}

std::string trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Header lines arrive with their line end still on them, so CR and LF are cut here along with
    // blanks and tabs; a value of nothing but these becomes empty.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// The connect time-out ends the request only while connecting, and only when it is the
// shorter of the two.
bool connect_timed_out(const Outcome& outcome, const Setup& setup) {
    // With 5000 ms to connect and 30000 ms in all, the connect limit can strike first; likewise
    // when the whole request has no limit (zero). With equal limits the time-out counts as the
    // whole request's.
    bool connect_first = setup.connect_timeout.count() > 0 &&
                         (setup.timeout.count() == 0 || setup.connect_timeout < setup.timeout);
    // The library reports both time-outs with the same code. `sent`, set by `on_sending` once a
    // connection is ready, tells them apart: after that the connect limit can no longer be the
    // cause.
    return outcome.code == CURLE_OPERATION_TIMEDOUT && !outcome.sent && connect_first;
}

}  // namespace

std::expected<void, std::string> global_init() {
    // The result is static so that later callers get the first call's answer: a failed start is
    // reported again each time, not tried again. `call_once` also makes threads that arrive
    // meanwhile wait until `result` is written.
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK)
        return std::unexpected(fmt::format("could not start the HTTP library: {}", curl_easy_strerror(result)));
    return {};
}

Transfer::Transfer(Setup setup, std::optional<Streaming> streaming)
    : setup_(std::move(setup)), streaming_(std::move(streaming)) {}

// The library reads the header list and the body in place, so a Transfer must outlive the run of
// its handle. `explicit_bzero` is used because the compiler may drop an ordinary clearing of
// memory that is about to be freed.
Transfer::~Transfer() {
    // Header lines may hold a secret: none lingers in freed memory.
    for (curl_slist* item = lines_; item != nullptr; item = item->next)
        ::explicit_bzero(item->data, std::strlen(item->data));
    curl_slist_free_all(lines_);
    if (setup_.body) ::explicit_bzero(setup_.body->data(), setup_.body->size());
}

// Gives the handle pointers into this object: the header list, the body, the error buffer and
// `this` for the callbacks. The object must therefore stay where it is until the transfer is over.
// The handle must be new or reset, since options whose setting is zero or empty are left untouched
// and would otherwise keep an earlier transfer's value. Returns a text on failure and nothing on
// success.
std::optional<std::string> Transfer::attach(CURL* handle) {
    for (const std::string& line : setup_.header_lines) {
        // The library copies the line and returns the list's head, or null when memory runs out.
        // The result goes to `next` first, so that on failure `lines_` still owns the lines added
        // so far and the destructor frees them.
        curl_slist* next = curl_slist_append(lines_, line.c_str());
        if (next == nullptr) return std::string("out of memory");
        lines_ = next;
    }
    // The callbacks and `finish` ask this handle for the status, the announced length and the
    // error number.
    handle_ = handle;
    CURL* h = handle;
    curl_easy_setopt(h, CURLOPT_URL, setup_.url.c_str());
    // No signals from the library, http and https only, no redirects, certificates and host
    // names verified.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!setup_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, setup_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer_);
    if (setup_.connect_timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(setup_.connect_timeout.count()));
    if (setup_.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(setup_.timeout.count()));
    if (setup_.idle_close.count() > 0)
        curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(setup_.idle_close.count()));
    if (setup_.buffer_size > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, setup_.buffer_size);
    if (lines_ != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines_);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Transfer::on_sending);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, this);

    const bool sends_body = setup_.body.has_value();
    if (setup_.method == "GET" && !sends_body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (setup_.method == "HEAD" && !sends_body) {
        // An answer to HEAD has no body to wait for.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // Replaces just the verb. A GET or HEAD with a body comes here too, because POSTFIELDS
        // below makes the library build a POST, and the custom verb keeps the caller's method on
        // the request line.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, setup_.method.c_str());
    }
    if (sends_body) {
        // The explicit size lets the body hold zero bytes and lets an empty body be sent as one of
        // length 0; without it the library would measure the data with strlen. POSTFIELDS does not
        // copy the data, so `setup_.body` must not change during the run.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(setup_.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, setup_.body->data());
    }
    return std::nullopt;
}

// The library calls this when the connection is made, TLS included, and the request is about to go
// out. The mark it leaves is what `connect_timed_out` relies on; any return value other than OK
// would abort the transfer.
int Transfer::on_sending(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->outcome_.sent = true;
    return CURL_PREREQFUNC_OK;
}

// Receives the head one line per call, line end included and without a terminating zero. Each path
// returns the full length, because a different count makes the library abort the transfer.
std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    Head& head = self.outcome_.head;
    const std::size_t total = size * count;
    std::string_view line(data, total);
    if (line.starts_with("HTTP/")) {
        // A new answer begins (after an interim one): only the last one's head counts.
        // "HTTP/1.1 404 Not Found": the reason is what follows the second blank.
        head.headers.clear();
        head.reason.clear();
        self.outcome_.head_done = false;
        std::string_view status_line = line;
        while (!status_line.empty() && (status_line.back() == '\n' || status_line.back() == '\r'))
            status_line.remove_suffix(1);
        // The version and the code each end at a blank. A line without a second blank leaves the
        // reason empty, and so does HTTP/2, which has no reason phrase.
        if (auto first = status_line.find(' '); first != std::string_view::npos)
            if (auto second = status_line.find(' ', first + 1); second != std::string_view::npos)
                head.reason = std::string(status_line.substr(second + 1));
        return total;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(self.handle_, CURLINFO_RESPONSE_CODE, &status);
        // The blank line ends an interim head such as 100 or 103 too. Those leave `head_done`
        // false and do not reach `on_head`, so a stream hears of the final head before the first
        // piece of its body.
        if (status >= 200) {
            head.status = static_cast<std::uint16_t>(status);
            self.outcome_.head_done = true;
            if (self.streaming_ && self.streaming_->on_head) self.streaming_->on_head(head);
        }
        return total;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
        // An old-style continuation of the previous value.
        std::string more = trim_ows(line);
        // "X: a" followed by a line holding a tab and "b" gives the value "a b".
        if (!more.empty()) head.headers.back().second += " " + more;
        return total;
    }
    std::size_t colon = line.find(':');
    // A line without a colon is no header; it is skipped and the transfer goes on.
    if (colon == std::string_view::npos) return total;
    head.headers.emplace_back(std::string(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
    return total;
}

// Decided once, when the first piece of the body arrives: whether the body is wanted at all.
bool Transfer::body_refused_at_start() {
    if (setup_.success_body_only) {
        long status = 0;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            outcome_.unread = true;
            return true;
        }
    }
    if (!setup_.body_limit) return false;
    curl_off_t announced = -1;
    // The length is -1 when the server announced none, as with a chunked answer. The limit is then
    // enforced piece by piece in `take_body`.
    if (curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK || announced < 0)
        return false;
    // A length equal to the limit is still accepted. Since this check comes before the reservation
    // below, a server cannot make us reserve more than the limit by announcing a huge body.
    if (static_cast<std::uint64_t>(announced) > *setup_.body_limit) {
        outcome_.too_large = true;
        return true;
    }
    // One allocation for the whole body instead of repeated growth.
    if (!streaming_) outcome_.body.reserve(static_cast<std::size_t>(announced));
    return false;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* user) {
    return static_cast<Transfer*>(user)->take_body(std::string_view(data, size * count));
}

// Taking fewer bytes than offered makes the library end the transfer with a write error, so the
// flags `unread` and `too_large` record that the stop was ours. The start check runs once, even if
// the first piece is held back and offered again.
std::size_t Transfer::take_body(std::string_view piece) {
    if (!body_started_) {
        body_started_ = true;
        if (body_refused_at_start()) return 0;  // stops the transfer: the body is never read
    }
    if (streaming_) {
        // After a pause the library keeps this piece and delivers it again once the transfer is
        // resumed. `on_piece` must therefore not have used any of a piece it answers with false.
        if (streaming_->on_piece && !streaming_->on_piece(piece)) return CURL_WRITEFUNC_PAUSE;
        return piece.size();
    }
    std::string& body = outcome_.body;
    // With a limit of 10 and 8 bytes held, a piece of 2 fits exactly, while a piece of 3 makes 11
    // and stops the transfer. What was gathered is dropped and its memory given back, so no
    // partial body reaches the caller.
    if (setup_.body_limit && body.size() + piece.size() > *setup_.body_limit) {
        // limit + 1 bytes have arrived: that settles it, the rest is never read.
        outcome_.too_large = true;
        body.clear();
        body.shrink_to_fit();
        return 0;
    }
    body.append(piece);
    return piece.size();
}

// Moves the Outcome out, so it is to be called once, after the library has stopped working on the
// handle and before the handle is reset or freed.
Outcome Transfer::finish(CURLcode code) {
    outcome_.code = code;
    if (code != CURLE_OK) {
        curl_easy_getinfo(handle_, CURLINFO_OS_ERRNO, &outcome_.os_errno);
        outcome_.detail = error_buffer_;
    }
    // Asked for again here because the header callback stores a status for a complete final head
    // alone. It stays 0 when no answer arrived at all.
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    outcome_.head.status = static_cast<std::uint16_t>(status);
    return std::move(outcome_);
}

std::expected<Outcome, StartFailure> perform(Setup setup, std::optional<Streaming> streaming) {
    Handle handle(curl_easy_init());
    if (!handle) return std::unexpected(StartFailure::NoHandle);
    Transfer transfer(std::move(setup), std::move(streaming));
    // `attach` has running out of memory as its one reported failure, so its text can be dropped
    // for the enum value.
    if (transfer.attach(handle.get())) return std::unexpected(StartFailure::OutOfMemory);
    return transfer.finish(curl_easy_perform(handle.get()));
}

namespace {

// How often a transfer that a stop may end looks at its flag while nothing else happens.
constexpr int kStopLookMs = 100;

// The easy handle driven through a multi handle of its own, so that the wait between its
// events is ours to bound and `stop` is seen while the peer stays silent.
CURLcode perform_until_stopped(CURL* handle, const std::atomic<bool>& stop) {
    Multi multi = make_multi();
    if (!multi || curl_multi_add_handle(multi.get(), handle) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    // The result if `stop` ends the loop: an error code, so an interrupted transfer is not taken
    // for a finished one. If `stop` is set from the beginning, nothing is sent.
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;
    while (!stop.load()) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        int left = 0;
        // One look per round is enough, because this multi handle has a single transfer and so a
        // single end to report.
        if (CURLMsg* message = curl_multi_info_read(multi.get(), &left); message && message->msg == CURLMSG_DONE) {
            code = message->data.result;
            break;
        }
        // Setting `stop` does not wake this wait, so its length bounds how late the flag is
        // noticed. `curl_multi_poll` sleeps even when there is no socket to watch yet, which keeps
        // the loop from spinning.
        curl_multi_poll(multi.get(), nullptr, 0, kStopLookMs, nullptr);
    }
    // The easy handle belongs to the caller and outlives `multi`, so it is taken out before
    // `multi` is destroyed. Its status and error number stay readable for `finish`.
    curl_multi_remove_handle(multi.get(), handle);
    return code;
}

}  // namespace

std::expected<Called, StartFailure> call(Setup setup, std::string_view address, const std::atomic<bool>* stop) {
    Handle handle(curl_easy_init());
    if (!handle) return std::unexpected(StartFailure::NoHandle);
    Transfer transfer(std::move(setup));
    if (transfer.attach(handle.get())) return std::unexpected(StartFailure::OutOfMemory);
    // Without a flag the library's own blocking run does; the multi handle is needed just to look
    // at `stop` between events. If that multi handle cannot be made, the caller sees a failed
    // transfer, not a StartFailure.
    CURLcode code = stop ? perform_until_stopped(handle.get(), *stop) : curl_easy_perform(handle.get());
    Outcome outcome = transfer.finish(code);
    Called out;
    out.head = std::move(outcome.head);
    out.head_done = outcome.head_done;
    out.body = std::move(outcome.body);
    out.too_large = outcome.too_large;
    out.failure = outcome.failure();
    if (out.failure != Failure::None) out.words = library_words(outcome, address);
    return out;
}

Failure Outcome::failure() const {
    if (!failed()) return Failure::None;
    // The kind comes from the library's code alone; `os_errno` affects the wording elsewhere but
    // not this choice.
    if (code == CURLE_OPERATION_TIMEDOUT) return Failure::TimedOut;
    if (code == CURLE_COULDNT_CONNECT) return Failure::Refused;
    return Failure::Other;
}

void reset(CURL* handle) { curl_easy_reset(handle); }

Multi make_multi() {
    Multi multi(curl_multi_init());
    // The library's own cache follows the number of transfers running, so a connection that
    // ends while few run would be closed, and the next burst would open new ones.
    if (multi) curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kCachedConnections);
    return multi;
}

std::string larger_than(std::uint64_t limit) {
    // Whole mebibytes read better: 8388608 gives "8 MiB", while 1500000 is given in bytes. The
    // first test keeps a limit of 0 from reading "0 MiB".
    if (limit >= kMiB && limit % kMiB == 0) return fmt::format("the answer was larger than {} MiB", limit / kMiB);
    return fmt::format("the answer was larger than {} bytes", limit);
}

bool whole_request_timed_out(const Outcome& outcome, const Setup& setup) {
    // A request already sent counts as the whole request's time-out, even if the connect limit was
    // the shorter one.
    return outcome.code == CURLE_OPERATION_TIMEDOUT && !connect_timed_out(outcome, setup);
}

std::string client_words(const Outcome& outcome, const Setup& setup, const std::vector<std::string>& hidden) {
    // The codes worded here come first; then the words shared with downloads, then TLS failures
    // with their detail, and last the library's general text for the code. Only the TLS branch
    // shows the detail text, so it is the one that needs `scrub`.
    switch (outcome.code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "could not resolve the proxy's name";
        case CURLE_OPERATION_TIMEDOUT:
            if (connect_timed_out(outcome, setup))
                return fmt::format("connection timed out after {} ms", setup.connect_timeout.count());
            return timed_out(setup.timeout);
        case CURLE_SEND_ERROR:
            return with_os_error("could not send the request", outcome.os_errno);
        case CURLE_RECV_ERROR:
            return with_os_error("could not read the answer", outcome.os_errno);
        case CURLE_WEIRD_SERVER_REPLY:
            return "the answer was not HTTP";
        default:
            break;
    }
    if (auto text = common_failure(outcome.code, outcome.os_errno)) return *text;
    if (is_tls_failure(outcome.code)) {
        std::string detail = outcome.detail.empty() ? curl_easy_strerror(outcome.code) : outcome.detail;
        return fmt::format("TLS failure: {}", scrub(std::move(detail), setup, hidden));
    }
    return library_text(outcome.code);
}

std::string download_words(const Outcome& outcome, const Setup& setup) {
    // Names the whole request's limit even if the time ran out while connecting; with no such
    // limit the text has no number.
    if (outcome.code == CURLE_OPERATION_TIMEDOUT) return timed_out(setup.timeout);
    if (auto text = common_failure(outcome.code, outcome.os_errno)) return *text;
    return library_text(outcome.code);
}

std::string library_words(const Outcome& outcome, std::string_view address) {
    std::string words = outcome.detail.empty() ? std::string(curl_easy_strerror(outcome.code)) : outcome.detail;
    words = text::trim(text::lossy_utf8(words));
    // Each round shortens the text, so searching from the same position ends and also finds an
    // address directly behind the removed one. An empty address would match for ever without
    // removing anything, hence the test before the loop.
    if (!address.empty())
        for (std::size_t at = words.find(address); at != std::string::npos; at = words.find(address, at))
            words.erase(at, address.size());
    return words;
}

std::string status_text(std::uint16_t status, std::string_view sent_reason) {
    static constexpr std::pair<std::uint16_t, const char*> kReasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    auto known = std::find_if(std::begin(kReasons), std::end(kReasons),
                              [&](const auto& entry) { return entry.first == status; });
    // The table wins over the server's phrase: 404 sent with "Nope" still reads "404 Not Found". A
    // code outside the table uses what was sent, so 599 with "Odd" gives "599 Odd", and the bare
    // number remains when nothing was sent.
    if (known != std::end(kReasons)) return fmt::format("{} {}", status, known->second);
    if (!sent_reason.empty()) return fmt::format("{} {}", status, sent_reason);
    return fmt::format("{}", status);
}

}  // namespace vesparol_common::http_transfer
