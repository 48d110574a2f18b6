#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"

// A row's stored form: its core, fitted to the size budgets a record keeps to; the row a
// stored record stands for; and the comparison text that tells whether a record is current.
// Pure functions over copies.
namespace vesparol_agent_host::chat::history {

using Json = vesparol_common::json::Json;

// Budgets of the core's parts: bytes of compact JSON, the answer text in UTF-16 units.
inline constexpr std::size_t kContentUnits = 95'000;
inline constexpr std::size_t kToolLogBytes = 95'000;
inline constexpr std::size_t kActionsBytes = 19'000;

// The budgets of a stored row and of a row still streaming between full stores.
struct Budgets {
    std::size_t extra_bytes;
    std::size_t reasoning_units;
    // The reasoning is cut before tool details lose anything.
    bool reasoning_first;
};
inline constexpr Budgets kFull{190'000, 20'000, false};
inline constexpr Budgets kLight{32'000, 8'000, true};

// The compact JSON text of `value`; empty when it cannot be written.
std::string stringify(const Json& value);
// The row's value at `key`, or null.
Json field(const Json& row, std::string_view key);
// Whether `value`'s compact JSON takes at most `budget` bytes.
bool fits(const Json& value, std::size_t budget);
// `value` whole when it fits; an array shortened from the front (an eighth, at least one,
// at a time) until it does; anything else that does not fit becomes null.
Json fit_list(Json value, std::size_t budget);
// Cuts the row's reasoning to an ellipsis and its last `reasoning_units` when it is longer
// and `size` (the running size of the row's JSON) is above `budget`; lowers `size` to match.
void trim_thinking(Json& row, std::size_t& size, std::size_t budget, std::size_t reasoning_units);
// The row with its card settled for storing: a card nothing live waits on any more is
// "expired", and a card's live "state" is never stored.
Json sanitize_msg(Json row);
// {role, kind, content, tool_log, actions, extra} of the row within `budgets`. Texts of rows
// not written by the person have the secrets this process knows hidden.
Json core_with(const Json& row, Budgets budgets);
Json core_with(const Json& row, std::size_t extra_budget, std::size_t reasoning_budget, bool reasoning_first);
// The comparison text of a row: its full core as compact JSON.
std::string msg_hash(const Json& row);
// The row a stored message record stands for.
Json msg_from_record(const Json& record);

}  // namespace vesparol_agent_host::chat::history
