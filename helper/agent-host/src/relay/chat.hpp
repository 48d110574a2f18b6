#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "agent-host/src/acp/runtime.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/relay/ctx.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/mutex.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/session/session.hpp"
#include "agent-host/src/turn/turn.hpp"

// The relay's object for one surface this computer may answer on: a task card or a chat
// thread. It owns the surface's conversation, agent session and turn engine, and decides with
// the person's other computers, through the same workspace records, which of them answers
// each message: it loads the thread, takes a waiting message after its rank wait, claims it
// on its record, prepares the session and runs the turn.
namespace vesparol_agent_host::relay {

// What a chat answers for.
struct Surface {
    struct Card {
        std::string card_id;
        std::string board_id;
    };
    struct Thread {
        std::string session_id;
    };
    std::variant<Card, Thread> value;

    bool is_card() const { return std::holds_alternative<Card>(value); }
    const Card* card() const { return std::get_if<Card>(&value); }
    const Thread* thread() const { return std::get_if<Thread>(&value); }
};

// The shared handles every chat is built from; the host makes them once.
struct Parts {
    std::shared_ptr<chat::thread::Store> store;
    std::shared_ptr<session::Runtime> runtime;
    std::shared_ptr<session::Opener> opener;
    std::shared_ptr<turn::TurnApi> turn_api;
    // The one creation budget every thread of the host shares.
    std::shared_ptr<chat::thread::CreateBudget> thread_shared;
    std::optional<agent::runtime::EventSender> events;
    // Where the chat's tasks and its thread's persister run; outlives the chat.
    rt::Runtime* tasks = nullptr;
    // The waits of the thread and the turn; tests shorten them.
    chat::thread::ThreadOptions thread_options{};
    turn::Timings turn_timings{};
    turn::Clocks turn_clocks = turn::system_clocks();
};

// A configuration the person sent that is not applied yet.
struct Cfg {
    std::string mode;
    std::string level;
    std::optional<std::string> model;
    std::optional<std::string> effort;
};

// The chat's relay bookkeeping, under its mutex.
struct Relay {
    std::string stamped_state;
    std::string control_at;
    std::string missing_record;
    std::string record_id;
    std::optional<Cfg> pending;
    std::optional<std::string> config_at;
    std::optional<Json> kept_state;
    std::optional<Instant> stamped_at;
    std::optional<Instant> retry_at;
    std::set<std::string> in_flight;
    std::set<std::string> taking;
    std::set<std::string> acked;
    std::set<std::string> kickoffs_done;
    std::uint32_t failures = 0;
    bool config_done = false;
    bool control_done = false;
    // The next pause before a claim whose outcome was not known is tried again, by cid.
    std::map<std::string, std::chrono::milliseconds> claim_retry;
    // The cids whose retry is scheduled and has not begun.
    std::set<std::string> retry_due;
    // How often this computer wrote its claim back over a message it answers, by cid.
    std::map<std::string, int> claims_written_back;
};

// A decision the person made in the workspace, waiting to be given to the local agent.
struct Wish {
    struct Answer {
        std::string cid;
        std::optional<Json> answers;
    };
    struct Permission {
        std::string cid;
        std::string choice;  // "allow_once", "allow_always" or "reject"
    };
    std::variant<Answer, Permission> value;
};

// Whether `local` is a card whose agent request this computer holds open, so the incoming
// copy must not replace it; the person's decision the copy carries joins `wishes`.
bool consume(const Json& incoming, const Json& local, std::vector<Wish>& wishes);

// The fresh-context notice row.
Json fresh_notice();
// Kickoff or automation work.
bool vesparol_work(const Json& message);

class Chat : public std::enable_shared_from_this<Chat> {
    struct Token {};

public:
    using Group = std::optional<std::vector<Json>>;

    static std::shared_ptr<Chat> create(std::shared_ptr<Ctx> ctx, Surface surface, Parts parts);
    Chat(Token, std::shared_ptr<Ctx> ctx, Surface surface, Parts parts);
    Chat(const Chat&) = delete;
    Chat& operator=(const Chat&) = delete;

    const Surface& surface() const { return surface_; }
    const std::shared_ptr<Ctx>& ctx() const { return ctx_; }
    const std::shared_ptr<chat::thread::Thread>& thread() const { return thread_; }
    const std::shared_ptr<session::Session>& session() const { return session_; }
    const std::shared_ptr<turn::Turn>& turn() const { return turn_; }
    // A copy of the relay bookkeeping.
    Relay relay_state() const;

    // ---- Small accessors ----------------------------------------------------------------------

    std::shared_ptr<Chat> arc();
    bool busy() const;
    std::vector<std::string> model_options(const std::string& brand) const;
    std::vector<std::string> agent_brands() const;
    // The session record's "backend" and "relay_seen" (nulls without a record).
    rt::Task<std::pair<Json, Json>> meta();
    rt::Task<void> set_config(std::optional<std::string> brand, std::optional<std::string> model,
                              std::optional<std::string> effort);

    // ---- Stamps and the session record --------------------------------------------------------

    // Coalesced: one stamp at a time, and requests made meanwhile give exactly one more.
    rt::Task<void> stamp();
    // `stamp` in a task of its own, for callers that do not wait.
    void stamp_later();
    rt::Task<void> do_stamp();
    // The backend description this computer's session gives.
    Json mark() const;
    // The live state of the session, without the turn.
    Json surface_state() const;
    // This computer stops hosting the thread: when the record still names it as the computer
    // that runs the session, its heartbeat is cleared so that the person's other computers
    // take the next message at once instead of waiting for the heartbeat to age. From then on
    // the chat neither stamps nor takes messages. True when the record was written.
    rt::Task<bool> release();
    // The reaction to a version of the thread's session record.
    rt::Task<void> on_session(Json record);
    rt::Task<void> adopt_agent(Json backend);
    rt::Task<void> restore_tuning(Json backend);
    rt::Task<void> on_session_record(Json record);
    // The person's "fresh" request: the agent session closes and the thread says so.
    rt::Task<void> start_fresh();

    // ---- Message events -------------------------------------------------------------------------

    // One realtime change of a message record of this chat's thread.
    rt::Task<void> on_message_event(std::string action, Json record);

    // ---- Recovery -------------------------------------------------------------------------------

    // Attempts each message of the thread still waiting for an answer that nothing here takes.
    rt::Task<void> recheck();
    // The host's heartbeat round for this chat: the stamp, then the recheck.
    rt::Task<void> heartbeat();

    // ---- Loading ------------------------------------------------------------------------------

    rt::Task<bool> ensure_loaded();
    rt::Task<void> reload();
    rt::Task<void> after_load();
    rt::Task<void> expire_stale();
    rt::Task<void> relay_bootstrap(std::string record_id);
    // The thread's session record is gone: the thread forgets it and its rows, the running
    // answer stops and the agent session closes.
    rt::Task<void> close();

    // ---- Taking -------------------------------------------------------------------------------

    void attempt_later(Json message, Group group);
    rt::Task<void> attempt(Json message, Group group);
    rt::Task<bool> may_take(bool kickoff, bool seen);
    rt::Task<bool> hosting();
    rt::Task<bool> pickup_record(std::string record_id, std::uint32_t looks);
    rt::Task<bool> pickup_kickoff(std::string kickoff_id);
    rt::Task<void> catch_up();
    rt::Task<void> note_claim(std::string cid, Json claim);

    // ---- Claiming and answering ---------------------------------------------------------------

    rt::Task<void> claim_and_answer(Json message, Group group);
    // The prepared turn is held from the won claim until the turn runs, so that a stop asked
    // for meanwhile is kept for it.
    rt::Task<void> answer(Json message, std::string prompt, turn::PrepareGuard prepared);
    rt::Task<void> answer_workspace(Json message, std::string prompt, turn::PrepareGuard prepared);
    // The message with its file references staged.
    rt::Task<Json> stage_context_files(Json message, bool images_only);
    rt::Task<void> say_context_restarted(Json message, bool fresh);
    rt::Task<void> notice(std::string text);
    std::string setup_failed_note(const session::SetupError& error) const;
    rt::Task<void> try_apply_cfg();

    // ---- Kickoffs -----------------------------------------------------------------------------

    rt::Task<void> answer_task(std::string prompt, Json message, turn::PrepareGuard prepared);
    rt::Task<void> apply_kickoff_tuning(Json message);
    rt::Task<void> hand_back(std::string cid, std::string kickoff_id, std::string reason);
    rt::Task<void> run_turn(std::string prompt, Json message, turn::PrepareGuard prepared);

    // How the claim of one message ended.
    enum class Claim { Won, Lost, Uncertain };

private:
    struct Steps;
    friend struct Steps;

    void spawn(rt::Task<void> task);
    void log(std::string_view line) const { ctx_->log(line); }

    const Surface surface_;
    std::weak_ptr<Chat> me_;
    const std::shared_ptr<Ctx> ctx_;
    const Parts parts_;
    std::shared_ptr<chat::thread::Thread> thread_;
    std::shared_ptr<session::Session> session_;
    std::shared_ptr<turn::Turn> turn_;

    mutable std::mutex relay_mutex_;
    Relay relay_;  // under relay_mutex_

    rt::AsyncMutex stamp_lock_;
    rt::AsyncMutex loaded_lock_;
    bool loaded_ = false;  // under loaded_lock_
    std::atomic<bool> answering_{false};
    std::atomic<bool> stamp_wanted_{false};
    std::atomic<bool> released_{false};

public:
    // For tests and the host's view: whether the thread was loaded.
    rt::Task<bool> is_loaded();
    bool answering() const { return answering_.load(); }
};

}  // namespace vesparol_agent_host::relay
