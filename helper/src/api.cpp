/*
 * Talks to a workspace's helper endpoints over HTTP, from pairing through jobs to the manifest and
 * icons. Calls build a request on base_, have the secret added by signed_request (except pair,
 * which goes unsigned) and mostly read the answer through json_of, which leaves refusing statuses
 * to error_of. Failures become an ApiError: unauthorized for 401, status for other refusals, and
 * unreachable for no answer or an unusable one. A job is found with next_job, taken with claim,
 * then reported on with progress and finish. The batch calls match results to their inputs by
 * position.
 */
#include "src/api.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/url.hpp"
#include "src/constants.hpp"

namespace vesparol_helper::api {

namespace http = vesparol_common::http;
namespace json = vesparol_common::json;
namespace text = vesparol_common::text;
namespace url = vesparol_common::url;

namespace {

// A member of an answer; null when the answer is not an object or has no such key.
Json member(const Json& value, std::string_view key) {
    // Testing the type first lets callers chain lookups through an answer of any shape and get
    // null instead of an exception.
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? Json(nullptr) : *it;
}

// Ids go into paths percent-encoded, so that no id can reach another path.
std::string segment(std::string_view id) { return url::percent_encode(id, url::EncodeSet::Component); }

// A call that got no answer. A time-out of the whole request reads the same on a new or a
// reused connection, and says how long the workspace was given.
ApiError no_answer(const http::Error& error, const http::Settings& settings) {
    // The limit is kept in milliseconds and shown in seconds without trailing zeros: 30000 reads
    // "30 s" and 1500 reads "1.5 s".
    if (error.kind == http::Error::Kind::TimedOut)
        return ApiError::unreachable(fmt::format("the workspace did not answer within {:g} s",
                                                 static_cast<double>(settings.timeout.count()) / 1000.0));
    return ApiError::unreachable(error.message);
}

// The request is not signed yet. pair sends it like this, while the other users pass it through
// signed_request on the way out.
http::Request json_request(std::string method, std::string target, const Json& body) {
    http::Request request{std::move(method), std::move(target)};
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::compact(body);
    return request;
}

}  // namespace

std::string ApiError::text() const {
    // Only the unauthorized message stands alone; the others get a lead-in, such as "the workspace
    // answered 404: No such job". Unreachable leaves the switch for the return below it.
    switch (kind) {
        case Kind::Unauthorized:
            return message;
        case Kind::Status:
            return fmt::format("the workspace answered {}: {}", code, message);
        case Kind::Unreachable:
            break;
    }
    return fmt::format("could not reach the workspace: {}", message);
}

std::expected<Api, std::string> Api::create(std::string_view workspace, std::string secret, const Timings& timings) {
    auto client = http::Client::create(
        {constants::kUserAgent, timings.connect, timings.request, kMaxAnswerBytes, kIdleConnections, kIdleClose});
    if (!client) return std::unexpected(client.error());
    // The path is appended as it is, so the workspace address must come without a slash at its
    // end.
    return Api(std::move(*client), fmt::format("{}/v1/helpers", workspace), std::move(secret));
}

// The secret is added at sending time and is not part of what json_request or finish_request
// build. Code that goes to the client directly, as the batch calls do, has to call this itself.
http::Request Api::signed_request(http::Request request) const {
    request.headers.push_back({"Authorization", fmt::format("Helper {}", secret_), true});
    return request;
}

std::expected<http::Response, ApiError> Api::send(http::Request request) const { return send(std::move(request), nullptr); }

// A null channel means sending through the client without one. Any response counts as a result
// here, whatever its status, so callers can give meaning to statuses such as 204 or 409 before
// json_of treats refusals as errors.
std::expected<http::Response, ApiError> Api::send(http::Request request, http::Channel* channel) const {
    auto response = channel ? client_.send(signed_request(std::move(request)), *channel)
                            : client_.send(signed_request(std::move(request)));
    if (!response) return std::unexpected(no_answer(response.error(), client_.settings()));
    return std::move(*response);
}

std::expected<Json, ApiError> Api::pair(const Json& body) const {
    // Goes straight to the client, bypassing send, so no Authorization header is added.
    auto response = client_.send(json_request("POST", fmt::format("{}/pair", base_), body));
    if (!response) return std::unexpected(no_answer(response.error(), client_.settings()));
    return json_of(*response);
}

std::expected<Pairing, ApiError> Api::pairing(std::string_view id) const {
    auto response = send({"GET", fmt::format("{}/pair/{}", base_, segment(id))});
    if (!response) return std::unexpected(response.error());
    // Must be tested before json_of, which would turn this status into an error; here it is one of
    // the normal states of a pairing.
    if (response->status == 410) return Pairing::gone();
    auto answer = json_of(*response);
    if (!answer) return std::unexpected(answer.error());
    // Any other successful answer, including one with no status member, reads as still waiting.
    if (member(*answer, "status") == "approved") return Pairing::approved(member(*answer, "helper"));
    return Pairing::waiting();
}

namespace {

std::expected<Defined, ApiError> defined_of(const std::expected<http::Response, http::Error>& response,
                                           const http::Settings& settings) {
    if (!response) return std::unexpected(no_answer(response.error(), settings));
    auto answer = json_of(*response);
    if (!answer) return std::unexpected(answer.error());
    // Members missing from the answer become null and do not fail the call.
    return Defined{member(*answer, "helper"), member(*answer, "roots"), member(*answer, "apps")};
}

}  // namespace

std::expected<Defined, ApiError> Api::me_and_defined(http::Channel* channel) const {
    http::Request request = signed_request({"GET", fmt::format("{}/self", base_)});
    return defined_of(channel ? client_.send(request, *channel) : client_.send(request), client_.settings());
}

// One result per Api, in the same order. A failure fills only its own place, and its time-out text
// uses that Api's settings.
std::vector<std::expected<Defined, ApiError>> Api::me_and_defined_all(std::span<const Api> apis) {
    std::vector<http::Sending> sendings;
    sendings.reserve(apis.size());
    for (const Api& api : apis)
        sendings.push_back({api.client_, api.signed_request({"GET", fmt::format("{}/self", api.base_)})});
    auto responses = http::send_all(sendings);
    std::vector<std::expected<Defined, ApiError>> out;
    out.reserve(responses.size());
    for (std::size_t i = 0; i < responses.size(); ++i)
        out.push_back(defined_of(responses[i], apis[i].client_.settings()));
    return out;
}

std::expected<Json, ApiError> Api::me() const {
    // Uses the same endpoint as me_and_defined and drops the roots and apps.
    auto defined = me_and_defined();
    if (!defined) return std::unexpected(defined.error());
    return std::move(defined->helper);
}

std::expected<Json, ApiError> Api::rename(std::string_view name) const {
    auto response = send(json_request("PATCH", fmt::format("{}/self", base_), Json{{"name", name}}));
    if (!response) return std::unexpected(response.error());
    auto answer = json_of(*response);
    if (!answer) return std::unexpected(answer.error());
    return member(*answer, "helper");
}

std::expected<void, ApiError> Api::unpair() const {
    auto response = send({"DELETE", fmt::format("{}/self", base_)});
    if (!response) return std::unexpected(response.error());
    // Only the status matters here; the body is read just to explain a refusal.
    if (!response->success()) return std::unexpected(error_of(*response));
    return {};
}

std::expected<std::optional<Json>, ApiError> Api::update(std::string_view kind) const {
    // Form encoding keeps characters such as "&" in the kind from adding a parameter of their own.
    std::string query = url::serialize_form({{"kind", std::string(kind)}});
    auto response = send({"GET", fmt::format("{}/self/update?{}", base_, query)});
    if (!response) return std::unexpected(response.error());
    // 204 comes without a body, which json_of would report as invalid JSON, so it is handled
    // first. An empty optional means there is no update, as opposed to a failed call.
    if (response->status == 204) return std::nullopt;
    auto answer = json_of(*response);
    if (!answer) return std::unexpected(answer.error());
    return std::optional<Json>(std::move(*answer));
}

std::expected<NextJob, ApiError> Api::next_job(std::uint64_t wait, http::Channel* channel) const {
    // A longer wait is cut to kMaxWait before it is sent.
    auto response = send({"GET", fmt::format("{}/self/jobs/next?wait={}", base_, std::min(wait, kMaxWait))}, channel);
    if (!response) return std::unexpected(response.error());
    if (response->status == 204) return NextJob::idle();
    auto answer = json_of(*response);
    if (!answer) return std::unexpected(answer.error());
    Json job = member(*answer, "job");
    // A job wins over a recheck when the answer holds both. The recheck needs a JSON true; 1 or
    // "true" leaves the result idle.
    if (job.is_object()) return NextJob::of(std::move(job));
    if (member(*answer, "recheck") == true) return NextJob::recheck();
    return NextJob::idle();
}

std::expected<std::optional<Json>, ApiError> Api::claim(std::string_view id) const {
    auto response = send({"POST", fmt::format("{}/self/jobs/{}/claim", base_, segment(id))});
    if (!response) return std::unexpected(response.error());
    // With these statuses the job is not to be had, which is an ordinary result: the caller gets
    // an empty optional and no error.
    if (response->status == 409 || response->status == 404) return std::nullopt;
    auto answer = json_of(*response);
    if (!answer) return std::unexpected(answer.error());
    Json job = member(*answer, "job");
    // A missing job becomes an empty object so that the token and roots still have somewhere to
    // go.
    if (job.is_null()) job = Json::object();
    // The run token and roots can only be written into an object; a claim whose job is
    // something else cannot be run, and reads like any other malformed answer.
    if (!job.is_object()) return std::unexpected(ApiError::unreachable("the answer's job is not an object"));
    // The token is added only when it is a string. The roots are always written, as null when the
    // answer has none, and replace any roots the job itself carried.
    if (Json token = member(*answer, "run_token"); token.is_string()) job["run_token"] = std::move(token);
    job["roots"] = member(*answer, "roots");
    return std::optional<Json>(std::move(job));
}

std::expected<void, ApiError> Api::progress(std::string_view id, std::optional<double> progress,
                                            std::string_view message) const {
    Json body = {{"message", message}};
    // JSON has no form for NaN or infinity, so those are sent as null. With no progress given, the
    // key is left out altogether.
    if (progress) body["progress"] = std::isfinite(*progress) ? Json(*progress) : Json(nullptr);
    auto response = send(json_request("POST", fmt::format("{}/self/jobs/{}/progress", base_, segment(id)), body));
    if (!response) return std::unexpected(response.error());
    // The value is not used, but the answer must still parse: a success status with a body that is
    // not JSON counts as a failure.
    if (auto answer = json_of(*response); !answer) return std::unexpected(answer.error());
    return {};
}

// Shared by finish and finish_all so both send the same body. It holds outputs for a finished job
// or a shortened error for a failed one, and still has to be signed.
http::Request Api::finish_request(std::string_view id, const Outcome& outcome) const {
    Json body = outcome ? Json{{"status", "done"}, {"outputs", *outcome}}
                        : Json{{"status", "failed"}, {"error", truncate(outcome.error(), kMaxErrorChars)}};
    return json_request("POST", fmt::format("{}/self/jobs/{}/finish", base_, segment(id)), body);
}

std::expected<void, ApiError> Api::finish(std::string_view id, const Outcome& outcome, http::Channel* channel) const {
    auto response = send(finish_request(id, outcome), channel);
    if (!response) return std::unexpected(response.error());
    if (auto answer = json_of(*response); !answer) return std::unexpected(answer.error());
    return {};
}

// Sends several endings in one batch, each through its own Api. The pointers in finishings must
// stay valid until it returns, since they are used again to word the errors.
std::vector<std::expected<void, ApiError>> Api::finish_all(std::span<const Finishing> finishings,
                                                           std::chrono::milliseconds wait) {
    std::vector<http::Sending> sendings;
    sendings.reserve(finishings.size());
    for (const Finishing& finishing : finishings) {
        const Api& api = *finishing.api;
        http::Request request = api.signed_request(api.finish_request(finishing.id, finishing.outcome));
        std::chrono::milliseconds own = api.client_.settings().timeout;
        // The time-out never exceeds wait: an own limit of 30000 with a wait of 5000 gives 5000,
        // and an own limit of 2000 stays 2000. An own limit of 0 takes the wait, because the
        // minimum would otherwise be 0.
        request.timeout = own.count() > 0 ? std::min(own, wait) : wait;
        sendings.push_back({api.client_, std::move(request)});
    }
    auto responses = http::send_all(sendings);
    std::vector<std::expected<void, ApiError>> out;
    out.reserve(responses.size());
    // Each response is judged as in finish, so one failed ending does not hide the results of the
    // others.
    for (std::size_t i = 0; i < responses.size(); ++i) {
        if (!responses[i]) {
            out.push_back(std::unexpected(no_answer(responses[i].error(), finishings[i].api->client_.settings())));
        } else if (auto answer = json_of(*responses[i]); !answer) {
            out.push_back(std::unexpected(answer.error()));
        } else {
            out.push_back({});
        }
    }
    return out;
}

std::expected<Json, ApiError> Api::publish_manifest(const Json& manifest) const {
    auto response = send(json_request("PUT", fmt::format("{}/self/manifest", base_), manifest));
    if (!response) return std::unexpected(response.error());
    return json_of(*response);
}

std::expected<void, ApiError> Api::upload_icon(std::string_view hash, std::string_view png) const {
    http::Request request{"PUT", fmt::format("{}/self/icons/{}", base_, segment(hash))};
    request.headers.push_back({"Content-Type", "image/png"});
    // The view carries its length, so zero bytes inside the image are copied along with the rest.
    request.body = std::string(png);
    auto response = send(std::move(request));
    if (!response) return std::unexpected(response.error());
    return {};
}

std::expected<Json, ApiError> json_of(const http::Response& response) {
    // The status is checked before the body, so a refusal is reported as such even when its body
    // is not JSON.
    if (!response.success()) return std::unexpected(error_of(response));
    if (auto value = json::parse(response.body)) return std::move(*value);
    // The lenient reader gives no reason; the strict one names it.
    auto strict = json::parse_strict(response.body);
    // The body is parsed a second time only after the first attempt failed, to obtain a reason.
    // Should the strict reader accept it after all, a general reason is used.
    std::string reason = strict ? std::string("invalid JSON") : strict.error();
    return std::unexpected(ApiError::unreachable(fmt::format("the answer was not JSON: {}", reason)));
}

ApiError error_of(const http::Response& response) {
    std::uint16_t code = response.status;
    std::string message = fmt::format("HTTP {}", code);
    if (auto body = json::parse(response.body); body && body->is_object()) {
        // The detail may be a string or an object with a message. For other shapes, or a body that
        // cannot be parsed, the text stays at the default, such as "HTTP 502".
        Json detail = member(*body, "detail");
        if (detail.is_string()) {
            message = detail.get<std::string>();
        } else if (Json inner = member(detail, "message"); inner.is_string()) {
            message = inner.get<std::string>();
        }
    }
    // 401 gets its own kind, so callers can recognise it without comparing codes.
    if (code == 401) return ApiError::unauthorized(std::move(message));
    return ApiError::status(code, std::move(message));
}

// Counts characters, not bytes, so a multi-byte character is not cut in half. The ellipsis takes
// one place of the limit: "abcdefg" with a max of 5 becomes "abcd…".
std::string truncate(std::string_view value, std::size_t max) {
    if (text::char_count(value) <= max) return std::string(value);
    // The test for 0 keeps the unsigned subtraction from wrapping round to a huge count.
    return text::take_chars(value, max == 0 ? 0 : max - 1) + "…";
}

}  // namespace vesparol_helper::api
