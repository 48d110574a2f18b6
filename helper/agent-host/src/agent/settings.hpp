#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent-host/src/agent/keys.hpp"
#include "agent-host/src/agent/launchers.hpp"
#include "agent-host/src/install/pins.hpp"
#include "agent-host/src/agent/scratch.hpp"
#include "agent-host/src/tools/programs.hpp"

// The connection manager's settings behind plain locks: the program paths set per brand, the
// pinned adapter versions and the built-in Claude adapter; and the presence questions that
// tool linking and the setup report ask. Every lock is held only to copy or replace a value.
namespace vesparol_agent_host::agent {

inline constexpr std::uint64_t kCodexAdapterBytes = 123'731'968;   // 118 MiB
inline constexpr std::uint64_t kClaudeAdapterBytes = 255'852'544;  // 244 MiB

class AdapterSettings {
public:
    // Reads the pins of the data folder. Programs are found by `programs`.
    AdapterSettings(fs::path data_dir, std::shared_ptr<const Installers> installers,
                    std::shared_ptr<const programs::Lookup> programs);

    const fs::path& data_dir() const { return data_dir_; }
    const Installers& installers() const { return *installers_; }
    const programs::Lookup& programs() const { return *programs_; }
    const std::shared_ptr<const programs::Lookup>& programs_handle() const { return programs_; }

    // Trims each text and replaces all five at once.
    void set_adapter_overrides(std::string_view claude, std::string_view codex, std::string_view antigravity,
                               std::string_view cursor, std::string_view grok);
    AdapterOverrides overrides() const;

    // Keeps the pin in memory even when the file cannot be written. Blocking.
    std::expected<void, std::string> save_adapter_pin(std::string_view brand, std::string_view version);
    // (version, newer-pin flag).
    std::pair<std::string, bool> claude_adapter_version() const;

    // Whether a brand's adapter starts without installing anything (npx not counted). Blocking.
    bool adapter_present(std::string_view brand, std::string_view program) const;
    bool antigravity_server_present(std::string_view program) const;
    static std::uint64_t adapter_download_bytes(std::string_view brand);

private:
    const fs::path data_dir_;
    const std::shared_ptr<const Installers> installers_;
    const std::shared_ptr<const programs::Lookup> programs_;
    mutable std::mutex overrides_mutex_;
    AdapterOverrides overrides_;
    mutable std::mutex pins_mutex_;
    Pins pins_;
    mutable std::mutex claude_adapter_mutex_;
    std::string claude_adapter_{kBuiltinClaudeAdapter};
};

// The modification time of Grok Build's sign-in file, or none. Blocking.
std::optional<WallTime> grok_sign_in();

}  // namespace vesparol_agent_host::agent
