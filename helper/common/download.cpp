#include "common/download.hpp"

#include <algorithm>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/curl_support.hpp"

namespace vesparol_common::download {

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Transfer {
    CURL* handle = nullptr;
    std::uint64_t limit = 0;
    Answer answer;
    std::string sent_reason;
    bool looked = false;    // the status has been looked at once the body began
    bool refused = false;   // the body is not wanted: not 2xx, or too large
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // "HTTP/1.1 404 Not Found": the reason is what follows the second blank. A later status
    // line (after "100 Continue") replaces an earlier one.
    if (line.starts_with("HTTP/")) {
        transfer->sent_reason.clear();
        auto first = line.find(' ');
        if (first != std::string_view::npos) {
            auto second = line.find(' ', first + 1);
            if (second != std::string_view::npos) transfer->sent_reason = std::string(line.substr(second + 1));
        }
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (!transfer->looked) {
        transfer->looked = true;
        long status = 0;
        curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            transfer->refused = true;
            return 0;
        }
        curl_off_t announced = -1;
        if (curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced >= 0) {
            if (static_cast<std::uint64_t>(announced) > transfer->limit) {
                transfer->answer.too_large = true;
                transfer->refused = true;
                return 0;
            }
            // One allocation for the whole body instead of repeated growth.
            transfer->answer.body.reserve(static_cast<std::size_t>(announced));
        }
    }
    std::string& body = transfer->answer.body;
    if (body.size() + n > transfer->limit) {
        // limit + 1 bytes have arrived: that settles it, the rest is never read.
        transfer->answer.too_large = true;
        transfer->refused = true;
        body.clear();
        body.shrink_to_fit();
        return 0;
    }
    body.append(data, n);
    return n;
}

std::string describe(CURLcode code, long os_errno, std::chrono::milliseconds timeout) {
    if (code == CURLE_OPERATION_TIMEDOUT) return curl_support::timed_out(timeout);
    if (auto text = curl_support::common_failure(code, os_errno)) return *text;
    return curl_support::library_text(code);
}

}  // namespace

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
    if (known != std::end(kReasons)) return fmt::format("{} {}", status, known->second);
    if (!sent_reason.empty()) return fmt::format("{} {}", status, sent_reason);
    return fmt::format("{}", status);
}

std::expected<Answer, std::string> get(const std::string& url, std::uint64_t limit, const Settings& settings) {
    if (auto started = curl_support::global_init(); !started) return std::unexpected(started.error());
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return std::unexpected(std::string(curl_support::kNoHandle));

    Transfer transfer;
    transfer.handle = handle.get();
    transfer.limit = limit;

    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_support::secure_defaults(h, settings.user_agent);
    if (settings.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
    // Large release files arrive in fewer, bigger pieces.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.refused)) {
        long os_errno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
        return std::unexpected(describe(code, os_errno, settings.timeout));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    Answer answer = std::move(transfer.answer);
    answer.status = static_cast<std::uint16_t>(status);
    answer.status_text = status_text(answer.status, transfer.sent_reason);
    return answer;
}

}  // namespace vesparol_common::download
