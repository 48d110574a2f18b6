#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/acp/runtime.hpp"
#include "agent-host/src/host/agent_chats.hpp"
#include "agent-host/src/host/timings.hpp"
#include "agent-host/src/lib.hpp"
#include "agent-host/src/relay/chat.hpp"
#include "agent-host/src/rt/channel.hpp"
#include "agent-host/src/rt/mutex.hpp"
#include "agent-host/src/rt/task.hpp"

namespace vesparol_agent_host::agent {
class AgentManager;
}

// The agent host of one workspace: the registry of its chats (one per task card or chat
// thread), what each realtime record change means for this computer, and where each agent
// event goes. Record changes and agent events each come from one consumer that waits for
// the handling of one before it takes the next; the work a record starts beside them
// (routing a new thread, adopting a session, answering a change request) runs in tasks the
// host owns, so that stopping the host ends them.
namespace vesparol_agent_host::host {

using Json = vesparol_common::json::Json;
using Instant = std::chrono::steady_clock::time_point;

// The kickoff pull's mark.
struct Pull {
    bool running = false;
    // When the last successful list of unclaimed kickoffs came back.
    std::optional<Instant> last;
};

// The missed-message sweep's mark.
struct Sweep {
    // Message ids the sweeps dispatched, with the start of the sweep that did.
    std::map<std::string, std::int64_t> seen;
    // Start of the last sweep; 0 when a full sweep is owed.
    std::int64_t last_ms = 0;
    bool running = false;
};

// One row of the tray's live-session list.
struct LiveSession {
    std::string id;
    std::string kind;
    std::string thread_id;
    std::string card_id;
    std::string board_id;
    std::string card_key;
    std::string title;
    std::string agent_id;
    std::string agent_name;
    std::string brand;
    std::string tool;
    std::string model;
    std::string effort;
    std::string since;
    std::string doing;
    std::uint64_t tokens = 0;
    bool busy = false;
    bool lane = false;

    // The keys in the order above.
    Json to_json() const;
    friend bool operator==(const LiveSession&, const LiveSession&) = default;
};

// The first non-empty text, or "".
std::string first_said(std::initializer_list<std::string_view> candidates);

// What answers a change request from the folders, keys and places; blocks on git.
using ChangesAnswer = std::function<Json(const std::vector<std::filesystem::path>& folders,
                                         const std::vector<std::string>& keys, const std::vector<std::string>& places)>;

struct HostOptions {
    // Where the host's lines go; the process's log when empty.
    LogSink log{};
    // Milliseconds since the Unix epoch (control and ownership ages).
    std::function<std::int64_t()> wall{};
    std::function<Instant()> monotonic = [] { return std::chrono::steady_clock::now(); };
    Timings timings{};
    // The change-request answer; the task-changes reader unless a test replaces it.
    ChangesAnswer changes{};
};

class Host : public std::enable_shared_from_this<Host> {
    struct Token {};

public:
    // The chats are made from `parts`, whose `tasks` run time also runs the host's tasks.
    static std::shared_ptr<Host> create(std::shared_ptr<relay::Ctx> ctx, relay::Parts parts, HostOptions options = {});
    Host(Token, std::shared_ptr<relay::Ctx> ctx, relay::Parts parts, HostOptions options);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const std::shared_ptr<relay::Ctx>& ctx() const { return ctx_; }
    const relay::Parts& parts() const { return parts_; }
    const Timings& timings() const { return options_.timings; }

    // ---- The chat registry ----------------------------------------------------------------------

    // Every chat, in the order they were made.
    rt::Task<std::vector<std::shared_ptr<relay::Chat>>> chats();
    // The first chat whose thread mirrors this session record; none for an empty id.
    rt::Task<std::shared_ptr<relay::Chat>> chat_of_session(std::string session_id);
    // The first chat whose agent session has this id; none for an empty id.
    rt::Task<std::shared_ptr<relay::Chat>> chat_of_agent_session(std::string agent_session_id);
    // The chat of the surface, made when there is none, once loaded.
    rt::Task<std::shared_ptr<relay::Chat>> chat_for(relay::Surface surface);
    rt::Task<std::shared_ptr<relay::Chat>> card_chat(std::string card_id, std::string board_id);
    rt::Task<std::shared_ptr<relay::Chat>> workspace_chat(std::string session_id);

    // ---- Record changes (dispatch.cpp) -----------------------------------------------------------

    // One change of a followed collection; never fails.
    rt::Task<void> on_record(std::string collection, std::string action, Json record);
    // A user's first message of a thread no chat holds.
    rt::Task<void> route(Json message);
    rt::Task<void> route_session(std::string session_id, Json message);
    // A control request on a session of this computer that no chat holds.
    rt::Task<void> adopt_for_control(Json record);
    // A change request addressed to this computer and person.
    rt::Task<void> answer_changes(Json record);
    // The session record is gone: its chat leaves the registry and closes.
    rt::Task<void> drop_thread(std::string session_id);

    // The session record ids whose routing or adoption is under way.
    std::set<std::string> sessions_in_hand() const;

    // ---- Agent events (events.cpp) -----------------------------------------------------------------

    // Takes the events one at a time, each handled to its end, until the channel closes.
    rt::Task<void> consume_agent_events(rt::Receiver<agent::runtime::AgentEvent> events,
                                        std::shared_ptr<agent::AgentManager> manager);
    // An update, permission request or form request, already routed.
    rt::Task<void> on_agent_event(agent::runtime::AgentEvent event);
    // An adapter ended: the approvals of the chats whose sessions it carried (all, without a
    // list) and of the chats without an agent session expire.
    rt::Task<void> on_exit(std::optional<std::vector<std::string>> sessions);

    // ---- Kickoff pull, missed-message sweep and heartbeat (pull.cpp) -------------------------------

    // Offers each kickoff nobody took to its card's chat; returns at once while a pull runs or
    // within the rest after the last successful list. Never fails.
    rt::Task<void> pull_kickoffs();
    // Waits for a running pull to end, then pulls without the rest.
    rt::Task<void> pull_now();
    // Dispatches the user messages nobody answered in the recently active threads, as new, and
    // takes up the threads whose computer went silent. `full` looks back the whole window.
    rt::Task<void> sweep_messages(bool full);
    // Every chat's heartbeat (the stamp, then the recheck), one after the other.
    rt::Task<void> beat();

    // ---- Live sessions (sessions.cpp) -----------------------------------------------------------------

    // The rows of the chats with a live agent session or a running turn and of the live
    // sessions of `status` ("sessions") no chat claims: busy first, then by title, then by id.
    rt::Task<std::vector<LiveSession>> sessions(Json status);

    // ---- The tasks the host owns ------------------------------------------------------------------

    // Runs `task` as one of the host's own: `abort_tasks` ends it.
    void own(rt::Task<void> task) { start(std::move(task)); }
    // Asks every task still running to end.
    void abort_tasks();
    // How many of them have not ended yet.
    std::size_t tasks_running();

    // ---- Marks of the kickoff pull and the missed-message sweep --------------------------------------

    template <class F>
    auto with_pull(F&& change) {
        std::lock_guard lock(pull_mutex_);
        return std::forward<F>(change)(pull_);
    }
    template <class F>
    auto with_sweep(F&& change) {
        std::lock_guard lock(sweep_mutex_);
        return std::forward<F>(change)(sweep_);
    }

private:
    void start(rt::Task<void> task);
    std::int64_t now_ms() const;
    void log(std::string_view line) const;
    // Inserts the id into the sessions in hand; false when it was there.
    bool take_in_hand(const std::string& id);
    void let_go(const std::string& id);
    // Leaves the sessions in hand however the task holding it ends, aborts included.
    class InHand;
    // The chats whose surface is the card, in registry order; none for an empty card.
    rt::Task<std::vector<std::shared_ptr<relay::Chat>>> chats_of_card(std::string card_id);
    rt::Task<void> refresh_session(std::shared_ptr<relay::Chat> chat, Json record);
    rt::Task<std::vector<std::filesystem::path>> folders_of_card(std::string card_id);
    rt::Task<void> answer_unheld(agent::runtime::AgentEvent event, std::string session_id);

    const std::shared_ptr<relay::Ctx> ctx_;
    const relay::Parts parts_;
    const HostOptions options_;

    rt::AsyncMutex chats_mutex_;
    std::vector<std::shared_ptr<relay::Chat>> chats_;  // under chats_mutex_
    AgentChats agent_chats_;  // given every change of chats_

    mutable std::mutex in_hand_mutex_;
    std::set<std::string> in_hand_;  // under in_hand_mutex_

    std::mutex pull_mutex_;
    Pull pull_;  // under pull_mutex_
    std::mutex sweep_mutex_;
    Sweep sweep_;  // under sweep_mutex_

    std::mutex tasks_mutex_;
    std::vector<rt::JoinHandle<void>> tasks_;  // under tasks_mutex_
};

}  // namespace vesparol_agent_host::host
