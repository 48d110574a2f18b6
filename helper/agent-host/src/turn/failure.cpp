/*
 * Settles a failed run: which of its rows stay, what its session keeps, and which outcome goes
 * back. The work runs in a fixed order: measure what of the run is visible, adjust the session,
 * then take the first case that fits, from a stop through sign-in, a lost session, a usage limit
 * and an adapter version down to a generic failure. Paths that end in Answered persist the thread
 * first; those that end in Quiet return without doing so. The inner mutex guards the list of row
 * ids, the awaited thread lock guards the rows themselves.
 */
#include <utility>

#include "agent-host/src/acp/texts.hpp"
#include "agent-host/src/i18n.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/setup/refusals.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "agent-host/src/turn/row_rules.hpp"
#include "agent-host/src/turn/run.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::turn {

rt::Task<Outcome> Turn::Run::fail(std::shared_ptr<Turn> self, Failure failure) {
    // The ids are copied so that the inner mutex is released before the first co_await; a
    // std::mutex must not be held across a suspension, since the coroutine may resume on another
    // thread.
    std::vector<std::string> rows;
    {
        std::lock_guard lock(self->inner_mutex_);
        rows = self->inner_.rows;
    }
    // What the thread shows of the run: a missing live row counts as showing something.
    struct {
        bool live_blank = false;
        bool all_blank = false;  // nothing of the run reached the person
    } shown;
    {
        auto locking = self->thread_->lock();
        auto state = co_await std::move(locking);
        const Json* live = row_rules::find_row(state->rows, failure.cid);
        shown.live_blank = live && row_rules::shows_nothing(*live);
        // Earlier segments that showed nothing were taken away when the next one opened.
        shown.all_blank = shown.live_blank;
        // An earlier row that is no longer in the thread does not count against all_blank; only
        // one that is present and shows something does.
        for (const std::string& cid : rows) {
            if (cid == failure.cid) continue;
            const Json* row = row_rules::find_row(state->rows, cid);
            if (row && !row_rules::shows_nothing(*row)) shown.all_blank = false;
        }
    }

    // This comes before the stop check, so a stopped run with a dead session still leaves a reset
    // session behind. The preamble and scope update go back to the session only if it lives and
    // the person saw nothing of the run.
    const auto dead = stream::dead_session_reason(failure.text);
    if (dead) {
        auto resetting = self->session_->reset();
        co_await std::move(resetting);
    } else if (shown.all_blank) {
        self->session_->keep_preamble(std::move(failure.preamble));
        self->session_->keep_scope_update(std::move(failure.scope_update));
    }

    if (failure.stopped) {
        auto finishing = finish_row(self, failure.cid, "cancelled", "");
        co_await std::move(finishing);
        self->thread_->persist();
        co_return Outcome::Answered;
    }

    const std::string brand = self->session_->brand();
    const std::string tool = brands::name_of(brand);
    if (dead == stream::kSignedOut) {
        auto closing = close_or_remove(self, failure.cid, shown.live_blank);
        co_await std::move(closing);
        std::string notice;
        // A brand without a sign-in command gets the notice about a key instead.
        if (auto command = setup::signin_command(brand))
            notice = i18n::t(self->locale_, "assistant.acp.signed_out", {{"tool", tool}, {"command", std::string(*command)}});
        else notice = i18n::t(self->locale_, "assistant.acp.needs_key", {{"tool", tool}});
        auto noting = self->push_notice(std::move(notice));
        co_await std::move(noting);
        self->thread_->persist();
        co_return Outcome::Answered;
    }

    // The prompt is run again only if nothing was shown, so no visible output is repeated, and
    // only once: the second run is started with true as its retry argument. A gone session that
    // misses one of these conditions falls through to the cases below. The blank row is removed
    // first; if the session then cannot be ensured, the run ends Quiet with no row left.
    if (dead == stream::kGone && shown.all_blank && !failure.retried && !failure.continued) {
        {
            auto locking = self->thread_->lock();
            auto state = co_await std::move(locking);
            row_rules::remove_rows(state->rows, failure.cid);
            forget_index(*self, failure.cid);
        }
        auto ensuring = self->session_->ensure({});
        if (!co_await std::move(ensuring)) co_return Outcome::Quiet;
        auto retrying = self->run_once(std::move(failure.prompt), true);
        co_return co_await std::move(retrying);
    }

    if (auto said = stream::usage_limit(failure.text)) {
        auto closing = close_or_remove(self, failure.cid, shown.live_blank);
        co_await std::move(closing);
        std::string notice = vesparol_common::text::trim(
            i18n::t(self->locale_, "assistant.acp.usage_limit", {{"tool", tool}, {"said", agent::redact_secrets(*said)}}));
        if (brand == "grok") notice += " " + i18n::t(self->locale_, "assistant.acp.usage_limit_grok_plan");
        auto noting = self->push_notice(std::move(notice));
        co_await std::move(noting);
        self->thread_->persist();
        co_return Outcome::Answered;
    }

    if (auto versions = stream::adapter_requirement(failure.text)) {
        // The live row may itself hold the version message. It then counts as blank below and is
        // removed although it has text, so the notice takes its place instead of repeating it.
        bool carried = false;
        {
            auto locking = self->thread_->lock();
            auto state = co_await std::move(locking);
            if (const Json* live = row_rules::find_row(state->rows, failure.cid))
                carried = stream::adapter_requirement(json_read::text_of(json_read::at(*live, "content"))).has_value();
        }
        auto closing = close_or_remove(self, failure.cid, shown.live_blank || carried);
        co_await std::move(closing);
        auto noting = self->push_notice(i18n::t(self->locale_, "assistant.acp.adapter_outdated",
                                                {{"have", versions->first}, {"need", versions->second}}));
        co_await std::move(noting);
        self->thread_->persist();
        co_return Outcome::Answered;
    }

    auto closing = close_or_remove(self, failure.cid, shown.live_blank);
    co_await std::move(closing);
    // Example: rows a and b, where a has text and the live row b is blank. b is removed, all_blank
    // is false, and the generic answer is added below. Had a been blank too, the run would end
    // here without a word.
    if (shown.all_blank) co_return Outcome::Quiet;

    Json answer = Json::object();
    answer["role"] = "assistant";
    answer["by"] = self->stamp();
    answer["content"] = i18n::t(self->locale_, kGenericFailureKey);
    answer["cid"] = chat::thread::new_cid();
    {
        auto locking = self->thread_->lock();
        auto state = co_await std::move(locking);
        state->rows.push_back(std::move(answer));
    }
    self->thread_->persist();
    co_return Outcome::Answered;
}

// Ends the live row in one of two ways: a row with content stays and is finished as an error, a
// blank one is taken out together with its index entry, both under one hold of the thread lock.
rt::Task<void> Turn::Run::close_or_remove(std::shared_ptr<Turn> self, std::string cid, bool blank) {
    if (!blank) {
        auto finishing = finish_row(self, std::move(cid), "error", "");
        co_await std::move(finishing);
        co_return;
    }
    auto locking = self->thread_->lock();
    auto state = co_await std::move(locking);
    row_rules::remove_rows(state->rows, cid);
    forget_index(*self, cid);
}

}  // namespace vesparol_agent_host::turn
