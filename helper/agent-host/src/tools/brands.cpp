/*
 * Answers questions about agent brands from one embedded JSON table: their names, efforts,
 * permission modes and which brand should run a model. The table is parsed once, on first use, and
 * the lookups go through member, which gives null for a missing key, so incomplete data leads to
 * empty results or defaults. run_brand builds on the rest: agent_brands says what an agent may
 * use, brand_of_model matches the model against that, and the agent's preferred brand settles what
 * is left.
 */
#include "agent-host/src/tools/brands.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/text.hpp"

namespace vesparol_agent_host::embedded {
std::string_view acp_brands_json();
}

namespace vesparol_agent_host::brands {

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;

namespace {

constexpr std::string_view kDefaultName = "Claude Code";

// Returns a reference into object, or to one shared null, so calls can be chained without checks.
// The object passed in must outlive the result.
const Json& member(const Json& object, std::string_view key) {
    static const Json kNull;
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

// The text elements of an array, in order; anything else gives an empty list.
std::vector<std::string> text_list(const Json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& item : value)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

bool contains(const std::vector<std::string>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

const Json& table() {
    // The static is filled by the first call, and later calls return the same document, so
    // references into it stay valid while the program runs.
    static const Json kTable = [] {
        auto parsed = json::parse_strict(embedded::acp_brands_json());
        if (!parsed) {
            // The document is fixed at build time, so this is a broken build, not bad input.
            std::fprintf(stderr, "acp-brands.json is valid JSON: %s\n", parsed.error().c_str());
            std::abort();
        }
        return std::move(*parsed);
    }();
    return kTable;
}

std::vector<std::string> brands() { return text_list(member(table(), "brands")); }

bool is_brand(std::string_view word) { return contains(brands(), word); }

std::string name_of(std::string_view brand) {
    const Json& name = member(member(table(), "names"), brand);
    return name.is_string() ? name.get<std::string>() : std::string(kDefaultName);
}

std::vector<std::string> efforts(std::string_view brand) {
    return text_list(member(member(table(), "efforts"), brand));
}

std::vector<std::string> permission_levels() { return text_list(member(table(), "permission_levels")); }

bool levels_by_client(std::string_view brand) { return contains(text_list(member(table(), "levels_by_client")), brand); }

std::string policy_of_mode(std::string_view brand, std::string_view mode) {
    const Json& map = member(member(table(), "policy_mode_map"), brand);
    if (mode.empty() || !map.is_object()) return {};
    // Searches the map backwards, from mode to level. When two levels share a mode, the one listed
    // first in "permission_levels" wins.
    for (const auto& level : permission_levels()) {
        const Json& mapped = member(map, level);
        if (mapped.is_string() && mapped.get_ref<const std::string&>() == mode) return level;
    }
    return {};
}

PolicyMode resolve_policy_mode(std::string_view brand, std::string_view level, const Json& available_modes) {
    const Json& map = member(member(table(), "policy_mode_map"), brand);
    const auto ladder = text_list(member(table(), "policy_ladder"));
    auto rung = std::find(ladder.begin(), ladder.end(), level);
    // A level that is not on the ladder, or a brand without a map, gives an empty mode and an
    // empty level.
    if (rung == ladder.end() || !map.is_object()) return {};

    std::vector<std::string> available;
    if (available_modes.is_array())
        for (const auto& mode : available_modes) {
            std::string id = text_of(member(mode, "id"));
            if (!id.empty()) available.push_back(std::move(id));
        }
    // With no modes listed there is nothing to check against, so the mapped mode is returned as it
    // is, together with the level asked for.
    if (available.empty()) return {text_of(member(map, level)), std::string(level)};

    // Down the ladder only: a session never gets more permission than was asked for.
    for (; rung != ladder.end(); ++rung) {
        std::string mode = text_of(member(map, *rung));
        // The level returned is the rung that matched, which may be lower than the one asked for.
        // A rung without a mapping gives an empty mode, and that never matches because empty ids
        // were left out above.
        if (contains(available, mode)) return {std::move(mode), *rung};
    }
    return {};
}

std::vector<std::string> agent_brands(const Json& agent) {
    const auto known = brands();
    std::vector<std::string> out;
    // The agent's own order is kept and unknown brands are dropped. The single "agent_acp_brand"
    // is read only when nothing from the list remains.
    for (auto& brand : text_list(member(agent, "agent_acp_brands")))
        if (contains(known, brand)) out.push_back(std::move(brand));
    if (!out.empty()) return out;
    std::string own = text_of(member(agent, "agent_acp_brand"));
    if (contains(known, own)) out.push_back(std::move(own));
    return out;
}

std::string brand_of_model(std::string_view model, std::span<const std::string> allowed) {
    // Only the model is lowercased, so the table's ids and prefixes must be lowercase to match.
    const std::string wanted = text::unicode_lower(text::trim(model));
    if (wanted.empty()) return {};
    const auto known = brands();
    std::vector<std::string> candidates;
    for (const auto& brand : allowed)
        if (contains(known, brand)) candidates.push_back(brand);

    // An exact listing beats any prefix: "claude-sonnet-4-6" is Antigravity's when allowed.
    for (const auto& brand : candidates)
        if (contains(text_list(member(member(table(), "models"), brand)), wanted)) return brand;

    const Json& pairs = member(table(), "model_brands");
    if (!pairs.is_array()) return {};
    for (const auto& pair : pairs) {
        if (!pair.is_array() || pair.empty()) continue;
        std::string brand = text_of(pair[0]);
        // Here the order of "model_brands" decides, not the order of allowed; rows for brands
        // outside the candidates are passed over.
        if (!contains(candidates, brand)) continue;
        const auto prefixes = pair.size() > 1 ? text_list(pair[1]) : std::vector<std::string>{};
        for (const auto& prefix : prefixes) {
            // Only an entry ending in '-' works as a prefix: "abc-" matches "abc-2", while "abc"
            // matches nothing but "abc" itself.
            bool is_prefix = !prefix.empty() && prefix.back() == '-' && text::starts_with(wanted, prefix);
            if (prefix == wanted || is_prefix) return brand;
        }
    }
    return {};
}

std::string run_brand(const Json& agent, std::string_view model) {
    const auto enabled = agent_brands(agent);
    const std::string preferred = text_of(member(agent, "agent_acp_brand"));
    const bool preferred_enabled = contains(enabled, preferred);

    std::vector<std::string> candidates;
    if (enabled.empty()) {
        candidates = brands();
    } else {
        // The preferred brand goes first so that it wins when several enabled brands list the
        // model exactly.
        if (preferred_enabled) candidates.push_back(preferred);
        for (const auto& brand : enabled)
            if (brand != preferred) candidates.push_back(brand);
    }
    std::string found = brand_of_model(model, candidates);
    if (!found.empty() && (enabled.empty() || contains(enabled, found))) return found;

    // The model matched no brand: use the preferred one if it is enabled, else the first enabled.
    // With none enabled, a known preferred brand is returned, otherwise an empty string.
    if (!enabled.empty()) return preferred_enabled ? preferred : enabled.front();
    return is_brand(preferred) ? preferred : std::string();
}

namespace {

// "opus[1m]" gives "opus": the last bracket group goes, the text before it stays.
std::string without_bracket_group(std::string id) {
    if (id.empty() || id.back() != ']') return id;
    std::string_view inner(id.data(), id.size() - 1);
    auto last_close = inner.rfind(']');
    // The search for '[' starts after the previous ']', so "a[x][y]" loses only "[y]" and becomes
    // "a[x]". Without an opening bracket the id is left whole.
    auto from = last_close == std::string_view::npos ? 0 : last_close + 1;
    auto open = inner.find('[', from);
    if (open != std::string_view::npos) id.resize(open);
    return id;
}

}  // namespace

std::vector<std::string> base_model_ids(const Json& models) {
    std::vector<std::string> out;
    if (!models.is_array()) return out;
    for (const auto& model : models) {
        const Json* value = &member(model, "modelId");
        // "id" is read only when "modelId" is missing or null. A value that is not a string is
        // taken as its compact JSON text.
        if (value->is_null()) value = &member(model, "id");
        std::string id;
        if (value->is_string()) id = value->get<std::string>();
        else if (!value->is_null()) id = json::compact(*value);
        // Trimming comes after the cut, so "opus [1m]" also ends as "opus". Variants of one model
        // then fall together, and the first keeps its place in the list.
        id = text::trim(without_bracket_group(std::move(id)));
        if (!id.empty() && !contains(out, id)) out.push_back(std::move(id));
    }
    return out;
}

}  // namespace vesparol_agent_host::brands
