/*
 * Keeps one chat's session state behind short locks and carries out the operations that wait on
 * the runtime and the opener. The public asynchronous methods hand an owning pointer to static
 * coroutines, which copy what they need out of the state, wait with no state lock held, and write
 * the outcome back in a second locked step. State can therefore change during a wait. Opening goes
 * through `ensure`, which keeps, drops or closes the present session before `open_on` gathers the
 * history and asks the opener. Changes of the session id, made through `with` or `forget`, feed
 * one process-wide counter.
 */
#include "agent-host/src/session/session.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "agent-host/src/tools/brands.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::session {

namespace {

// Atomic because handles share it while each holds only its own state lock.
std::atomic<std::uint64_t> session_id_changes{0};

}  // namespace

std::uint64_t agent_session_changes() noexcept { return session_id_changes.load(); }

// Called from IdWatch's destructor. Storing the id first means a later change that leaves it alone
// counts nothing: from "" to "a" adds one, "a" to "a" none, "a" to "" one more.
void Session::note_id_change() noexcept {
    id_seen_ = state_.session_id;
    session_id_changes.fetch_add(1);
}

// Token is private, so outside code has to come through here. That guarantees a shared owner,
// without which `shared_from_this` in the asynchronous methods would throw.
std::shared_ptr<Session> Session::make(std::shared_ptr<Runtime> runtime, std::shared_ptr<Opener> opener, std::string card_id,
                                       std::string board_id, LogSink log) {
    return std::make_shared<Session>(Token{}, std::move(runtime), std::move(opener), std::move(card_id), std::move(board_id),
                                     std::move(log));
}

// Writes the state without the lock, as no other task can have the handle yet. Both ids may be
// empty, and `id_seen_` starts empty like the session id.
Session::Session(Token, std::shared_ptr<Runtime> runtime, std::shared_ptr<Opener> opener, std::string card_id,
                 std::string board_id, LogSink log)
    : runtime_(std::move(runtime)), opener_(std::move(opener)), log_(std::move(log)) {
    state_.card_id = std::move(card_id);
    state_.board_id = std::move(board_id);
}

// Needs no lock: `log_` is const after construction.
void Session::write_log(std::string_view line) const {
    if (log_) log_(line);
    else log_line(line);
}

// ---- Synchronous ---------------------------------------------------------------------------

std::string Session::id() const noexcept {
    std::lock_guard lock(state_mutex_);
    return state_.session_id;
}

// A full copy, so callers can carry it across waits; it doesn't follow later changes. Being
// noexcept, a failed allocation while copying ends the process.
SessionState Session::get() const noexcept {
    std::lock_guard lock(state_mutex_);
    return state_;
}

std::string Session::brand() const noexcept {
    std::lock_guard lock(state_mutex_);
    return brand_of(state_);
}

std::string Session::level() const noexcept {
    std::lock_guard lock(state_mutex_);
    return level_of(state_);
}

// Takes the configured brand as it stands, whereas `ensure_on` prefers `live_brand` when that is
// set.
agent::RuntimeKey Session::config() const noexcept {
    std::lock_guard lock(state_mutex_);
    return agent::RuntimeKey{state_.brand, state_.model, state_.effort};
}

void Session::note_mode(std::string mode) noexcept {
    if (mode.empty()) return;
    std::lock_guard lock(state_mutex_);
    state_.mode = std::move(mode);
}

// Trimming comes before the comparison, so " Board A " after "Board A" is no change and produces
// no update. Blank text keeps the former scope. A newer scope replaces an update that was not yet
// taken.
void Session::note_scope(std::string_view text) noexcept {
    std::string scope = vesparol_common::text::trim(text);
    if (scope.empty()) return;
    std::lock_guard lock(state_mutex_);
    if (scope == state_.scope) return;
    state_.scope_update = scope;
    state_.scope = std::move(scope);
}

void Session::note_surface(const Json& context) noexcept {
    if (!context.is_object()) return;
    // The copy is built before locking to keep the hold short.
    Json surface = without_screen(context);
    std::lock_guard lock(state_mutex_);
    state_.surface = std::move(surface);
}

// With "new" already stored, putting back "old" is dropped; after a take with nothing stored
// since, "old" returns.
void Session::keep_preamble(std::string preamble) noexcept {
    if (preamble.empty()) return;
    std::lock_guard lock(state_mutex_);
    if (state_.preamble.empty()) state_.preamble = std::move(preamble);
}

// Reading and emptying are one locked step, so of two concurrent callers just one gets the text
// and the other gets an empty string.
std::string Session::take_preamble() noexcept {
    std::lock_guard lock(state_mutex_);
    return std::exchange(state_.preamble, {});
}

void Session::keep_scope_update(std::string scope) noexcept {
    if (scope.empty()) return;
    std::lock_guard lock(state_mutex_);
    if (state_.scope_update.empty()) state_.scope_update = std::move(scope);
}

std::string Session::take_scope_update() noexcept {
    std::lock_guard lock(state_mutex_);
    return std::exchange(state_.scope_update, {});
}

std::string Session::forget() noexcept {
    std::lock_guard lock(state_mutex_);
    // Declared after the lock and so destroyed before it: the id is compared while the state is
    // still locked, after `session::forget` has run.
    IdWatch watch{*this};
    return session::forget(state_);
}

std::uint64_t Session::replayed() const noexcept {
    std::lock_guard lock(replayed_mutex_);
    return replayed_rows_;
}

// Replaces the history for later opens; an open under way keeps the pointer it copied. Null means
// opening without a replay.
void Session::read_thread(std::shared_ptr<chat::thread::History> thread) noexcept {
    std::lock_guard lock(thread_mutex_);
    thread_ = std::move(thread);
}

// ---- Asynchronous: each entry keeps the handle alive in its coroutine's frame ---------------

rt::Task<std::expected<bool, SetupError>> Session::ensure(std::vector<std::string> allowed_brands) {
    // The owning pointer is taken at the call and stored in the coroutine's frame, so the caller
    // may drop its own handle before the task ends.
    return ensure_on(shared_from_this(), std::move(allowed_brands));
}
rt::Task<void> Session::reset() { return reset_on(shared_from_this()); }
rt::Task<void> Session::set_folder(std::string folder) { return set_folder_on(shared_from_this(), std::move(folder)); }
rt::Task<std::expected<Json, std::string>> Session::prompt(std::string text) {
    return prompt_on(shared_from_this(), std::move(text));
}
rt::Task<std::expected<std::string, std::string>> Session::steer(std::string text) {
    return steer_on(shared_from_this(), std::move(text));
}
rt::Task<void> Session::cancel() { return cancel_on(shared_from_this()); }
rt::Task<std::expected<void, std::string>> Session::set_mode(std::string mode) {
    return set_mode_on(shared_from_this(), std::move(mode));
}
rt::Task<std::expected<void, std::string>> Session::apply_mode(std::string mode) {
    return apply_mode_on(shared_from_this(), std::move(mode));
}
rt::Task<std::expected<void, std::string>> Session::set_policy(std::string level) {
    return set_policy_on(shared_from_this(), std::move(level));
}
rt::Task<std::expected<void, std::string>> Session::respond_permission(std::string request_id,
                                                                       std::optional<std::string> option_id) {
    return respond_permission_on(shared_from_this(), std::move(request_id), std::move(option_id));
}
rt::Task<std::expected<void, std::string>> Session::respond_elicitation(std::string request_id, Json answer) {
    return respond_elicitation_on(shared_from_this(), std::move(request_id), std::move(answer));
}
rt::Task<void> Session::turn_done(bool ended_well) { return turn_done_on(shared_from_this(), ended_well); }

rt::Task<std::expected<bool, SetupError>> Session::ensure_on(std::shared_ptr<Session> self, std::vector<std::string> allowed) {
    // Two callers that both found no session would otherwise open two, and the chat would
    // keep only the second; the lock makes the later caller find the first one's session.
    auto locking = self->ensuring_.lock();
    // Held until this coroutine ends, so the opening below is covered too.
    auto guard = co_await std::move(locking);

    // Empty in two cases: no session is open, or its brand is not allowed. With `live_brand` "a"
    // and only "b" allowed, the candidate is empty though `id()` is not, which leads to the reset
    // below.
    std::string candidate = self->with([&allowed](SessionState& state) noexcept {
        const std::string& brand = state.live_brand.empty() ? state.brand : state.live_brand;
        const bool allowed_brand = allowed.empty() || std::find(allowed.begin(), allowed.end(), brand) != allowed.end();
        return allowed_brand ? state.session_id : std::string();
    });
    if (!candidate.empty()) {
        auto asking = self->runtime_->holds(candidate);
        if (co_await std::move(asking)) co_return false;
        self->write_log(fmt::format("agent host: the runtime no longer holds session {}; opening another", candidate));
        // Forgotten without a close, since the runtime has nothing under this id. The id is then
        // empty and the reset below is skipped.
        self->forget();
    }
    // Still open here only when its brand is not allowed: it has to go before another opens.
    if (!self->id().empty()) {
        // `reset` doesn't take `ensuring_`, so waiting for it under the guard cannot block on
        // itself.
        auto resetting = self->reset();
        co_await std::move(resetting);
    }
    auto opening = open_on(self);
    co_return co_await std::move(opening);
}

// Runs with `ensuring_` held by `ensure_on`. On failure neither the row count nor the opened
// session is written.
rt::Task<std::expected<bool, SetupError>> Session::open_on(std::shared_ptr<Session> self) {
    std::shared_ptr<chat::thread::History> thread;
    {
        std::lock_guard lock(self->thread_mutex_);
        // The copied pointer keeps the history alive through the waits below, even if
        // `read_thread` swaps it meanwhile.
        thread = self->thread_;
    }
    chat::replay::Replay replay;
    if (thread) {
        auto reading = thread->session_id();
        std::string recorded = co_await std::move(reading);
        // Must precede the `get()` below, so that the opener's snapshot carries the recorded id.
        if (!recorded.empty()) self->with([&recorded](SessionState& state) noexcept { set_thread_session(state, std::move(recorded)); });
        auto replaying = thread->replay();
        replay = co_await std::move(replaying);
    }
    // Counted before `replay` is moved away: 40 rows kept and 5 dropped give 45. Without a thread
    // it is 0.
    const std::uint64_t rows = replay.rows.size() + replay.dropped;

    auto opening = self->opener_->open(self->get(), std::move(replay));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    {
        // The block ends this lock before `with` takes the state lock, keeping to one lock at a
        // time.
        std::lock_guard lock(self->replayed_mutex_);
        self->replayed_rows_ = rows;
    }
    self->with([&opened](SessionState& state) noexcept { adopt_opened(state, std::move(*opened)); });
    co_return true;
}

// The id is taken out before the wait, so a second reset meanwhile finds it empty and sends no
// second close.
rt::Task<void> Session::reset_on(std::shared_ptr<Session> self) {
    std::string id = self->forget();
    if (id.empty()) co_return;
    auto closing = self->runtime_->close_session(std::move(id));
    co_await std::move(closing);
}

rt::Task<void> Session::set_folder_on(std::shared_ptr<Session> self, std::string folder) {
    // Comparing and storing under one lock lets just one of two callers with the same new folder
    // see a change. The folder is stored before the reset, so the next open's snapshot has it.
    const bool changed = self->with([&folder](SessionState& state) noexcept {
        if (state.folder == folder) return false;
        state.folder = std::move(folder);
        return true;
    });
    if (!changed || self->id().empty()) co_return;
    auto resetting = self->reset();
    co_await std::move(resetting);
}

rt::Task<std::expected<Json, std::string>> Session::prompt_on(std::shared_ptr<Session> self, std::string text) {
    auto prompting = self->runtime_->prompt(self->id(), std::move(text), self->config());
    co_return co_await std::move(prompting);
}

rt::Task<std::expected<std::string, std::string>> Session::steer_on(std::shared_ptr<Session> self, std::string text) {
    std::string id = self->id();
    // Answered here without asking the runtime, unlike `prompt_on`, which passes an empty id on.
    if (id.empty()) co_return std::unexpected(std::string("no session"));
    auto steering = self->runtime_->steer(std::move(id), std::move(text));
    auto answer = co_await std::move(steering);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // {"outcome":"queued"} gives "queued"; a non-object, a missing key or a non-text outcome such
    // as 3 counts as success with empty text.
    if (answer->is_object()) {
        auto outcome = answer->find("outcome");
        if (outcome != answer->end() && outcome->is_string()) co_return outcome->get<std::string>();
    }
    co_return std::string();
}

rt::Task<void> Session::cancel_on(std::shared_ptr<Session> self) {
    auto cancelling = self->runtime_->cancel(self->id());
    (void)co_await std::move(cancelling);
}

rt::Task<std::expected<void, std::string>> Session::set_mode_on(std::shared_ptr<Session> self, std::string mode) {
    // Asked first, because a mode that stands for a level must go through `set_policy`, which
    // picks the mode from the brand and the modes on offer.
    std::string level = brands::policy_of_mode(self->brand(), mode);
    if (!level.empty()) {
        auto choosing = self->set_policy(std::move(level));
        co_return co_await std::move(choosing);
    }
    ModeChoice choice = self->with([&mode](SessionState& state) noexcept { return choose_mode(state, mode); });
    // Success without a call to the agent: the choice alone is enough when no session is open or
    // the mode already matches.
    if (!choice.open || choice.mode == mode) co_return std::expected<void, std::string>();
    auto applying = self->apply_mode(std::move(mode));
    co_return co_await std::move(applying);
}

rt::Task<std::expected<void, std::string>> Session::apply_mode_on(std::shared_ptr<Session> self, std::string mode) {
    // `mode` is copied here because it is needed after the wait. The state takes it only once the
    // agent has accepted, so a refusal leaves the recorded mode as it was.
    auto setting = self->runtime_->set_mode(self->id(), mode);
    auto answer = co_await std::move(setting);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    self->with([&mode](SessionState& state) noexcept { state.mode = std::move(mode); });
    co_return std::expected<void, std::string>();
}

rt::Task<std::expected<void, std::string>> Session::set_policy_on(std::shared_ptr<Session> self, std::string level) {
    const auto levels = brands::permission_levels();
    // An unknown level returns success before any state is touched.
    if (std::find(levels.begin(), levels.end(), level) == levels.end()) co_return std::expected<void, std::string>();
    PolicyChoice choice = self->with([&level](SessionState& state) noexcept { return choose_policy(state, level); });
    // Works on values copied out by `choose_policy`, so the lock is already released.
    brands::PolicyMode target = brands::resolve_policy_mode(choice.brand, level, choice.modes);
    // Three cases need no call: no open session, no mode found for the level, or a session already
    // in that mode.
    if (!choice.open || target.mode.empty() || target.mode == choice.mode) co_return std::expected<void, std::string>();
    auto applying = self->apply_mode(std::move(target.mode));
    co_return co_await std::move(applying);
}

rt::Task<std::expected<void, std::string>> Session::respond_permission_on(std::shared_ptr<Session> self,
                                                                          std::string request_id,
                                                                          std::optional<std::string> option_id) {
    auto responding = self->runtime_->respond_permission(self->id(), std::move(request_id), std::move(option_id));
    co_return co_await std::move(responding);
}

rt::Task<std::expected<void, std::string>> Session::respond_elicitation_on(std::shared_ptr<Session> self,
                                                                           std::string request_id, Json answer) {
    auto responding = self->runtime_->respond_elicitation(self->id(), std::move(request_id), std::move(answer));
    co_return co_await std::move(responding);
}

rt::Task<void> Session::turn_done_on(std::shared_ptr<Session> self, bool ended_well) {
    auto asking = self->opener_->turn_done(self->get(), ended_well);
    // Forgetting sends no close, which would end a session that now belongs elsewhere. On false
    // the handle keeps its session for the next turn.
    if (co_await std::move(asking)) self->forget();
}

}  // namespace vesparol_agent_host::session
