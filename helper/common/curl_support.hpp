#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <curl/curl.h>

// The libcurl pieces every module that drives libcurl shares (http, download, and the
// relayed calls of jobs), so all start the library, secure a transfer and word its failures
// the same way. Nothing else includes this header.
namespace vesparol_common::curl_support {

// Starts libcurl once for the whole process. The error is "could not start the HTTP
// library: {the library's text}".
std::expected<void, std::string> global_init();

// The text when no transfer handle could be made.
inline constexpr const char* kNoHandle = "could not make an HTTP transfer handle";

// What every transfer of ours has: no signals from the library, http and https only, no
// redirects, certificates and host names verified, and our user agent when one is given.
// `user_agent` must outlive the transfer's options.
void secure_defaults(CURL* handle, const std::string& user_agent);

// "Connection refused" reads "connection refused" inside our texts.
std::string lower_first(std::string s);

// The words both clients use for a failure they see alike; nullopt for the rest, which each
// words in its own way. `os_errno` is the transfer's CURLINFO_OS_ERRNO.
std::optional<std::string> common_failure(CURLcode code, long os_errno);

// "operation timed out after {ms} ms", or "operation timed out" without a limit.
std::string timed_out(std::chrono::milliseconds limit);

// The library's own text for a code, in our case.
std::string library_text(CURLcode code);

}  // namespace vesparol_common::curl_support
