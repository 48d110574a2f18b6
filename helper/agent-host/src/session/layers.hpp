#pragma once

#include <expected>
#include <optional>
#include <string>

#include "agent-host/src/agent/keys.hpp"
#include "agent-host/src/chat/replay.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/session/state.hpp"

// The two interfaces that cut the agent host in layers: the session handle and what sits
// above it never touch an agent process or a protocol frame, and what sits below never sees
// a chat. Both are shared by handle and called from many tasks at once.
namespace vesparol_agent_host::session {

// Opens agent sessions for chats (the session opener implements it).
class Opener {
public:
    virtual ~Opener() = default;

    // Opens a session for the chat whose state `snapshot` copies, replaying its history into
    // it. A success is a session the runtime now holds under Opened::session_id; a failure
    // left nothing open.
    virtual rt::Task<std::expected<Opened, SetupError>> open(SessionState snapshot, chat::replay::Replay replay) = 0;
    // A task's turn has ended. True: the agent session no longer belongs to this chat (the
    // opener handed it on), and the handle lets go of it without closing it.
    virtual rt::Task<bool> turn_done(SessionState snapshot, bool ended_well) = 0;
};

// Talks to running agents (the connection manager implements it). Sessions are named by
// the agent's session id, passed on as the handle holds it, even when empty; errors are
// texts for the person, an agent's own passed through.
class Runtime {
public:
    virtual ~Runtime() = default;

    virtual rt::Task<std::expected<Json, std::string>> prompt(std::string session_id, std::string text,
                                                              std::optional<agent::RuntimeKey> key) = 0;
    virtual rt::Task<std::expected<Json, std::string>> steer(std::string session_id, std::string text) = 0;
    virtual rt::Task<std::expected<void, std::string>> cancel(std::string session_id) = 0;
    // No option answers the request as cancelled.
    virtual rt::Task<std::expected<void, std::string>> respond_permission(std::string session_id, std::string request_id,
                                                                          std::optional<std::string> option_id) = 0;
    virtual rt::Task<std::expected<void, std::string>> respond_elicitation(std::string session_id, std::string request_id,
                                                                           Json answer) = 0;
    // A success means the agent now runs in that mode.
    virtual rt::Task<std::expected<Json, std::string>> set_mode(std::string session_id, std::string mode) = 0;
    // Whether the close worked is not reported: the caller has let go of the session either way.
    virtual rt::Task<void> close_session(std::string session_id) = 0;
    virtual rt::Task<bool> holds(std::string session_id) = 0;
};

}  // namespace vesparol_agent_host::session
