#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent-host/src/agent/keys.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/lib.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/mutex.hpp"
#include "agent-host/src/session/layers.hpp"
#include "agent-host/src/session/state.hpp"

// One chat's handle on its agent session, shared by the chat, its turn engine and the tasks
// that serve it. It keeps what the chat chose and what belongs to the agent session open
// now, opens one through the Opener when the runtime no longer holds it, and passes prompts,
// steering, cancels, modes and answers to the runtime by session id.
//
// Its three locks are plain mutexes held only for a few copies, never across a wait and
// never two at once. The asynchronous operations read under the lock, let go of it, and
// only then wait. Each keeps the handle alive until it ends.
namespace vesparol_agent_host::session {

// How many times any handle's agent session id changed in this process. A table of which
// chat holds which agent session is still right while this count stands.
std::uint64_t agent_session_changes() noexcept;

class Session : public std::enable_shared_from_this<Session> {
    struct Token {};

public:
    // A card chat's handle takes the card and board of its surface; a thread chat's leaves
    // them empty. `log` gets the handle's log lines (the process's log when empty).
    static std::shared_ptr<Session> make(std::shared_ptr<Runtime> runtime, std::shared_ptr<Opener> opener, std::string card_id,
                                         std::string board_id, LogSink log = {});
    Session(Token, std::shared_ptr<Runtime> runtime, std::shared_ptr<Opener> opener, std::string card_id, std::string board_id,
            LogSink log);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // ---- Synchronous: each holds the state lock for its own copy or change only -----------

    std::string id() const noexcept;
    SessionState get() const noexcept;
    std::string brand() const noexcept;
    std::string level() const noexcept;
    // The configured brand, model and effort: the key of the adapter a prompt runs on.
    agent::RuntimeKey config() const noexcept;
    // An empty mode says nothing about the mode in force.
    void note_mode(std::string mode) noexcept;
    // Notes what the screen showed; a changed text becomes a scope update for the agent.
    void note_scope(std::string_view text) noexcept;
    // Anything but a JSON object leaves the surface as it was.
    void note_surface(const Json& context) noexcept;
    // Putting back what a failed prompt took never overwrites a value stored since.
    void keep_preamble(std::string preamble) noexcept;
    std::string take_preamble() noexcept;
    void keep_scope_update(std::string scope) noexcept;
    std::string take_scope_update() noexcept;
    // Lets go of the agent session without closing it; its id, empty when none was open.
    std::string forget() noexcept;
    // History rows (kept and left out) that the last successful open was given.
    std::uint64_t replayed() const noexcept;
    void read_thread(std::shared_ptr<chat::thread::History> thread) noexcept;

    // Runs `change` on the state under its lock and gives its result. `change` must not
    // wait and must not throw: a failure halfway through a change ends the process.
    template <class F>
    std::invoke_result_t<F&, SessionState&> with(F&& change) noexcept {
        std::lock_guard lock(state_mutex_);
        IdWatch watch{*this};
        return std::forward<F>(change)(state_);
    }

    // ---- Asynchronous ------------------------------------------------------------------------

    // Makes sure an agent session of an allowed brand (any, for an empty list) is open: true
    // when a new one was opened, false when the open one was kept. Calls on one handle take
    // turns, so a second caller finds the first one's session and keeps it.
    rt::Task<std::expected<bool, SetupError>> ensure(std::vector<std::string> allowed_brands);
    // Lets go of the agent session and closes it in the runtime.
    rt::Task<void> reset();
    // A different folder ends the open agent session, which ran in the old one.
    rt::Task<void> set_folder(std::string folder);
    rt::Task<std::expected<Json, std::string>> prompt(std::string text);
    // The "outcome" text of the agent's answer (empty when it gives none).
    rt::Task<std::expected<std::string, std::string>> steer(std::string text);
    // What the cancel ends in is not the caller's concern.
    rt::Task<void> cancel();
    // A mode that stands for a permission level chooses that level; another is stored and,
    // when a session is open in another mode, set on it.
    rt::Task<std::expected<void, std::string>> set_mode(std::string mode);
    rt::Task<std::expected<void, std::string>> apply_mode(std::string mode);
    // A level the brand table does not know is ignored.
    rt::Task<std::expected<void, std::string>> set_policy(std::string level);
    rt::Task<std::expected<void, std::string>> respond_permission(std::string request_id, std::optional<std::string> option_id);
    rt::Task<std::expected<void, std::string>> respond_elicitation(std::string request_id, Json answer);
    rt::Task<void> turn_done(bool ended_well);

private:
    static rt::Task<std::expected<bool, SetupError>> ensure_on(std::shared_ptr<Session> self, std::vector<std::string> allowed);
    static rt::Task<std::expected<bool, SetupError>> open_on(std::shared_ptr<Session> self);
    static rt::Task<void> reset_on(std::shared_ptr<Session> self);
    static rt::Task<void> set_folder_on(std::shared_ptr<Session> self, std::string folder);
    static rt::Task<std::expected<Json, std::string>> prompt_on(std::shared_ptr<Session> self, std::string text);
    static rt::Task<std::expected<std::string, std::string>> steer_on(std::shared_ptr<Session> self, std::string text);
    static rt::Task<void> cancel_on(std::shared_ptr<Session> self);
    static rt::Task<std::expected<void, std::string>> set_mode_on(std::shared_ptr<Session> self, std::string mode);
    static rt::Task<std::expected<void, std::string>> apply_mode_on(std::shared_ptr<Session> self, std::string mode);
    static rt::Task<std::expected<void, std::string>> set_policy_on(std::shared_ptr<Session> self, std::string level);
    static rt::Task<std::expected<void, std::string>> respond_permission_on(std::shared_ptr<Session> self, std::string request_id,
                                                                             std::optional<std::string> option_id);
    static rt::Task<std::expected<void, std::string>> respond_elicitation_on(std::shared_ptr<Session> self,
                                                                              std::string request_id, Json answer);
    static rt::Task<void> turn_done_on(std::shared_ptr<Session> self, bool ended_well);

    void write_log(std::string_view line) const;

    // Compares the agent session id with the one last seen when a change under the state
    // lock ends, and counts it as changed when it differs.
    struct IdWatch {
        Session& session;
        ~IdWatch() {
            if (session.state_.session_id != session.id_seen_) session.note_id_change();
        }
    };
    // Under the state lock.
    void note_id_change() noexcept;

    const std::shared_ptr<Runtime> runtime_;
    const std::shared_ptr<Opener> opener_;
    const LogSink log_;

    mutable std::mutex state_mutex_;
    SessionState state_;  // under state_mutex_
    std::string id_seen_;  // under state_mutex_: the agent session id last counted

    mutable std::mutex thread_mutex_;
    std::shared_ptr<chat::thread::History> thread_;  // under thread_mutex_

    mutable std::mutex replayed_mutex_;
    std::uint64_t replayed_rows_ = 0;  // under replayed_mutex_

    // Serialises `ensure`, which waits on the runtime and the opener between its steps.
    rt::AsyncMutex ensuring_;
};

}  // namespace vesparol_agent_host::session
