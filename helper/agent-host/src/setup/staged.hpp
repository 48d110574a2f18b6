#pragma once

#include <optional>
#include <string>
#include <string_view>

// Where an attached workspace file lies once it is copied into a session's working folder.
namespace vesparol_agent_host::setup {

// "attachments/{record id}-{safe name}" for a file at "/api/files/{collection}/{record id}[/...]"
// (white space around the address ignored) named `file_name`; none when the address is not
// such a path, its record id holds more than ASCII letters, digits, "_" and "-", or the name
// has no safe form.
std::optional<std::string> staged_name(std::string_view file_address, std::string_view file_name);

// The name with every character other than ASCII letters, digits, " ", "-", "." and "_" turned
// into one "_", trimmed, without leading dots, so that it can neither hide nor climb out of
// the folder; none unless that leaves 1 to 150 bytes.
std::optional<std::string> safe_file_name(std::string_view file_name);

}  // namespace vesparol_agent_host::setup
