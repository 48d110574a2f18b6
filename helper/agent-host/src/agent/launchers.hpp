#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-host/src/agent/keys.hpp"
#include "agent-host/src/install/node_rt.hpp"
#include "agent-host/src/tools/programs.hpp"

// Which program each brand's agent adapter runs, with which arguments and environment, and
// the small shared pieces around it: npm package names, version ordering, Grok Build's
// sign-in parameters and whether npm or npx is on this computer. Plain functions without
// state; the launchers block while program lookup runs.
namespace vesparol_agent_host::agent {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using EnvList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kClaudeAdapterPackage = "@agentclientprotocol/claude-agent-acp";
inline constexpr std::string_view kCodexAdapterPackage = "@agentclientprotocol/codex-acp";
inline constexpr std::string_view kCodexAdapterVersion = "2.8.0";
inline constexpr std::string_view kClaudeAdapterCommand = "claude-agent-acp";
inline constexpr std::string_view kCodexAdapterCommand = "codex-acp";
inline constexpr std::string_view kGrokProgram = "grok";
inline constexpr std::string_view kCursorProgram = "agent";

// The pages the messages about a missing program send people to.
inline constexpr std::string_view kNodeJsSite = "https://nodejs.org";
inline constexpr std::string_view kGrokBuildInstallPage = "https://x.ai/cli";
inline constexpr std::string_view kCursorCliInstallPage = "https://cursor.com/cli";

// Set on every adapter process so that a tool can tell it runs under the agent host.
inline constexpr std::string_view kAgentHostVariable = "VESPAROL_AGENT_HOST";
inline constexpr std::string_view kGeminiKeyVariable = "GEMINI_API_KEY";

// One adapter start: the program found by lookup and its arguments.
struct Launcher {
    fs::path program;
    std::vector<std::string> args;
    friend bool operator==(const Launcher&, const Launcher&) = default;
};

// What the installers of the private Node.js runtime, the npm adapters and the Antigravity
// server know about what is installed under the data folder. Tests hand in doubles.
class Installers {
public:
    virtual ~Installers() = default;
    // The installed npm adapter's command for a brand and npm package argument ("name@version").
    virtual std::optional<fs::path> installed_bin(const fs::path& data_dir, std::string_view brand,
                                                  std::string_view spec) const = 0;
    // The installed Antigravity server.
    virtual std::optional<fs::path> installed_server(const fs::path& data_dir) const = 0;
    // The private Node.js runtime's bin folder.
    virtual std::optional<fs::path> installed_bin_dir(const fs::path& data_dir) const = 0;
};
// What the installers of `sources` find under the data folder.
std::shared_ptr<const Installers> data_folder_installers(std::shared_ptr<const install::InstallSources> sources);

// "@agentclientprotocol/codex-acp@2.8.0" for codex; the Claude package at `claude_version`
// for every other brand.
std::string adapter_spec(std::string_view brand, std::string_view claude_version);
// The package name: the package argument up to its last "@" (all of it when it holds none).
std::string package_name(std::string_view spec);

// The adapter variables of a normalised brand, in order (model and effort used as given).
EnvList spawn_env(std::string_view brand, const RuntimeKey& key);

// Claude and Codex: the override, else (by `newer_pin`) the installed adapter, the command
// on this computer or npx with "-y" and the package argument. Programs are found by
// `programs`, here and below.
std::expected<Launcher, std::string> resolve_launcher(std::string_view brand, std::string_view override_program,
                                                      std::string_view claude_version, bool newer_pin,
                                                      const fs::path& data_dir, const Installers& installers,
                                                      const programs::Lookup& programs);
std::expected<Launcher, std::string> grok_launcher(std::string_view override_program, const RuntimeKey& key,
                                                   const programs::Lookup& programs);
std::expected<Launcher, std::string> cursor_launcher(std::string_view override_program, const RuntimeKey& key,
                                                     const programs::Lookup& programs);
std::expected<Launcher, std::string> antigravity_launcher(std::string_view override_program, const fs::path& data_dir,
                                                          const Installers& installers,
                                                          const programs::Lookup& programs);

// The whole launch of one adapter: what to run and the variables set on top of this
// process's environment (PATH of `programs`, the brand's variables, VESPAROL_AGENT_HOST, and for
// Antigravity the platform's Gemini key when this process has no GEMINI_API_KEY at all;
// `gemini_key` is asked only then).
struct LaunchCommand {
    fs::path program;
    std::vector<std::string> args;
    EnvList env;
};
LaunchCommand adapter_command(std::string_view brand, const RuntimeKey& key, Launcher launcher,
                              const std::function<std::optional<std::string>()>& gemini_key,
                              const programs::Lookup& programs);

using SemverKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
// (major, minor, patch) of a version text, or (0, 0, 0) when it does not parse.
SemverKey semver_key(std::string_view version);
// Three dot-separated numbers, optionally followed by "-" or "+" and letters, digits, dots
// and hyphens: the only pins that may reach the package argument that npx runs.
bool is_plain_version(std::string_view version);

// The params of Grok Build's "authenticate": {"methodId": "cached_token", "_meta": {"headless": true}}.
Json grok_auth();
// Whether an "initialize" answer lists the auth method "cached_token".
bool grok_offers_cached_sign_in(const Json& init);

// Whether program lookup finds npm or npx (the private Node.js runtime's own question).
using node_rt::node_here;

}  // namespace vesparol_agent_host::agent
