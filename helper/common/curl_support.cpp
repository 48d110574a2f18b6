/*
 * Holds the start-up, option set and failure wording shared by code that drives libcurl.
 * global_init comes before a transfer, secure_defaults prepares its handle, and afterwards
 * common_failure turns the result code into words. It gives nullopt for codes without shared
 * wording, so that the caller can fall back on timed_out or library_text.
 */
#include "common/curl_support.hpp"

#include <mutex>

#include <fmt/format.h>

#include "common/files.hpp"

namespace vesparol_common::curl_support {

std::expected<void, std::string> global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    // The result is kept in a static, so a failed start is reported to every later caller and
    // never tried again.
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK)
        return std::unexpected(fmt::format("could not start the HTTP library: {}", curl_easy_strerror(result)));
    return {};
}

void secure_defaults(CURL* handle, const std::string& user_agent) {
    // Without this, libcurl may use signals for resolver time-outs, which disturbs a process with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 asks for a certificate that matches the host name.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!user_agent.empty()) curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
}

std::string lower_first(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

std::optional<std::string> common_failure(CURLcode code, long os_errno) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "could not resolve the host name";
        case CURLE_COULDNT_CONNECT:
            // On Linux errno 111 gives "connection refused" here; 0 means no system error is
            // known.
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

std::string timed_out(std::chrono::milliseconds limit) {
    if (limit.count() > 0) return fmt::format("operation timed out after {} ms", limit.count());
    return "operation timed out";
}

std::string library_text(CURLcode code) { return lower_first(curl_easy_strerror(code)); }

}  // namespace vesparol_common::curl_support
