#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent-host/src/lib.hpp"
#include "agent-host/src/rt/asio.hpp"

// The host environment: the records and the interface through which the agent host asks its
// embedder for settings, the computer's name, saved agent tokens and storage-root overrides.
// The embedder implements HostEnv and hands one shared instance to the agent host.
namespace vesparol_agent_host::awake {
class TurnHold;
}  // namespace vesparol_agent_host::awake

namespace vesparol_agent_host::env {

// The program to start for each coding tool and agent adapter; an empty text means the
// embedder configured none.
struct ToolBins {
    std::string claude_code{};      // the Claude Code command line
    std::string codex_cli{};        // the Codex command line
    std::string cursor_cli{};       // Cursor's command-line agent
    std::string grok_cli{};         // the Grok command line
    std::string claude_acp{};       // the Claude protocol adapter; no default
    std::string codex_acp{};        // the Codex protocol adapter; no default
    std::string antigravity_acp{};  // the Antigravity protocol adapter; no default

    // The same programs with each blank command line (empty, or Unicode white space only)
    // filled with its default: "claude", "codex", "agent", "grok". A text that is not blank
    // stays as it is, surrounding blanks included; the three adapters never change.
    static ToolBins or_defaults(ToolBins bins);

    bool operator==(const ToolBins&) const = default;
};

// Which coding tools are linked to this computer.
struct LinkedTools {
    bool claude = false;
    bool codex = false;
    bool cursor = false;
    bool grok = false;
    bool antigravity = false;

    bool operator==(const LinkedTools&) const = default;
};

// A snapshot of the embedder's settings for one workspace, made afresh by every call of
// HostEnv::settings; the caller owns it.
struct HostSettings {
    std::string workspace{};                 // the workspace's address
    std::string helper_id{};                 // the embedder's id of this computer there
    std::string app{};                       // the embedder's display name
    ToolBins bins{};
    std::vector<std::string> clone_roots{};  // folders for the repositories agents work in
    std::uint32_t task_limit = 0;          // 0 when the embedder cannot read it
    LinkedTools linked{};
    bool keep_awake = true;                // running turns keep the computer awake
    bool keeps_running = false;            // the embedder stays running in the background
    bool autostart = false;                // the embedder starts by itself at login

    bool operator==(const HostSettings&) const = default;
};

// The embedder's interface. The agent host holds it by shared handle and calls it from many
// tasks at once, as plain calls: implementations must be safe for that and may block only
// briefly (on files).
class HostEnv : public Platform {
public:
    virtual HostSettings settings() = 0;
    // The computer's display name.
    virtual std::string machine_name() = 0;
    // The token saved with set_agent_token under the same workspace address and agent id.
    virtual std::optional<std::string> agent_token(const std::string& workspace, const std::string& agent) = 0;
    // Saves the token privately and durably, replacing an earlier one; the error is the
    // embedder's text.
    virtual std::expected<void, std::string> set_agent_token(const std::string& workspace, const std::string& agent,
                                                             const std::string& token) = 0;
    // Forgets the token; nothing happens when there is none.
    virtual void clear_agent_token(const std::string& workspace, const std::string& agent) = 0;
    // A hold that keeps the computer awake until it is dropped; none when the settings do not
    // ask for keep-awake. Built on the process-wide keep-awake, not left to the embedder;
    // the first hold returns once the guard has started or failed.
    rt::Task<std::optional<awake::TurnHold>> hold_awake();
    // Whether the computer is being kept awake at this moment; an embedder (or a test double)
    // that knows better may answer itself.
    virtual bool holding_awake();
    // How many agent tasks the embedder runs now for its other workspaces in this process.
    virtual std::uint32_t running_elsewhere() = 0;
    // Local folders the embedder's configuration gives for storage-root names; none when it
    // has no such map.
    virtual std::optional<std::map<std::string, std::string>> root_overrides() = 0;
};

}  // namespace vesparol_agent_host::env
