#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

// Adapter versions pinned per brand ("adapter-pins.json" in the agent host data folder) and
// the choice of the Claude adapter version between the built-in one and a newer pin.
namespace vesparol_agent_host::agent {

namespace fs = std::filesystem;

inline constexpr std::string_view kPinsFile = "adapter-pins.json";
// The Claude adapter this build launches unless a newer plain version is pinned.
inline constexpr std::string_view kBuiltinClaudeAdapter = "0.109.0";

using Pins = std::map<std::string, std::string>;

// The pins of the data folder. A missing, unreadable or invalid file (not one JSON object,
// a value that is not a string, anything but JSON white space after it) gives no pins; a
// repeated member counts with its later value.
Pins read_pins(const fs::path& data_dir);
// The text of the file: pretty with two blanks, no trailing line feed.
std::string pins_text(const Pins& pins);
// Creates the data folder and writes the whole file atomically. The failure reads
// "could not save the adapter pin: {}".
std::expected<void, std::string> write_pins(const fs::path& data_dir, const Pins& pins);

// (version, newer-pin flag): the pin when it is a plain version ranking above the built-in
// one, else the built-in version and false.
std::pair<std::string, bool> choose_claude_adapter(std::string_view builtin, const std::string* pin);

}  // namespace vesparol_agent_host::agent
