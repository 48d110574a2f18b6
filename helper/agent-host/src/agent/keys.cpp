/*
 * Maps brand names to their override and to their canonical form, and completes a runtime key from
 * them.
 */
#include "agent-host/src/agent/keys.hpp"

#include <array>

#include <fmt/format.h>

namespace vesparol_agent_host::agent {

const std::string& AdapterOverrides::for_brand(std::string_view brand) const {
    if (brand == kBrandCodex) return codex;
    if (brand == kBrandCursor) return cursor;
    if (brand == kBrandGrok) return grok;
    if (brand == kBrandAntigravity) return antigravity;
    return claude;
}

std::expected<std::string, std::string> normalize_brand(std::string_view brand) {
    if (brand.empty()) return std::string(kBrandClaude);
    constexpr std::array kKnown{kBrandClaude, kBrandCursor, kBrandCodex, kBrandGrok, kBrandAntigravity};
    // The comparison is exact, so "Claude" or " codex" is refused.
    for (auto known : kKnown)
        if (brand == known) return std::string(known);
    return std::unexpected(fmt::format("unsupported agent brand `{}`", brand));
}

std::expected<void, std::string> normalize_config(RuntimeKey& key) {
    auto brand = normalize_brand(key.brand);
    if (!brand) return std::unexpected(brand.error());
    // The key is written only after the brand has passed. A key with empty brand and model becomes
    // "claude" with "fable"; a "codex" key without a model keeps it empty.
    key.brand = std::move(*brand);
    if (key.brand == kBrandClaude && key.model.empty()) key.model = kDefaultClaudeModel;
    return {};
}

}  // namespace vesparol_agent_host::agent
