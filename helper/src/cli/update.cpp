// `update`, `service` and `agents`: self-update, the launchd service and agent hosting
// from a terminal.

#include <fmt/format.h>

#include "src/api.hpp"
#include "src/cli.hpp"
#include "src/cli/commands.hpp"
#include "src/constants.hpp"
#include "src/service.hpp"
#include "src/update.hpp"

namespace vesparol_helper::cli::detail {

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
    auto target = update::Target::of(*program);
    std::string kind = target ? "app" : "binary";

    std::optional<update::Release> best;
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
        if (!*answer) continue;
        auto release = update::Release::from(**answer, kind);
        if (!release) continue;
        if (!best || update::newer(best->version, release->version)) best = std::move(*release);
    }

    // Silence from every workspace says nothing about what they offer.
    if (answered == 0) {
        say(err, "Could not reach your workspaces.");
        return 1;
    }
    if (!best || !update::wanted(*program, best->version)) {
        say(out, fmt::format("This is the newest helper your workspaces offer: {}.", constants::kVersionLong));
        return 0;
    }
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

    auto answer = [&](const std::expected<std::string, std::string>& result) {
        if (!result) {
            say(err, result.error());
            return 1;
        }
        if (!result->empty()) say(out, *result);
        return 0;
    };

    if (const auto* install = std::get_if<service_cmd::Install>(&command.command)) {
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
    say(err, "Only the Windows service manager starts it this way: use vesparol-helper service install");
    return 1;
}

int agents_command(const cmd::Agents&, const Context& context) {
    say(context.errors(), kNoAgentHosting);
    return 1;
}

}  // namespace vesparol_helper::cli::detail
