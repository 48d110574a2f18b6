// The fake workspace's backend: the session tokens it mints and checks, and its record
// collections with their batch endpoint.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent-host/src/chat/thread.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/tokens.hpp"

namespace vesparol_testkit {

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;
namespace url = vesparol_common::url;
using json::Json;

namespace {

constexpr std::uint64_t kDefaultLifetimeSeconds = 3600;
// Used when "perPage" is missing, empty or not a number; a given 0 becomes 1 instead.
constexpr std::uint32_t kDefaultPerPage = 30;

using Collections = std::map<std::string, std::vector<Json>, std::less<>>;

// What the Authorization header must hold: nothing, a live token by itself, or "Bearer " followed
// by a live token.
enum class Family { Open, Bare, Bearer };

// The order of the tests matters: GET "/api/realtime" also starts with "/api/", so it has to be
// let through before the prefix test would make it Bare. The helpers' calls fail the "/v1/" test
// and end up Open with everything else.
Family family_of(std::string_view method, std::string_view path) {
    // The realtime stream is opened without a token; its registration carries one.
    if (method == "GET" && path == "/api/realtime") return Family::Open;
    if (path.starts_with("/api/")) return Family::Bare;
    if (path.starts_with("/v1/") && !path.starts_with("/v1/helpers/")) return Family::Bearer;
    return Family::Open;
}

Answer not_found() { return error_answer(404, "The requested resource wasn't found."); }

// The answer of one record operation, inside a batch or on its own.
struct Outcome {
    int status = 200;
    Json body;
};

// A 204 carries no body, so whatever JSON the outcome holds is dropped there.
Answer as_answer(Outcome outcome) {
    if (outcome.status == 204) return Answer::empty(204);
    return Answer::json(outcome.status, outcome.body);
}

// One "field = 'text'" or "field >= 'text'" condition of a filter.
struct Condition {
    std::string field;  // a dotted path
    bool at_least = false;
    std::string value;
};

void skip_blanks(std::string_view& rest) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n')) rest.remove_prefix(1);
}

// Reads "field = 'text'" from the front of `rest`; the quoted text takes backslash escapes.
std::optional<Condition> read_condition(std::string_view& rest) {
    // Consumes what it reads from the caller's view, so on success `rest` stands just behind the
    // closing quote. On failure it is left part-way, which is fine as read_filter then gives up on
    // the whole filter.
    skip_blanks(rest);
    Condition condition;
    // The name also ends at an operator, so "created>='x'" reads the same as "created >= 'x'".
    while (!rest.empty() && rest.front() != ' ' && rest.front() != '=' && rest.front() != '>') {
        condition.field += rest.front();
        rest.remove_prefix(1);
    }
    skip_blanks(rest);
    // Only the '>' is taken here; the '=' left in front then passes the same check as a plain "=".
    // A lone '>' fails that check.
    if (rest.starts_with(">=")) {
        condition.at_least = true;
        rest.remove_prefix(1);
    }
    if (condition.field.empty() || !rest.starts_with('=')) return std::nullopt;
    rest.remove_prefix(1);
    skip_blanks(rest);
    if (!rest.starts_with('\'')) return std::nullopt;
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() != '\'') {
        // Drops the backslash and takes the next character literally, so \' does not end the text:
        // 'it\'s' reads as it's. A text that stops right after a backslash is refused.
        if (rest.front() == '\\') rest.remove_prefix(1);
        if (rest.empty()) return std::nullopt;
        condition.value += rest.front();
        rest.remove_prefix(1);
    }
    // The text ran out before its closing quote.
    if (rest.empty()) return std::nullopt;
    rest.remove_prefix(1);
    return condition;
}

// The "&&" conditions of a filter; nullopt when it holds anything else.
std::optional<std::vector<Condition>> read_filter(std::string_view rest) {
    // An empty or blank filter gives an empty list, which selects every record; that differs from
    // nullopt, which the caller answers with 400.
    std::vector<Condition> conditions;
    skip_blanks(rest);
    while (!rest.empty()) {
        // Every condition but the first needs "&&" before it, so "||" is refused here. A trailing
        // "&&" is refused too, since read_condition then finds no field name.
        if (!conditions.empty()) {
            if (!rest.starts_with("&&")) return std::nullopt;
            rest.remove_prefix(2);
        }
        auto condition = read_condition(rest);
        if (!condition) return std::nullopt;
        conditions.push_back(std::move(*condition));
        skip_blanks(rest);
    }
    return conditions;
}

// The value at a dotted path ("backend.card"); null where the path leads nowhere.
const Json* at_path(const Json& record, std::string_view path) {
    // The result points into `record` and is good only while that record stays unchanged. A field
    // that is present with the value null gives a pointer to that null, not nullptr.
    const Json* value = &record;
    for (std::string_view key : text::split(path, '.')) {
        if (!value->is_object()) return nullptr;
        auto it = value->find(key);
        if (it == value->end()) return nullptr;
        value = &*it;
    }
    return value;
}

// Texts compare as times when both read as times, as the backend compares its date fields.
int compare(const std::string& a, const std::string& b) {
    // When only one side reads as a time, both are compared as plain text. Only the sign of the
    // result means anything, as string::compare may return values beyond -1 and 1.
    auto x = vesparol_agent_host::chat::thread::ms_of(a);
    auto y = vesparol_agent_host::chat::thread::ms_of(b);
    if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
    return a.compare(b);
}

// A field that is missing or is not a string fails its condition, so numbers and booleans cannot
// be filtered on. With no conditions all_of is true and the record is taken.
bool selected(const Json& record, const std::vector<Condition>& conditions) {
    return std::ranges::all_of(conditions, [&](const Condition& c) {
        const Json* field = at_path(record, c.field);
        if (!field || !field->is_string()) return false;
        int order = compare(field->get<std::string>(), c.value);
        return c.at_least ? order >= 0 : order == 0;
    });
}

// "-created,title" becomes the keys (created, descending) and (title, ascending); a later key
// counts only where the earlier ones are equal. Keys are top-level names, not dotted paths, and a
// missing field sorts as null.
void sort_records(std::vector<Json>& records, std::string_view sort) {
    if (sort.empty()) return;
    std::vector<std::pair<std::string, bool>> keys;  // field, descending
    for (std::string_view key : text::split(sort, ',')) {
        bool descending = key.starts_with('-');
        keys.emplace_back(std::string(descending ? key.substr(1) : key), descending);
    }
    auto field = [](const Json& record, const std::string& key) { return record.value(key, Json(nullptr)); };
    // The stable sort keeps records that tie on every key in the order they were made, so paging
    // through them gives repeatable results.
    std::ranges::stable_sort(records, [&](const Json& a, const Json& b) {
        for (const auto& [key, descending] : keys) {
            Json x = field(a, key), y = field(b, key);
            if (x == y) continue;
            // Descending swaps the operands instead of negating the result; together with the
            // equality test above this keeps the strict order the sort requires.
            return descending ? y < x : x < y;
        }
        return false;
    });
}

// Names the record lacks are left out rather than set to null. Unlike filter fields, they are
// top-level keys, not dotted paths.
Json only_fields(const Json& record, std::string_view fields) {
    if (fields.empty()) return record;
    Json out = Json::object();
    for (std::string_view name : text::split(fields, ','))
        if (auto it = record.find(name); it != record.end()) out[std::string(name)] = *it;
    return out;
}

std::uint32_t number_param(const Recorded& request, std::string_view name, std::uint32_t fallback) {
    auto value = request.param(name);
    if (!value || value->empty()) return fallback;
    try {
        // stoul throws on text that does not start with a number and on values too large for
        // unsigned long; both end in the fallback rather than an error answer.
        return static_cast<std::uint32_t>(std::stoul(*value));
    } catch (const std::exception&) {
        return fallback;
    }
}

// "/api/collections/{name}/records[/{id}]", names and ids decoded.
struct RecordTarget {
    std::string collection;
    std::optional<std::string> id;
};

// The leading slash makes the first part empty, so "/api/collections/cards/records" has five parts
// and a record's path has six. Decoding comes after the split, so an encoded slash (%2F) in a name
// or id does not add a segment.
std::optional<RecordTarget> record_target(std::string_view path) {
    std::vector<std::string_view> parts = text::split(path, '/');
    if (parts.size() < 5 || parts.size() > 6 || !parts[0].empty() || parts[1] != "api" || parts[2] != "collections" ||
        parts[4] != "records")
        return std::nullopt;
    RecordTarget target{url::percent_decode(parts[3]), std::nullopt};
    if (parts.size() == 6) target.id = url::percent_decode(parts[5]);
    return target;
}

// The record operations on a set of collections, shared by single requests and batches.
class Records {
public:
    struct Change {
        std::string collection;
        std::string action;
        Json record;
    };

    // Keeps references, so both arguments must outlive this object. The caller decides what is
    // written: the live collections for a single request, a staged copy for a batch.
    Records(Collections& collections, std::uint64_t& made, bool stamp = false)
        : collections_(collections), made_(made), stamp_(stamp) {}

    // The writes that went through, in order.
    std::vector<Change> changes;

    // Each write that succeeds is also noted in `changes`; reads and refused writes leave no trace
    // there. Listing a collection is not handled here, so a GET without an id gets 405, as it does
    // inside a batch.
    Outcome apply(std::string_view method, const RecordTarget& target, const Json& body) {
        std::vector<Json>* records = find(target.collection);
        if (!records) return {404, Json{{"message", "Missing collection context."}, {"data", Json::object()}}};
        if (!target.id) {
            if (method == "POST") {
                Outcome made = create(*records, body);
                if (made.status == 200) changes.push_back({target.collection, "create", made.body});
                return made;
            }
            return {405, Json{{"message", "Method not allowed."}, {"data", Json::object()}}};
        }
        auto record = std::ranges::find_if(*records, [&](const Json& r) { return r.value("id", "") == *target.id; });
        // Parses the text of the ready-made 404 answer back into JSON, because an Outcome carries
        // a value that a batch can embed.
        if (record == records->end()) return {404, json::parse(not_found().body).value_or(nullptr)};
        if (method == "GET") return {200, *record};
        if (method == "DELETE") {
            // The record is copied before the erase, which invalidates the iterator.
            changes.push_back({target.collection, "delete", *record});
            records->erase(record);
            return {204, nullptr};
        }
        if (method == "PATCH") {
            if (!body.is_object()) return invalid_body();
            // Merges top-level keys only: a nested object in the body replaces the stored one
            // whole, and a null is stored as null rather than removing the key.
            for (const auto& [key, value] : body.items()) (*record)[key] = value;
            // Comes after the merge, so it overrides an "updated" sent in the body.
            if (stamp_) (*record)["updated"] = now_text();
            changes.push_back({target.collection, "update", *record});
            return {200, *record};
        }
        return {405, Json{{"message", "Method not allowed."}, {"data", Json::object()}}};
    }

    std::vector<Json>* find(std::string_view name) {
        auto it = collections_.find(name);
        return it == collections_.end() ? nullptr : &it->second;
    }

private:
    static Outcome invalid_body() {
        return {400, Json{{"message", "Failed to load the submitted data due to invalid formatting."},
                          {"data", Json::object()}}};
    }

    Outcome create(std::vector<Json>& records, const Json& body) {
        if (!body.is_object()) return invalid_body();
        Json record = body;
        // The first generated id is "r00000000000001", 15 characters long. The counter moves only
        // for records that bring no id.
        if (!record.contains("id")) record["id"] = fmt::format("r{:014}", ++made_);
        if (stamp_) {
            if (!record.contains("created")) record["created"] = now_text();
            record["updated"] = now_text();
        }
        // Runs once the id is settled, so given and generated ids are both checked against the
        // collection before anything is stored.
        bool taken = std::ranges::any_of(records, [&](const Json& r) { return r.value("id", Json()) == record["id"]; });
        if (taken)
            return {400, Json{{"message", "Failed to create record."},
                              {"data", {{"id", {{"code", "validation_not_unique"}, {"message", "Value must be unique."}}}}}}};
        records.push_back(record);
        return {200, record};
    }

    // The backend's date form: a blank between date and time.
    static std::string now_text() {
        std::string iso = vesparol_agent_host::chat::thread::now_iso();
        // The date "2024-05-01" fills positions 0 to 9, so position 10 is the separator between
        // date and time.
        iso[10] = ' ';
        return iso;
    }

    Collections& collections_;
    std::uint64_t& made_;
    bool stamp_ = false;
};

// Copies the records, so the result depends on neither the collections nor the Records object.
std::vector<FakeWorkspace::Change> changes_of(const Records& records) {
    std::vector<FakeWorkspace::Change> out;
    for (const auto& change : records.changes) out.push_back({change.collection, change.action, change.record});
    return out;
}

}  // namespace

Answer error_answer(int status, std::string message, Json data) {
    return Answer::json(status, Json{{"message", std::move(message)}, {"data", std::move(data)}});
}

Answer detail_answer(int status, std::string text) { return Answer::json(status, Json{{"detail", std::move(text)}}); }

Answer detail_message_answer(int status, std::string message) {
    return Answer::json(status, Json{{"detail", {{"message", std::move(message)}}}});
}

void FakeWorkspace::require_tokens(bool on) {
    std::lock_guard lock(backend_mutex_);
    tokens_required_ = on;
}

std::string FakeWorkspace::mint_token(std::string_view user, std::uint64_t exp) {
    std::lock_guard lock(backend_mutex_);
    // The signature part tells tokens of the same user and expiry apart.
    std::string token = session_token_for(user, exp, fmt::format("sig{}", ++tokens_made_));
    live_tokens_.insert(token);
    return token;
}

// Takes no lock itself: the overload it calls locks `backend_mutex_`, which is not recursive.
std::string FakeWorkspace::mint_token(std::string_view user) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return mint_token(user, static_cast<std::uint64_t>(now.count()) + kDefaultLifetimeSeconds);
}

void FakeWorkspace::revoke(std::string_view token) {
    std::lock_guard lock(backend_mutex_);
    // Looks the token up first because the set's transparent comparison covers find but not erase
    // by key before C++23. An unknown token is ignored.
    if (auto it = live_tokens_.find(token); it != live_tokens_.end()) live_tokens_.erase(it);
}

void FakeWorkspace::add_collection(std::string name, std::vector<Json> records) {
    std::lock_guard lock(backend_mutex_);
    // Replaces a collection of the same name whole. The records are stored as given: no ids or
    // stamps are added and no change is pushed.
    collections_[std::move(name)] = std::move(records);
}

std::vector<Json> FakeWorkspace::records(std::string_view collection) const {
    std::lock_guard lock(backend_mutex_);
    auto it = collections_.find(collection);
    // The copy is made under the lock, so the caller can read it while requests go on. An unknown
    // collection looks the same as an empty one.
    return it == collections_.end() ? std::vector<Json>{} : it->second;
}

std::optional<Answer> FakeWorkspace::refuse_unauthorised(const Recorded& request) const {
    std::lock_guard lock(backend_mutex_);
    if (!tokens_required_) return std::nullopt;
    Family family = family_of(request.method, request.path);
    if (family == Family::Open) return std::nullopt;
    // `token` is only a view into this string, so the string has to stay alive until the lookup.
    std::string given = request.header("Authorization").value_or("");
    std::string_view token = given;
    if (family == Family::Bearer) {
        // Without the prefix the token is emptied and so refused. In the Bare family the prefix is
        // not stripped, so "Bearer x" is looked up as it stands and not found.
        if (!token.starts_with("Bearer ")) token = {};
        else token.remove_prefix(7);
    }
    if (!token.empty() && live_tokens_.contains(token)) return std::nullopt;
    return error_answer(401, "The request requires valid record authorization token.");
}

// Nullopt means the request is not for the record API, and the caller may go on. The lock is held
// from the first read to the push, so changes go out in the order they were applied.
std::optional<Answer> FakeWorkspace::serve_records(const Recorded& request) {
    std::lock_guard lock(backend_mutex_);
    // Without any collection even "/api/batch" is left unanswered.
    if (collections_.empty()) return std::nullopt;
    Records records(collections_, records_made_, stamp_writes_);

    if (request.path == "/api/batch" && request.method == "POST") {
        auto body = json::parse(request.body);
        if (!body || !body->is_object() || !body->contains("requests") || !(*body)["requests"].is_array())
            return error_answer(400, "Failed to load the submitted data due to invalid formatting.");
        // All or nothing: the writes go to a copy that replaces the collections only when
        // every one of them succeeded.
        Collections staged = collections_;
        // The id counter is staged as well, so a failed batch uses up no ids.
        std::uint64_t made = records_made_;
        Records batch(staged, made, stamp_writes_);
        Json answers = Json::array();
        // Entries run in order on the same staged copy, so a later one can update a record that an
        // earlier one created.
        for (const Json& entry : (*body)["requests"]) {
            auto target = record_target(entry.value("url", ""));
            Outcome outcome = target ? batch.apply(entry.value("method", ""), *target, entry.value("body", Json()))
                                     : Outcome{404, Json{{"message", "Unknown batch url."}, {"data", Json::object()}}};
            // `answers` holds one entry per success so far, so its size is the index of the
            // failing request: after two successes the error is filed under "2". Returning here
            // drops the staged copy, and nothing is pushed.
            if (outcome.status >= 300)
                return error_answer(400, "Batch transaction failed.",
                                    Json{{"requests", {{std::to_string(answers.size()), outcome.body}}}});
            answers.push_back(Json{{"status", outcome.status}, {"body", outcome.body}});
        }
        collections_ = std::move(staged);
        records_made_ = made;
        // Pushed only once the staged state is in place. `batch` still refers to the moved-from
        // `staged`, but its list of changes holds copies of its own.
        push(changes_of(batch));
        return Answer::json(200, answers);
    }

    auto target = record_target(request.path);
    // An unknown collection is passed on here, whereas inside a batch it yields a 404 outcome that
    // fails the whole batch.
    if (!target || !records.find(target->collection)) return std::nullopt;
    if (target->id || request.method != "GET") {
        // A missing body stays null, which a create or update refuses with 400 and a read or
        // delete ignores. A malformed body is refused whatever the method.
        Json body = nullptr;
        if (!request.body.empty()) {
            auto parsed = json::parse(request.body);
            if (!parsed) return error_answer(400, "Failed to load the submitted data due to invalid formatting.");
            body = std::move(*parsed);
        }
        Outcome outcome = records.apply(request.method, *target, body);
        push(changes_of(records));
        // Narrowed after the operation and for reads only; a create or update answers with the
        // whole record.
        if (request.method == "GET" && outcome.status == 200)
            outcome.body = only_fields(outcome.body, request.param("fields").value_or(""));
        return as_answer(std::move(outcome));
    }

    // One page of a list.
    auto conditions = read_filter(request.param("filter").value_or(""));
    if (!conditions) return error_answer(400, "Invalid filter parameter.");
    std::vector<Json> picked;
    for (const Json& record : *records.find(target->collection))
        if (selected(record, *conditions)) picked.push_back(record);
    // Sorts whole records before the fields are cut down, so a list can be sorted by a field it
    // does not return.
    sort_records(picked, request.param("sort").value_or(""));
    // Page 0 is raised to 1; otherwise `page - 1` below would wrap around to a huge unsigned
    // number.
    std::uint32_t page = std::max<std::uint32_t>(1, number_param(request, "page", 1));
    std::uint32_t per_page = std::max<std::uint32_t>(1, number_param(request, "perPage", kDefaultPerPage));
    Json items = Json::array();
    std::string fields = request.param("fields").value_or("");
    // Widened to 64 bits before multiplying, so large parameters cannot overflow. Page 3 with 30
    // per page starts at index 60 and ends before 90; a page past the end gives an empty list.
    std::uint64_t first = std::uint64_t{page - 1} * per_page;
    for (std::uint64_t i = first; i < picked.size() && i < first + per_page; ++i)
        items.push_back(only_fields(picked[i], fields));
    // The totals are fixed at -1 rather than counted, so a client finds the end by a page with
    // fewer items than "perPage".
    return Answer::json(200, Json{{"page", page},
                                  {"perPage", per_page},
                                  {"totalItems", -1},
                                  {"totalPages", -1},
                                  {"items", std::move(items)}});
}

}  // namespace vesparol_testkit
