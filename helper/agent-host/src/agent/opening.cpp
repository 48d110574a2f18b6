/*
 * Gathers what a session's opening needs from the brand table, Claude's configuration files and
 * the adapter's first answer. The functions keep no state and do not call the adapter: they return
 * JSON, a refusal or nothing, and leave the sending to the caller. Unusable configuration yields
 * an empty or null result instead of an error. sign_in_for chooses the "authenticate" parameters,
 * and sign_in_failure supplies the text for when that request fails.
 */
#include "agent-host/src/agent/opening.hpp"

#include <fstream>

#include "agent-host/src/agent/launchers.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "agent-host/src/tools/tools.hpp"
#include "common/files.hpp"
#include "common/json.hpp"

namespace vesparol_agent_host::agent {

namespace files = vesparol_common::files;
namespace json = vesparol_common::json;

namespace {

// A configuration file's JSON, when it is a regular file within the size limit and parses.
std::optional<Json> read_config(const fs::path& path) {
    std::error_code ec;
    // This follows symbolic links, so a link to a regular file is read, while a folder, pipe or
    // device is turned away before anything could block on it.
    auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    auto size = fs::file_size(path, ec);
    // Checked before reading, so that an oversized file is not loaded into memory just to be
    // dropped.
    if (ec || size > kMaxClaudeConfigBytes) return std::nullopt;
    auto content = files::read(path);
    // The file may have grown between the size check and the read.
    if (!content || content->size() > kMaxClaudeConfigBytes) return std::nullopt;
    return json::parse(*content);
}

}  // namespace

Json static_modes(std::string_view brand) {
    if (!brands::levels_by_client(brand)) return nullptr;
    const Json& surfaces = brands::table().contains("mode_surfaces") ? brands::table()["mode_surfaces"] : Json();
    if (!surfaces.is_object()) return nullptr;
    auto entry = surfaces.find(std::string(brand));
    if (entry == surfaces.end() || !entry->is_object()) return nullptr;
    Json modes = Json::object();
    // Both keys are set in the answer even when the table lacks them; a missing one becomes null.
    modes["currentModeId"] = entry->contains("mode_current") ? (*entry)["mode_current"] : Json();
    modes["availableModes"] = entry->contains("modes") ? (*entry)["modes"] : Json();
    return modes;
}

std::vector<Json> claude_mcp_configs(const fs::path& folder) {
    std::vector<Json> configs;
    // A missing or broken ".mcp.json" does not end the search; the user's own configuration is
    // still looked at.
    if (auto own = read_config(folder / ".mcp.json")) configs.push_back(std::move(*own));
    auto config_file = tools::claude_config_file();
    if (!config_file) return configs;
    auto config = read_config(*config_file);
    if (!config || !config->is_object()) return configs;
    auto projects = config->find("projects");
    if (projects == config->end() || !projects->is_object()) return configs;
    // The key must equal the folder's text exactly: an entry for a parent folder does not apply to
    // the folders below it.
    auto project = projects->find(files::path_text(folder));
    if (project != projects->end()) configs.push_back(std::move(*project));
    return configs;
}

std::optional<Json> auth_method_params(const std::optional<std::string>& method_id) {
    if (!method_id) return std::nullopt;
    Json params = Json::object();
    params["methodId"] = *method_id;
    return params;
}

bool sendable_session_reference(std::string_view reference) {
    if (reference.empty() || reference.size() > 40) return false;
    for (char c : reference) {
        // Compared by ASCII range, so the locale plays no part and spaces, line breaks and bytes
        // of multi-byte characters are refused: "ab-1" passes, "ab 1" does not.
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_' && c != '-') return false;
    }
    return true;
}

SignIn sign_in_for(std::string_view brand, const Json& init, bool signed_in,
                   const std::function<bool()>& has_gemini_key) {
    // This must come before the brand's other case below: without a cached sign-in to offer, Grok
    // gets a refusal and no parameters.
    if (brand == kBrandGrok && !signed_in && !grok_offers_cached_sign_in(init))
        return SignIn{std::nullopt, std::string(kGrokNotSignedIn)};
    // An adapter that is already signed in needs neither parameters nor a refusal, whatever its
    // brand.
    if (signed_in) return {};
    if (brand == kBrandGrok) return SignIn{grok_auth(), std::nullopt};
    if (brand == kBrandCursor) return SignIn{auth_method_params(std::string("cursor_login")), std::nullopt};
    if (brand == kBrandAntigravity)
        return SignIn{auth_method_params(tools::antigravity_auth_method(has_gemini_key())), std::nullopt};
    return {};
}

std::string_view sign_in_failure(std::string_view brand) {
    if (brand == kBrandGrok) return "Authentication required: Grok Build could not use its sign-in (run `grok login` in a terminal)";
    if (brand == kBrandCursor) return "Cursor CLI could not use its sign-in";
    // sign_in_for gives parameters to three brands only, so with the two above handled,
    // Antigravity is the one left.
    return "Antigravity could not use the saved API key";
}

}  // namespace vesparol_agent_host::agent
