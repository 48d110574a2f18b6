#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

// The fixed vocabulary of the coding tools agents run on: brand ids, display names, models
// and efforts, which model ids belong to which tool, each tool's permission modes and how
// the workspace's permission levels map onto them. It is one document, "acp-brands.json",
// compiled in and shared key for key with the workspace's web application.
//
// Every lookup is total: an unknown brand, a missing key or a value of the wrong shape gives
// the empty text, false, an empty list or an empty pair. Any thread may call these.
namespace vesparol_agent_host::brands {

using Json = vesparol_common::json::Json;

// The parsed document, parsed once on first use and never changed. Layers that read keys
// not covered by the functions below ("models", "mode_surfaces", "policy_mode_map",
// "permission_levels") read them here.
const Json& table();

// The brand ids, in the document's order.
std::vector<std::string> brands();
bool is_brand(std::string_view word);
// The brand's display name; "Claude Code" for a brand without a text name (the empty brand
// stands for Claude).
std::string name_of(std::string_view brand);
// The reasoning efforts a chat may pick; a leading "" means "the tool's own default".
std::vector<std::string> efforts(std::string_view brand);
std::vector<std::string> permission_levels();
// Brands whose every level maps to one mode: the host applies the level itself.
bool levels_by_client(std::string_view brand);

// The permission level a mode stands for (the first level in "permission_levels" order whose
// mode it is), or the empty text.
std::string policy_of_mode(std::string_view brand, std::string_view mode);

struct PolicyMode {
    std::string mode;   // the mode id to set
    std::string level;  // the level that mode realises
    friend bool operator==(const PolicyMode&, const PolicyMode&) = default;
};
// The mode that realises `level` among the modes a live session reports (an array of objects
// with an "id"), stepping down the ladder towards "ask" when the level's own mode is not
// offered, never up. With no modes reported the table's mode for the level is taken.
PolicyMode resolve_policy_mode(std::string_view brand, std::string_view level, const Json& available_modes);

// The brands an agent record ("agent_acp_brands", else "agent_acp_brand") may run on.
std::vector<std::string> agent_brands(const Json& agent);
// The brand a model id belongs to among `allowed` (trimmed, lower-cased): an exact listing in
// "models" wins over a prefix of "model_brands".
std::string brand_of_model(std::string_view model, std::span<const std::string> allowed);
// The brand to run an agent with for a model (the model may be empty).
std::string run_brand(const Json& agent, std::string_view model);
// The distinct base model ids of a session's model list ("modelId", else "id"), a trailing
// bracket group such as "[1m]" cut off.
std::vector<std::string> base_model_ids(const Json& models);

}  // namespace vesparol_agent_host::brands
