#include <algorithm>
#include <utility>

#include "agent-host/src/json_read.hpp"
#include "agent-host/src/turn/row_rules.hpp"
#include "agent-host/src/turn/rules.hpp"
#include "agent-host/src/turn/run.hpp"

namespace vesparol_agent_host::turn {

namespace {

bool nonempty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

}  // namespace

rt::Task<void> Turn::on_update(Json params) { return on_update_on(shared_from_this(), std::move(params)); }

rt::Task<void> Turn::on_update_on(std::shared_ptr<Turn> self, Json params) {
    if (self->live_cid().empty()) co_return;
    const Json& session_id = json_read::at(params, "sessionId");
    if (!session_id.is_string() || session_id.get_ref<const std::string&>() != self->session_->id()) co_return;
    const bool child = nonempty_text(json_read::at(params, "childSessionId"));
    const Json& update = json_read::at(params, "update");
    const std::string kind = json_read::text_of(json_read::at(update, "sessionUpdate"));
    const std::string mode = json_read::text_of(json_read::at(update, "currentModeId"));

    subagents::Translated translated;
    {
        std::lock_guard lock(self->inner_mutex_);
        Inner& inner = self->inner_;
        inner.last_at = self->clocks_.wall_ms();
        if (!child && kind == "usage_update") {
            std::string configured;
            self->session_->with([&](session::SessionState& state) noexcept {
                inner.usage.note_update(update, state.cost_seen);
                configured = state.model;
            });
            if (!inner.usage.model.empty()) {
                inner.configured_model = std::move(configured);
                inner.named_model = inner.usage.model;
            }
        }
        if (!child && stream::step_settled(update)) inner.usage.stretch_ended = true;
        if (!inner.mcp_failed) inner.mcp_failed = failed_mcp_start(update);
        if (subagents::Subagents::concerns(params)) translated = inner.subagents.translate(params);
        // The params are the turn's own: the update moves on instead of being copied.
        else if (params.is_object() && params.contains("update")) translated.updates.push_back(std::move(params["update"]));
        else translated.updates.emplace_back(nullptr);
    }

    if (!child && kind == "usage_update") {
        auto naming = self->name_model();
        co_await std::move(naming);
    }
    if (!child && kind == "current_mode_update") {
        self->session_->note_mode(mode);
        co_return;
    }
    if (translated.updates.empty() && translated.touched.empty()) co_return;
    if (!translated.updates.empty()) {
        bool rotate = false;
        {
            std::lock_guard lock(self->inner_mutex_);
            rotate = std::exchange(self->inner_.rotate, false);
        }
        if (rotate) {
            auto rotating = Run::rotate_segment(self);
            co_await std::move(rotating);
        }
    }

    const std::string live = self->live_cid();
    const std::int64_t now = self->clocks_.wall_ms();
    bool changed = false;
    bool settled = false;
    {
        auto locking = self->thread_->lock();
        auto state = co_await std::move(locking);
        std::vector<std::string> marks = translated.touched;
        for (const Json& one : translated.updates) {
            const std::string id = json_read::text_of(json_read::at(one, "toolCallId"));
            if (id.starts_with("sub:")) marks.push_back(id);
            const std::string one_kind = json_read::text_of(json_read::at(one, "sessionUpdate"));
            std::string target = live;
            if (one_kind == "tool_call_update" || (one_kind == "tool_call" && id.starts_with("sub:")))
                if (auto owner = Run::owner_of(*self, state->rows, live, id)) target = std::move(*owner);
            Json* row = row_rules::find_row(state->rows, target);
            if (!row) continue;
            stream::ToolIndex& index = Run::index_of(*self, target);
            if (!stream::apply_acp_update(*row, one, index)) continue;
            changed = true;
            settled = settled || stream::step_settled(one);
            if (id.empty()) continue;
            Json* entry = index.find(*row, id);
            if (!entry || !entry->is_object()) continue;
            std::optional<Json> legacy;
            if (auto facts = subagents::note_legacy(one)) legacy = std::move(facts->facts);
            const row_rules::Stamped stamped = row_rules::stamp_entry(*entry, id, legacy, now);
            if (!stamped.ended && !stamped.legacy) continue;
            std::lock_guard lock(self->inner_mutex_);
            Inner& inner = self->inner_;
            if (stamped.legacy && std::find(inner.legacy_subagents.begin(), inner.legacy_subagents.end(), id) ==
                                      inner.legacy_subagents.end())
                inner.legacy_subagents.push_back(id);
            if (stamped.ended) inner.subagents.note_duration(id, stamped.duration);
        }

        std::sort(marks.begin(), marks.end());
        marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
        for (const std::string& id : marks) {
            std::optional<Json> mark;
            {
                std::lock_guard lock(self->inner_mutex_);
                mark = self->inner_.subagents.sub_of(id);
            }
            if (!mark) continue;
            for (auto row = state->rows.rbegin(); row != state->rows.rend(); ++row) {
                Json* entry = row_rules::tool_entry(*row, id);
                if (!entry) continue;
                if (json_read::at(*entry, "sub") != *mark) {
                    (*entry)["sub"] = std::move(*mark);
                    changed = true;
                }
                break;
            }
        }
    }
    if (changed) Run::stream_persist(self, settled);
}

std::optional<std::string> Turn::Run::owner_of(Turn& turn, std::vector<Json>& rows, const std::string& live,
                                                const std::string& id) {
    // The turn's own rows answer through their tool indexes: a long answer holds thousands of
    // calls, and most updates are for calls of the live row.
    const auto holds = [&](Json& row) {
        if (auto index = turn.indexes_.find(chat::thread::cid_of(row)); index != turn.indexes_.end()) {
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

void Turn::Run::stream_persist(const std::shared_ptr<Turn>& self, bool settled) {
    {
        const auto now = self->clocks_.monotonic();
        std::lock_guard lock(self->inner_mutex_);
        auto& last = self->inner_.persisted_at;
        if (!settled && last && now - *last <= self->timings_.persist_pace) return;
        last = now;
    }
    if (settled) self->thread_->forced.store(true);
    self->thread_->persist();
}

}  // namespace vesparol_agent_host::turn
