#include "src/relay.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include "common/curl_support.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "src/lib.hpp"

namespace vesparol_helper::relay {

namespace text = vesparol_common::text;
namespace json = vesparol_common::json;
namespace url = vesparol_common::url;

namespace {

// Hop-by-hop headers and the ones the connection itself decides: a caller's are dropped.
constexpr std::array<std::string_view, 9> kDropped = {
    "host", "connection", "keep-alive", "te", "trailer", "transfer-encoding", "upgrade", "proxy-authenticate",
    "proxy-authorization"};

constexpr std::array<std::string_view, 6> kMethods = {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE"};

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// A non-negative whole JSON number, else none.
std::optional<std::uint64_t> whole_number(const Json& inputs, std::string_view key) {
    if (!inputs.is_object()) return std::nullopt;
    auto it = inputs.find(key);
    if (it == inputs.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

bool token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool header_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

// What a request header may carry: no control characters but the tab.
bool header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
}

bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7e);
    });
}

std::optional<std::string> unbase64(std::string_view encoded) {
    std::string out(encoded.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), encoded.data(), encoded.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

struct HandleFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What one transfer collects while it runs.
struct Transfer {
    CURL* handle = nullptr;
    std::size_t limit = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the answer being read
    bool headers_done = false;  // the final answer's headers are complete
    std::string body;
    bool truncated = false;  // more than the limit: reading stopped on purpose

    // The answer's declared body length, when it declares a readable one.
    std::optional<std::uint64_t> declared_length() const {
        for (const auto& [name, value] : headers) {
            if (text::to_lower_ascii(name) != "content-length") continue;
            std::uint64_t n = 0;
            if (value.empty() || value.size() > 19) return std::nullopt;
            for (char c : value) {
                if (c < '0' || c > '9') return std::nullopt;
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            return n;
        }
        return std::nullopt;
    }
};

std::string trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t total = size * count;
    std::string_view line(data, total);
    if (line.starts_with("HTTP/")) {
        // A new answer begins (after an interim one): only the last one's headers count.
        transfer.headers.clear();
        transfer.headers_done = false;
        return total;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) transfer.headers_done = true;
        return total;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !transfer.headers.empty()) {
        // An old-style continuation of the previous value.
        std::string more = trim_ows(line);
        if (!more.empty()) transfer.headers.back().second += " " + more;
        return total;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return total;
    transfer.headers.emplace_back(std::string(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
    return total;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t total = size * count;
    if (transfer.body.empty()) {
        if (auto declared = transfer.declared_length(); declared && *declared > transfer.limit) {
            transfer.truncated = true;
            return 0;  // stops the transfer: a declared oversize body is never read
        }
    }
    std::size_t room = transfer.limit + 1 - transfer.body.size();
    transfer.body.append(data, std::min(total, room));
    if (transfer.body.size() > transfer.limit) {
        transfer.truncated = true;
        transfer.body.clear();
        return 0;
    }
    return total;
}

// The client's words for a failure, without the address.
std::string client_words(CURLcode code, const char* buffer, std::string_view address) {
    std::string words = buffer[0] != '\0' ? std::string(buffer) : std::string(curl_easy_strerror(code));
    words = text::trim(text::lossy_utf8(words));
    if (!address.empty())
        for (std::size_t at = words.find(address); at != std::string::npos; at = words.find(address, at))
            words.erase(at, address.size());
    return words;
}

}  // namespace

Limits limits_of(const Json& inputs, const Timings& timings) {
    Limits limits;
    limits.max_bytes = kMaxBytes;
    if (auto asked = whole_number(inputs, "max_bytes"))
        limits.max_bytes = static_cast<std::size_t>(std::clamp<std::uint64_t>(*asked, 1, kMaxBytes));
    limits.timeout = timings.usual;
    if (auto asked = whole_number(inputs, "timeout_ms")) {
        auto lowest = static_cast<std::uint64_t>(timings.shortest.count());
        auto highest = static_cast<std::uint64_t>(timings.longest.count());
        limits.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(*asked, lowest, highest)));
    }
    return limits;
}

std::map<std::string, std::string> answered_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::map<std::string, std::string> out;
    std::size_t taken = 0;
    for (const auto& [name, value] : headers) {
        if (!visible_ascii(value)) continue;
        taken += name.size() + value.size();
        if (taken > kMaxHeaderBytes) break;
        out[text::to_lower_ascii(name)] = value;
    }
    return out;
}

std::string said(const CallError& error, std::string_view address) {
    std::string_view place = address;
    if (auto scheme_end = address.find("://"); scheme_end != std::string_view::npos) {
        place = address.substr(scheme_end + 3);
        place = place.substr(0, place.find('/'));
    }
    switch (error.kind) {
        case CallError::Kind::TimedOut:
            return fmt::format("{} did not answer in time from this computer.", place);
        case CallError::Kind::Refused:
            return fmt::format("{} refused the connection from this computer.", place);
        case CallError::Kind::Other:
            break;
    }
    return fmt::format("{} could not be called from this computer: {}", place, error.text);
}

std::expected<Json, std::string> fetch(const Json& inputs, const Timings& timings) {
    auto member = [&](std::string_view key) -> const Json* {
        if (!inputs.is_object()) return nullptr;
        auto it = inputs.find(key);
        return it == inputs.end() ? nullptr : &*it;
    };
    auto text_of = [&](std::string_view key) -> std::optional<std::string> {
        const Json* value = member(key);
        if (value == nullptr || !value->is_string()) return std::nullopt;
        return value->get<std::string>();
    };

    // 1. to 3. The address.
    const std::string address = text::trim(text_of("url").value_or(""));
    if (address.empty()) return std::unexpected(std::string("The call named no address."));
    const std::size_t scheme_end = address.find("://");
    const std::string scheme = text::to_lower_ascii(std::string_view(address).substr(0, scheme_end));
    if (scheme_end == std::string::npos || (scheme != "http" && scheme != "https"))
        return std::unexpected(fmt::format("{} is not an http or https address.", text::quoted(address)));
    auto parsed = url::parse(address);
    if (!parsed) return std::unexpected(fmt::format("{} is not an address: {}", text::quoted(address), parsed.error()));

    // 4. The host the caller expects.
    const std::string expected_host = text::trim(text_of("host").value_or(""));
    if (!expected_host.empty() && text::to_lower_ascii(expected_host) != text::to_lower_ascii(parsed->hostname()))
        return std::unexpected(fmt::format("This call says {} and would connect to {}, so it was not made.",
                                           expected_host, text::quoted(parsed->hostname())));

    // 5. The method.
    const std::string method = upper_ascii(text::trim(text_of("method").value_or("GET")));
    if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end())
        return std::unexpected(fmt::format("{} is not a method this computer relays.", text::quoted(method)));

    // 6. and 7.
    const Limits limits = limits_of(inputs, timings);
    std::optional<std::string> body;
    if (auto encoded = text_of("body_b64"); encoded && !encoded->empty()) {
        body = unbase64(*encoded);
        if (!body) return std::unexpected(std::string("The call's body did not arrive readable."));
    }

    // 8. A client for this call alone.
    if (auto started = vesparol_common::curl_support::global_init(); !started)
        return std::unexpected(fmt::format("This computer could not start the call: {}", started.error()));
    std::unique_ptr<CURL, HandleFree> handle(curl_easy_init());
    if (!handle) return std::unexpected(std::string("This computer could not start the call: no transfer handle"));

    // 10. The caller's headers, lower-cased, a later one replacing an earlier one.
    std::vector<std::pair<std::string, std::string>> headers;
    if (const Json* given = member("headers"); given != nullptr && given->is_object()) {
        for (const auto& [name, value] : given->items()) {
            std::string lower = text::to_lower_ascii(name);
            if (std::find(kDropped.begin(), kDropped.end(), lower) != kDropped.end()) continue;
            if (!header_name(lower)) return std::unexpected(fmt::format("{} is not a header name.", text::quoted(name)));
            std::string carried = value.is_string() ? value.get<std::string>() : json::compact(value);
            if (!header_value(carried))
                return std::unexpected(fmt::format("The value of {} is not one a header carries.", text::quoted(name)));
            auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower; });
            if (same != headers.end()) same->second = std::move(carried);
            else headers.emplace_back(std::move(lower), std::move(carried));
        }
    }
    auto given = [&](std::string_view name) {
        return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    };
    // The client's own defaults are switched off: the call carries the caller's headers alone.
    std::vector<std::string> lines;
    for (const auto& [name, value] : headers) lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    if (!given("accept")) lines.emplace_back("Accept:");
    if (!given("expect")) lines.emplace_back("Expect:");
    if (body && !given("content-type")) lines.emplace_back("Content-Type:");
    std::unique_ptr<curl_slist, ListFree> list;
    for (const auto& line : lines) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) return std::unexpected(std::string("This computer could not start the call: out of memory"));
        (void)list.release();
        list.reset(grown);
    }

    // 9. and 11.
    CURL* h = handle.get();
    const std::string target = parsed->href();
    Transfer transfer;
    transfer.handle = h;
    transfer.limit = limits.max_bytes;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    // No user agent of ours: the caller's headers are relayed as they are.
    static const std::string kNoUserAgent;
    vesparol_common::curl_support::secure_defaults(h, kNoUserAgent);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timings.connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (method == "HEAD") {
        // An answer to HEAD has no body to wait for; nor does the request carry one.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body && method != "HEAD") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    }

    // 12. to 15.
    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.truncated)) {
        std::string words = client_words(code, error_buffer, address);
        // Once the answer's headers are in, what fails is reading its body, time-out included.
        if (transfer.headers_done)
            return std::unexpected(fmt::format("The answer from {} stopped part way: {}", address, words));
        CallError error{CallError::Kind::Other, words};
        if (code == CURLE_OPERATION_TIMEDOUT) error.kind = CallError::Kind::TimedOut;
        else if (code == CURLE_COULDNT_CONNECT) error.kind = CallError::Kind::Refused;
        return std::unexpected(said(error, address));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    Json answer = Json::object();
    answer["status"] = status;
    Json header_map = Json::object();
    for (const auto& [name, value] : answered_headers(transfer.headers)) header_map[name] = value;
    answer["headers"] = std::move(header_map);
    answer["body_b64"] = transfer.truncated ? std::string() : base64_of(transfer.body);
    answer["truncated"] = transfer.truncated;
    return answer;
}

}  // namespace vesparol_helper::relay
