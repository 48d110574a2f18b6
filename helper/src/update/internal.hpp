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
// The lines of a text without their ends (LF or CR LF); a final line end starts no line.
std::vector<std::string_view> lines_of(std::string_view text);
// The version of the bundle that holds the executable; none outside a bundle.
std::optional<std::string> bundle_version_of(const std::filesystem::path& executable);
// Sets the placed version after a successful swap.
void set_placed(std::string version);
// The version the running bundle had when first looked at (set on this call if unset).
std::optional<std::string> started_as(const std::filesystem::path& executable);

}  // namespace vesparol_helper::update::detail
