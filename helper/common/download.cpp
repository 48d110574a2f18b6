/*
 * Fetches an http or https address into memory (get) or into a file (to_file). Both start the
 * library, then loop with one request per hop: next_hop judges the outcome and gives the next
 * address, a refusal, or nothing when the answer is final. For a file, fetch_into connects a
 * FileSink to the transfer's head, piece and progress callbacks; the sink opens the target on a
 * 2xx head, writes the pieces and keeps the first error. to_file reads that state after the
 * transfer to tell the kinds of failure apart.
 */
#include "common/download.hpp"

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/http_transfer.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace vesparol_common::download {

namespace transfer = http_transfer;

namespace {

// Large release files arrive in fewer, bigger pieces.
constexpr long kBufferSize = 512L * 1024L;

bool is_redirect(std::uint16_t status) {
    // Other 3xx codes, such as 300 and 304, count as final answers even with a Location.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> location_of(const transfer::Head& head) {
    for (const auto& [name, value] : head.headers)
        if (text::to_lower_ascii(name) == "location") return value;
    return std::nullopt;
}

// Whether plain http or https is spoken with this address; the failure says why not.
std::expected<void, std::string> scheme_allowed(const url::Url& address, bool loopback_http_only) {
    if (address.scheme() == "https") return {};
    if (address.scheme() != "http") return std::unexpected(std::string("the address uses a scheme other than http or https"));
    if (loopback_http_only && !loopback_http(address.href()))
        return std::unexpected(std::string("plain http is used only for loopback hosts"));
    return {};
}

// Where an answer to `from` sends the client on: none for a final answer (any status that
// is not a redirect, or one without a Location), else the next address or why it is refused.
std::expected<std::optional<std::string>, std::string> next_hop(const std::string& from, const transfer::Outcome& outcome,
                                                                int redirects_so_far, bool loopback_http_only) {
    auto location = location_of(outcome.head);
    // The outer expected carries a refusal, the inner optional an address; the empty optional
    // returned here means the answer is final.
    if (!is_redirect(outcome.head.status) || !location) return std::nullopt;
    // redirects_so_far starts at 0, so with a maximum of 5 the redirects seen at 0 to 4 are
    // followed and the one at 5 is refused: six requests at most. The sixth may still bring a
    // final answer, because that is tested first.
    if (redirects_so_far >= kMaxRedirects) return std::unexpected(std::string("too many redirects"));
    return redirect_target(from, *location, loopback_http_only);
}

// What every request of a download has: the body of a 2xx answer only, in big pieces.
transfer::Setup setup_for(const std::string& address, const std::string& user_agent) {
    transfer::Setup setup;
    setup.url = address;
    setup.user_agent = user_agent;
    setup.buffer_size = kBufferSize;
    setup.success_body_only = true;
    return setup;
}

std::string start_failure_text(transfer::StartFailure failure) {
    if (failure == transfer::StartFailure::OutOfMemory) return "out of memory";
    return transfer::kNoHandle;
}

// The file a 2xx body goes into, made when that answer's head has arrived.
class FileSink {
public:
    FileSink(const std::filesystem::path& target, const std::function<void(std::uint64_t)>& on_bytes)
        : target_(target), on_bytes_(on_bytes) {}
    ~FileSink() {
        // Covers the paths that return without close(); a failure here goes unreported.
        if (fd_ >= 0) ::close(fd_);
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void on_head(const transfer::Head& head) {
        // Informational, redirect and error answers leave the target untouched. Once a file is
        // open or an error is kept, a further head changes nothing, so the file is truncated at
        // most once per sink.
        if (head.status < 200 || head.status > 299 || fd_ >= 0 || error_) return;
        // O_NOFOLLOW makes the open fail when the target's last component is a symbolic link.
        fd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ < 0) error_ = files::error_text(errno);
    }

    void write(std::string_view piece) {
        if (fd_ < 0 || error_) return;
        while (!piece.empty()) {
            ssize_t n = ::write(fd_, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error_ = files::error_text(errno);
                return;
            }
            // write may take less than it is given: of 10 bytes it may take 4, leaving 6 for the
            // next round while count_ grows by 4.
            piece.remove_prefix(static_cast<std::size_t>(n));
            count_ += static_cast<std::uint64_t>(n);
        }
        if (on_bytes_) on_bytes_(count_);
    }

    std::expected<void, std::string> close() {
        // fd_ is emptied before the close, so the destructor cannot close the descriptor again
        // even when this fails. Afterwards opened() is false, so it must be asked earlier.
        int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0) return std::unexpected(files::error_text(errno));
        return {};
    }

    bool opened() const { return fd_ >= 0; }
    const std::optional<std::string>& error() const { return error_; }
    std::uint64_t count() const { return count_; }

    // The library asks this while the transfer runs: a failed write ends it.
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        // A nonzero answer makes libcurl abort the transfer; error_ holds a failed open as well as
        // a failed write.
        return static_cast<FileSink*>(self)->error_ ? 1 : 0;
    }

private:
    // References, not copies: the path and the callback must outlive the sink.
    const std::filesystem::path& target_;
    const std::function<void(std::uint64_t)>& on_bytes_;
    int fd_ = -1;
    std::optional<std::string> error_;
    std::uint64_t count_ = 0;
};

// One request of a file download, on a handle of its own with the low-speed limit.
std::expected<transfer::Outcome, std::string> fetch_into(const std::string& address, const FileSettings& settings,
                                                         FileSink& sink) {
    transfer::Setup setup = setup_for(address, settings.user_agent);
    setup.connect_timeout = settings.connect_timeout;
    transfer::Streaming streaming{
        .on_head = [&sink](const transfer::Head& head) { sink.on_head(head); },
        .on_piece = [&sink](std::string_view piece) {
            sink.write(piece);
            // True even after a failed write: the sink keeps the error, and on_progress ends the
            // transfer because of it.
            return true;
        },
    };
    transfer::Handle handle(curl_easy_init());
    if (!handle) return std::unexpected(std::string(transfer::kNoHandle));
    transfer::Transfer run(std::move(setup), std::move(streaming));
    if (auto refused = run.attach(handle.get())) return std::unexpected(std::move(*refused));
    CURL* h = handle.get();
    if (settings.low_speed_window.count() > 0) {
        // libcurl takes whole seconds here and 0 turns the limit off, so the window is rounded up:
        // 1500 ms becomes 2 s, and 500 ms becomes 1 s instead of no limit.
        auto seconds = std::chrono::ceil<std::chrono::seconds>(settings.low_speed_window);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings.low_speed_bytes));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds.count()));
    }
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &FileSink::on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
    return run.finish(curl_easy_perform(h));
}

std::string file_failure_words(const transfer::Outcome& outcome, const FileSettings& settings) {
    // libcurl gives this one code both for a connect time-out and for a transfer that fell below
    // the low-speed limit; whether the request was sent tells them apart.
    if (outcome.code == CURLE_OPERATION_TIMEDOUT) {
        if (!outcome.sent && settings.connect_timeout.count() > 0)
            return fmt::format("connection timed out after {} ms", settings.connect_timeout.count());
        auto seconds = std::chrono::ceil<std::chrono::seconds>(settings.low_speed_window);
        return fmt::format("less than {} bytes a second arrived for {} s", settings.low_speed_bytes, seconds.count());
    }
    transfer::Setup setup;
    return transfer::download_words(outcome, setup);
}

FileFailure failure(FileFailure::Kind kind, std::string text) { return FileFailure{kind, std::move(text)}; }

}  // namespace

std::string status_text(std::uint16_t status, std::string_view sent_reason) {
    return transfer::status_text(status, sent_reason);
}

std::expected<std::string, std::string> redirect_target(const std::string& from, std::string_view location,
                                                        bool loopback_http_only) {
    auto base = url::parse(from);
    if (!base) return std::unexpected(std::string("the address is not a valid URL"));
    // A relative location is resolved against `from`: "/b.tgz" keeps the scheme and host of the
    // address that redirected.
    auto next = url::parse(location, *base);
    if (!next) return std::unexpected(std::string("the redirect's address is not a valid URL"));
    // Tested on its own because scheme_allowed looks only at the new address and would let plain
    // http pass, for loopback hosts or, without loopback_http_only, for any host.
    if (base->scheme() == "https" && next->scheme() == "http")
        return std::unexpected(std::string("a redirect from https to http was refused"));
    if (auto allowed = scheme_allowed(*next, loopback_http_only); !allowed) return std::unexpected(allowed.error());
    return next->href();
}

bool loopback_http(const std::string& address) {
    auto parsed = url::parse(address);
    // An https address gives false too, even with a loopback host: the answer concerns plain http
    // only.
    if (!parsed || parsed->scheme() != "http") return false;
    std::string host = parsed->hostname();
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::expected<Answer, std::string> get(const std::string& url, std::uint64_t limit, const Settings& settings) {
    if (auto started = transfer::global_init(); !started) return std::unexpected(started.error());
    std::string address = url;
    for (int redirects = 0;; ++redirects) {
        transfer::Setup setup = setup_for(address, settings.user_agent);
        setup.timeout = settings.timeout;
        setup.body_limit = limit;
        auto outcome = transfer::perform(setup);
        if (!outcome) return std::unexpected(start_failure_text(outcome.error()));
        if (outcome->failed()) return std::unexpected(transfer::download_words(*outcome, setup));
        auto next = next_hop(address, *outcome, redirects, false);
        if (!next) return std::unexpected(next.error());
        if (*next) {
            address = std::move(**next);
            continue;
        }
        Answer answer;
        answer.status = outcome->head.status;
        answer.status_text = status_text(answer.status, outcome->head.reason);
        answer.body = std::move(outcome->body);
        answer.too_large = outcome->too_large;
        return answer;
    }
}

std::expected<std::uint64_t, FileFailure> to_file(const std::string& url, const std::filesystem::path& target,
                                                  const FileSettings& settings,
                                                  const std::function<void(std::uint64_t)>& on_bytes) {
    using Kind = FileFailure::Kind;
    if (auto started = transfer::global_init(); !started) return std::unexpected(failure(Kind::request, started.error()));
    auto parsed = url::parse(url);
    if (!parsed) return std::unexpected(failure(Kind::request, "the address is not a valid URL"));
    if (auto allowed = scheme_allowed(*parsed, true); !allowed) return std::unexpected(failure(Kind::request, allowed.error()));
    std::string address = url;
    for (int redirects = 0;; ++redirects) {
        // Each hop has a fresh sink. A redirect's head does not open the target, so only the final
        // 2xx answer creates or truncates it.
        FileSink sink(target, on_bytes);
        auto outcome = fetch_into(address, settings, sink);
        if (!outcome) return std::unexpected(failure(Kind::request, outcome.error()));
        // Asked before failed(): a sink error makes on_progress abort the transfer, which would
        // otherwise be reported as a failed or broken-off request instead of a write failure.
        if (sink.error()) return std::unexpected(failure(Kind::write, *sink.error()));
        // An open sink means a 2xx head had arrived, so it was the body that broke off.
        if (outcome->failed())
            return std::unexpected(failure(sink.opened() ? Kind::broke_off : Kind::request, file_failure_words(*outcome, settings)));
        auto next = next_hop(address, *outcome, redirects, true);
        if (!next) return std::unexpected(failure(Kind::request, next.error()));
        if (*next) {
            address = std::move(**next);
            continue;
        }
        if (!sink.opened())
            return std::unexpected(failure(Kind::status, status_text(outcome->head.status, outcome->head.reason)));
        // Closed here and not left to the destructor, because close can report a write error that
        // came late.
        if (auto closed = sink.close(); !closed) return std::unexpected(failure(Kind::finish, closed.error()));
        return sink.count();
    }
}

}  // namespace vesparol_common::download
