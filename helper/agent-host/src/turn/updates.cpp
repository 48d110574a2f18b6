#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "agent-host/src/json_read.hpp"
#include "agent-host/src/turn/row_rules.hpp"
#include "agent-host/src/turn/rules.hpp"
#include "agent-host/src/turn/run.hpp"

namespace vesparol_agent_host::turn {

namespace {

bool nonempty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// The row's "cid" in place; empty when it has none.
std::string_view row_cid(const Json& row) {
    const Json& cid = json_read::at(row, "cid");
    return cid.is_string() ? std::string_view(cid.get_ref<const std::string&>()) : std::string_view();
}

std::string_view text_in(const Json& value) {
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

// The text under `key`, read in place; empty when missing or no text.
std::string_view field_text(const Json& value, std::string_view key) { return text_in(json_read::at(value, key)); }

// What the turn reads of one "session/update", each object gone through once. As with a
// lookup, the first member of a name counts, and a missing one reads as null or empty.
struct UpdateFields {
    const Json* session_id = &json_read::null_value();
    bool child = false;       // a non-empty "childSessionId"
    Json* update = nullptr;   // the params' own "update"
    std::string_view kind;    // the update's "sessionUpdate"
    std::string_view status;  // and its "status"
};

UpdateFields fields_of(Json& params) {
    UpdateFields out;
    if (!params.is_object()) return out;
    bool session_seen = false;
    bool child_seen = false;
    for (auto& [key, value] : params.get_ref<Json::object_t&>()) {
        if (json_read::is(key, "sessionId") && !session_seen) {
            out.session_id = &value;
            session_seen = true;
        } else if (json_read::is(key, "childSessionId") && !child_seen) {
            out.child = nonempty_text(value);
            child_seen = true;
        } else if (json_read::is(key, "update") && !out.update) {
            out.update = &value;
        }
    }
    if (!out.update || !out.update->is_object()) return out;
    bool kind_seen = false;
    bool status_seen = false;
    for (const auto& [key, value] : out.update->get_ref<const Json::object_t&>()) {
        if (json_read::is(key, "sessionUpdate") && !kind_seen) {
            out.kind = text_in(value);
            kind_seen = true;
        } else if (json_read::is(key, "status") && !status_seen) {
            out.status = text_in(value);
            status_seen = true;
        }
    }
    return out;
}

void release_tree(Json& value, int depth) noexcept {
    // Past this depth the library's teardown takes the rest, which is safe at any depth.
    constexpr int kDeepest = 32;
    if (value.is_object()) {
        auto& members = value.get_ref<Json::object_t&>();
        if (depth < kDeepest)
            for (auto& member : members)
                if (member.second.is_structured()) release_tree(member.second, depth + 1);
        members.clear();
    } else if (value.is_array()) {
        auto& items = value.get_ref<Json::array_t&>();
        if (depth < kDeepest)
            for (auto& item : items)
                if (item.is_structured()) release_tree(item, depth + 1);
        items.clear();
    }
}

}  // namespace

void let_go(Json& value) noexcept {
    release_tree(value, 0);
    value = nullptr;
}

Turn::Taken::~Taken() {
    let_go(own);
    for (Json& one : translated.updates) let_go(one);
}

rt::Task<void> Turn::on_update(Json params) { return on_update_on(shared_from_this(), std::move(params)); }

rt::Task<void> Turn::on_update_on(std::shared_ptr<Turn> self, Json params) {
    std::optional<rt::Task<void>> rest = self->update_now(params);
    let_go(params);
    if (rest) co_await std::move(*rest);
}

// Agents stream hundreds of updates a second, nearly all a chunk of text for the live row:
// each is read once, moved rather than copied, the clock is read only when needed, and an
// update whose locks are free is handled in the caller's step, without a coroutine.
std::optional<rt::Task<void>> Turn::update_now(Json& params) {
    Taken taken;
    if (!Run::take_update(*this, params, taken) || Run::finish_now(*this, taken)) return std::nullopt;
    taken.keep();
    return Run::finish_update(shared_from_this(), std::move(taken));
}

bool Turn::Run::take_update(Turn& turn, Json& params, Taken& taken) {
    const UpdateFields fields = fields_of(params);
    const Json& session_id = *fields.session_id;
    if (!session_id.is_string()) return false;
    const bool ours = turn.session_->with([&](session::SessionState& state) noexcept {
        return state.session_id == session_id.get_ref<const std::string&>();
    });
    if (!ours) return false;
    const bool child = fields.child;
    const Json& update = fields.update ? *fields.update : json_read::null_value();
    // What the update says, read before it moves on below.
    const std::string_view kind = fields.kind;
    taken.usage = !child && json_read::is(kind, "usage_update");
    taken.mode_change = !child && json_read::is(kind, "current_mode_update");
    taken.settles = stream::step_settled(kind, fields.status);
    taken.translate = subagents::Subagents::concerns(child, kind);
    if (taken.mode_change) taken.mode.assign(field_text(update, "currentModeId"));

    std::lock_guard lock(turn.inner_mutex_);
    Inner& inner = turn.inner_;
    if (inner.live_cid.empty()) return false;
    // A mode change writes no row: its live row is not copied.
    if (!taken.mode_change) taken.live = inner.live_cid;
    inner.last_at = turn.clocks_.wall_ms();
    if (taken.usage) {
        std::string configured;
        turn.session_->with([&](session::SessionState& state) noexcept {
            inner.usage.note_update(update, state.cost_seen);
            configured = state.model;
        });
        if (!inner.usage.model.empty()) {
            inner.configured_model = std::move(configured);
            inner.named_model = inner.usage.model;
        }
    }
    if (!child && taken.settles) inner.usage.stretch_ended = true;
    if (!inner.mcp_failed) inner.mcp_failed = failed_mcp_start(update);
    if (taken.translate) taken.translated = inner.subagents.translate(params);
    // Read in place, not copied.
    else taken.borrowed = fields.update;
    // A mode change opens no row; neither does translated traffic that gave no update.
    if (!taken.mode_change && (!taken.translate || !taken.translated.updates.empty()))
        taken.rotate = std::exchange(inner.rotate, false);
    return true;
}

bool Turn::Run::finish_now(Turn& turn, Taken& taken) {
    // Naming the model and opening a new row both wait.
    if (taken.usage) return false;
    if (taken.mode_change) {
        turn.session_->note_mode(std::move(taken.mode));
        return true;
    }
    if (taken.updates().empty() && taken.translated.touched.empty()) return true;
    if (taken.rotate) return false;
    std::optional<chat::thread::StateGuard> state = turn.thread_->try_lock();
    if (!state) return false;
    const Applied applied = apply(turn, **state, taken);
    state.reset();
    if (applied.changed) stream_persist(turn, applied.settled);
    return true;
}

rt::Task<void> Turn::Run::finish_update(std::shared_ptr<Turn> self, Taken taken) {
    if (taken.usage) {
        auto naming = self->name_model();
        co_await std::move(naming);
    }
    if (taken.mode_change) {
        self->session_->note_mode(std::move(taken.mode));
        co_return;
    }
    if (taken.updates().empty() && taken.translated.touched.empty()) co_return;
    if (taken.rotate) {
        auto rotating = Run::rotate_segment(self);
        co_await std::move(rotating);
        std::lock_guard lock(self->inner_mutex_);
        taken.live = self->inner_.live_cid;
    }
    Applied applied;
    {
        std::optional<chat::thread::StateGuard> state = self->thread_->try_lock();
        if (!state) {
            auto locking = self->thread_->lock();
            auto waited = co_await std::move(locking);
            state.emplace(std::move(waited));
        }
        applied = apply(*self, **state, taken);
    }
    if (applied.changed) stream_persist(*self, applied.settled);
}

Turn::Run::Applied Turn::Run::apply(Turn& turn, chat::thread::State& rows_state, Taken& taken) {
    Applied applied;
    const std::string& live = taken.live;
    std::optional<std::int64_t> now;  // read at the first stamp: most updates stamp nothing
    std::vector<std::string> marks = std::move(taken.translated.touched);
    for (const Json& one : taken.updates()) {
        const std::string_view id = field_text(one, "toolCallId");
        if (id.starts_with("sub:")) marks.emplace_back(id);
        const std::string_view one_kind = field_text(one, "sessionUpdate");
        std::optional<std::string> owner;
        if (one_kind == "tool_call_update" || (one_kind == "tool_call" && id.starts_with("sub:")))
            owner = Run::owner_of(turn, rows_state.rows, live, id);
        const std::string& target = owner ? *owner : live;
        // No live row: a run that ended during the rotation. Rows without a cid (notices)
        // are no place for the agent's text.
        Json* row = owner || !live.empty() ? row_rules::find_row(rows_state.rows, target) : nullptr;
        if (!row) continue;
        stream::ToolIndex& index = Run::index_of(turn, target);
        if (!stream::apply_acp_update(*row, one, index)) continue;
        applied.changed = true;
        applied.settled = applied.settled || (taken.translate ? stream::step_settled(one) : taken.settles);
        if (id.empty()) continue;
        Json* entry = index.find(*row, id);
        if (!entry || !entry->is_object()) continue;
        std::optional<Json> legacy;
        if (auto facts = subagents::note_legacy(one)) legacy = std::move(facts->facts);
        if (!now) now = turn.clocks_.wall_ms();
        const row_rules::Stamped stamped = row_rules::stamp_entry(*entry, id, legacy, *now);
        if (!stamped.ended && !stamped.legacy) continue;
        std::lock_guard lock(turn.inner_mutex_);
        Inner& inner = turn.inner_;
        if (stamped.legacy && std::find(inner.legacy_subagents.begin(), inner.legacy_subagents.end(), id) ==
                                  inner.legacy_subagents.end())
            inner.legacy_subagents.emplace_back(id);
        if (stamped.ended) inner.subagents.note_duration(id, stamped.duration);
    }

    std::sort(marks.begin(), marks.end());
    marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
    for (const std::string& id : marks) {
        std::optional<Json> mark;
        {
            std::lock_guard lock(turn.inner_mutex_);
            mark = turn.inner_.subagents.sub_of(id);
        }
        if (!mark) continue;
        for (auto row = rows_state.rows.rbegin(); row != rows_state.rows.rend(); ++row) {
            Json* entry = row_rules::tool_entry(*row, id);
            if (!entry) continue;
            if (json_read::at(*entry, "sub") != *mark) {
                (*entry)["sub"] = std::move(*mark);
                applied.changed = true;
            }
            break;
        }
    }
    return applied;
}

std::optional<std::string> Turn::Run::owner_of(Turn& turn, std::vector<Json>& rows, const std::string& live,
                                                std::string_view id) {
    // The turn's own rows answer through their tool indexes: a long answer holds thousands of
    // calls, and most updates are for calls of the live row.
    const auto holds = [&](Json& row) {
        if (auto index = turn.indexes_.find(row_cid(row)); index != turn.indexes_.end()) {
            const Json* entry = index->second.find(row, id);
            return entry && entry->is_object();
        }
        return row_rules::tool_entry(row, id) != nullptr;
    };
    if (Json* row = row_rules::find_row(rows, live); row && holds(*row)) return std::nullopt;
    for (auto row = rows.rbegin(); row != rows.rend(); ++row)
        if (holds(*row)) return chat::thread::cid_of(*row);
    return std::nullopt;
}

rt::Task<void> Turn::Run::rotate_segment(std::shared_ptr<Turn> self) {
    const std::string old = self->live_cid();
    if (old.empty()) co_return;
    Json fresh = self->fresh_bubble();
    const std::string cid = chat::thread::cid_of(fresh);
    {
        auto locking = self->thread_->lock();
        auto state = co_await std::move(locking);
        if (Json* row = row_rules::find_row(state->rows, old)) {
            row->erase("streaming");
            auto plan = row->find("acp_plan");
            if (plan != row->end() && plan->is_array() && !plan->empty()) {
                fresh["acp_plan"] = std::move(*plan);
                row->erase("acp_plan");
            }
            if (row_rules::shows_nothing(*row)) {
                row_rules::remove_rows(state->rows, old);
                forget_index(*self, old);
            }
        }
        state->rows.push_back(std::move(fresh));
        self->indexes_.try_emplace(cid);
    }
    std::lock_guard lock(self->inner_mutex_);
    self->inner_.rows.push_back(cid);
    self->inner_.live_cid = cid;
}

void Turn::Run::stream_persist(Turn& turn, bool settled) {
    {
        const auto now = turn.clocks_.monotonic();
        std::lock_guard lock(turn.inner_mutex_);
        auto& last = turn.inner_.persisted_at;
        if (!settled && last && now - *last <= turn.timings_.persist_pace) return;
        last = now;
    }
    if (settled) turn.thread_->forced.store(true);
    turn.thread_->persist();
}

}  // namespace vesparol_agent_host::turn
