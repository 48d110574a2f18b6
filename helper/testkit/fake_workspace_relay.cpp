// The fake workspace's share of the chat relay: record changes on the realtime stream, the
// backend's write times and the kickoff service.
#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/url.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/fake_workspace.hpp"

namespace vesparol_testkit {

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;
using json::Json;

void FakeWorkspace::stamp_writes(bool on) {
    std::lock_guard lock(backend_mutex_);
    stamp_writes_ = on;
}

void FakeWorkspace::push_changes(bool on) {
    // Made here, on the test's thread, rather than lazily by a request's thread.
    if (on) realtime();
    // Taken only after realtime() has returned, so the stream is made without this lock held by
    // us.
    std::lock_guard lock(backend_mutex_);
    push_changes_ = on;
}

// Sends the changes in the order given. While the switch is off or no stream exists they are
// dropped, not kept for later.
void FakeWorkspace::push(const std::vector<Change>& changes) {
    if (!push_changes_ || !realtime_) return;
    for (const Change& change : changes) realtime_->push_record(change.collection, change.action, change.record);
}

// Adds to the kickoffs already there. An empty list still matters: it turns the service on, so the
// list call answers with no items instead of being passed over.
void FakeWorkspace::add_kickoffs(std::vector<Json> kickoffs) {
    std::lock_guard lock(backend_mutex_);
    kickoffs_on_ = true;
    for (Json& kickoff : kickoffs) {
        // A kickoff given with its own "claimed_by" keeps it, so a test can begin with one that
        // another device holds.
        if (!kickoff.contains("claimed_by")) kickoff["claimed_by"] = "";
        kickoffs_.push_back(std::move(kickoff));
    }
}

std::vector<Json> FakeWorkspace::kickoffs() const {
    std::lock_guard lock(backend_mutex_);
    return kickoffs_;
}

// An empty result means the request is not one for this service. The lock is held for the whole
// answer, so of two claims on a free kickoff just one can win.
std::optional<Answer> FakeWorkspace::serve_kickoffs(const Recorded& request) {
    std::lock_guard lock(backend_mutex_);
    if (!kickoffs_on_) return std::nullopt;
    std::vector<std::string_view> parts = text::split(request.path, '/');
    // The leading slash gives an empty first part: "/v1/agent-kickoffs/k1/claim" splits into "",
    // "v1", "agent-kickoffs", "k1" and "claim", five parts, while the list path ending in "mine"
    // has four.
    if (parts.size() < 4 || !parts[0].empty() || parts[1] != "v1" || parts[2] != "agent-kickoffs") return std::nullopt;

    auto free = [](const Json& k) { return k.value("claimed_by", "").empty(); };
    if (parts.size() == 4 && parts[3] == "mine" && request.method == "GET") {
        Json items = Json::array();
        for (const Json& kickoff : kickoffs_)
            if (free(kickoff)) {
                Json item = kickoff;
                item.erase("claimed_by");
                items.push_back(std::move(item));
            }
        return Answer::json(Json{{"items", std::move(items)}});
    }
    if (parts.size() != 5 || request.method != "POST" || (parts[4] != "claim" && parts[4] != "defer"))
        return std::nullopt;
    // Decoded after the split, so an encoded slash stays inside the id: "k%2F1" is one part and
    // becomes "k/1".
    std::string id = vesparol_common::url::percent_decode(parts[3]);
    auto kickoff = std::ranges::find_if(kickoffs_, [&](const Json& k) { return k.value("id", "") == id; });
    if (kickoff == kickoffs_.end()) return detail_answer(404, fmt::format("no kickoff {}", id));
    auto body = json::parse(request.body);
    if (!body || !body->is_object()) return detail_answer(422, "the body is not a JSON object");

    if (parts[4] == "claim") {
        const std::string device = json::text_or_empty(*body, "device");
        if (device.empty()) return detail_answer(422, "device is required");
        if (free(*kickoff)) {
            (*kickoff)["claimed_by"] = device;
            return Answer::json(Json{{"claimed", true}, {"device", device}});
        }
        // A lost claim is a normal answer that names the holder. A device that claims the same
        // kickoff twice gets false the second time, with its own name.
        return Answer::json(Json{{"claimed", false}, {"device", (*kickoff)["claimed_by"]}});
    }
    (*kickoff)["claimed_by"] = "";
    (*kickoff)["reason"] = json::text_or_empty(*body, "reason");
    // Deferring does not ask who holds the kickoff: it is free again and back in the list, now
    // with the reason given.
    return Answer::json(Json{{"deferred", true}});
}

}  // namespace vesparol_testkit
