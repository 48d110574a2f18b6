// The pure half of the backend client: sessions' expiry, paths and queries, and what an
// answer means. Nothing here does I/O.
#include <limits>

#include <fmt/format.h>

#include "agent-host/src/pb.hpp"
#include "common/download.hpp"
#include "common/encoding.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::pb {

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;

namespace {

// The payload part of "header.payload.signature": between the first and the second full
// stop, or from the first to the end.
std::optional<std::string_view> payload_of(std::string_view token) {
    std::size_t first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view rest = token.substr(first + 1);
    // Without a second full stop, find gives npos and substr takes the whole rest, so "h.p" and
    // "h.p.s" both yield "p".
    return rest.substr(0, rest.find('.'));
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Makes a single-quoted literal: it's becomes 'it\'s'. Backslashes are escaped as well, since a
// value ending in one would otherwise escape the closing quote and let the literal run on into the
// rest of the filter.
std::string quote_filter_value(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

// "the workspace answered 502 Bad Gateway"; a code without a standard phrase shows
// "<unknown status code>".
std::string answered(std::uint16_t status) {
    std::string phrase = vesparol_common::download::status_text(status, "");
    // A result that is only the number means no phrase was found for the code.
    if (phrase == fmt::format("{}", status)) phrase += " <unknown status code>";
    return fmt::format("the workspace answered {}", phrase);
}

// The first text among the value's "message", "detail" and "detail"."message".
std::optional<std::string> error_message(const Json& value) {
    // Only objects are searched, so an array or plain text yields none and the caller falls back
    // to the status phrase. An empty "message" still counts as found and hides "detail".
    if (!value.is_object()) return std::nullopt;
    if (auto it = value.find("message"); it != value.end() && it->is_string()) return it->get<std::string>();
    auto detail = value.find("detail");
    if (detail == value.end()) return std::nullopt;
    if (detail->is_string()) return detail->get<std::string>();
    if (detail->is_object())
        if (auto it = detail->find("message"); it != detail->end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

}  // namespace

std::uint64_t system_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as 0; the cast to unsigned would otherwise turn the negative
    // count into a huge time.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Reads the "exp" claim from the token's payload. Every step that fails (no full stop, bad base64,
// no JSON object, no usable number) gives none, which runs_out_within treats as a token that is
// not about to expire.
std::optional<std::uint64_t> Session::expires_at() const {
    auto payload = payload_of(token);
    if (!payload) return std::nullopt;
    std::string_view part = *payload;
    while (!part.empty() && part.back() == '=') part.remove_suffix(1);
    auto bytes = vesparol_common::encoding::base64_url_decode(part);
    if (!bytes) return std::nullopt;
    auto value = json::parse(*bytes);
    if (!value || !value->is_object()) return std::nullopt;
    auto exp = value->find("exp");
    if (exp == value->end()) return std::nullopt;
    // Unsigned numbers are taken directly, so values beyond the signed range survive. A negative,
    // fractional or textual "exp" falls through to none.
    if (exp->is_number_unsigned()) return exp->get<std::uint64_t>();
    if (exp->is_number_integer() && exp->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(exp->get<std::int64_t>());
    return std::nullopt;
}

bool Session::runs_out_within(std::uint64_t margin, const WallClock& clock) const {
    auto expiry = expires_at();
    if (!expiry) return false;
    std::uint64_t now = clock();
    // The sum is capped at the largest value, because a huge margin would wrap round to a small
    // limit and make an expiring token look fresh. With now 100 and margin 50 the limit is 150: an
    // expiry of 150 counts as running out, 151 does not. A token that has already expired counts
    // too.
    std::uint64_t limit = margin > std::numeric_limits<std::uint64_t>::max() - now
                              ? std::numeric_limits<std::uint64_t>::max()
                              : now + margin;
    return *expiry <= limit;
}

PbError PbError::network(std::string_view description) {
    return without_answer(fmt::format("could not reach the workspace: {}", description));
}

std::string PbError::text() const {
    // Status 0 marks an error that has no HTTP status to show; others read like "not found (404)".
    if (status == 0) return message;
    return fmt::format("{} ({})", message, status);
}

// Every kind but Create is written as a PATCH of an existing record, so such a request needs its
// `id`.
Json BatchRequest::to_json() const {
    Json out = Json::object();
    if (kind == Kind::Create) {
        out["method"] = "POST";
        out["url"] = fmt::format("/api/collections/{}/records", collection);
    } else {
        out["method"] = "PATCH";
        out["url"] = record_path(collection, id);
    }
    out["body"] = body;
    return out;
}

// Fills {:name} placeholders with quoted values: "title = {:t}" with t set to it's gives title =
// 'it\'s'. The template must not put quotes of its own around a placeholder. One without a
// matching parameter stays in the text as it is, and if a name is given twice the first value
// wins.
std::string filter(std::string_view tmpl, const Pairs& params) {
    std::vector<std::pair<std::string, std::string>> fills;
    fills.reserve(params.size());
    // The doubled braces print as single ones, so "id" becomes "{:id}". As the closing brace is
    // part of the key, {:a} cannot match the beginning of {:ab}.
    for (const auto& [name, value] : params) fills.emplace_back(fmt::format("{{:{}}}", name), quote_filter_value(value));

    // One pass over the template alone, so a filled value is never read for placeholders.
    std::string out;
    std::size_t at = 0;
    while (at < tmpl.size()) {
        const std::pair<std::string, std::string>* hit = nullptr;
        if (tmpl[at] == '{')
            for (const auto& fill : fills)
                if (tmpl.substr(at, fill.first.size()) == fill.first) {
                    hit = &fill;
                    break;
                }
        if (hit) {
            out += hit->second;
            at += hit->first.size();
        } else {
            out += tmpl[at++];
        }
    }
    return out;
}

// Works on bytes, not characters, so a UTF-8 "é" (C3 A9) becomes "%C3%A9". A slash becomes "%2F",
// which keeps a record id within its one path segment.
std::string encode(std::string_view input) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        // Where char is signed, bytes from 0x80 up are negative, and shifting one would index
        // outside kHex.
        auto byte = static_cast<unsigned char>(c);
        if (unreserved(byte)) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

// Pairs with an empty value are left out, and the first one kept gets the question mark: page "1",
// filter "" and sort "name" give "?page=1&sort=name". With nothing kept the result is empty, so it
// can be appended to a path as it is. Keys are written unencoded and must already be fit for a
// URL.
std::string query_string(const Pairs& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (value.empty()) continue;
        out += out.empty() ? '?' : '&';
        out += key;
        out += '=';
        out += encode(value);
    }
    return out;
}

// Only paths under "/v1/" take the Bearer scheme; the others send the bare token. The path must
// therefore begin at its slash, without scheme or host.
std::string authorization(std::string_view path, std::string_view token) {
    if (path.substr(0, 4) == "/v1/") return fmt::format("Bearer {}", token);
    return std::string(token);
}

std::string list_path(std::string_view collection, const ListQuery& query, std::uint32_t page,
                      std::uint32_t per_page) {
    Pairs pairs = {
        {"page", fmt::format("{}", page)},
        {"perPage", fmt::format("{}", per_page)},
        {"skipTotal", "1"},
        {"filter", query.filter},
        {"sort", query.sort},
        {"fields", query.fields},
        {"expand", query.expand},
    };
    return fmt::format("/api/collections/{}/records{}", collection, query_string(pairs));
}

std::string record_path(std::string_view collection, std::string_view id) {
    return fmt::format("/api/collections/{}/records/{}", collection, encode(id));
}

// Turns an answer into a value or an error. An empty or blank body reads as null, and a body that
// is not JSON is kept as a text value, so a 2xx answer in plain text still succeeds. Outside 200
// to 299 the value only serves to fill the error's message and data.
std::expected<Json, PbError> read_answer(std::uint16_t status, std::string_view body) {
    if (status == 204) return Json(nullptr);
    std::string decoded = text::lossy_utf8(body);
    Json value = nullptr;
    if (!text::trim(decoded).empty()) {
        if (auto parsed = json::parse(decoded)) value = std::move(*parsed);
        else value = std::move(decoded);
    }
    if (status >= 200 && status <= 299) return value;

    PbError error;
    error.message = error_message(value).value_or(answered(status));
    if (value.is_object())
        if (auto data = value.find("data"); data != value.end()) error.data = *data;
    error.status = status;
    return std::unexpected(std::move(error));
}

// An object without an "items" array counts as an empty list and not as an error, so full_list
// takes it for the last page.
std::expected<std::vector<Json>, PbError> list_items(Json answer) {
    if (!answer.is_object())
        return std::unexpected(PbError::without_answer("the workspace's list answer was not an object"));
    std::vector<Json> records;
    if (auto items = answer.find("items"); items != answer.end() && items->is_array())
        records.assign(std::make_move_iterator(items->begin()), std::make_move_iterator(items->end()));
    return records;
}

// Gives one item per entry, in the answer's order. A malformed entry still takes its place with
// default fields, so the positions of the others do not shift.
std::expected<std::vector<BatchItem>, PbError> batch_items(Json answer) {
    if (!answer.is_array())
        return std::unexpected(PbError::without_answer("the workspace's batch answer was not a list"));
    std::vector<BatchItem> items;
    items.reserve(answer.size());
    for (Json& entry : answer) {
        BatchItem item;
        if (entry.is_object()) {
            // The range is checked before narrowing to 16 bits; 65536 would otherwise become 0.
            if (auto status = entry.find("status"); status != entry.end() && status->is_number_integer() &&
                                                    status->get<std::int64_t>() >= 0 &&
                                                    status->get<std::int64_t>() <= 0xffff)
                item.status = static_cast<std::uint16_t>(status->get<std::int64_t>());
            if (auto body = entry.find("body"); body != entry.end()) item.body = std::move(*body);
        }
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace vesparol_agent_host::pb
