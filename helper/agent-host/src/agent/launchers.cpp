/*
 * Turns a brand, its key and the person's override into the program, arguments and environment of
 * an adapter process. A launcher function first picks the program and its arguments, or gives an
 * error text for the person; `adapter_command` then adds the environment, partly from `spawn_env`.
 * Model and effort travel either as arguments (Grok, and the model for Cursor) or as environment
 * variables (Claude, Codex). The rest compares and checks version texts and handles Grok's
 * sign-in.
 */
#include "agent-host/src/agent/launchers.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "agent-host/src/install/agy_acp.hpp"
#include "agent-host/src/install/node_rt.hpp"
#include "agent-host/src/install/npm_acp.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::agent {

namespace text = vesparol_common::text;
using programs::CodingTool;

namespace {

// Lookups in these launchers pass `claude_code` as the tool, whatever the brand.
std::optional<fs::path> look_up(const programs::Lookup& programs, std::string_view name) {
    return programs.resolve_program(name, CodingTool::claude_code);
}

// What the installers of the agent host data folder find there.
class DataFolderInstallers final : public Installers {
public:
    explicit DataFolderInstallers(std::shared_ptr<const install::InstallSources> sources) : sources_(std::move(sources)) {}
    std::optional<fs::path> installed_bin(const fs::path& data_dir, std::string_view brand,
                                          std::string_view spec) const override {
        return npm_acp::installed_bin(data_dir, brand, spec);
    }
    std::optional<fs::path> installed_server(const fs::path& data_dir) const override {
        return agy_acp::installed_server(data_dir);
    }
    std::optional<fs::path> installed_bin_dir(const fs::path& data_dir) const override {
        return node_rt::installed_bin_dir(*sources_, data_dir);
    }

private:
    // Shared with the creator, so the sources live as long as this object; only the Node.js lookup
    // reads them.
    const std::shared_ptr<const install::InstallSources> sources_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The digit check comes first, so signs and blanks are refused. Leading zeros pass ("007" gives
// 7), and a number beyond 64 bits, such as 18446744073709551616, gives none.
std::optional<std::uint64_t> parse_number(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
        if (!is_digit(c)) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

std::string_view npm_brand_label(std::string_view brand) { return brand == kBrandCodex ? "Codex" : "Claude"; }
std::string_view npm_command(std::string_view brand) {
    return brand == kBrandCodex ? kCodexAdapterCommand : kClaudeAdapterCommand;
}

}  // namespace

std::shared_ptr<const Installers> data_folder_installers(std::shared_ptr<const install::InstallSources> sources) {
    return std::make_shared<const DataFolderInstallers>(std::move(sources));
}

// `claude_version` has no effect for Codex, whose version is a constant.
std::string adapter_spec(std::string_view brand, std::string_view claude_version) {
    if (brand == kBrandCodex) return fmt::format("{}@{}", kCodexAdapterPackage, kCodexAdapterVersion);
    return fmt::format("{}@{}", kClaudeAdapterPackage, claude_version);
}

std::string package_name(std::string_view spec) {
    auto at = spec.rfind('@');
    return std::string(at == std::string_view::npos ? spec : spec.substr(0, at));
}

// Variables that depend on the brand. Grok gets none, as `grok_launcher` passes its model and
// effort as arguments.
EnvList spawn_env(std::string_view brand, const RuntimeKey& key) {
    EnvList env;
    if (brand == kBrandGrok) return env;
    if (brand == kBrandCodex) {
        Json config = Json::object();
        if (!key.model.empty()) config["model"] = key.model;
        if (!key.effort.empty()) config["model_reasoning_effort"] = key.effort;
        // With neither model nor effort the variable is left out. A key with only the model "m1"
        // gives {"model":"m1"}.
        if (!config.empty()) env.emplace_back("CODEX_CONFIG", vesparol_common::json::compact(config));
        env.emplace_back("INITIAL_AGENT_MODE", "read-only");
        return env;
    }
    if (brand == kBrandCursor) {
        env.emplace_back("NO_OPEN_BROWSER", "1");
        return env;
    }
    if (brand == kBrandAntigravity) {
        env.emplace_back("NO_BROWSER", "true");
        return env;
    }
    env.emplace_back("ANTHROPIC_MODEL", key.model.empty() ? std::string(kDefaultClaudeModel) : key.model);
    if (!key.effort.empty()) env.emplace_back("CLAUDE_CODE_EFFORT_LEVEL", key.effort);
    return env;
}

// Finds the npm adapter of Claude or Codex. An override is final: when it is not found the result
// is an error, never a fallback to another adapter. It must arrive trimmed, since a text of blanks
// would be looked up as a program name.
std::expected<Launcher, std::string> resolve_launcher(std::string_view brand, std::string_view override_program,
                                                      std::string_view claude_version, bool newer_pin,
                                                      const fs::path& data_dir, const Installers& installers,
                                                      const programs::Lookup& programs) {
    if (!override_program.empty()) {
        if (auto found = look_up(programs, override_program)) return Launcher{*found, {}};
        return std::unexpected(
            fmt::format("the configured agent adapter `{}` was not found or is not executable", override_program));
    }
    std::string spec = adapter_spec(brand, claude_version);
    auto installed = [&]() -> std::optional<Launcher> {
        if (auto bin = installers.installed_bin(data_dir, brand, spec))
            return Launcher{*bin, {}};
        return std::nullopt;
    };
    auto npx = [&]() -> std::optional<Launcher> {
        // "-y" accepts npx's install question, which nobody could answer in a process without a
        // terminal. The spec ties the download to the wanted version.
        if (auto found = look_up(programs, "npx")) return Launcher{*found, {"-y", spec}};
        return std::nullopt;
    };
    auto on_computer = [&]() -> std::optional<Launcher> {
        if (auto found = look_up(programs, npm_command(brand))) return Launcher{*found, {}};
        return std::nullopt;
    };
    std::optional<Launcher> chosen;
    // The command on the computer is found by name alone and may be of another version. With a
    // newer pin for Claude the two sources that follow the spec therefore go first, and the
    // computer's command is the last resort. Otherwise the computer's command wins and npx comes
    // last. Each source is tried only when those before it found nothing.
    if (brand == kBrandClaude && newer_pin) {
        chosen = installed();
        if (!chosen) chosen = npx();
        if (!chosen) chosen = on_computer();
    } else {
        chosen = on_computer();
        if (!chosen) chosen = installed();
        if (!chosen) chosen = npx();
    }
    if (chosen) return std::move(*chosen);
    return std::unexpected(fmt::format(
        "The {} agent adapter needs Node.js. Install Node ({}), or install the adapter globally with `npm install -g "
        "{}`, or set its full path in Vesparol Settings.",
        npm_brand_label(brand), kNodeJsSite, package_name(spec)));
}

namespace {

// A tool's own program: the name looked for (the trimmed override, or the default) and where
// it was found.
struct ToolProgram {
    std::string name;
    std::optional<fs::path> path;
};
// The name is returned even when no path is found, because the callers put it into their error
// text.
ToolProgram tool_program(std::string_view override_program, std::string_view default_name,
                         const programs::Lookup& programs) {
    std::string name = text::trim(override_program);
    if (name.empty()) name = default_name;
    auto path = look_up(programs, name);
    return {std::move(name), std::move(path)};
}

// "{flag} {value}" when the value is not blank, the value trimmed.
void add_trimmed(std::vector<std::string>& args, std::string_view flag, std::string_view value) {
    if (auto trimmed = text::trim(value); !trimmed.empty()) {
        args.emplace_back(flag);
        args.push_back(std::move(trimmed));
    }
}

}  // namespace

std::expected<Launcher, std::string> grok_launcher(std::string_view override_program, const RuntimeKey& key,
                                                   const programs::Lookup& programs) {
    auto program = tool_program(override_program, kGrokProgram, programs);
    if (!program.path)
        return std::unexpected(fmt::format("Grok Build's `{}` command was not found on this computer. Install it from "
                                           "{}, or set its full path in Vesparol Settings.",
                                           program.name, kGrokBuildInstallPage));
    // "stdio" has to stay last, behind the options. A key with model "m1" and a blank effort
    // gives: --no-auto-update agent --no-leader --model m1 stdio.
    Launcher launcher{*program.path, {"--no-auto-update", "agent", "--no-leader"}};
    add_trimmed(launcher.args, "--model", key.model);
    add_trimmed(launcher.args, "--effort", key.effort);
    launcher.args.emplace_back("stdio");
    return launcher;
}

std::expected<Launcher, std::string> cursor_launcher(std::string_view override_program, const RuntimeKey& key,
                                                     const programs::Lookup& programs) {
    auto program = tool_program(override_program, kCursorProgram, programs);
    if (!program.path)
        return std::unexpected(fmt::format("the Cursor CLI `{}` was not found on this computer. Install it from {}, or "
                                           "set its full path in Vesparol Settings.",
                                           program.name, kCursorCliInstallPage));
    // Cursor gets the key's model only; its effort is not passed on.
    Launcher launcher{*program.path, {}};
    add_trimmed(launcher.args, "--model", key.model);
    for (const char* arg : {"--approve-mcps", "--trust", "acp"}) launcher.args.emplace_back(arg);
    return launcher;
}

std::expected<Launcher, std::string> antigravity_launcher(std::string_view override_program, const fs::path& data_dir,
                                                          const Installers& installers,
                                                          const programs::Lookup& programs) {
    // As in `resolve_launcher`, an override that cannot be found is an error even when the
    // installed server is present.
    if (!override_program.empty()) {
        if (auto found = look_up(programs, override_program)) return Launcher{*found, {}};
        return std::unexpected(
            fmt::format("the configured Antigravity agent `{}` was not found or is not executable", override_program));
    }
    if (auto server = installers.installed_server(data_dir)) return Launcher{*server, {}};
    return std::unexpected(std::string(
        "Google's Antigravity agent is not installed on this computer yet. Link Antigravity under Integrations to "
        "install it."));
}

// Builds the environment in a fixed order: the search path, the brand's variables, the agent host
// mark and, for Antigravity, possibly a key. `launcher` is used up by the call.
LaunchCommand adapter_command(std::string_view brand, const RuntimeKey& key, Launcher launcher,
                              const std::function<std::optional<std::string>()>& gemini_key,
                              const programs::Lookup& programs) {
    LaunchCommand command{std::move(launcher.program), std::move(launcher.args), {}};
    command.env.emplace_back("PATH", programs.launch_path());
    for (auto& entry : spawn_env(brand, key)) command.env.push_back(std::move(entry));
    command.env.emplace_back(kAgentHostVariable, "1");
    // `gemini_key` is called only for Antigravity and only when the variable is absent from the
    // agent host's own environment; a variable set to an empty text counts as present. An empty
    // function or a missing key just leaves the variable out.
    if (brand == kBrandAntigravity && std::getenv(std::string(kGeminiKeyVariable).c_str()) == nullptr && gemini_key)
        if (auto key_text = gemini_key()) command.env.emplace_back(kGeminiKeyVariable, std::move(*key_text));
    return command;
}

// Gives three numbers to compare versions by. " v2.1.30-beta.4 " becomes {2, 1, 30}, so a
// pre-release ranks the same as its release. Pieces after the third are ignored. Text that cannot
// be read gives {0, 0, 0}, which ranks no higher than a readable version.
SemverKey semver_key(std::string_view version) {
    std::string trimmed = text::trim(version);
    std::string_view rest = trimmed;
    while (rest.starts_with('v')) rest.remove_prefix(1);
    // The suffix goes before the split, since its own dots would otherwise end up in the pieces:
    // "1.2-rc.1" has two core numbers, not three.
    rest = rest.substr(0, rest.find_first_of("-+"));
    auto pieces = text::split(rest, '.');
    if (pieces.size() < 3) return {0, 0, 0};
    auto major = parse_number(pieces[0]);
    auto minor = parse_number(pieces[1]);
    auto patch = parse_number(pieces[2]);
    if (!major || !minor || !patch) return {0, 0, 0};
    return {*major, *minor, *patch};
}

// Stricter than `semver_key`: exactly three numbers, with no "v" and no blanks. "1.2.3" and
// "1.2.3-rc.1" pass, while "1.2", "v1.2.3" and "1.2.3-" fail.
bool is_plain_version(std::string_view version) {
    auto cut = version.find_first_of("-+");
    std::string_view core = version.substr(0, cut);
    auto pieces = text::split(core, '.');
    if (pieces.size() != 3) return false;
    for (auto piece : pieces)
        if (!parse_number(piece)) return false;
    if (cut == std::string_view::npos) return true;
    std::string_view suffix = version.substr(cut + 1);
    if (suffix.empty()) return false;
    // Only the first '-' or '+' was cut off, and a later '+' is refused, so "1.2.3-rc+5" fails
    // although "1.2.3+5" passes.
    for (char c : suffix)
        if (!is_ascii_alnum(c) && c != '.' && c != '-') return false;
    return true;
}

// The method id is the one `grok_offers_cached_sign_in` looks for in the adapter's answer.
Json grok_auth() {
    Json params = Json::object();
    params["methodId"] = "cached_token";
    params["_meta"] = Json{{"headless", true}};
    return params;
}

bool grok_offers_cached_sign_in(const Json& init) {
    if (!init.is_object()) return false;
    auto methods = init.find("authMethods");
    if (methods == init.end() || !methods->is_array()) return false;
    // One matching entry is enough, and entries of another shape are skipped. `contains` has to
    // come first, because reading a missing key of a const JSON object is undefined.
    for (const auto& method : *methods)
        if (method.is_object() && method.contains("id") && method["id"] == "cached_token") return true;
    return false;
}

}  // namespace vesparol_agent_host::agent
