// The tray's view of the agent sessions alive for this workspace.
#include <algorithm>
#include <set>
#include <utility>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/host/host.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/setup/refusals.hpp"

namespace vesparol_agent_host::host {

using json_read::at;

namespace {

// A JSON string's text; "" for any other type.
std::string host_said(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Strict on type: a number 1 or the text "true" counts as false, just like a missing flag.
bool host_is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// A brand that setup has no name for is shown as it is, so the row still says something about its
// tool.
std::string host_tool_of(const std::string& brand) {
    if (auto name = setup::tool_name(brand)) return std::string(*name);
    return brand;
}

// "tokens" → "total" when a non-negative integer, else 0.
std::uint64_t host_tokens_of(const Json& status) {
    const Json& total = at(at(status, "tokens"), "total");
    if (total.is_number_unsigned()) return total.get<std::uint64_t>();
    // Reached only by values not stored as unsigned, so a huge count never passes through int64_t;
    // -5 and 12.0 both end at 0.
    if (total.is_number_integer() && total.get<std::int64_t>() >= 0) return total.get<std::uint64_t>();
    return 0;
}

}  // namespace

// The order of the candidates is their priority. The result is a copy, so callers may pass
// temporaries, which live until the call's full expression ends.
std::string first_said(std::initializer_list<std::string_view> candidates) {
    for (std::string_view candidate : candidates)
        if (!candidate.empty()) return std::string(candidate);
    return {};
}

// Each key is written even when its value is empty, 0 or false, so a reader of the row need not
// test for missing keys.
Json LiveSession::to_json() const {
    Json row = Json::object();
    row["id"] = id;
    row["kind"] = kind;
    row["thread_id"] = thread_id;
    row["card_id"] = card_id;
    row["board_id"] = board_id;
    row["card_key"] = card_key;
    row["title"] = title;
    row["agent_id"] = agent_id;
    row["agent_name"] = agent_name;
    row["brand"] = brand;
    row["tool"] = tool;
    row["model"] = model;
    row["effort"] = effort;
    row["since"] = since;
    row["doing"] = doing;
    row["tokens"] = tokens;
    row["busy"] = busy;
    row["lane"] = lane;
    return row;
}

// Works in two passes: first the chats, each joined with its entry in the status by session id,
// then the entries no chat claimed. The status is taken by value because the references into it
// must survive the waits.
rt::Task<std::vector<LiveSession>> Host::sessions(Json status) {
    // Keeps the host alive while this coroutine is suspended.
    auto self = shared_from_this();
    const Json& listed = at(status, "sessions");
    const std::vector<Json> live = listed.is_array() ? listed.get<std::vector<Json>>() : std::vector<Json>{};
    auto listing = chats();
    auto chats_now = co_await std::move(listing);

    std::vector<LiveSession> rows;
    std::set<std::string> covered;
    for (const auto& chat : chats_now) {
        // One snapshot serves the whole row, so its id, brand and model belong together even if
        // the session changes during the waits below.
        const session::SessionState state = chat->session()->get();
        const Json* match = nullptr;
        // A chat without a session id must not match an entry whose id is an empty string.
        if (!state.session_id.empty())
            for (const Json& candidate : live)
                if (at(candidate, "id").is_string() && at(candidate, "id").get_ref<const std::string&>() == state.session_id) {
                    // Points into live, which is never changed afterwards, so it stays valid
                    // across the waits.
                    match = &candidate;
                    break;
                }
        const Json none;
        const Json& live_session = match ? *match : none;
        const bool busy = chat->busy() || host_is_true(at(live_session, "busy"));
        // A busy chat is listed even before the status knows its session; an idle one without a
        // live session is left out.
        if (!match && !busy) continue;
        covered.insert(state.session_id);

        std::string thread_id;
        std::string title;
        {
            // The guard ends with this block, so the thread is not held while the turn's status is
            // awaited.
            auto locking = chat->thread()->lock();
            auto thread = co_await std::move(locking);
            thread_id = thread->session_id;
            title = thread->title;
        }
        auto reading = chat->turn()->status();
        const std::optional<Json> turn_status = co_await std::move(reading);
        const Json turn = turn_status ? *turn_status : Json();

        LiveSession row;
        const relay::Surface& surface = chat->surface();
        if (const auto* card = surface.card()) {
            row.kind = "card";
            row.card_id = card->card_id;
            row.board_id = card->board_id;
        } else {
            row.kind = "workspace";
        }
        // A busy card chat with no session id yet takes its thread's id, and failing that the
        // card's.
        row.id = first_said({state.session_id, thread_id, row.card_id});
        row.thread_id = thread_id;
        row.card_key = state.card_key;
        row.title = title;
        row.agent_id = state.agent_id;
        row.agent_name = first_said({ctx_->name_of(state.agent_id), state.agent_name});
        row.brand = first_said({state.live_brand, state.brand, host_said(at(live_session, "brand"))});
        row.tool = host_tool_of(row.brand);
        // What the running turn reports wins over the session's state, and the live entry comes
        // last; effort follows the same order.
        row.model = first_said({host_said(at(turn, "model")), state.model, host_said(at(live_session, "model"))});
        row.effort = first_said({host_said(at(turn, "effort")), state.effort, host_said(at(live_session, "effort"))});
        row.since = host_said(at(turn, "since"));
        row.doing = host_said(at(turn, "doing"));
        row.tokens = host_tokens_of(turn);
        row.busy = busy;
        row.lane = host_is_true(at(live_session, "lane"));
        rows.push_back(std::move(row));
    }

    for (const Json& live_session : live) {
        const std::string id = host_said(at(live_session, "id"));
        if (id.empty() || covered.contains(id)) continue;
        LiveSession row;
        row.id = id;
        row.brand = host_said(at(live_session, "brand"));
        row.tool = host_tool_of(row.brand);
        row.model = host_said(at(live_session, "model"));
        row.effort = host_said(at(live_session, "effort"));
        row.busy = host_is_true(at(live_session, "busy"));
        row.lane = host_is_true(at(live_session, "lane"));
        rows.push_back(std::move(row));
    }

    // Busy rows come first, then title, then id: idle "A", busy "Z" and busy "" end as busy "",
    // busy "Z", idle "A".
    std::stable_sort(rows.begin(), rows.end(), [](const LiveSession& a, const LiveSession& b) {
        if (a.busy != b.busy) return a.busy;
        if (a.title != b.title) return a.title < b.title;
        return a.id < b.id;
    });
    co_return rows;
}

}  // namespace vesparol_agent_host::host
