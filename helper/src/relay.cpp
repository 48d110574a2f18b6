/*
 * Turns a job's JSON inputs into one HTTP call, and the outcome into either a JSON answer or a
 * sentence for the person. Control runs through fetch, which checks address, expected host,
 * method, body and headers in that order and returns at the first that fails; only then is a
 * transfer set up and performed. The small helpers above it judge or decode single values,
 * limits_of bounds size and time, answered_headers shapes a successful answer and said words a
 * failed one. These functions keep no state between calls; the stop flag is the one thing shared
 * with the caller while a call runs.
 */
#include "src/relay.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <sodium.h>

#include "common/http_setup.hpp"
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

// Compared after the caller's method is upper-cased, so "patch" passes while OPTIONS is refused.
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
    // A signed value of zero or more counts as well. A negative number, a fraction or a string
    // gives none, so the caller's default applies rather than the lower bound.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

bool token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The punctuation HTTP allows in a header name. A colon, a space or a line break is not among
    // it, so a name cannot end early in the "name: value" line built from it.
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool header_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

// What a request header may carry: no control characters but the tab.
bool header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        // Bytes from 0x80 up pass, so UTF-8 text can be sent. CR and LF do not, which keeps one
        // value from starting another header line.
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
}

// Stricter than header_value: bytes above 0x7e fail too, because an answer's value goes into a
// JSON string, which must be Unicode text, and raw header bytes need not be.
bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7e);
    });
}

std::optional<std::string> unbase64(std::string_view encoded) {
    // Room for the largest result: every 4 characters give at most 3 bytes, and the extra 3 cover
    // a remainder. For 8 characters that is 9 bytes, of which at most 6 are used.
    std::string out(encoded.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // With no characters to ignore and no end pointer, the whole text must decode: a line break, a
    // stray character or missing padding fails it.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), encoded.data(), encoded.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

}  // namespace

// An absent or unusable number leaves the default; any other is clamped, not refused. With the
// default timings, a "max_bytes" of 0 becomes 1 and a "timeout_ms" of 500 becomes 1000. Clamping
// happens on 64 bits, before the cast to the narrower or signed type.
Limits limits_of(const Json& inputs, const Timings& timings) {
    Limits limits;
    limits.max_bytes = kMaxBytes;
    if (auto asked = whole_number(inputs, "max_bytes"))
        limits.max_bytes = static_cast<std::size_t>(std::clamp<std::uint64_t>(*asked, 1, kMaxBytes));
    limits.timeout = timings.usual;
    if (auto asked = whole_number(inputs, "timeout_ms")) {
        // The bounds must not be negative, since they are cast to unsigned, and shortest must not
        // exceed longest, which std::clamp requires.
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
        // Counted before names are merged, so both copies of a repeated header use up the
        // allowance; a skipped value uses none.
        taken += name.size() + value.size();
        // Ends at the first header that does not fit, even if a later one would: at 32760 bytes
        // taken, a header of 20 makes 32780, over 32768.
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

std::expected<Json, std::string> fetch(const Json& inputs, const Timings& timings,
                                       std::shared_ptr<const std::atomic<bool>> stop) {
    // The pointer refers into `inputs`, so it is good only while those live. Inputs that are not
    // an object yield null for each key, and the call then ends for want of an address.
    auto member = [&](std::string_view key) -> const Json* {
        if (!inputs.is_object()) return nullptr;
        auto it = inputs.find(key);
        return it == inputs.end() ? nullptr : &*it;
    };
    // A value of another type counts as absent: a numeric "method" falls back to GET.
    auto text_of = [&](std::string_view key) -> std::optional<std::string> {
        const Json* value = member(key);
        if (value == nullptr || !value->is_string()) return std::nullopt;
        return value->get<std::string>();
    };

    // The address: http or https, and one the URL parser reads.
    const std::string address = text::trim(text_of("url").value_or(""));
    if (address.empty()) return std::unexpected(std::string("The call named no address."));
    const std::size_t scheme_end = address.find("://");
    // Without "://" this takes the whole text as the scheme; the npos test below refuses it.
    const std::string scheme = text::to_lower_ascii(std::string_view(address).substr(0, scheme_end));
    if (scheme_end == std::string::npos || (scheme != "http" && scheme != "https"))
        return std::unexpected(fmt::format("{} is not an http or https address.", text::quoted(address)));
    auto parsed = url::parse(address);
    if (!parsed) return std::unexpected(fmt::format("{} is not an address: {}", text::quoted(address), parsed.error()));

    // The host the caller expects.
    const std::string expected_host = text::trim(text_of("host").value_or(""));
    // Letter case is ignored, and an absent or blank "host" skips the comparison.
    if (!expected_host.empty() && text::to_lower_ascii(expected_host) != text::to_lower_ascii(parsed->hostname()))
        return std::unexpected(fmt::format("This call says {} and would connect to {}, so it was not made.",
                                           expected_host, text::quoted(parsed->hostname())));

    // The method.
    const std::string method = upper_ascii(text::trim(text_of("method").value_or("GET")));
    // Only an absent method means GET; one given as empty text is refused here.
    if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end())
        return std::unexpected(fmt::format("{} is not a method this computer relays.", text::quoted(method)));

    // The limits, and the body when there is one.
    const Limits limits = limits_of(inputs, timings);
    // Stays unset for absent or empty text, which is how the steps below tell a call without a
    // body.
    std::optional<std::string> body;
    if (auto encoded = text_of("body_b64"); encoded && !encoded->empty()) {
        body = unbase64(*encoded);
        if (!body) return std::unexpected(std::string("The call's body did not arrive readable."));
    }

    // The caller's headers, lower-cased, a later one replacing an earlier one.
    std::vector<std::pair<std::string, std::string>> headers;
    if (const Json* given = member("headers"); given != nullptr && given->is_object()) {
        for (const auto& [name, value] : given->items()) {
            std::string lower = text::to_lower_ascii(name);
            // Tested before the name and value checks, so a dropped header is passed over silently
            // and can never fail the call.
            if (std::find(kDropped.begin(), kDropped.end(), lower) != kDropped.end()) continue;
            if (!header_name(lower)) return std::unexpected(fmt::format("{} is not a header name.", text::quoted(name)));
            // A value that is not a string is sent as its compact JSON text, so 5 goes out as "5"
            // and true as "true".
            std::string carried = value.is_string() ? value.get<std::string>() : json::compact(value);
            if (!header_value(carried))
                return std::unexpected(fmt::format("The value of {} is not one a header carries.", text::quoted(name)));
            // "Accept" and "accept" are two keys in the JSON but one header here; the replaced
            // value keeps the earlier one's position.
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
    // These follow libcurl's header-line form: "name;" sends a header with an empty value, whereas
    // "name:" with nothing after it removes the client's default, as the next lines do.
    for (const auto& [name, value] : headers) lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    if (!given("accept")) lines.emplace_back("Accept:");
    if (!given("expect")) lines.emplace_back("Expect:");
    if (body && !given("content-type")) lines.emplace_back("Content-Type:");

    // A transfer of its own for this call.
    namespace transfer = vesparol_common::http_transfer;
    if (auto started = transfer::global_init(); !started)
        return std::unexpected(fmt::format("This computer could not start the call: {}", started.error()));
    transfer::Setup setup;
    // The address goes out as the parser read it, from the same parse whose hostname was compared
    // above.
    setup.url = parsed->href();
    setup.method = method;
    setup.header_lines = std::move(lines);
    // An answer to HEAD has no body to wait for; nor does the request carry one.
    if (method != "HEAD") setup.body = std::move(body);
    // No user agent of ours: the caller's headers are relayed as they are.
    setup.connect_timeout = timings.connect;
    setup.timeout = limits.timeout;
    setup.body_limit = limits.max_bytes;
    // Blocks until the transfer ends. The by-value shared_ptr keeps the flag alive for that long;
    // without one, a null pointer is passed.
    auto performed = transfer::call(std::move(setup), address, stop.get());
    // An error at this level means the transfer never started; failures of a started one are in
    // outcome.failure below.
    if (!performed) {
        bool no_memory = performed.error() == transfer::StartFailure::OutOfMemory;
        return std::unexpected(fmt::format("This computer could not start the call: {}",
                                           no_memory ? "out of memory" : "no transfer handle"));
    }
    transfer::Called& outcome = *performed;
    if (outcome.failure != transfer::Failure::None) {
        // Once the answer's headers are in, what fails is reading its body, time-out included.
        if (outcome.head_done)
            return std::unexpected(fmt::format("The answer from {} stopped part way: {}", address, outcome.words));
        CallError error{CallError::Kind::Other, outcome.words};
        if (outcome.failure == transfer::Failure::TimedOut) error.kind = CallError::Kind::TimedOut;
        else if (outcome.failure == transfer::Failure::Refused) error.kind = CallError::Kind::Refused;
        return std::unexpected(said(error, address));
    }
    Json answer = Json::object();
    answer["status"] = static_cast<long>(outcome.head.status);
    Json header_map = Json::object();
    for (const auto& [name, value] : answered_headers(outcome.head.headers)) header_map[name] = value;
    answer["headers"] = std::move(header_map);
    // A body over the limit is left out entirely, not cut; "truncated" tells that apart from an
    // answer that was really empty. Status and headers are returned either way.
    answer["body_b64"] = outcome.too_large ? std::string() : base64_of(outcome.body);
    answer["truncated"] = outcome.too_large;
    return answer;
}

}  // namespace vesparol_helper::relay
