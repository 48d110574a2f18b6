#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the update module's sources share among themselves; not for other modules.
namespace vesparol_helper::update::detail {

// The words of a text, split at Unicode white space.
std::vector<std::string_view> words(std::string_view s);
// Sets the placed version after a successful swap.
void set_placed(std::string version);
// The version the running bundle had when first looked at (set on this call if unset).
std::optional<std::string> started_as(const std::filesystem::path& executable);

}  // namespace vesparol_helper::update::detail
