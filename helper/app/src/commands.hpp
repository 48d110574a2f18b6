#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/shell/app_handle.hpp"
#include "app/src/state.hpp"
#include "common/json.hpp"

// The window's command table: the 26 names, the keys each reads in order, where it runs,
// and its body.
namespace vesparol_helper_app::commands {

using vesparol_common::json::Json;

// Sync commands run on the event loop inside the dispatch; async ones on the window's pool.
enum class Kind { Sync, Async };
enum class Input { Text, OptionalText, Flag, TextList };

struct Key {
    std::string_view name;
    Input input;
};

// What an async command answers when its body ends by an exception.
enum class Abnormal { Reject, Null, EmptyList, ToolFailed };

// A value, or the rejection value the page gets.
using Answer = std::expected<Json, Json>;

struct Context {
    shell::AppHandle& app;
    host::AppState& state;
};

using Body = Answer (*)(Context& context, const Json& args);

struct Command {
    std::string_view name;
    Kind kind;
    std::vector<Key> keys;
    Body body;
    Abnormal abnormal = Abnormal::Reject;
};

const std::vector<Command>& table();
// The command of exactly this name, byte for byte; none for any other.
const Command* find(std::string_view name);

// "{cmd}: the argument {key} is missing or is not {kind}" for the first key, in the table's
// order, that is missing or of the wrong type; none when every key is fine.
std::optional<std::string> argument_error(const Command& command, const Json& args);

// Runs the body; an exception it ends by becomes the command's abnormal answer.
Answer run(const Command& command, Context& context, const Json& args);

// {"ok":true,"value":V} or {"ok":false,"error":E}.
Json envelope(const Answer& answer);

}  // namespace vesparol_helper_app::commands
