// The record API, all on `Pb::send`.
#include <fmt/format.h>

#include "agent-host/src/pb.hpp"

namespace vesparol_agent_host::pb {

// The coroutine frame holds `self`, so the client outlives the awaited request even when the
// caller lets go of its own pointer. The other methods here do the same, and all of them need a
// client that is owned by a shared_ptr.
Call<std::vector<Json>> Pb::list(std::string collection, ListQuery query, std::uint32_t page, std::uint32_t per_page) {
    auto self = shared_from_this();
    auto answer = co_await send("GET", list_path(collection, query, page, per_page));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return list_items(std::move(*answer));
}

// Asks for page after page until one comes back with fewer than kFullListPageSize records. A
// collection whose size is an exact multiple of that costs one more request, which returns an
// empty page. One failed page fails the whole call and drops the records gathered so far.
Call<std::vector<Json>> Pb::full_list(std::string collection, ListQuery query) {
    auto self = shared_from_this();
    std::vector<Json> records;
    for (std::uint32_t page = 1; page <= kMaxPages; ++page) {
        auto got = co_await list(collection, query, page, kFullListPageSize);
        if (!got) co_return std::unexpected(std::move(got.error()));
        bool more = got->size() >= kFullListPageSize;
        records.insert(records.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
        if (!more) co_return records;
    }
    // Reached only when page kMaxPages was still full, so the caller gets an error and not a list
    // that may be cut short.
    co_return std::unexpected(
        PbError::without_answer(fmt::format("the workspace sent more than {} pages of {}", kMaxPages, collection)));
}

// With empty `fields`, query_string drops the pair and the path carries no query at all.
Call<Json> Pb::get_one(std::string collection, std::string id, std::string fields) {
    auto self = shared_from_this();
    Pairs only_fields;
    only_fields.emplace_back("fields", std::move(fields));
    co_return co_await send("GET", record_path(collection, id) + query_string(only_fields));
}

Call<Json> Pb::create(std::string collection, Json body) {
    auto self = shared_from_this();
    co_return co_await send("POST", fmt::format("/api/collections/{}/records", collection), std::move(body));
}

Call<Json> Pb::update(std::string collection, std::string id, Json body) {
    auto self = shared_from_this();
    co_return co_await send("PATCH", record_path(collection, id), std::move(body));
}

Call<void> Pb::delete_(std::string collection, std::string id) {
    auto self = shared_from_this();
    auto answer = co_await send("DELETE", record_path(collection, id));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, PbError>{};
}

// The writes keep the order of `requests`. An entry refused inside an accepted batch is not an
// error here: its status arrives in its BatchItem, so callers must look at each one.
Call<std::vector<BatchItem>> Pb::batch(std::vector<BatchRequest> requests) {
    auto self = shared_from_this();
    Json writes = Json::array();
    for (const BatchRequest& request : requests) writes.push_back(request.to_json());
    Json body = Json::object();
    body["requests"] = std::move(writes);
    auto answer = co_await send("POST", "/api/batch", std::move(body));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return batch_items(std::move(*answer));
}

}  // namespace vesparol_agent_host::pb
