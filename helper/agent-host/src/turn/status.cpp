/*
 * Builds the compact JSON status of a running turn in two steps. `Turn::status` copies the run's
 * fields under the inner mutex, lets it go, then waits for the thread's lock to gather the tool
 * entries, the live plan and the waiting card. `turn_status` works on that snapshot alone: it
 * writes the fixed fields, measures their text, and appends sorted sub-agent entries while the
 * byte limit allows.
 */
#include "agent-host/src/turn/status.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/turn/rules.hpp"
#include "agent-host/src/turn/turn.hpp"

#include "common/text.hpp"

namespace vesparol_agent_host::turn {

namespace {

// Counted in UTF-16 units, not bytes: 120 units can take up to 360 bytes of UTF-8 before JSON
// escaping.
constexpr std::size_t kStatusTextUnits = 120;

std::string status_field(const Json& value) {
    // The type test comes first because `get_ref` throws on a value of another type. Trimming
    // precedes the cut, so leading blanks use up none of the units.
    if (!value.is_string()) return {};
    return vesparol_common::text::take_utf16(vesparol_common::text::trimmed(value.get_ref<const std::string&>()),
                                             kStatusTextUnits);
}

bool running_row(const Json& row) {
    const Json& status = json_read::at(row, "status");
    return status == "in_progress" || status == "pending";
}

// An integer that fits a signed 64-bit number.
std::optional<std::int64_t> signed_ms(const Json& value) {
    // Unsigned values are tested first because `is_number_integer` is true for them too. Without
    // the range check, 9223372036854775808 would come out negative; here it gives none.
    if (value.is_number_unsigned()) {
        const auto raw = value.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(raw);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::string iso_or_empty(const Json& value) {
    const auto ms = signed_ms(value);
    return ms ? chat::thread::iso_of(*ms) : std::string();
}

// Rounds halves up, so 2.5 counts as 3 and 0.4 as 0; negative values and non-numbers give 0.
std::uint64_t whole_count(const Json& value) {
    if (!value.is_number()) return 0;
    const double number = std::round(value.get<double>());
    if (std::isnan(number) || number <= 0) return 0;
    // This is 2^64. Converting a double of that size or more to 64 bits is undefined, so such
    // values, infinity included, stop at the maximum.
    if (number >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(number);
}

// What the row says it does: its command when that is a non-empty text, else its title.
std::string doing_of(const Json& row) {
    const Json& command = json_read::at(row, "command");
    if (command.is_string() && !command.get_ref<const std::string&>().empty()) return status_field(command);
    return status_field(json_read::at(row, "title"));
}

// Walks from the newest row back and stops at the first running one. Rows with a "parent" key are
// passed over: they are a sub-agent's work, which `ChildDoing` reports.
std::string turn_doing(const std::vector<Json>& rows) {
    for (auto row = rows.rbegin(); row != rows.rend(); ++row)
        if (running_row(*row) && !(row->is_object() && row->contains("parent"))) return doing_of(*row);
    return {};
}

// For each parent id, its latest running child row: what that sub-agent is doing now. One
// pass over the rows instead of one per running sub-agent.
class ChildDoing {
public:
    explicit ChildDoing(const std::vector<Json>& rows) : rows_(rows) {}

    // The index is built at the first lookup with a text id, so a status without running
    // sub-agents never pays for the pass.
    std::string of(const Json& id) {
        if (!id.is_string()) return {};
        if (!latest_) {
            latest_.emplace();
            for (auto row = rows_.rbegin(); row != rows_.rend(); ++row) {
                const Json& parent = json_read::at(*row, "parent");
                // `emplace` leaves an existing key alone, so in this backward walk the newest
                // running child of each parent wins. A forward walk would keep the oldest.
                if (parent.is_string() && running_row(*row)) latest_->emplace(parent.get_ref<const std::string&>(), &*row);
            }
        }
        auto found = latest_->find(id.get_ref<const std::string&>());
        return found == latest_->end() ? std::string() : doing_of(*found->second);
    }

private:
    // The index holds views and pointers into these rows, so the vector must outlive this object
    // and stay unchanged.
    const std::vector<Json>& rows_;
    std::optional<std::map<std::string_view, const Json*>> latest_;
};

Json subagent_entry(ChildDoing& children, const Json& row) {
    const Json& sub = json_read::at(row, "sub");
    const bool running = running_row(row);
    Json entry = Json::object();
    entry["id"] = status_field(json_read::at(row, "id"));
    entry["title"] = status_field(json_read::at(row, "title"));
    entry["type"] = status_field(json_read::at(sub, "type"));
    entry["model"] = status_field(json_read::at(sub, "model"));
    entry["status"] = json_read::text_of(json_read::at(row, "status"));
    entry["since"] = iso_or_empty(json_read::at(row, "at"));
    entry["ended"] = iso_or_empty(json_read::at(row, "end"));
    entry["tokens"] = whole_count(json_read::at(sub, "tokens"));
    entry["tools"] = whole_count(json_read::at(sub, "tools"));
    // Looks up the row's own id, not `entry["id"]`: that one is trimmed and cut, and could miss
    // the children's "parent" value.
    entry["doing"] = running ? children.of(json_read::at(row, "id")) : std::string();
    return entry;
}

// A sub-agent row with the two keys it is sorted by, each read once.
struct SubagentRow {
    const Json* row;
    bool running;
    std::int64_t at;
};

// The sub-agent rows in the order they are shown: running first, then the latest start.
std::vector<SubagentRow> sorted_subagents(const std::vector<Json>& rows) {
    std::vector<SubagentRow> picked;
    for (const Json& row : rows)
        if (row.is_object() && row.contains("sub"))
            picked.push_back(SubagentRow{&row, running_row(row), signed_ms(json_read::at(row, "at")).value_or(0)});
    // A missing or unusable start counts as 0 and sorts last within its group; equal starts keep
    // row order. Running at 5, finished at 9 and running at 7 become 7, 5, 9.
    std::stable_sort(picked.begin(), picked.end(), [](const SubagentRow& a, const SubagentRow& b) {
        if (a.running != b.running) return a.running;
        return a.at > b.at;
    });
    return picked;
}

}  // namespace

Json turn_status(const StatusInput& input) {
    Json status = Json::object();
    status["since"] = chat::thread::iso_of(input.since);
    status["last_at"] = chat::thread::iso_of(input.last_at);
    status["doing"] = turn_doing(input.rows);
    // The model named in the usage wins; the configured one is shown only while that is empty.
    status["model"] = status_field(Json(input.usage.model.empty() ? input.model : input.usage.model));
    status["effort"] = status_field(Json(input.effort));
    status["tokens"] = input.usage.tokens();
    status["billing"] = input.billing;
    if (input.usage.context) status["context"] = Json{{"used", input.usage.context->first}, {"size", input.usage.context->second}};
    if (input.billing == "api" && input.usage.has_cost) {
        // Keeps four decimals: 0.123456 becomes 1234.56, then 1235, then 0.1235. JSON has no
        // infinity or NaN, so a cost that is not finite becomes null.
        const double cost = std::round(input.usage.cost_usd * 10000.0) / 10000.0;
        status["cost_usd"] = std::isfinite(cost) ? Json(cost) : Json(nullptr);
    }
    if (input.plan) {
        const auto done = std::count_if(input.plan->begin(), input.plan->end(),
                                        [](const Json& entry) { return json_read::at(entry, "status") == "completed"; });
        status["plan"] = Json{{"done", static_cast<std::uint64_t>(done)}, {"total", input.plan->size()}};
    }
    if (!input.waiting.empty()) status["waiting"] = input.waiting;
    // The empty array goes in before measuring, so its key and brackets are already part of
    // `bare`.
    status["subagents"] = Json::array();

    // The compact text grows by each entry's own text and a comma between two entries, so
    // the entries that fit are found by measuring each once.
    const std::size_t bare = vesparol_common::json::compact(status).size();
    Json& shown = status["subagents"];
    std::size_t size = bare;
    ChildDoing children(input.rows);
    for (const SubagentRow& sub : sorted_subagents(input.rows)) {
        Json entry = subagent_entry(children, *sub.row);
        // With 400 bytes bare and entries of 200 and 250, the size grows to 600 and then, with the
        // comma, to 851.
        const std::size_t grown = size + vesparol_common::json::compact(entry).size() + (shown.empty() ? 0 : 1);
        // The first entry that does not fit ends the list, so no later, smaller one takes its
        // place. The fixed fields are never cut: if they alone exceed the limit, the array stays
        // empty.
        if (grown > kStatusBytes) break;
        size = grown;
        shown.push_back(std::move(entry));
    }
    return status;
}

// ---- The running turn's status ------------------------------------------------------------------

rt::Task<std::optional<Json>> Turn::status() {
    // Keeps the turn alive while the coroutine waits for the thread's lock.
    auto self = shared_from_this();
    const session::SessionState snapshot = session_->get();
    if (!snapshot.busy) co_return std::nullopt;
    StatusInput input;
    std::string live;
    std::vector<std::string> rows;
    {
        // This scope closes before the thread's lock is requested: that lock comes first in the
        // lock order, and a mutex must not be held across a wait.
        std::lock_guard lock(inner_mutex_);
        live = inner_.live_cid;
        rows = inner_.rows;
        input.since = inner_.since;
        input.last_at = inner_.last_at;
        input.usage = inner_.usage;
        input.billing = inner_.billing;
    }
    input.model = snapshot.model;
    input.effort = snapshot.effort;
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        for (const std::string& cid : rows) {
            const Json* row = cid.empty() ? nullptr : state->find(cid);
            // The thread may have changed since the ids were copied, so an id without a row is
            // skipped.
            if (!row) continue;
            const Json& tools = json_read::at(*row, "acp_tools");
            // Entries are joined in the order the rows were created, which the backward searches
            // for the latest running entry rely on.
            if (tools.is_array()) input.rows.insert(input.rows.end(), tools.begin(), tools.end());
        }
        if (const Json* row = live.empty() ? nullptr : state->find(live)) {
            const Json& plan = json_read::at(*row, "acp_plan");
            // An empty plan leaves the field unset, so the status has no "plan" key instead of 0
            // of 0.
            if (plan.is_array() && !plan.empty()) input.plan = plan.get<std::vector<Json>>();
        }
        input.waiting = waiting_on_person(state->rows);
    }
    // The thread's lock is already released here, so sorting and measuring do not hold up its
    // other users.
    co_return turn_status(input);
}

}  // namespace vesparol_agent_host::turn
