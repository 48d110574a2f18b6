#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent-host/src/acp/runtime.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/rt/notify.hpp"
#include "agent-host/src/session/layers.hpp"

// Scripted stand-ins for what a session handle talks to: the opener, the runtime and the
// chat thread's history. Each records every call with its arguments and may take its time
// before it answers; all are safe to call from many tasks at once.
namespace vesparol_testkit {

namespace session = vesparol_agent_host::session;
namespace replay = vesparol_agent_host::chat::replay;

// An opened session with the given id and brand, the rest empty.
session::Opened opened_session(std::string session_id, std::string brand = "claude");

class FakeOpener : public session::Opener {
public:
    using Result = std::expected<session::Opened, session::SetupError>;
    struct OpenCall {
        session::SessionState snapshot;
        replay::Replay replay;
    };
    struct TurnDoneCall {
        session::SessionState snapshot;
        bool ended_well = false;
    };

    // The next open answers `result` after `delay`. An open with nothing scripted fails with
    // the code "setup".
    void script_open(Result result, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // The next turn_done answers `hand_on` (later ones answer false).
    void script_turn_done(bool hand_on);
    // Opens with nothing scripted answer what `make` gives for the snapshot, at once.
    void open_by_default(std::function<Result(const session::SessionState&)> make);

    std::vector<OpenCall> opens() const;
    std::vector<TurnDoneCall> turn_dones() const;

    vesparol_agent_host::rt::Task<Result> open(session::SessionState snapshot, replay::Replay replay) override;
    vesparol_agent_host::rt::Task<bool> turn_done(session::SessionState snapshot, bool ended_well) override;

private:
    struct Scripted {
        Result result;
        std::chrono::milliseconds delay{0};
    };
    bool next_turn_done(TurnDoneCall call);

    mutable std::mutex mutex_;
    std::deque<Scripted> opens_scripted_;
    std::function<Result(const session::SessionState&)> default_open_;
    std::deque<bool> turn_dones_scripted_;
    std::vector<OpenCall> opens_;
    std::vector<TurnDoneCall> turn_dones_;
};

class FakeSessionRuntime : public session::Runtime {
public:
    enum class Op { prompt, steer, cancel, respond_permission, respond_elicitation, set_mode, close_session, holds };
    struct Call {
        Op op = Op::prompt;
        std::string session_id;
        std::string text;  // prompt or steering text, request id, or mode id
        std::optional<vesparol_agent_host::agent::RuntimeKey> key;
        std::optional<std::string> option_id;
        session::Json answer;  // an elicitation's
    };

    // Answers until changed; by default every operation succeeds with an empty JSON object.
    void answer_prompt(std::expected<session::Json, std::string> answer);
    void answer_steer(std::expected<session::Json, std::string> answer);
    void answer_set_mode(std::expected<session::Json, std::string> answer);
    void answer_cancel(std::expected<void, std::string> answer);
    void answer_respond_permission(std::expected<void, std::string> answer);
    void answer_respond_elicitation(std::expected<void, std::string> answer);
    // `holds` answers true for held sessions; closing a session lets go of it.
    void hold(std::string session_id);
    void release(std::string session_id);
    // Every later call of `op` waits this long before it answers.
    void delay(Op op, std::chrono::milliseconds delay);

    // ---- Prompts that play what an agent says before it answers ---------------------------

    // One thing the agent says: after `delay`, the "session/update" params
    // {"sessionId": the prompt's session, "update": update}, or `params` as given when set.
    struct PromptStep {
        std::chrono::milliseconds delay{0};
        session::Json update = nullptr;
        session::Json params = nullptr;
    };
    // How a scripted prompt ends once its steps are sent: it answers at once, it answers
    // once a cancel for its session arrived, or it never answers (until the caller gives up).
    enum class PromptEnd { answers, on_cancel, never };
    struct ScriptedPrompt {
        std::vector<PromptStep> steps;
        std::expected<session::Json, std::string> answer = session::Json::object();
        PromptEnd end = PromptEnd::answers;
    };
    // Where the steps go, as a connection sends its agent events to the host.
    void send_events_to(vesparol_agent_host::agent::runtime::EventSender events);
    // Prompts take the scripts in order; once they are used up, prompts answer as
    // `answer_prompt` says.
    void script_prompt(ScriptedPrompt prompt);
    // Once the scripts are used up, each prompt plays what `make` gives for its session and
    // text, in place of `answer_prompt`'s answer.
    void script_prompts_with(std::function<ScriptedPrompt(const std::string& session_id, const std::string& text)> make);
    // How cancels end: they answer (after any delay), wait for `release_cancels`, or never
    // answer.
    enum class CancelEnd { answers, held, never };
    void cancel_ends(CancelEnd end);
    void release_cancels();

    std::vector<Call> calls() const;
    std::vector<Call> calls(Op op) const;

    using Json = session::Json;
    template <class T>
    using Answer = vesparol_agent_host::rt::Task<std::expected<T, std::string>>;
    Answer<Json> prompt(std::string session_id, std::string text, std::optional<vesparol_agent_host::agent::RuntimeKey> key) override;
    Answer<Json> steer(std::string session_id, std::string text) override;
    Answer<void> cancel(std::string session_id) override;
    Answer<void> respond_permission(std::string session_id, std::string request_id, std::optional<std::string> option_id) override;
    Answer<void> respond_elicitation(std::string session_id, std::string request_id, Json answer) override;
    Answer<Json> set_mode(std::string session_id, std::string mode) override;
    vesparol_agent_host::rt::Task<void> close_session(std::string session_id) override;
    vesparol_agent_host::rt::Task<bool> holds(std::string session_id) override;

private:
    // Records the call and gives the delay scripted for its operation.
    std::chrono::milliseconds record(Call call);
    template <class T>
    T read(const T& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }

    // Waits until a cancel for `session_id` beyond the first `seen` ones has arrived.
    vesparol_agent_host::rt::Task<void> await_cancel(std::string session_id, std::size_t seen);
    std::size_t cancels_of(const std::string& session_id) const;
    void send_step(const std::string& session_id, const PromptStep& step) const;

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<Op, std::chrono::milliseconds> delays_;
    std::optional<vesparol_agent_host::agent::runtime::EventSender> events_;
    std::deque<ScriptedPrompt> scripted_prompts_;
    std::function<ScriptedPrompt(const std::string&, const std::string&)> prompt_maker_;
    CancelEnd cancel_end_ = CancelEnd::answers;
    bool cancels_released_ = false;
    // Told at every cancel and at every release of held cancels.
    std::shared_ptr<vesparol_agent_host::rt::Notify> cancelled_ = std::make_shared<vesparol_agent_host::rt::Notify>();
    std::set<std::string> held_;
    std::expected<Json, std::string> prompt_ = Json::object();
    std::expected<Json, std::string> steer_ = Json::object();
    std::expected<Json, std::string> set_mode_ = Json::object();
    std::expected<void, std::string> cancel_;
    std::expected<void, std::string> respond_permission_;
    std::expected<void, std::string> respond_elicitation_;
};

class FakeHistory : public vesparol_agent_host::chat::thread::History {
public:
    FakeHistory(std::string session_id, replay::Replay replay);

    std::size_t session_id_calls() const;
    std::size_t replay_calls() const;

    vesparol_agent_host::rt::Task<std::string> session_id() override;
    vesparol_agent_host::rt::Task<replay::Replay> replay() override;

private:
    const std::string session_id_;
    const replay::Replay replay_;
    mutable std::mutex mutex_;
    std::size_t session_id_calls_ = 0;
    std::size_t replay_calls_ = 0;
};

}  // namespace vesparol_testkit
