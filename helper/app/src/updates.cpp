#include "app/src/updates.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "src/lib.hpp"
#include "src/pairing.hpp"
#include "src/update.hpp"

namespace vesparol_helper_app::host {

namespace helper = vesparol_helper;
namespace text = vesparol_common::text;

namespace {


// A window that cannot say counts as shown: the restart must not take the person's window away.
bool updates_window_hidden(shell::AppHandle& app) { return !app.window_visible(); }

// The refusal as one log line: the link itself in its quoted form, and any control
// character left elsewhere escaped, so a link cannot write lines of its own.
std::string link_refusal_line(const std::string& refusal, const std::string& link) {
    std::string line = refusal;
    if (!link.empty()) {
        auto at = line.find(link);
        if (at != std::string::npos) line.replace(at, link.size(), text::quoted(link));
    }
    std::string out;
    std::size_t start = 0;
    // Only what lies outside the quoted link is scrubbed; the quoted form is already safe.
    for (std::size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) {
            out.append(line, start, i - start);
            std::string escaped = text::quoted(std::string(1, line[i]));
            out.append(escaped, 1, escaped.size() - 2);
            start = i + 1;
        }
    }
    out.append(line, start, std::string::npos);
    return out;
}

}  // namespace

void check_for_update(shell::AppHandle&, AppState& state) {
    auto program = state.seams().program();
    if (!program) return;
    auto check = state.seams().check;
    state.start_check([check, home = state.home(), program = *program] { check(home, program); });
}

void restart_for_update(shell::AppHandle& app, AppState& state) {
    auto program = state.seams().program();
    if (!program) return;
    auto bundle = helper::update::app_of(*program);
    if (!bundle) return;
    if (!helper::update::due(*program)) return;
    if (helper::run::busy(state.wiring())) {
        helper::update::say_restart_asked();
        return;
    }
    state.wiring().say(kPersonRestart);
    auto relaunched = state.seams().relaunch(*bundle, std::nullopt);
    if (relaunched) {
        app.exit(0);
        return;
    }
    helper::update::say_failed(fmt::format(kRelaunchFailed, relaunched.error()));
}

void start_new_version_when_quiet(shell::AppHandle& app, AppState& state, const helper::run::StopFlag* stop) {
    auto program = state.seams().program();
    if (!program) return;
    if (!helper::update::due(*program)) return;
    if (!updates_window_hidden(app)) return;
    auto now = state.seams().now();
    if (!state.relaunch_due(now)) return;
    auto bundle = helper::update::app_of(*program);
    if (!bundle) return;
    if (!helper::run::quiet(state.wiring(), stop)) return;
    if (!updates_window_hidden(app)) return;
    state.wiring().say(kQuietRestart);
    auto relaunched = state.seams().relaunch(*bundle, std::string("--hidden"));
    if (relaunched) {
        app.exit(0);
        return;
    }
    state.wiring().say(fmt::format(kRelaunchFailed, relaunched.error()));
    state.relaunch_failed(now);
}

void take_link(shell::AppHandle& app, AppState& state, const std::string& link) {
    show_window(app);
    auto workspace = helper::pairing::link_workspace(link);
    if (!workspace) {
        state.wiring().say(link_refusal_line(workspace.error(), link));
        return;
    }
    auto found = helper::config::find(state.home(), *workspace);
    if (found) {
        app.emit("helper://workspace", Json(found->first.id()));
        return;
    }
    state.pending_link.set(*workspace);
}

void links_notified(shell::AppHandle& app, AppState& state, const std::string& payload) {
    auto parsed = vesparol_common::json::parse(payload);
    if (!parsed || !parsed->is_array()) return;
    // Every entry must be an address; a list with anything else is not a notification of links.
    for (const auto& entry : *parsed)
        if (!entry.is_string()) return;
    for (const auto& entry : *parsed) take_link(app, state, entry.get<std::string>());
}

}  // namespace vesparol_helper_app::host
