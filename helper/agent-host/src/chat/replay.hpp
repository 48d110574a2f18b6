#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

// A chat's stored conversation prepared for a newly opened agent session: the plain turns as
// user and assistant texts, newest kept within a size bound, with notes in the agent's voice
// on what the person declined and on the questions the agent asked. Pure functions; rows of
// an unexpected shape give nothing and never fail.
namespace vesparol_agent_host::chat::replay {

using Json = vesparol_common::json::Json;

struct Replay {
    std::vector<Json> rows;     // {"role", "content"} objects, the rows kept, newest last
    std::uint64_t dropped = 0;  // older rows left out

    friend bool operator==(const Replay&, const Replay&) = default;
};

// What all kept rows may cost together, each 16 plus the UTF-16 length of its content.
inline constexpr std::uint64_t kBudget = 200000;
inline constexpr std::uint64_t kRowCost = 16;

// The thread's rows (oldest first) as a replay. User rows are composed into the prompt the agent
// would have seen; trailing user rows go, since the message being answered follows anyway.
// `folder`, when given, is the working folder whose staged attachments the user rows name.
Replay replay_rows(const std::vector<Json>& rows, const std::optional<std::filesystem::path>& folder);

// The note for a proposal the person declined or a question card; empty for other rows.
std::string declined_trace(const Json& row);

// The note for a question card that was answered, skipped or talked over; empty otherwise.
std::string ask_trace(const Json& row);

// `refs` with "staged_path" set on the file references whose staged copy already lies in
// `folder`; unchanged without a folder or when `refs` is no array.
Json refs_in(const Json& refs, const std::optional<std::filesystem::path>& folder);

// The row's value at `key` when it is a text, else the empty text.
std::string str_of(const Json& row, std::string_view key);

}  // namespace vesparol_agent_host::chat::replay
