/*
 * Gets an agent a working token for the workspace and adds the agent to boards.
 * ensure_identity_token takes a gate per workspace and agent, asks the workspace about the stored
 * token through token_still_valid, and mints and stores a new one when there is none or the old
 * one is rejected. join_board remembers each successful join in the shared JoinedBoards, so a
 * later call for the same pair sends no request.
 */
#include <algorithm>

#include <fmt/format.h>

#include "agent-host/src/acp/texts.hpp"
#include "agent-host/src/rt/http.hpp"
#include "agent-host/src/setup/session.hpp"
#include "common/json.hpp"

namespace vesparol_agent_host::setup {

namespace http = vesparol_common::http;
namespace json = vesparol_common::json;

namespace {

constexpr std::string_view kDefaultTokenName = "Vesparol Agent Host";
// A 403 is read for its "detail"; nothing larger is worth reading.
constexpr std::uint64_t kCheckBodyLimit = 64 * 1024;

std::string without_trailing_slashes(std::string address) {
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

// A body that is not JSON, is no object or has no text under "detail" falls through to the fixed
// sentence, so the caller has a message unless the workspace sent an empty one.
std::string refusal_detail(std::string_view body) {
    auto answer = json::parse(body);
    if (answer && answer->is_object()) {
        auto detail = answer->find("detail");
        if (detail != answer->end() && detail->is_string()) return detail->get<std::string>();
    }
    return "the workspace refused this agent's token";
}

// What a minted token was refused or could not be read as, or the token itself.
rt::Task<std::expected<std::string, std::string>> mint(std::shared_ptr<pb::Pb> client, Json body) {
    auto sending = client->send("POST", "/api/user/tokens", std::move(body));
    auto answer = co_await std::move(sending);
    // An error without text gets a fixed one, so the person is not shown an empty message.
    if (!answer) co_return std::unexpected(answer.error().message.empty() ? "token mint failed" : answer.error().message);
    if (!answer->is_object()) co_return std::unexpected("workspace did not return a token");
    auto token = answer->find("raw_token");
    if (token == answer->end() || !token->is_string()) co_return std::unexpected("workspace did not return a token");
    co_return token->get<std::string>();
}

}  // namespace

void Preparation::write_log(std::string_view line) const {
    if (log)
        log(line);
    else
        log_line(line);
}

// Accepts 1 to 40 ASCII letters, digits, "_" or "-". The callers rely on this: an accepted id can
// hold neither the "/" of a request path nor the newline and ":" that separate the parts of their
// keys.
bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 40) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        // The ranges are spelled out because std::isalnum depends on the locale and is undefined
        // for negative char values.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

rt::Task<std::expected<TokenState, std::string>> token_still_valid(std::string workspace, std::string token,
                                                                   std::chrono::milliseconds limit) {
    http::Settings settings;
    settings.timeout = limit;
    settings.body_limit = kCheckBodyLimit;
    // A client of its own: the check must not wait behind the backend client's queue, nor
    // carry the person's session.
    auto executor = co_await rt::asio::this_coro::executor;
    auto client = rt::http::client(executor, std::move(settings));
    if (!client) co_return std::unexpected(fmt::format("could not reach the workspace: {}", client.error()));
    http::Request request;
    request.url = without_trailing_slashes(std::move(workspace)) + "/v1/users/me";
    request.headers.push_back(http::Header{"Authorization", "Bearer " + token, true});
    auto sending = rt::http::send(std::move(*client), std::move(request));
    auto answer = co_await std::move(sending);
    // The transfer core's texts name neither the address nor a header value.
    if (!answer) co_return std::unexpected(fmt::format("could not reach the workspace: {}", answer.error().message));
    if (answer->success()) co_return TokenState::valid;
    // Only a 401 says that the token itself is dead and lets the caller replace it. A refusal, a
    // server fault or no connection is returned as an error instead; a 503 reads "token check
    // failed (503)".
    if (answer->status == 401) co_return TokenState::not_valid;
    if (answer->status == 403) co_return std::unexpected(refusal_detail(answer->body));
    co_return std::unexpected(fmt::format("token check failed ({})", answer->status));
}

rt::Task<std::expected<void, std::string>> ensure_identity_token(Preparation prep, std::string agent) {
    if (!valid_id(agent)) co_return std::unexpected("invalid agent id");
    auto settings = prep.env->settings();
    // Refers into the local settings copy, which lives in the coroutine frame and so stays valid
    // across the awaits below.
    const std::string& workspace = settings.workspace;
    // Held across the check and the mint: whoever waited here finds the token just minted and
    // checks that one instead of minting another.
    auto pass = prep.mint_gate.take(fmt::format("{}\n{}", workspace, agent));
    // The pass is a local of this coroutine, so it lives on through every co_return below,
    // including the one that stores the token.
    co_await pass.ready();
    if (auto stored = prep.env->agent_token(workspace, agent)) {
        agent::register_secret(*stored);
        auto checking = token_still_valid(workspace, *stored, prep.timings.token_check);
        auto state = co_await std::move(checking);
        // When the check gives no answer, the stored token is kept and nothing is minted, so a
        // short outage does not cost the agent its token.
        if (!state) co_return std::unexpected(std::move(state.error()));
        if (*state == TokenState::valid) co_return std::expected<void, std::string>();
        // Cleared before minting: if the mint then fails, the next call finds no token and goes
        // straight to minting.
        prep.env->clear_agent_token(workspace, agent);
    }
    Json body = {{"name", settings.app.empty() ? std::string(kDefaultTokenName) : settings.app},
                 {"scope", "write"},
                 {"kind", "desktop"},
                 {"machine", prep.env->machine_name()},
                 {"user_id", agent}};
    auto minting = mint(prep.client, std::move(body));
    auto token = co_await std::move(minting);
    if (!token) co_return std::unexpected(std::move(token.error()));
    agent::register_secret(*token);
    // A failure to store the token is the result of the whole call, even though the workspace has
    // already issued it.
    co_return prep.env->set_agent_token(workspace, agent, *token);
}

bool JoinedBoards::contains(const std::string& key) const {
    // The set is shared between tasks through a shared_ptr, so reads take the lock as well as
    // inserts.
    std::lock_guard lock(mutex_);
    return keys_.contains(key);
}

void JoinedBoards::insert(std::string key) {
    std::lock_guard lock(mutex_);
    keys_.insert(std::move(key));
}

rt::Task<std::expected<void, std::string>> join_board(std::shared_ptr<pb::Pb> client, std::string agent,
                                                      std::string board, std::shared_ptr<JoinedBoards> joined) {
    auto key = fmt::format("{}:{}", agent, board);
    if (joined->contains(key)) co_return std::expected<void, std::string>();
    // The ids are checked before the board goes into the request path. Looking up the key first
    // does no harm, as only pairs that passed this check are ever inserted.
    if (!valid_id(agent) || !valid_id(board)) co_return std::unexpected("invalid id");
    Json body = {{"agent_user_id", agent}};
    auto sending = client->send("POST", fmt::format("/v1/boards/{}/agents", board), std::move(body));
    auto answer = co_await std::move(sending);
    if (!answer)
        co_return std::unexpected(answer.error().message.empty() ? "could not add the agent to the board"
                                                                  : answer.error().message);
    // Recorded only after the workspace agreed, so a failed join is tried again on the next call.
    joined->insert(std::move(key));
    co_return std::expected<void, std::string>();
}

}  // namespace vesparol_agent_host::setup
