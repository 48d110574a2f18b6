// The helper as the agent host's embedder: its environment (settings, tokens, keys) and the
// backend session it gets for the place's helper secret.

#include <fmt/format.h>

#include "agent-host/src/rt/http.hpp"
#include "common/download.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "src/agents.hpp"
#include "src/agents/internal.hpp"
#include "src/lib.hpp"

namespace vesparol_helper::agents {

namespace fs = std::filesystem;
namespace json = vesparol_common::json;
namespace pb = vesparol_agent_host::pb;
namespace rt = vesparol_agent_host::rt;
namespace http = vesparol_common::http;
using vesparol_agent_host::env::HostSettings;
using vesparol_agent_host::env::ToolBins;

namespace {

// A workspace's program counts only as a bare name that program lookup will search for.
std::string workspace_or_computer_program(const std::string& from_workspace, const std::string& from_computer) {
    // A workspace value that is blank or holds a slash or backslash falls through to the
    // computer's own setting: "codex-beta" is taken, while "./codex" and "/opt/codex" are passed
    // over. Trimming serves only the blank test; the value is returned as written.
    if (!vesparol_common::text::trim(from_workspace).empty() &&
        from_workspace.find_first_of("/\\") == std::string::npos)
        return from_workspace;
    return from_computer;
}

// Builds the key under which a token is stored, such as "north :gemini" or "north a1".
// forget_tokens matches on the workspace plus the space, and keep_gemini_key spells out the same
// form itself, so the three must change together.
std::string token_name(std::string_view workspace, std::string_view second) {
    return fmt::format("{} {}", workspace, second);
}

}  // namespace

// Takes off every slash at the end, so "host//" becomes "host" and a text of nothing but slashes
// becomes empty. OwnerSession relies on this when it appends a path that starts with a slash.
std::string without_trailing_slashes(std::string_view address) {
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    return std::string(address);
}

// ---- HelperEnv ----

HelperEnv::HelperEnv(fs::path home, config::Config config)
    : home_(std::move(home)),
      config_(std::move(config)),
      machine_name_(config_.name.empty() ? hostname() : config_.name) {}

// Reads the token file on each call, so a key stored by keep_gemini_key is seen the next time. An
// empty stored value counts as no key, unlike in agent_token, which hands back whatever is stored.
std::optional<std::string> HelperEnv::gemini_key() {
    Tokens tokens = read_tokens(home_);
    auto it = tokens.find(token_name(config_.workspace, ":gemini"));
    if (it == tokens.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// Put together from the files anew on each call: the workspace's own settings supply tool names,
// clone roots, the task limit and keep-awake, while the computer's agents.json supplies the
// fallback programs and the linked tools.
HostSettings HelperEnv::settings() {
    WorkspaceSettings place = workspace_settings(home_, config_.workspace);
    AgentsConfig agents = load(home_);
    const ToolPaths& paths = place.tool_paths;
    HostSettings out;
    out.workspace = config_.workspace;
    out.helper_id = config_.helper_id;
    out.app = "Vesparol Helper";
    out.bins.claude_code = workspace_or_computer_program(paths.claude_code, agents.programs.claude_code);
    out.bins.codex_cli = workspace_or_computer_program(paths.codex_cli, agents.programs.codex_cli);
    out.bins.cursor_cli = workspace_or_computer_program(paths.cursor_cli, agents.programs.cursor_cli);
    out.bins.grok_cli = workspace_or_computer_program(paths.grok_cli, agents.programs.grok_cli);
    // The three ACP programs come from the computer's configuration alone; a workspace's tool
    // paths have no say in them.
    out.bins.claude_acp = agents.programs.claude_acp;
    out.bins.codex_acp = agents.programs.codex_acp;
    out.bins.antigravity_acp = agents.programs.antigravity_acp;
    out.clone_roots = std::move(place.clone_roots);
    out.task_limit = place.task_limit;
    out.linked = agents.linked;
    out.keep_awake = place.keep_awake;
    out.keeps_running = true;
    out.autostart = false;
    return out;
}

std::string HelperEnv::machine_name() { return machine_name_; }

std::optional<std::string> HelperEnv::agent_token(const std::string& workspace, const std::string& agent) {
    Tokens tokens = read_tokens(home_);
    auto it = tokens.find(token_name(workspace, agent));
    if (it == tokens.end()) return std::nullopt;
    return it->second;
}

std::expected<void, std::string> HelperEnv::set_agent_token(const std::string& workspace, const std::string& agent,
                                                            const std::string& token) {
    // The callback returns true even when the token is unchanged, so each call writes the file and
    // the result tells whether that write worked.
    return change_tokens(home_, [&](Tokens& tokens) {
        tokens[token_name(workspace, agent)] = token;
        return true;
    });
}

// erase gives the number of entries removed, so clearing a token that is not stored returns false
// and leaves the file unwritten.
void HelperEnv::clear_agent_token(const std::string& workspace, const std::string& agent) {
    (void)change_tokens(home_, [&](Tokens& tokens) { return tokens.erase(token_name(workspace, agent)) > 0; });
}

// The namespace must be spelled out: inside the class the bare name finds this member, which takes
// no arguments, and not the free function.
std::uint32_t HelperEnv::running_elsewhere() { return agents::running_elsewhere(config_.workspace); }

std::optional<std::map<std::string, std::string>> HelperEnv::root_overrides() { return config_.roots; }

// ---- OwnerSession ----

OwnerSession::OwnerSession(std::string_view workspace, std::string secret, Timings timings, pb::WallClock clock)
    : workspace_(without_trailing_slashes(workspace)),
      secret_(std::move(secret)),
      timings_(timings),
      clock_(std::move(clock)) {}

// Hands out the cached session or fetches a new one; refused is a session the caller was turned
// away with. The lock is held across the whole fetch, so callers arriving meanwhile wait and then
// find the new session in the cache instead of each asking the backend.
rt::Task<std::expected<pb::Session, std::string>> OwnerSession::session(std::optional<pb::Session> refused) {
    auto guard = co_await mutex_.lock();
    if (cached_) {
        // A refused token forces a fetch only while it is still the cached one. If two callers
        // were both refused with A, the first fetches B; the second then finds that A differs from
        // B and gets B without another request. With nothing refused, the session is renewed once
        // it would run out within renew_margin.
        bool fetch_anew = refused ? refused->token == cached_->token
                                  : cached_->runs_out_within(timings_.renew_margin, clock_);
        if (!fetch_anew) co_return *cached_;
    }
    auto fetching = fetch();
    auto fetched = co_await std::move(fetching);
    // Only a successful fetch replaces the cached session; an error goes to the caller and leaves
    // the cache as it was.
    if (fetched) cached_ = *fetched;
    co_return fetched;
}

// Runs under the session lock.
rt::Task<std::expected<pb::Session, std::string>> OwnerSession::fetch() {
    // The client is made on first use, since it needs the executor of the running coroutine, and
    // is then kept for later fetches.
    if (!client_) {
        auto executor = co_await rt::asio::this_coro::executor;
        http::Settings settings;
        settings.timeout = timings_.request;
        auto made = rt::http::client(executor, settings);
        // When a client cannot be made with the configured timeout, one with default settings is
        // tried, and an error is reported only if that fails too.
        if (!made) made = rt::http::client(executor, http::Settings{});
        if (!made) co_return std::unexpected(fmt::format("could not reach the workspace: {}", made.error()));
        client_ = std::move(*made);
    }
    http::Request request;
    request.method = "POST";
    request.url = workspace_ + "/v1/helpers/self/session";
    request.headers.push_back(http::Header{"Authorization", "Helper " + secret_, true});
    auto answer = co_await rt::http::send(*client_, std::move(request));
    if (!answer) co_return std::unexpected(fmt::format("could not reach the workspace: {}", answer.error().message));

    // A body that is not JSON becomes null, so detail stays null and the status alone decides what
    // follows.
    json::Json body = json::parse(answer->body).value_or(json::Json(nullptr));
    const json::Json* detail = body.is_object() && body.contains("detail") ? &body["detail"] : nullptr;
    // This error is the bare code and not a sentence like the others, so its exact text can be
    // compared. It needs both status 403 and the code; a 403 without it ends in the general
    // message below.
    if (answer->status == 403 && detail && detail->is_object() && detail->contains("code") &&
        (*detail)["code"] == "agents_off")
        co_return std::unexpected(std::string("agents_off"));
    if (answer->success()) {
        pb::Session got{json::text_or_empty(body, "token"), json::text_or_empty(body, "user")};
        // A success status is not enough: without a token there is nothing to cache. An empty user
        // is let through.
        if (got.token.empty()) co_return std::unexpected(std::string("the workspace answered without a session"));
        co_return got;
    }
    std::string message;
    if (detail && detail->is_object()) message = json::text_or_empty(*detail, "message");
    else if (detail && detail->is_string()) message = detail->get<std::string>();
    // With no message the formatted text ends in a space, which trim removes.
    co_return std::unexpected(vesparol_common::text::trim(fmt::format(
        "the workspace gave no session ({}) {}", vesparol_common::download::status_text(answer->status, ""), message)));
}

}  // namespace vesparol_helper::agents
