/*
 * Builds one JSON report on the coding tools by adding this computer's findings to the manager's
 * own report. status takes one copy of the settings, then awaits two rounds of blocking work in
 * turn: lookups and file checks first, sign-in checks second. A round that throws a standard
 * exception falls back to default values, so the report still gets all its members. The
 * requirements come last because they combine both rounds.
 */
#include "agent-host/src/setup/status.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "agent-host/src/install/agy_acp.hpp"
#include "agent-host/src/install/node_rt.hpp"
#include "agent-host/src/tools/tools.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::setup {

namespace {

using programs::CodingTool;
using tools::VendorAuth;

// What this computer has for the tools, learnt by lookups and file checks.
struct LocalChecks {
    bool node_found = false;
    // Filled only when no Node was found here, so a value also means that Node would have to be
    // downloaded first.
    std::optional<std::uint64_t> node_download;  // the private runtime can be brought, this big
    bool claude_adapter = false;
    bool codex_adapter = false;
    bool cursor_adapter = false;
    bool grok_adapter = false;
    bool antigravity_available = false;
    bool antigravity_installed = false;
    bool claude_cli = false;
    bool codex_cli = false;
    bool claude_skill = false;
    bool codex_skill = false;

    // True also when Node is merely downloadable, so it does not promise that Node can run right
    // now.
    bool node_usable() const { return node_found || node_download.has_value(); }
};

// The unknown defaults double as the answer of a failed round, which keeps a failure distinct from
// being signed out.
struct SignIns {
    VendorAuth claude = VendorAuth::unknown;
    VendorAuth codex = VendorAuth::unknown;
    VendorAuth antigravity = VendorAuth::unknown;
    VendorAuth cursor = VendorAuth::unknown;
    VendorAuth grok = VendorAuth::unknown;
    tools::AccountEmails emails{};
};

// Blocks, so local_checks runs it on the blocking pool. It expects bins already filled with
// defaults, as status does.
LocalChecks check_locally(agent::AgentManager& manager, const env::ToolBins& bins) {
    const auto& settings = manager.settings();
    const auto& lookup = settings.programs();
    const auto& sources = *manager.sources();
    LocalChecks local;
    local.node_found = agent::node_here(lookup);
    if (!local.node_found) local.node_download = agent::node_rt::download_bytes(sources);
    local.claude_adapter = settings.adapter_present(agent::kBrandClaude, bins.claude_acp);
    local.codex_adapter = settings.adapter_present(agent::kBrandCodex, bins.codex_acp);
    // For Cursor and Grok the command line program is itself what the adapter check looks for, so
    // status reuses these two flags as their "clis" answers.
    local.cursor_adapter = settings.adapter_present(agent::kBrandCursor, bins.cursor_cli);
    local.grok_adapter = settings.adapter_present(agent::kBrandGrok, bins.grok_cli);
    // A blank setting skips the lookup, leaving only the published build to decide.
    const bool program_set = !vesparol_common::text::trim(bins.antigravity_acp).empty();
    // Available means that a set program resolves or a build can be fetched; installed, below,
    // asks whether the server is present already. A computer can therefore have the first without
    // the second.
    local.antigravity_available = (program_set && lookup.resolve_program(bins.antigravity_acp, CodingTool::claude_code)) ||
                                  agent::agy_acp::archive_url(sources).has_value();
    local.antigravity_installed = settings.antigravity_server_present(bins.antigravity_acp);
    local.claude_cli = lookup.resolve_program(bins.claude_code, CodingTool::claude_code).has_value();
    local.codex_cli = lookup.resolve_program(bins.codex_cli, CodingTool::codex_cli).has_value();
    local.claude_skill = tools::skill_present(agent::kBrandClaude);
    local.codex_skill = tools::skill_present(agent::kBrandCodex);
    return local;
}

SignIns check_sign_ins(const tools::ToolChecks& checks, const env::ToolBins& bins, bool has_key) {
    SignIns signed_in;
    signed_in.claude = checks.claude_vendor_auth(bins.claude_code);
    signed_in.codex = checks.codex_vendor_auth(bins.codex_cli);
    signed_in.antigravity = checks.antigravity_vendor_auth(has_key);
    signed_in.cursor = checks.cursor_vendor_auth(bins.cursor_cli);
    signed_in.grok = checks.grok_vendor_auth(bins.grok_cli);
    signed_in.emails = checks.vendor_account_emails(bins.cursor_cli);
    return signed_in;
}

// A failed task knows nothing: not found, no sign-in, no e-mail.
rt::Task<LocalChecks> local_checks(std::shared_ptr<agent::AgentManager> manager, env::ToolBins bins) {
    try {
        // The captures are copies, and the shared pointer keeps the manager alive while the work
        // runs on another thread.
        auto checking = manager->runtime().blocking([manager, bins] { return check_locally(*manager, bins); });
        co_return co_await std::move(checking);
    } catch (const std::exception&) {
        co_return LocalChecks{};
    }
}

rt::Task<SignIns> sign_ins(std::shared_ptr<agent::AgentManager> manager, std::shared_ptr<env::HostEnv> env,
                           env::ToolBins bins) {
    try {
        auto checking = manager->runtime().blocking([manager, env, bins] {
            // Only whether a key exists goes into the checks, not the key.
            return check_sign_ins(manager->tool_checks(), bins, env->gemini_key().has_value());
        });
        co_return co_await std::move(checking);
    } catch (const std::exception&) {
        co_return SignIns{};
    }
}

// Cursor comes third here but fourth in five_by_sign_in. All parameters have the same type, so
// swapped arguments would compile and put answers under the wrong tools.
Json five(const Json& claude, const Json& codex, const Json& cursor, const Json& grok, const Json& antigravity) {
    Json out = Json::object();
    out["claude"] = claude;
    out["codex"] = codex;
    out["cursor"] = cursor;
    out["grok"] = grok;
    out["antigravity"] = antigravity;
    return out;
}

// The order of the sign-in keys: Antigravity comes third.
Json five_by_sign_in(const Json& claude, const Json& codex, const Json& antigravity, const Json& cursor,
                     const Json& grok) {
    Json out = Json::object();
    out["claude"] = claude;
    out["codex"] = codex;
    out["antigravity"] = antigravity;
    out["cursor"] = cursor;
    out["grok"] = grok;
    return out;
}

// A signed-out tool's e-mail is an account nobody uses here any more.
Json account(VendorAuth auth, const std::optional<std::string>& email) {
    // An unknown sign-in state still shows its e-mail; only a definite signed-out state hides it.
    if (auth == VendorAuth::signed_out || !email) return nullptr;
    return *email;
}

// The members this report adds to the manager's: brands, installers, clis, vendor_auth,
// linked, accounts, requirements and away.
constexpr std::size_t kSetupMembers = 8;

// The manager's report moved into an object with room for the setup's members, so that
// adding them never copies the session rows.
Json with_setup_room(Json report) {
    if (!report.is_object()) return report;
    Json widened = agent::object_with_room(report.size() + kSetupMembers);
    auto& members = widened.get_ref<Json::object_t&>();
    // Appends without searching for duplicates, which holds because the keys come from one object
    // and are already distinct. A report of 10 members gets room for 18.
    for (auto& [key, value] : report.get_ref<Json::object_t&>()) members.emplace_back(key, std::move(value));
    return widened;
}

// A missing member or one that is not a boolean reads as false instead of throwing.
bool bool_member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

Json away_payload(const env::HostSettings& settings, bool holding) {
    Json away = Json::object();
    away["autostart"] = settings.autostart;
    away["keeps_running"] = settings.keeps_running;
    away["keep_awake"] = settings.keep_awake;
    away["holding"] = holding;
    return away;
}

rt::Task<Json> status(std::shared_ptr<env::HostEnv> env, std::shared_ptr<agent::AgentManager> manager, bool refresh) {
    // Has to precede the sign-in round, which could otherwise repeat cached answers.
    if (refresh) manager->tool_checks().clear_caches();
    // One copy serves the whole report, so a setting changed during an await cannot mix old and
    // new values.
    const env::HostSettings settings = env->settings();
    const env::ToolBins bins = env::ToolBins::or_defaults(settings.bins);

    Json report = with_setup_room(manager->status());
    // Writes inside the "capacity" member, which is not among the eight counted for the added
    // room.
    report["capacity"]["limit"] = settings.task_limit;

    auto checking = local_checks(manager, bins);
    const LocalChecks local = co_await std::move(checking);
    const bool node = local.node_usable();
    // A missing adapter still counts as usable when Node is here or can be brought, since the
    // adapter can then be installed. With no adapter and no Node but a known download size, the
    // result is true.
    const bool claude = local.claude_adapter || node;
    const bool codex = local.codex_adapter || node;
    report["brands"] = five(claude, codex, local.cursor_adapter, local.grok_adapter, local.antigravity_available);
    report["installers"] = Json{{"antigravity", local.antigravity_installed}};
    report["clis"] = five(local.claude_cli, local.codex_cli, local.cursor_adapter, local.grok_adapter,
                          local.antigravity_available);

    auto asking = sign_ins(manager, env, bins);
    const SignIns auth = co_await std::move(asking);
    using tools::auth_json;
    report["vendor_auth"] = five_by_sign_in(auth_json(auth.claude), auth_json(auth.codex), auth_json(auth.antigravity),
                                            auth_json(auth.cursor), auth_json(auth.grok));
    const auto& linked = settings.linked;
    report["linked"] = five_by_sign_in(linked.claude, linked.codex, linked.antigravity, linked.cursor, linked.grok);
    report["accounts"] =
        five_by_sign_in(account(auth.claude, auth.emails.claude), account(auth.codex, auth.emails.codex),
                        account(auth.antigravity, auth.emails.antigravity), account(auth.cursor, auth.emails.cursor),
                        account(auth.grok, auth.emails.grok));

    // Zero when Node is already here or no download is known. An adapter of 40 bytes with a
    // runtime of 30 is reported as 70, and as 40 once Node is present.
    const std::uint64_t node_bytes = local.node_download.value_or(0);
    // A reference into report, good only until another member is inserted, which may move the
    // stored ones. The right side of the next assignment is evaluated before "requirements" is
    // inserted, so its reads come in time.
    const Json& clis = report["clis"];
    report["requirements"] = five_by_sign_in(
        tools::tool_requirements(bool_member(clis, "claude"), auth.claude, local.claude_adapter, node,
                                 agent::AdapterSettings::adapter_download_bytes(agent::kBrandClaude) + node_bytes,
                                 local.claude_skill),
        tools::tool_requirements(bool_member(clis, "codex"), auth.codex, local.codex_adapter, node,
                                 agent::AdapterSettings::adapter_download_bytes(agent::kBrandCodex) + node_bytes,
                                 local.codex_skill),
        tools::antigravity_requirements(local.antigravity_available, local.antigravity_installed, auth.antigravity),
        tools::cli_requirements(local.cursor_adapter, auth.cursor), tools::cli_requirements(local.grok_adapter, auth.grok));
    // Read after both awaits, so "holding" shows the state at the end of the report, while the
    // other three members come from the earlier settings copy.
    report["away"] = away_payload(settings, env->holding_awake());
    co_return report;
}

}  // namespace vesparol_agent_host::setup
