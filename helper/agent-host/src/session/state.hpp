#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

// What one chat's session handle holds, what the opener gives back, and the short changes
// that the chat relay and the turn engine make to it. Every change here runs under the
// handle's state lock (Session::with), so none of them waits on anything, and none may
// throw: an exception inside the lock would leave the state half changed for every other
// task of the chat, so it is fatal instead.
namespace vesparol_agent_host::session {

using Json = vesparol_common::json::Json;

// The handle's state. A full copy of it is the snapshot the opener and other readers get.
struct SessionState {
    // Leads the record: the opener and a warm lane hand it to each other unchanged.
    std::optional<double> cost_seen;  // last cumulative cost the agent reported
    std::string session_id;           // the agent's session id; empty while none is open
    std::string agent_id;
    std::string agent_name;
    std::string board_id;
    std::string card_id;
    std::string board_repo;
    std::string folder;  // what the chat picked on this computer
    std::string brand;   // configured; empty means the default
    std::string model;
    std::string effort;
    std::string live_brand;  // of the agent session last opened; survives forget
    std::string level = "ask";
    std::string wanted_mode;  // what the person chose
    std::vector<Json> modes;  // as the open agent session lists them
    std::string mode;         // in force in the open agent session
    std::string cwd;
    std::string cwd_kind;
    std::string purpose;  // "task" or "chat"
    std::string thread_session_id;
    std::string lane_key;
    std::string card_key;
    std::string kickoff_push;
    std::string level_override;  // for one kickoff run
    std::string preamble;        // sent with the next prompt
    std::string scope;           // trimmed screen text the chat last spoke from
    std::string scope_update;    // a scope the agent has not been told yet
    Json worktree;               // null when the session has none
    Json surface;                // the relay context without its "screen"
    double timeout_min = 0;      // 0: a kickoff run has no time limit
    bool busy = false;           // a prompt is in flight
    bool no_worktree = false;
    std::optional<std::int64_t> max_rounds;

    friend bool operator==(const SessionState&, const SessionState&) = default;
};

// A failure to open an agent session: a stable lower-snake code and a sentence for the person.
struct SetupError {
    std::string code;
    std::string message;

    static SetupError make(std::string code, std::string message) { return SetupError{std::move(code), std::move(message)}; }
    friend bool operator==(const SetupError&, const SetupError&) = default;
};

// An agent session the opener opened (or adopted) for the chat.
struct Opened {
    std::optional<double> cost_seen;  // none for a new session, a warm lane's for an adopted one
    std::string session_id;
    std::string brand;
    std::string model;
    std::string effort;
    std::string cwd;
    std::string cwd_kind;  // "scratch" stands for empty
    std::vector<Json> modes;
    std::string current_mode;
    std::string preamble;
    std::string applied_mode;  // the mode this open set, if any; wins over current_mode
    std::string card_key;
    Json worktree;

    friend bool operator==(const Opened&, const Opened&) = default;
};

inline constexpr const char* kDefaultBrand = "claude";

// The brand of the session: the open one's, else the configured one, else Claude.
std::string brand_of(const SessionState& state);
// The permission level in force: a kickoff run's override, else the chat's.
std::string level_of(const SessionState& state);

// ---- Changes the handle makes itself -----------------------------------------------------

// Takes the session id out and drops what belonged to that agent session; the chat's
// configuration, the mode last in force and the thread's records stay. Closes nothing.
std::string forget(SessionState& state) noexcept;
// Stores a newly opened agent session.
void adopt_opened(SessionState& state, Opened opened) noexcept;
// The relay context without its "screen" key, whose place the last key takes.
Json without_screen(const Json& context);

// ---- Changes the relay and the turn engine make through Session::with --------------------

// A changed brand (empty for none) starts the model, effort and chosen mode over; a given
// model or effort then replaces the stored one.
void set_config(SessionState& state, bool brand_changes, std::optional<std::string> brand, std::optional<std::string> model,
                std::optional<std::string> effort) noexcept;
// Says whether the agent changed. A changed agent brings its own brand (when it names one)
// and drops the model and effort chosen for the previous one.
bool adopt_agent(SessionState& state, std::string agent_id, std::string agent_name, std::string agent_brand) noexcept;
void set_agent_model(SessionState& state, std::optional<std::string> model, std::optional<std::string> effort) noexcept;
void set_repository(SessionState& state, std::string board_repo) noexcept;
void set_board(SessionState& state, std::string board_id, std::string board_repo) noexcept;

struct ModeChoice {
    bool open = false;  // an agent session is open
    std::string mode;   // the mode in force there
};
// Stores the chosen mode, which ends a kickoff run's level override.
ModeChoice choose_mode(SessionState& state, std::string mode) noexcept;

struct PolicyChoice {
    std::string brand;  // configured, without the default
    Json modes;         // the open session's modes as one array
    bool open = false;
    std::string mode;
};
// Stores the chosen level; a chosen mode and a kickoff run's override give way to it.
PolicyChoice choose_policy(SessionState& state, std::string level) noexcept;

// A task kickoff runs without a worktree only when its record says "worktree": false.
void kickoff(SessionState& state, bool task_work, const Json& record, std::string lane_key) noexcept;
void clear_lane(SessionState& state) noexcept;
// The limits of one kickoff run; limits not given stay as they are.
void kickoff_run(SessionState& state, std::optional<double> max_rounds, std::optional<double> timeout_min,
                 std::string push) noexcept;
void set_level_override(SessionState& state, std::string level) noexcept;
void clear_kickoff_run(SessionState& state) noexcept;
void set_thread_session(SessionState& state, std::string thread_session_id) noexcept;
void busy_on(SessionState& state) noexcept;
void busy_off(SessionState& state) noexcept;

// A round limit as the automation settings give it (any number) as a count: truncated
// toward zero, held at the 64-bit limits, and 0 for not-a-number.
std::int64_t round_limit(double rounds) noexcept;

}  // namespace vesparol_agent_host::session
