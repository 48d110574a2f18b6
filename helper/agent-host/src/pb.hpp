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

#include "agent-host/src/rt/asio.hpp"
#include <fmt/format.h>

#include "common/http_async.hpp"
#include "common/json.hpp"

// The agent host's client of a workspace's backend: the record API with its batches and the
// service calls of turns, all over one request path that keeps the session fresh.
namespace vesparol_agent_host::pb {

using Json = vesparol_common::json::Json;

// Seconds since the Unix epoch; 0 when the clock reads earlier.
using WallClock = std::function<std::uint64_t()>;
std::uint64_t system_seconds();

struct Timings {
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    // From the start of connecting until the answer's body has been read.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
    // A session that runs out within this many seconds is renewed before a call.
    std::uint64_t renew_margin = 600;
};

inline constexpr std::string_view kUserAgent = "VesparolAgentHost/0.1.0";
// An answer body larger than this is not read.
inline constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{128} * 1024 * 1024;
// A full list gives up after this many pages rather than read for ever.
inline constexpr std::uint32_t kMaxPages = 1000;
inline constexpr std::uint32_t kFullListPageSize = 500;

// The backend session the client acts with: a token "header.payload.signature" and the
// record id of the person it acts for. A plain value; the client hands out copies.
struct Session {
    std::string token;
    std::string user;

    // The payload's "exp" when the token carries a readable one; nothing otherwise.
    std::optional<std::uint64_t> expires_at() const;
    // Whether the token's expiry lies at most `margin` seconds after `clock`'s now. A token
    // without a readable expiry never runs out.
    bool runs_out_within(std::uint64_t margin, const WallClock& clock = system_seconds) const;

    friend bool operator==(const Session&, const Session&) = default;
};

// The failure of one backend call. `status` 0 means no answer arrived or its body could not
// be read; `data` is the error answer's "data" member, null when it has none.
struct PbError {
    std::string message;
    Json data = nullptr;
    std::uint16_t status = 0;

    // A transport failure: "could not reach the workspace: {description}", status 0.
    static PbError network(std::string_view description);
    // A failure without an answer worth keeping: status 0, data null.
    static PbError without_answer(std::string message) { return {std::move(message), nullptr, 0}; }

    // "{message} ({status})", or the message alone with status 0.
    std::string text() const;

    friend bool operator==(const PbError&, const PbError&) = default;
};

// A record list query other than its paging; each text empty when unused.
struct ListQuery {
    std::string filter{};
    // Field names separated by commas; a leading minus sorts that field descending.
    std::string sort{};
    std::string fields{};
    std::string expand{};
};

// One write of a batch: a create (no id) or an update of one record.
struct BatchRequest {
    enum class Kind { Create, Update };

    Kind kind = Kind::Create;
    std::string collection;
    std::string id;  // empty for a create
    Json body;

    static BatchRequest create(std::string collection, Json body) {
        return {Kind::Create, std::move(collection), {}, std::move(body)};
    }
    static BatchRequest update(std::string collection, std::string id, Json body) {
        return {Kind::Update, std::move(collection), std::move(id), std::move(body)};
    }

    // {"method", "url", "body"} in this order.
    Json to_json() const;

    friend bool operator==(const BatchRequest&, const BatchRequest&) = default;
};

// Where the client's sessions come from. With no refused session the source may hand back
// the one it holds unless that runs out within the renewal margin; with a refused one it
// fetches only when it still holds that very token. Fetches are serialised, so many calls
// meeting one expiring or refused token lead to one fetch. Its error texts reach callers as
// the message of a 401 failure.
class SessionSource {
public:
    virtual ~SessionSource() = default;
    virtual rt::Task<std::expected<Session, std::string>> session(std::optional<Session> refused) = 0;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Fills each placeholder "{:name}" of `tmpl` with its value quoted as the backend's filter
// language quotes a text (backslash and single quote escaped, single quotes around). Text
// inserted for one parameter is never searched again, so a value cannot change the filter's
// shape; a placeholder without a parameter stays as it is.
std::string filter(std::string_view tmpl, const Pairs& params);
// Percent-encodes every byte but ASCII letters, digits and "-._~", in upper-case hex.
std::string encode(std::string_view text);
// "?k=v&k2=v2" with each value encoded and pairs of empty value left out; empty when all are.
std::string query_string(const Pairs& pairs);
// The "Authorization" value for a path: "Bearer {token}" for the service calls under
// "/v1/", the bare token for everything else (the record API).
std::string authorization(std::string_view path, std::string_view token);

// "/api/collections/{collection}/records?page=…&perPage=…&skipTotal=1…" as a list asks it.
std::string list_path(std::string_view collection, const ListQuery& query, std::uint32_t page,
                      std::uint32_t per_page);
// "/api/collections/{collection}/records/{id}", the id encoded.
std::string record_path(std::string_view collection, std::string_view id);

// What an answer means: 204 is null whatever it carries; any other body is decoded (empty or
// blank is null, text that is not JSON is that text), and kept on 2xx, read for the error's
// message and data otherwise.
std::expected<Json, PbError> read_answer(std::uint16_t status, std::string_view body);
// The records of a list answer: its "items" array, or none. An answer that is not an
// object is a failure.
std::expected<std::vector<Json>, PbError> list_items(Json answer);
// One entry of a batch answer: its HTTP status (0 when the entry carries no readable one)
// and its body (null when it has none).
struct BatchItem {
    std::uint16_t status = 0;
    Json body = nullptr;

    friend bool operator==(const BatchItem&, const BatchItem&) = default;
};

// The entries of a batch answer, in order. An answer that is not an array is a failure.
std::expected<std::vector<BatchItem>, PbError> batch_items(Json answer);

template <typename T>
using Call = rt::Task<std::expected<T, PbError>>;

// The HTTP client every request of one `Pb` goes through: our user agent, the connect and
// whole-request time-outs, and answers of at most 128 MiB; on the engine of the run time
// that runs `executor`.
std::expected<vesparol_common::http::AsyncClient, std::string> client(const boost::asio::any_io_executor& executor,
                                                                      const Timings& timings);

// One workspace's backend client, shared by every user as a handle. Every call goes through
// `send`, which keeps the session fresh: it renews ahead of the token's expiry, and once
// after an answer of 401 before trying again. It also carries the service calls of turns.
class Pb : public std::enable_shared_from_this<Pb> {
public:
    // Asks `source` for a first session; its error text when that fails, and no client.
    static rt::Task<std::expected<std::shared_ptr<Pb>, std::string>> connect(
        std::string address, std::shared_ptr<SessionSource> source, Timings timings = {},
        WallClock clock = system_seconds);
    ~Pb();

    // The workspace address without trailing slashes.
    const std::string& base() const { return base_; }
    // The HTTP client of every request, for a request that must go with its settings
    // (streamed ones included).
    const vesparol_common::http::AsyncClient& http() const;
    // A copy of the session in use.
    rt::Task<Session> session();
    // Asks the source again (with the session the backend refused, if any) and keeps what it
    // gives; the stored session stays as it was when the source fails.
    rt::Task<std::expected<Session, std::string>> renew(std::optional<Session> refused);

    // One backend call: `path` begins with a slash and carries its query; `body` goes as JSON.
    Call<Json> send(std::string method, std::string path, std::optional<Json> body = std::nullopt);
    // What `send_reporting_token` got: the answer and the token its request carried.
    struct Sent {
        Json answer;
        std::string token;
    };
    // `send`, also reporting the session token of the request that was answered, for the
    // realtime registration, which must know the token its accepted registration carried.
    Call<Sent> send_reporting_token(std::string method, std::string path, std::optional<Json> body = std::nullopt);
    // One request with `token`, no renewal.
    Call<Json> attempt(std::string method, std::string path, std::optional<Json> body, std::string token);

    // Records.
    Call<std::vector<Json>> list(std::string collection, ListQuery query, std::uint32_t page, std::uint32_t per_page);
    // Every page, 500 records at a time, one after another; all of them or the first failure.
    Call<std::vector<Json>> full_list(std::string collection, ListQuery query);
    Call<Json> get_one(std::string collection, std::string id, std::string fields);
    Call<Json> create(std::string collection, Json body);
    Call<Json> update(std::string collection, std::string id, Json body);
    Call<void> delete_(std::string collection, std::string id);
    // One entry per answer entry: each write's own outcome, which the caller must read.
    Call<std::vector<BatchItem>> batch(std::vector<BatchRequest> requests);

    // The service calls of turns. The failures of `kickoff_permission` and `report_usage` are
    // the HTTP status alone (0 when no answer came); a usage report that fails other than
    // with 404 is logged. Heartbeats and dismissals drop every outcome.
    rt::Task<void> heartbeat(std::string card_id, std::string agent_id);
    rt::Task<std::expected<Json, std::uint16_t>> kickoff_permission(std::string kickoff_id, Json body);
    rt::Task<void> dismiss_question(std::string card_id, std::string question_id);
    rt::Task<std::expected<void, std::uint16_t>> report_usage(std::string card_id, Json usage);

private:
    struct State;
    Pb(std::string base, std::shared_ptr<SessionSource> source, Session session, Timings timings, WallClock clock,
       vesparol_common::http::AsyncClient http);

    std::string base_;
    std::shared_ptr<SessionSource> source_;
    Timings timings_;
    WallClock clock_;
    std::unique_ptr<State> state_;  // the HTTP client and the session behind its lock
};

}  // namespace vesparol_agent_host::pb

template <>
struct fmt::formatter<vesparol_agent_host::pb::PbError> : fmt::formatter<std::string_view> {
    auto format(const vesparol_agent_host::pb::PbError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.text(), ctx);
    }
};
