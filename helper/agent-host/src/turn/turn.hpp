#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent-host/src/acp/runtime.hpp"
#include "agent-host/src/awake.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/lib.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/channel.hpp"
#include "agent-host/src/rt/task.hpp"
#include "agent-host/src/session/session.hpp"
#include "agent-host/src/stream.hpp"
#include "agent-host/src/subagents.hpp"
#include "agent-host/src/turn/usage.hpp"

#include "common/json.hpp"

// One chat's turn engine: carries each answer of the agent from the composed prompt through
// its prompt rounds to the finished row, keeps the streaming rows current while the agent's
// updates arrive, reads a failed prompt into a notice, a fallback answer or one retry, and
// stops a running answer on request. The chat keeps one Turn for its whole life and runs its
// answers through it one after another.
//
// Lock order: the thread's lock, then the turn's inner mutex, then the session's state. The
// inner mutex and the small hook mutexes are held for copies only, never across a wait.
namespace vesparol_agent_host::turn {

using Json = vesparol_common::json::Json;

// Frees an update's tree member by member, leaves first: the JSON library's own teardown
// gathers the members of every object and array it frees on a heap stack of its own, which
// cost more than freeing the update itself. Leaves `value` null.
void let_go(Json& value) noexcept;

// What the turn asks of the workspace; the host's workspace facade implements it. Results
// that the turn ignores are not reported at all; a failed call that matters gives the HTTP
// status alone (0 when no answer came).
class TurnApi {
public:
    virtual ~TurnApi() = default;

    virtual rt::Task<void> heartbeat(std::string card_id, std::string agent_id) = 0;
    virtual rt::Task<std::expected<Json, std::uint16_t>> kickoff_permission(std::string kickoff_id, Json body) = 0;
    virtual rt::Task<void> dismiss_question(std::string card_id, std::string question_id) = 0;
    // Keeps the computer awake while a run lasts, when the person asked for that; dropping
    // the hold ends it.
    virtual std::optional<awake::TurnHold> hold_awake() = 0;
    // After every run, with the session's working folder (empty when none was opened).
    virtual rt::Task<void> turn_ended(std::string folder) = 0;
    virtual rt::Task<std::expected<void, std::uint16_t>> report_usage(std::string card_id, Json report) = 0;
    // The billing kind of the brand's signed-in tool; none when it could not be read.
    virtual rt::Task<std::optional<std::string>> billing(std::string brand) = 0;
};

// Every wait of a turn, fixed when the turn is made; tests shorten them.
struct Timings {
    // The agent stayed silent this long after the workspace's tool server failed to start.
    std::chrono::milliseconds silence{std::chrono::seconds(90)};
    // How long a cancelled prompt may take to answer before the round is ended anyway.
    std::chrono::milliseconds cancel_wait{std::chrono::seconds(10)};
    // The watch over a running prompt looks this often (never less often than `silence`).
    std::chrono::milliseconds tick{200};
    // The bound on the agent's cancel and on each answer a stop sends.
    std::chrono::milliseconds cancel_timeout{std::chrono::seconds(5)};
    // The bound on waiting for the host to handle the agent's earlier events.
    std::chrono::milliseconds drain{std::chrono::seconds(5)};
    // Streaming rows wake the persister at most this often, unless a tool call settled.
    std::chrono::milliseconds persist_pace{800};
    // A turn whose agent gives no sign of life this long is stopped, so that a hung adapter
    // does not hold its chat (and a kickoff's lane) forever. Time a card waits on the
    // person does not count.
    std::chrono::milliseconds silence_limit{std::chrono::minutes(60)};
    // A run with a card and an agent tells the card it is alive this often.
    std::chrono::milliseconds heartbeat{std::chrono::seconds(120)};
    // The minute a kickoff's permission time-out is counted in, and the earliest its card
    // question comes; tests shorten both together.
    std::chrono::milliseconds minute{60'000};
    std::chrono::milliseconds question_floor{std::chrono::seconds(30)};
};

// The clocks a turn reads; tests replace them.
struct Clocks {
    // Milliseconds since the Unix epoch (row stamps on tool calls, the run's start, silence).
    std::function<std::int64_t()> wall_ms;
    // Pacing of persister wakes and of the cancel wait.
    chat::thread::MonotonicClock monotonic;
};

// The standard clocks: the system clock and the steady clock.
Clocks system_clocks();

// How a run ended: the normal end, or a failure that left nothing of the run in the thread.
enum class Outcome { Answered, Quiet };

// A kickoff's permission request that waits on the person: put on the task card as a
// question at half its time-out and refused, with the run stopped, at the whole.
struct Escalation {
    std::string cid;         // the approval row's
    std::string request_id;  // the agent's; never empty
    std::string card;
    std::string kickoff;  // the kickoff push id the question and the time-out go to
    std::string summary;  // what the agent wants to do, secrets hidden, at most 200 UTF-16 units
    // The three translated labels; a card answer maps to its answer by position.
    std::vector<std::string> options;
    std::string question_id;  // the card question's, once posted
    // The question task, then the time-out task; a slot empties when its task takes over.
    std::vector<std::shared_ptr<rt::JoinHandle<void>>> tasks;
    bool answered = false;   // the card question was answered on the card
    bool timed_out = false;  // the time-out task took over
};

// A model report the workspace refused before the run's agent run existed, kept until a
// relay stamp taken at or after `at`.
struct ParkedReport {
    Json report;
    chat::thread::Instant at;
};

// The state of the current or last run, under the turn's inner mutex.
struct Inner {
    TurnUsage usage;
    std::string live_cid;           // the row receiving the agent's text now; empty when no run is live
    std::vector<std::string> rows;  // every streaming row of the run, in creation order
    std::vector<Escalation> escalations;  // in the order they were made
    // Request ids whose answer is on its way to the agent: one answer per request, and no
    // stop or expiry marks such a row over its answer.
    std::vector<std::string> settling;
    std::vector<std::string> asked_summaries;
    std::uint64_t questions_asked = 0;
    subagents::Subagents subagents;
    std::vector<std::string> legacy_subagents;  // tool calls with older-form sub-agent facts, each once
    std::string reported_model;
    std::string configured_model;
    std::string named_model;
    std::string billing;
    std::optional<std::string> mcp_failed;  // the tool server whose start failed
    std::optional<chat::thread::Instant> persisted_at;
    std::optional<ParkedReport> pending_report;
    // The queue to the task that posts this run's reports in order; none once the last is in.
    std::optional<rt::Sender<Json>> reports;
    std::int64_t since = 0;
    std::int64_t last_at = 0;  // the agent's last sign of life, ms since the epoch
    // When the current stop asked the agent to cancel; the watch ends the round once the
    // cancel wait has passed since.
    std::optional<chat::thread::Instant> stop_cancel_at;
    bool rotate = false;
    bool stopped = false;
    bool stamped = false;
    bool ended_well = false;
};

class Turn;

// Arms a stop for the run that follows: while one is held, a stop that finds no prompt in
// flight is kept for the next run, which then sends no prompt. The last guard dropped
// without a run forgets the kept stop.
class PrepareGuard {
public:
    PrepareGuard() = default;
    explicit PrepareGuard(std::shared_ptr<Turn> turn);
    PrepareGuard(PrepareGuard&& other) noexcept;
    PrepareGuard& operator=(PrepareGuard&& other) noexcept;
    PrepareGuard(const PrepareGuard&) = delete;
    PrepareGuard& operator=(const PrepareGuard&) = delete;
    ~PrepareGuard();

    // Lets go before the guard is dropped.
    void release() noexcept;

private:
    std::shared_ptr<Turn> turn_;
};

class Turn : public std::enable_shared_from_this<Turn> {
    struct Token {};

public:
    static std::shared_ptr<Turn> create(std::shared_ptr<chat::thread::Thread> thread, std::shared_ptr<session::Session> session,
                                        std::shared_ptr<TurnApi> api, std::string locale, std::string machine,
                                        Timings timings = {}, Clocks clocks = system_clocks(), LogSink log = {});
    Turn(Token, std::shared_ptr<chat::thread::Thread> thread, std::shared_ptr<session::Session> session,
         std::shared_ptr<TurnApi> api, std::string locale, std::string machine, Timings timings, Clocks clocks, LogSink log);
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    const std::shared_ptr<chat::thread::Thread>& thread() const { return thread_; }
    const std::shared_ptr<session::Session>& session() const { return session_; }
    const Timings& timings() const { return timings_; }

    // ---- Hooks the chat installs -------------------------------------------------------------

    // Where the end of a run sends its drain barrier; none skips the drain.
    void set_event_queue(std::optional<agent::runtime::EventSender> sender);
    void set_on_publish(std::function<void()> hook);
    void publish();

    // ---- Running and stopping ----------------------------------------------------------------

    // Held by the relay from the claim until it calls `run`.
    PrepareGuard prepare();
    // One answer to `prompt`; tells the workspace the run ended, also after a failure.
    rt::Task<Outcome> run(std::string prompt);
    // Cancels the answer in flight and every card it waits on. Does nothing on an idle chat
    // (unless a run is prepared) or a second time. Bounded by the cancel time-out per call.
    rt::Task<void> stop();

    // ---- What the host and the relay read and mark ---------------------------------------------

    // The row stamp: {"kind":"acp","agent","name","machine"}; no "machine" when it is empty.
    Json stamp() const;
    std::string live_cid() const;
    bool ended_well() const;
    bool is_stopped() const;
    // Something was placed below the live row: the agent's next output opens a new row.
    void mark_rotate();
    // The agent showed a sign of life other than an update (a request, say).
    void note_activity();
    // A copy of the inner state.
    Inner inner() const;

    // ---- The agent's updates ---------------------------------------------------------------------

    // One "session/update" params object, in the order the agent sent them.
    rt::Task<void> on_update(Json params);
    // `on_update` done in the caller's step when nothing it needs is held or must be waited
    // for (none returned); otherwise what is left of it, to await before the next update.
    // What the turn does not keep of the params stays with the caller, to free with `let_go`.
    std::optional<rt::Task<void>> update_now(Json& params);
    // Clears every escalation, then marks every card still waiting on the person "expired"
    // (but those whose answer is on its way) and publishes when one changed.
    rt::Task<void> expire_approvals();
    // A new streaming row, stamped.
    Json fresh_bubble() const;

    // ---- Permission escalation (escalation.cpp) ---------------------------------------------------

    // Takes up the approval row the host just added: for a kickoff with a permission time-out,
    // starts the card question and the time-out. Returns at once.
    rt::Task<void> schedule_escalation(Json row);
    // Forgets the escalation of `request_id` and ends its timers; withdraws its card question
    // when the permission was settled elsewhere.
    rt::Task<void> clear_escalation(std::string request_id);
    // Gives the agent the person's answer ("allow_once", "allow_always" or "reject") to the
    // approval row `cid`, once.
    rt::Task<void> resolve_permission(std::string cid, std::string answer);
    // The person's reply to the ask card `cid` given in the workspace: accepted with the
    // answers, declined without. Nothing when the card is decided or already being answered.
    rt::Task<void> resolve_ask(std::string cid, std::optional<Json> answers);
    // Places a message the person wrote while the agent works into the running prompt, or
    // into the agent's waiting ask cards; whether it reached the agent.
    rt::Task<bool> steer(Json message);
    // A "card_questions" record: an answered question of this turn's card answers its request.
    rt::Task<void> on_question_record(Json record);

    // ---- The agent's requests and the card's run (requests.cpp) ---------------------------------

    // A permission request of this turn's session: answered at once when the host's rules
    // allow it, else shown as an approval row and escalated. False when the request names
    // another agent session than the one open here, and nothing was done with it.
    rt::Task<bool> on_permission(Json request);
    // A form request of this turn's session: a tool approval the rules allow is accepted, a
    // form a card can show becomes an ask row, any other is declined. False as above.
    rt::Task<bool> on_elicitation(Json request);
    // An "agent_runs" record: the workspace cancelled this card's run of this agent.
    rt::Task<void> on_run_record(std::string action, Json record);

    // ---- Reports, heartbeat and status (reports.cpp, status.cpp) ---------------------------------

    // Queues the run's usage report; `ended` marks its last.
    rt::Task<void> report_usage(bool ended);
    // Queues a model report when the shown model changed before any token numbers arrived.
    rt::Task<void> name_model();
    // A relay stamp taken at `at` was written: a parked model report goes out again.
    rt::Task<void> stamped(chat::thread::Instant at);
    // The compact status of the running turn; none when it is idle.
    rt::Task<std::optional<Json>> status();

    // ---- Steps shared with the failure handling -------------------------------------------------

    rt::Task<Outcome> run_once(std::string prompt, bool retried);
    // Appends {"role":"notice","content":text}; the caller wakes the persister.
    rt::Task<void> push_notice(std::string text);

private:
    struct Run;
    struct Taken;
    struct Escalate;
    struct Reports;
    friend class PrepareGuard;

    void arm() noexcept;
    void disarm() noexcept;
    bool take_pending_stop() noexcept;

    static rt::Task<Outcome> run_on(std::shared_ptr<Turn> self, std::string prompt);
    static rt::Task<Outcome> run_once_on(std::shared_ptr<Turn> self, std::string prompt, bool retried);
    static rt::Task<void> stop_on(std::shared_ptr<Turn> self);
    static rt::Task<void> on_update_on(std::shared_ptr<Turn> self, Json params);
    static rt::Task<void> expire_on(std::shared_ptr<Turn> self);
    static rt::Task<void> push_notice_on(std::shared_ptr<Turn> self, std::string text);

    void write_log(std::string_view line) const;
    // Whether an answer to `request_id` is on its way to the agent.
    bool settling(std::string_view request_id) const;

    const std::shared_ptr<chat::thread::Thread> thread_;
    const std::shared_ptr<session::Session> session_;
    const std::shared_ptr<TurnApi> api_;
    const std::string locale_;
    const std::string machine_;
    const Timings timings_;
    const Clocks clocks_;
    const LogSink log_;

    mutable std::mutex inner_mutex_;
    Inner inner_;  // under inner_mutex_
    // Prepared guards and runs under way, and a stop kept for the next run; under inner_mutex_.
    std::size_t armed_ = 0;
    bool stop_pending_ = false;

    // Each streaming row's tool index, by cid; read and changed only under the thread's lock.
    std::map<std::string, stream::ToolIndex, std::less<>> indexes_;

    std::mutex events_mutex_;
    std::optional<agent::runtime::EventSender> events_;  // under events_mutex_

    std::mutex publish_mutex_;
    std::function<void()> on_publish_;  // under publish_mutex_
};

}  // namespace vesparol_agent_host::turn
