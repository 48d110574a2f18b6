// `update`, `service` and `agents`: self-update, the launchd service and agent hosting
// from a terminal.

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "src/agents.hpp"
#include "src/api.hpp"
#include "src/status.hpp"
#include "src/cli.hpp"
#include "src/cli/commands.hpp"
#include "src/constants.hpp"
#include "src/service.hpp"
#include "src/update.hpp"

namespace vesparol_helper::cli::detail {

// Asks each paired workspace for the release it offers, keeps the newest, then passes a row of
// gates before anything is installed. Having nothing to do ends with 0, as does a program that
// cannot replace itself; a failed lookup, silence from every workspace, a blocked folder or a
// failed install ends with 1.
int update_command(const fs::path& home, const cmd::Update& command, const Context& context) {
    std::ostream& out = context.output();
    std::ostream& err = context.errors();

    auto places = listed(home, std::nullopt, context);
    if (!places) return places.error();
    auto program = context.running_program();
    if (!program) {
        say(err, fmt::format("could not find this program: {}", program.error()));
        return 1;
    }
    // An empty target does not end the command: the workspaces are asked for the "binary" kind
    // instead, and a newer version then leads to the download hint further down.
    auto target = update::Target::of(*program);
    std::string kind = target ? "app" : "binary";

    std::optional<update::Release> best;
    // Counts replies, not offers. With one workspace unreachable, one offering nothing and one
    // offering a release, this ends at 2, so the command goes on. A secret that cannot be read
    // skips its workspace without a message and without counting.
    std::size_t answered = 0;
    for (const auto& [place, config] : *places) {
        auto secret = config::read_secret(place, config);
        if (!secret) continue;
        auto client = api::Api::create(config.workspace, std::move(*secret));
        if (!client) {
            say(err, fmt::format("Could not ask {}: {}", config.workspace, client.error()));
            continue;
        }
        auto answer = client->update(kind);
        if (!answer) {
            say(err, fmt::format("Could not ask {}: {}", config.workspace, answer.error().text()));
            continue;
        }
        ++answered;
        // Two layers: the outer result failed above if the request did, while an empty inner value
        // is a valid reply with no release in it.
        if (!*answer) continue;
        auto release = update::Release::from(**answer, kind);
        if (!release) continue;
        // The best so far goes first and the candidate second; swapping them would keep the oldest
        // offer.
        if (!best || update::newer(best->version, release->version)) best = std::move(*release);
    }

    // Silence from every workspace says nothing about what they offer.
    if (answered == 0) {
        say(err, "Could not reach your workspaces.");
        return 1;
    }
    // The empty case has to be tested first, since `wanted` reads the version. Past this point
    // `best` holds a release.
    if (!best || !update::wanted(*program, best->version)) {
        say(out, fmt::format("This is the newest helper your workspaces offer: {}.", constants::kVersionLong));
        return 0;
    }
    // Stands ahead of the target and folder tests, so a check gives the same answer for either
    // kind of program and leaves the blocked record alone.
    if (command.check) {
        say(out, fmt::format("Version {} is available; this is {}.", best->version, constants::kVersionLong));
        return 0;
    }
    if (!target) {
        say(out, fmt::format(
                     "Version {} is available. Download Vesparol Helper from Integrations > Vesparol Helper in Vesparol.",
                     best->version));
        return 0;
    }
    // Asked before the install, so an account without the rights changes nothing in that folder.
    // The refusal is recorded under the home, and only a successful install below clears it; a
    // failed one leaves an earlier record standing.
    if (auto folder = target->blocked_in()) {
        say(err, fmt::format("Could not update: this account cannot change {}. An admin has to install {}.",
                             folder->string(), best->version));
        update::say_blocked(home, best->version, *folder);
        return 1;
    }
    auto installed = target->install(*best);
    if (!installed) {
        say(err, fmt::format("Could not update: {}", installed.error()));
        return 1;
    }
    update::clear_blocked(home);
    say(out, fmt::format("Updated to {}. {}", best->version,
                         "The app and its service start it the next time nothing is running."));
    return 0;
}

int service_command(const cmd::Service& command, bool home_explicit, const Context& context) {
    std::ostream& out = context.output();
    std::ostream& err = context.errors();
    service::Host host = context.system_host();

    // Turns a result into output and an exit code: an error goes to the error stream with 1, a
    // success gives 0. An empty success text prints nothing, not even a blank line.
    auto answer = [&](const std::expected<std::string, std::string>& result) {
        if (!result) {
            say(err, result.error());
            return 1;
        }
        if (!result->empty()) say(out, *result);
        return 0;
    };

    if (const auto* install = std::get_if<service_cmd::Install>(&command.command)) {
        // The plan settles both the home and the account, and the install uses those two. A
        // refused plan ends here, before the program is looked up.
        auto plan = service::plan(install->user, home_explicit, host);
        if (!plan) return answer(std::unexpected(plan.error()));
        auto program = context.running_program();
        if (!program) return answer(std::unexpected(fmt::format("could not find this program: {}", program.error())));
        return answer(service::install(*program, plan->home, plan->account, host));
    }
    if (std::holds_alternative<service_cmd::Uninstall>(command.command))
        return answer(service::platform::uninstall(host));
    if (std::holds_alternative<service_cmd::Status>(command.command)) {
        say(out, fmt::format("Service    {}", service::platform::status(host)));
        return 0;
    }
    // Reached by whatever alternative is left after the three above.
    say(err, "Only the Windows service manager starts it this way: use vesparol-helper service install");
    return 1;
}

namespace {

// Written by hand for the message, while the test below goes by `agents::kToolIds`: a tool added
// there has to be added here too.
constexpr const char* kAgentToolNames = "claude, codex, cursor, grok, antigravity";

bool agents_tool_named(std::string_view tool, const Context& context) {
    for (std::string_view id : agents::kToolIds)
        if (id == tool) return true;
    say(context.errors(), fmt::format("Name one of: {}.", kAgentToolNames));
    return false;
}

// A shared pairing is answered from its config alone, without reading a status. For the others, a
// missing status, one that is not live and one without an agents part all read as not running.
std::string agents_place_line(const config::Place& place, const config::Config& config) {
    if (config.shared()) return "never here: this computer runs the team's jobs for it";
    auto read = status::read(place.dir);
    if (!read || !read->live() || !read->agents) return "not running: start the helper (vesparol-helper run)";
    const status::AgentsStatus& part = *read->agents;
    if (part.state == "running")
        return fmt::format("running here, {} task(s) now (device {})", part.tasks, part.device);
    return part.message.empty() ? part.state : part.message;
}

// The first match wins, so a linked tool shows as linked even when it is not installed or not
// signed in.
std::string agents_tool_state(const agents::Tool& tool) {
    if (tool.linked) return "linked";
    if (!tool.installed) return "not on this computer";
    if (tool.signed_in == false) return "not signed in";
    return "not linked";
}

int agents_status(const fs::path& home, const std::optional<std::string>& workspace, const Context& context) {
    auto places = listed(home, workspace, context);
    if (!places) return places.error();
    std::ostream& out = context.output();
    // Pads the workspace to 28 columns: a name of 20 characters gets 8 spaces and then the
    // separator. A longer name is not cut and pushes its text right.
    for (const auto& [place, config] : *places)
        say(out, fmt::format("{:<28} {}", config.workspace, agents_place_line(place, config)));
    say(out, "");
    // The tools belong to the home, so naming a workspace narrows the lines above but not this
    // list.
    for (const agents::Tool& tool : agents::tools(home))
        say(out, fmt::format("  {:<12} {}", tool.name, agents_tool_state(tool)));
    return 0;
}

int agents_link(const fs::path& home, const std::string& tool, const Context& context) {
    if (!agents_tool_named(tool, context)) return 1;
    // Takes the first pairing that is not shared, and stays a default config when there is none.
    // It is a copy because the list from `paired` is gone after the loop.
    config::Config personal;
    for (const auto& [place, config] : config::paired(home))
        if (!config.shared()) {
            personal = config;
            break;
        }
    // Called from the linking's threads: one line per new stage, never interleaved.
    auto printed = std::make_shared<std::pair<std::mutex, std::string>>();
    std::ostream* out = &context.output();
    agents::LinkProgress progress = [printed, out](const std::string& stage, const agents::Json& details) {
        std::lock_guard lock(printed->first);
        // Compares with the last stage only: A, A, B, A prints A, B, A. New details under the same
        // stage print nothing.
        if (printed->second == stage) return;
        printed->second = stage;
        say(*out, fmt::format("{}...", agents::stage_words(stage, details)));
    };
    auto linked = agents::link(home, personal, tool, progress);
    if (!linked) {
        say(context.errors(), linked.error().message);
        return 1;
    }
    say(context.output(), "Linked. Your agents can run with it here.");
    return 0;
}

int agents_switch(const fs::path& home, const std::optional<std::string>& workspace, bool on,
                  const Context& context) {
    auto chosen = one(home, workspace, context);
    if (!chosen) return chosen.error();
    // Refused before the switch is sent, so a shared pairing is left as it was.
    if (chosen->config.shared()) {
        say(context.errors(),
            "A shared helper never runs anyone's agents: pair this computer for yourself to run yours.");
        return 1;
    }
    auto set = agents::set_switch(chosen->config, chosen->secret, on);
    if (!set) {
        say(context.errors(), fmt::format("Could not change Run my agents here: {}", set.error()));
        return 1;
    }
    say(context.output(),
        on ? fmt::format("Run my agents here is on for this computer in {}: a running helper starts them in a moment.",
                         chosen->config.workspace)
           : fmt::format("Run my agents here is off for this computer in {}.", chosen->config.workspace));
    return 0;
}

}  // namespace

int agents_command(const fs::path& home, const std::optional<std::string>& workspace, const cmd::Agents& command,
                   const Context& context) {
    // No subcommand means status. This test also makes it fine to dereference the optional in the
    // lines below.
    if (!command.command || std::holds_alternative<agents_cmd::Status>(*command.command))
        return agents_status(home, workspace, context);
    if (const auto* link = std::get_if<agents_cmd::Link>(&*command.command)) return agents_link(home, link->tool, context);
    if (const auto* unlink = std::get_if<agents_cmd::Unlink>(&*command.command)) {
        if (!agents_tool_named(unlink->tool, context)) return 1;
        auto unlinked = agents::unlink(home, unlink->tool);
        if (!unlinked) {
            say(context.errors(), unlinked.error());
            return 1;
        }
        say(context.output(), "Unlinked. Your agents no longer run with it here.");
        return 0;
    }
    // What remains is the switch: `On` passes true and anything else passes false, so a new
    // subcommand needs its own branch above or it would turn the agents off.
    return agents_switch(home, workspace, std::holds_alternative<agents_cmd::On>(*command.command), context);
}

}  // namespace vesparol_helper::cli::detail
