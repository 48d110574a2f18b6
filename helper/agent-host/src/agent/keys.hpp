#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>

// What names one agent adapter process (brand, model, effort) and the program paths the
// person set per brand in Settings.
namespace vesparol_agent_host::agent {

inline constexpr std::string_view kBrandClaude = "claude";
inline constexpr std::string_view kBrandCodex = "codex";
inline constexpr std::string_view kBrandCursor = "cursor";
inline constexpr std::string_view kBrandGrok = "grok";
inline constexpr std::string_view kBrandAntigravity = "antigravity";
// The model a Claude adapter gets when the key names none.
inline constexpr std::string_view kDefaultClaudeModel = "fable";

// The key of one adapter process. Keys are equal when all three texts are equal.
struct RuntimeKey {
    std::string brand;
    std::string model;
    std::string effort;

    static RuntimeKey of(std::string_view brand, std::string_view model, std::string_view effort) {
        return RuntimeKey{std::string(brand), std::string(model), std::string(effort)};
    }
    RuntimeKey config() const { return *this; }

    friend bool operator==(const RuntimeKey&, const RuntimeKey&) = default;
    friend auto operator<=>(const RuntimeKey&, const RuntimeKey&) = default;
};

// The program texts set in Settings, each trimmed; empty means none.
struct AdapterOverrides {
    std::string claude;
    std::string codex;
    std::string antigravity;
    std::string cursor;
    std::string grok;

    // The override that serves a normalised brand; `claude` for every brand not named.
    const std::string& for_brand(std::string_view brand) const;
    friend bool operator==(const AdapterOverrides&, const AdapterOverrides&) = default;
};

// "" and "claude" give "claude"; the other four brands give themselves; exact comparison.
// Anything else: "unsupported agent brand `{}`".
std::expected<std::string, std::string> normalize_brand(std::string_view brand);
// Puts the canonical brand into the key, and "fable" as a Claude key's model when it has
// none (a model of blanks stays). On failure the key is left as it was.
std::expected<void, std::string> normalize_config(RuntimeKey& key);

}  // namespace vesparol_agent_host::agent
