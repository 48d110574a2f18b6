#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/turn/turn.hpp"

// The turn's own steps, shared by its source files: the rounds of a run and their watch, the
// agent's updates, and the failure handling. Not for use outside the turn.
namespace vesparol_agent_host::turn {

// The translation key of "Vesparol AI could not answer that.", the note a failed row closes
// with and the fallback answer's text.
inline constexpr std::string_view kGenericFailureKey = "overseer2.pulse.error";

// How one prompt round ended.
struct RoundEnd {
    std::optional<Json> answer;
    std::optional<std::string> error;
    // The watch ended the round: after a failed tool-server start (its name), or after a
    // stop whose cancel went unanswered.
    std::optional<std::string> stalled_server;
    bool stop_stalled = false;
};

// What a failed prompt leaves for the failure handling.
struct Failure {
    std::string text;
    std::string cid;  // the run's live row
    std::string preamble;
    std::string scope_update;
    std::string prompt;
    bool retried = false;
    bool stopped = false;
    bool continued = false;  // a continuation round was sent
};

// An update once the turn's own state has taken it in: what is left for its rows.
struct Turn::Taken {
    Taken() = default;
    Taken(Taken&&) noexcept = default;
    Taken& operator=(Taken&&) noexcept = default;
    // Lets go of the updates it still holds as the turn lets go of update params.
    ~Taken();

    bool usage = false;
    bool mode_change = false;
    bool settles = false;
    bool translate = false;
    bool rotate = false;  // the update opens a new row first
    std::string mode;     // of a mode change
    std::string live;     // the row receiving the agent's text
    subagents::Translated translated;
    // The update itself when it is no sub-agent traffic, as nearly all are: read where it
    // stands in the caller's params while the update is handled at once, and moved here
    // (`keep`) before the rest of it waits.
    Json* borrowed = nullptr;
    Json own;

    std::span<const Json> updates() const {
        if (translate) return std::span<const Json>(translated.updates);
        return std::span<const Json>(borrowed ? borrowed : &own, 1);
    }
    void keep() {
        if (borrowed) own = std::move(*borrowed);
        borrowed = nullptr;
    }
};

struct Turn::Run {
    static rt::Task<RoundEnd> guarded_prompt(std::shared_ptr<Turn> self, std::string text);
    static rt::Task<RoundEnd> watch(std::shared_ptr<Turn> self);
    static rt::Task<bool> quiet_for_a_reason(std::shared_ptr<Turn> self);
    static rt::Task<bool> card_waits(std::shared_ptr<Turn> self);
    static rt::Task<void> drain_events(std::shared_ptr<Turn> self);
    static rt::Task<void> finish_row(std::shared_ptr<Turn> self, std::string cid, std::string stop_reason, std::string note);
    // Removes the live row when it shows nothing, else closes it as failed.
    static rt::Task<void> close_or_remove(std::shared_ptr<Turn> self, std::string cid, bool blank);
    static rt::Task<Outcome> fail(std::shared_ptr<Turn> self, Failure failure);
    static rt::Task<void> rotate_segment(std::shared_ptr<Turn> self);
    static void stream_persist(Turn& turn, bool settled);

    // The steps of an update: the turn's own state takes it in (false when it ends there);
    // the rest is done at once when it needs no wait (false, with nothing done, when it does),
    // else awaited.
    static bool take_update(Turn& turn, Json& params, Taken& taken);
    static bool finish_now(Turn& turn, Taken& taken);
    static rt::Task<void> finish_update(std::shared_ptr<Turn> self, Taken taken);
    struct Applied {
        bool changed = false;
        bool settled = false;
    };
    // The caller holds the thread's lock.
    static Applied apply(Turn& turn, chat::thread::State& rows_state, Taken& taken);
    // Starts `stop` as a task of its own, so that the watch that asks for it goes on.
    static void stop_aside(const std::shared_ptr<Turn>& self, const rt::asio::any_io_executor& executor);

    // The row that holds the tool call when the live row does not; the caller holds the
    // thread's lock.
    static std::optional<std::string> owner_of(Turn& turn, std::vector<Json>& rows, const std::string& live,
                                               std::string_view id);
    // The tool index of a row; the caller holds the thread's lock.
    static stream::ToolIndex& index_of(Turn& turn, const std::string& cid);
    static void forget_index(Turn& turn, const std::string& cid);
};

}  // namespace vesparol_agent_host::turn
