/*
 * Turns each command name the page can send into a call on the host or helper code and turns the
 * outcome back into JSON. A caller looks the name up with find, checks the arguments with
 * argument_error, calls run, and wraps the result with envelope. The small adapters unpack
 * arguments without checking them, so they depend on that order and on their row in the table
 * listing the same keys they read. Ordinary failures come back as error answers, while exceptions
 * are caught in run and replaced by the answer the row chooses.
 */
#include "app/src/commands.hpp"

#include <exception>

#include "app/src/agent_commands.hpp"
#include "app/src/commands_host.hpp"
#include "app/src/report.hpp"
#include "app/src/service_commands.hpp"
#include "app/src/updates.hpp"
#include "app/src/window_pairing.hpp"
#include "src/apps.hpp"

namespace vesparol_helper_app::commands {

namespace {

namespace helper = vesparol_helper;

// Has no way to report a missing or mistyped key itself, so the key must stand as Text in the
// command's table row, where argument_error checks it beforehand.
std::string commands_text(const Json& args, std::string_view key) { return args.at(std::string(key)).get<std::string>(); }

// A key left out and a key set to null both give none, matching what argument_error lets through
// for OptionalText. An empty text is still a value here.
std::optional<std::string> commands_optional(const Json& args, std::string_view key) {
    auto at = args.find(std::string(key));
    if (at == args.end() || at->is_null()) return std::nullopt;
    return at->get<std::string>();
}

bool commands_flag(const Json& args, std::string_view key) { return args.at(std::string(key)).get<bool>(); }

// For work that has nothing to return: success becomes a null value, which the page sees as ok
// true with value null, and the error text becomes a JSON string.
Answer commands_null_or(const std::expected<void, std::string>& done) {
    if (!done) return std::unexpected(Json(done.error()));
    return Json(nullptr);
}

// Like commands_null_or, but hands on what the work produced, such as the id of an added
// application; T must be convertible to Json.
template <typename T>
Answer commands_value_or(const std::expected<T, std::string>& done) {
    if (!done) return std::unexpected(Json(done.error()));
    return Json(*done);
}

Answer commands_agent_sessions(Context&, const Json&) { return host::agent_sessions(); }

Answer commands_agents_on(Context& c, const Json& args) {
    return commands_null_or(host::set_agents(c.state, commands_text(args, "workspace"), true));
}

Answer commands_agents_off(Context& c, const Json& args) {
    return commands_null_or(host::set_agents(c.state, commands_text(args, "workspace"), false));
}

Answer commands_agents_tools(Context& c, const Json&) { return host::agents_tools(c.state); }

Answer commands_tool_link(Context& c, const Json& args) {
    auto linked = host::tool_link(c.app, c.state, commands_text(args, "tool"));
    // The error is passed on as it is instead of through commands_null_or, which takes only text
    // errors. The page can thus get the same shape as the tool_failed object that run builds for
    // this command.
    if (!linked) return std::unexpected(linked.error());
    return Json(nullptr);
}

Answer commands_tool_unlink(Context& c, const Json& args) {
    return commands_null_or(host::tool_unlink(c.state, commands_text(args, "tool")));
}

Answer commands_app_state(Context& c, const Json&) { return host::app_state(c.app, c.state); }

Answer commands_reveal(Context& c, const Json& args) {
    return commands_null_or(
        host::reveal(c.app, c.state, commands_text(args, "what"), commands_optional(args, "workspace")));
}

Answer commands_set_paused(Context& c, const Json& args) {
    // Nothing is reported back by this call, so the page gets null as soon as it returns.
    host::set_paused(c.state, commands_flag(args, "paused"));
    return Json(nullptr);
}

Answer commands_set_autostart(Context& c, const Json& args) {
    return commands_null_or(host::set_autostart(c.app, commands_flag(args, "on")));
}

Answer commands_hide_window(Context& c, const Json&) {
    host::hide_window(c.app);
    return Json(nullptr);
}

Answer commands_update_check(Context& c, const Json&) {
    host::check_for_update(c.app, c.state);
    return Json(nullptr);
}

Answer commands_update_restart(Context& c, const Json&) {
    host::restart_for_update(c.app, c.state);
    return Json(nullptr);
}

Answer commands_app_add(Context& c, const Json& args) {
    return commands_value_or(host::app_add(c.state, commands_text(args, "name"), commands_text(args, "path")));
}

Answer commands_app_hide(Context& c, const Json& args) {
    return commands_null_or(helper::apps::hide(c.state.home(), commands_text(args, "path")));
}

Answer commands_app_remove(Context& c, const Json& args) {
    return commands_null_or(helper::apps::remove(c.state.home(), commands_text(args, "id")));
}

Answer commands_app_restore(Context& c, const Json& args) {
    return commands_null_or(helper::apps::restore(c.state.home(), commands_text(args, "path")));
}

Answer commands_app_icons(Context& c, const Json& args) {
    // The conversion needs every item to be a string; commands_fits has tested each one under
    // TextList before the body runs.
    return host::app_icons(c.state.home(), args.at("hashes").get<std::vector<std::string>>());
}

Answer commands_app_pick(Context& c, const Json&) { return host::app_pick(c.app); }

Answer commands_helper_rename(Context& c, const Json& args) {
    return commands_value_or(
        host::helper_rename(c.state, commands_text(args, "workspace"), commands_text(args, "name")));
}

Answer commands_pair_start(Context& c, const Json& args) {
    // The answer says only that the call returned. How the pairing goes on is not part of it.
    host::pair_start(c.app, c.state, commands_text(args, "workspace"), commands_text(args, "name"),
                     commands_text(args, "mode"));
    return Json(nullptr);
}

Answer commands_pair_cancel(Context& c, const Json&) {
    host::pair_cancel(c.state);
    return Json(nullptr);
}

Answer commands_open_page(Context& c, const Json& args) {
    return commands_null_or(
        host::open_page(c.app, c.state, commands_text(args, "page"), commands_optional(args, "workspace")));
}

Answer commands_unpair(Context& c, const Json& args) {
    // Three outcomes are possible: an error text, success with something to tell the page, and
    // plain success, which becomes null. The first star below opens the expected, the second the
    // optional inside it.
    auto unpaired = host::unpair(c.app, c.state, commands_text(args, "workspace"));
    if (!unpaired) return std::unexpected(Json(unpaired.error()));
    return *unpaired ? Json(**unpaired) : Json(nullptr);
}

Answer commands_install_service(Context& c, const Json&) { return commands_null_or(host::install_service(c.state)); }

Answer commands_remove_service(Context& c, const Json&) { return commands_null_or(host::remove_service(c.state)); }

// Null fits only OptionalText, and an empty array fits TextList because no item fails. The switch
// has no default so that the compiler can point out a newly added Input; the last return covers
// values outside the enum.
bool commands_fits(const Json& value, Input input) {
    switch (input) {
        case Input::Text:
            return value.is_string();
        case Input::OptionalText:
            return value.is_string() || value.is_null();
        case Input::Flag:
            return value.is_boolean();
        case Input::TextList:
            if (!value.is_array()) return false;
            for (const auto& item : value)
                if (!item.is_string()) return false;
            return true;
    }
    return false;
}

// These words end the sentence argument_error builds, so each must read on after "is not". A new
// Input needs its words here and its test in commands_fits.
const char* commands_kind_words(Input input) {
    switch (input) {
        case Input::Text:
            return "a text";
        case Input::OptionalText:
            return "a text or null";
        case Input::Flag:
            return "true or false";
        case Input::TextList:
            return "a list of texts";
    }
    return "";
}

}  // namespace

const std::vector<Command>& table() {
    using enum Kind;
    using enum Input;
    // Built once, on the first call, and kept until the program ends, which is why find can hand
    // out pointers into it. A row without a fifth entry gets Abnormal::Reject. Keys must match
    // what the body reads, and a body that can take long belongs under Async, since Sync ones hold
    // up the event loop.
    static const std::vector<Command> commands{
        {"app_state", Sync, {}, commands_app_state},
        {"agent_sessions", Async, {}, commands_agent_sessions, Abnormal::EmptyList},
        {"pair_start", Sync, {{"workspace", Text}, {"name", Text}, {"mode", Text}}, commands_pair_start},
        {"pair_cancel", Sync, {}, commands_pair_cancel},
        {"open_page", Sync, {{"page", Text}, {"workspace", OptionalText}}, commands_open_page},
        {"reveal", Sync, {{"what", Text}, {"workspace", OptionalText}}, commands_reveal},
        {"set_paused", Sync, {{"paused", Flag}}, commands_set_paused},
        {"set_autostart", Sync, {{"on", Flag}}, commands_set_autostart},
        {"hide_window", Sync, {}, commands_hide_window},
        {"update_check", Sync, {}, commands_update_check},
        {"update_restart", Sync, {}, commands_update_restart},
        {"app_add", Sync, {{"name", Text}, {"path", Text}}, commands_app_add},
        {"app_hide", Sync, {{"path", Text}}, commands_app_hide},
        {"app_remove", Sync, {{"id", Text}}, commands_app_remove},
        {"app_restore", Sync, {{"path", Text}}, commands_app_restore},
        {"app_icons", Sync, {{"hashes", TextList}}, commands_app_icons},
        {"tool_unlink", Sync, {{"tool", Text}}, commands_tool_unlink},
        {"agents_tools", Async, {}, commands_agents_tools, Abnormal::EmptyList},
        {"agents_on", Async, {{"workspace", Text}}, commands_agents_on},
        {"agents_off", Async, {{"workspace", Text}}, commands_agents_off},
        {"tool_link", Async, {{"tool", Text}}, commands_tool_link, Abnormal::ToolFailed},
        {"app_pick", Async, {}, commands_app_pick, Abnormal::Null},
        {"helper_rename", Async, {{"workspace", Text}, {"name", Text}}, commands_helper_rename},
        {"unpair", Async, {{"workspace", Text}}, commands_unpair},
        {"install_service", Async, {}, commands_install_service},
        {"remove_service", Async, {}, commands_remove_service},
    };
    return commands;
}

const Command* find(std::string_view name) {
    for (const auto& command : table())
        if (command.name.size() == name.size() && command.name == name) return &command;
    return nullptr;
}

std::optional<std::string> argument_error(const Command& command, const Json& args) {
    for (const auto& key : command.keys) {
        // Arguments that are no object count as having no keys at all: a command without keys
        // still passes, while one with a Text key fails on that key. Keys the table doesn't list
        // are ignored.
        auto at = args.is_object() ? args.find(std::string(key.name)) : args.end();
        // A missing key is fine only for OptionalText. For reveal, {"what":"log"} passes without a
        // workspace, but {"what":5} gives "reveal: the argument what is missing or is not a text".
        bool fits = at == args.end() ? key.input == Input::OptionalText : commands_fits(*at, key.input);
        if (!fits)
            return std::string(command.name) + ": the argument " + std::string(key.name) + " is missing or is not " +
                   commands_kind_words(key.input);
    }
    return std::nullopt;
}

// Expects arguments that argument_error has passed. An error the body returns goes through
// untouched; only an exception reaches the choice by command.abnormal, so none derived from a body
// gets out to the calling thread.
Answer run(const Command& command, Context& context, const Json& args) {
    std::string what;
    try {
        return command.body(context, args);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "an unknown failure";
    }
    std::string text = std::string(command.name) + " stopped before it finished: " + what;
    // Null and EmptyList count as success for the page and drop the text: a failed app_pick looks
    // like a cancelled dialog, a failed agent_sessions like an empty list. The other two keep it,
    // so agents_on throwing "x" answers "agents_on stopped before it finished: x".
    switch (command.abnormal) {
        case Abnormal::Null:
            return Json(nullptr);
        case Abnormal::EmptyList:
            return Json::array();
        case Abnormal::ToolFailed:
            return std::unexpected(Json{{"code", "tool_failed"}, {"message", text}});
        case Abnormal::Reject:
            break;
    }
    return std::unexpected(Json(text));
}

// Exactly one of value and error is set. The value can itself be null, so ok is what tells success
// from failure.
Json envelope(const Answer& answer) {
    Json out = Json::object();
    out["ok"] = answer.has_value();
    if (answer) out["value"] = *answer;
    else out["error"] = answer.error();
    return out;
}

}  // namespace vesparol_helper_app::commands
