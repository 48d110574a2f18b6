/*
 * Links one coding tool to the host: checks its program and sign-in, brings the adapter it needs,
 * then starts it. link_tool runs these steps in order and returns the first Refusal, so nothing is
 * installed for a tool that is not ready and nothing is started after a failed install. Progress
 * events announce the stages along the way. Checks that may block run on the runtime's blocking
 * pool, and an exception there is turned into a plain result instead of ending the link.
 */
#include "agent-host/src/setup/linking.hpp"

#include <exception>

#include "agent-host/src/install/agy_acp.hpp"
#include "agent-host/src/install/node_rt.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::setup {

namespace {

using tools::VendorAuth;
using LinkResult = std::expected<void, Refusal>;

constexpr unsigned kMebibyteShift = 20;

// What the steps of one link share. The install coroutines take it by value, so each keeps its own
// copy in its frame while it is suspended.
struct Link {
    std::shared_ptr<agent::AgentManager> manager;
    std::string id;
    std::string name;
    env::ToolBins bins;
    LinkProgress progress;

    void send(const std::string& stage, const Json& detail) const {
        if (progress) progress(stage, detail);
    }
    // The installers' callbacks: every call becomes one event of `stage`.
    agent::install::Progress reporter(std::string stage) const {
        // Captures copies of progress and stage rather than this, so the callback stays usable
        // after the Link that made it is gone.
        return [progress = progress, stage = std::move(stage)](std::uint64_t bytes, std::uint64_t expected) {
            if (progress) progress(stage, install_detail(bytes, expected));
        };
    }
};

// The program and sign-in checks, run on the blocking pool; a failed task knows nothing.
rt::Task<ToolReadiness> readiness(std::shared_ptr<agent::AgentManager> manager, env::ToolBins bins, std::string id,
                                  bool has_key) {
    try {
        // The lambda owns copies of its arguments, and the shared manager stays alive while the
        // check runs on another thread.
        auto checking = manager->runtime().blocking([manager, bins, id, has_key] {
            return tool_readiness(manager->tool_checks(), *manager->sources(), bins, id, has_key);
        });
        co_return co_await std::move(checking);
    } catch (const std::exception&) {
        co_return ToolReadiness{};
    }
}

std::optional<Refusal> refuse_readiness(const Link& link, const ToolReadiness& ready) {
    // The order decides which message the person gets. A tool that is signed in passes even when
    // its program was not found; one that is neither found nor signed in is reported as missing
    // before any sign-in advice.
    if (!ready.found && ready.auth != VendorAuth::signed_in) return cli_missing_refusal(link.id, link.name);
    if (ready.auth == VendorAuth::signed_in) return std::nullopt;
    // Antigravity is asked for a key whether its sign-in is missing or unknown, so it never
    // reaches the two command hints below.
    if (link.id == agent::kBrandAntigravity) return key_missing_refusal(link.name);
    if (ready.auth == VendorAuth::signed_out) return signed_out_refusal(link.name, signin_command(link.id).value_or(""));
    return auth_unknown_refusal(link.name, status_command(link.id).value_or(""));
}

rt::Task<bool> present_blocking(std::shared_ptr<agent::AgentManager> manager, std::string brand, std::string program) {
    try {
        auto checking = manager->runtime().blocking([manager, brand, program] {
            if (brand == agent::kBrandAntigravity) return manager->settings().antigravity_server_present(program);
            return manager->settings().adapter_present(brand, program);
        });
        co_return co_await std::move(checking);
    } catch (const std::exception&) {
        // A check that threw counts as not present, which sends the caller on to the install step.
        co_return false;
    }
}

rt::Task<bool> node_here_blocking(std::shared_ptr<agent::AgentManager> manager) {
    try {
        auto checking = manager->runtime().blocking([manager] { return agent::node_here(manager->settings().programs()); });
        co_return co_await std::move(checking);
    } catch (const std::exception&) {
        // Counts as no Node.js here, so the caller goes on to fetch the runtime.
        co_return false;
    }
}

// Claude Code and Codex: Node.js when neither npm nor npx is here, then the npm adapter.
rt::Task<LinkResult> bring_npm_adapter(Link link) {
    const std::string override_program = link.id == agent::kBrandClaude ? link.bins.claude_acp : link.bins.codex_acp;
    auto checking = present_blocking(link.manager, link.id, override_program);
    // An adapter that is already present ends the step before Node.js is looked for.
    if (co_await std::move(checking)) co_return LinkResult();

    auto looking = node_here_blocking(link.manager);
    if (!co_await std::move(looking)) {
        // No download size means there is no runtime to offer for this machine, so the link is
        // refused before an installing event goes out.
        auto runtime_bytes = agent::node_rt::download_bytes(*link.manager->sources());
        if (!runtime_bytes) co_return std::unexpected(no_node_refusal(link.name));
        // Sent with 0 bytes ahead of the download, so a listener knows the stage and its size
        // before the first callback arrives.
        link.send("installing_runtime", install_detail(0, *runtime_bytes));
        auto bringing = link.manager->ensure_node_runtime(link.reporter("installing_runtime"));
        if (auto brought = co_await std::move(bringing); !brought)
            co_return std::unexpected(runtime_install_refusal(link.name, brought.error()));
    }

    link.send("installing_adapter", install_detail(0, agent::AdapterSettings::adapter_download_bytes(link.id)));
    auto installing = link.manager->ensure_adapter(link.id, override_program, link.reporter("installing_adapter"));
    if (auto installed = co_await std::move(installing); !installed)
        co_return std::unexpected(adapter_install_refusal(link.name, installed.error()));
    co_return LinkResult();
}

// Antigravity: a set program that runs serves as it is; otherwise the managed server.
rt::Task<LinkResult> bring_antigravity(Link link) {
    auto checking = present_blocking(link.manager, link.id, link.bins.antigravity_acp);
    const bool present = co_await std::move(checking);
    // Presence alone is not enough: with a blank setting the code still goes on to
    // ensure_installed, and only the progress event is left out when the server is already there.
    if (present && !vesparol_common::text::trim(link.bins.antigravity_acp).empty()) co_return LinkResult();
    // The constant is in mebibytes and install_detail expects bytes; the shift up here is undone
    // by the shift down there, so size_mb shows the constant itself.
    if (!present) link.send("installing_adapter", install_detail(0, kAntigravityServerMb << kMebibyteShift));
    auto installing = agent::agy_acp::ensure_installed(link.manager->runtime(), link.manager->sources(),
                                                       link.manager->data_dir());
    if (auto installed = co_await std::move(installing); !installed)
        co_return std::unexpected(refusal("adapter_download_failed", installed.error()));
    co_return LinkResult();
}

}  // namespace

Json install_detail(std::uint64_t bytes, std::uint64_t expected_bytes) {
    Json detail = Json::object();
    detail["bytes"] = bytes;
    // The shift rounds down to whole mebibytes: 52953088 bytes, which is 50.5 MiB, gives 50, and
    // anything below 1048576 gives 0. "bytes" stays an exact count.
    detail["size_mb"] = expected_bytes >> kMebibyteShift;
    return detail;
}

rt::Task<std::expected<void, Refusal>> link_tool(std::shared_ptr<agent::AgentManager> manager,
                                                 std::shared_ptr<env::HostEnv> env, std::string id,
                                                 LinkProgress progress) {
    auto name = tool_name(id);
    // An unknown id is refused before the first progress event.
    if (!name) co_return std::unexpected(unknown_tool_refusal(id));
    // progress is moved into the link here, so every later event has to go through link.
    Link link{manager, id, std::string(*name), env::ToolBins::or_defaults(env->settings().bins), std::move(progress)};

    link.send("checking_auth", nullptr);
    // Only whether a key exists is passed on to the check, not the key.
    const bool has_key = env->gemini_key().has_value();
    auto checking = readiness(manager, link.bins, id, has_key);
    const ToolReadiness ready = co_await std::move(checking);
    if (auto refused = refuse_readiness(link, ready)) co_return std::unexpected(*refused);

    // Other known tools match neither branch and go straight to the start, with nothing to
    // install.
    if (id == agent::kBrandClaude || id == agent::kBrandCodex) {
        auto bringing = bring_npm_adapter(link);
        if (auto brought = co_await std::move(bringing); !brought) co_return brought;
    } else if (id == agent::kBrandAntigravity) {
        auto bringing = bring_antigravity(link);
        if (auto brought = co_await std::move(bringing); !brought) co_return brought;
    }

    link.send("starting_adapter", nullptr);
    const auto& bins = link.bins;
    // Set before connect_brand so that the start uses the same programs the checks were given. All
    // five are passed on, not just the one for the tool being linked.
    manager->set_adapter_overrides(bins.claude_acp, bins.codex_acp, bins.antigravity_acp, bins.cursor_cli, bins.grok_cli);
    auto starting = manager->connect_brand(id);
    if (auto started = co_await std::move(starting); !started)
        co_return std::unexpected(adapter_start_refusal(link.name, started.error()));
    co_return LinkResult();
}

}  // namespace vesparol_agent_host::setup
