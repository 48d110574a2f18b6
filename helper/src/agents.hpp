#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "src/status.hpp"

// What the helper keeps for agent hosting between runs. For now: the token file
// "agent-tokens.json" in the home folder and the agents part of the status record.
namespace vesparol_helper::agents {

// The members of "agent-tokens.json": names are "{workspace} {agent id}" and
// "{workspace} :gemini", values the tokens. std::map keeps them in ascending byte order,
// which is the order the file is written in.
using Tokens = std::map<std::string, std::string>;

// The members of the folder's "agent-tokens.json". A missing, unreadable or damaged file
// (anything but an object of texts) reads as no members. Never fails.
Tokens read_tokens(const std::filesystem::path& folder);

// Replaces the file with `tokens`, written compactly, privately (0600) and atomically.
// The error is the private writer's "could not write {path}: {reason}".
std::expected<void, std::string> write_tokens(const std::filesystem::path& folder, const Tokens& tokens);

// One read-change-write of the token file under the process-wide token lock, so changes
// from several threads never lose one another. `change` answers whether to write; the
// error is write_tokens's.
std::expected<void, std::string> change_tokens(const std::filesystem::path& folder,
                                               const std::function<bool(Tokens&)>& change);

// Removes every member of the workspace (names that begin with the address and one
// blank) under the token lock; writes the rest back, or deletes the file when nothing
// remains. Failures are ignored: unpairing goes on whatever happens here.
void forget_tokens(const std::filesystem::path& folder, std::string_view workspace);

// The agents part of the status while hosting does not run: "off" for the reason "off",
// "waiting" for any other, with the person's sentence for the reasons the helper knows.
status::AgentsStatus waiting_status(std::string_view reason, std::string_view device);

}  // namespace vesparol_helper::agents
