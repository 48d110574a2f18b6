/*
 * Answers three questions asked on the way to an agent session: which model to report for it,
 * which agent records have a token on this computer, and whether the workspace's tool server
 * answers. The first two work on JSON already fetched and tolerate missing or misshapen members.
 * The reachability probe sends real requests with the agent's token, and open_session runs it
 * before it resolves a folder or starts a session.
 */
#include <algorithm>

#include <fmt/format.h>

#include "agent-host/src/rt/http.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "agent-host/src/setup/session.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "common/json.hpp"

namespace vesparol_agent_host::setup {

namespace http = vesparol_common::http;

namespace {

constexpr std::string_view kProbeBody =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},)"
    R"("clientInfo":{"name":"vesparol-agent-host","version":"0.1.0"}}})";

// The status line of the tool server's answer; the stream is dropped unread, so an event
// stream that stays open does not keep the probe waiting.
rt::Task<std::expected<std::uint16_t, http::Error>> status_of(http::AsyncClient client, http::Request request) {
    auto opening = rt::http::stream(std::move(client), std::move(request));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return opened->head().status;
}

}  // namespace

// A requested model is returned unchecked. Without one, the result is empty when the session lists
// no models or its current model is among them. Otherwise it is the first listed: with a and b on
// offer and c current, the answer is a.
std::string supported_model(std::string_view requested, const Json& models) {
    if (!requested.empty()) return std::string(requested);
    const Json none;
    auto member = [&](std::string_view key) -> const Json& {
        if (!models.is_object()) return none;
        auto found = models.find(key);
        return found == models.end() ? none : *found;
    };
    auto available = brands::base_model_ids(member("availableModels"));
    if (available.empty()) return {};
    // The current id is wrapped as a one-entry list so that it goes through the same reduction as
    // the offered ids; otherwise the two could not be compared.
    auto current = brands::base_model_ids(Json::array({{{"modelId", member("currentModelId")}}}));
    if (!current.empty() && std::find(available.begin(), available.end(), current.front()) != available.end())
        return {};
    return available.front();
}

std::vector<Json> mark_agents(const Json& agents, env::HostEnv& env, const std::string& workspace) {
    std::vector<Json> marked;
    if (!agents.is_array()) return marked;
    for (const auto& agent : agents) {
        if (!agent.is_object()) continue;
        auto id = agent.find("id");
        // The token lookup needs a string id, so a record without one is dropped, not marked
        // false.
        if (id == agent.end() || !id->is_string()) continue;
        Json copy = agent;
        copy["has_token"] = env.agent_token(workspace, id->get<std::string>()).has_value();
        marked.push_back(std::move(copy));
    }
    return marked;
}

// Makes up to probe_attempts requests, pausing only between them. A timeout, a failed connection
// or a status from 500 to 599 leads to the next attempt; a 401 or 404 counts as reachable. The
// error names the last attempt's reason only.
rt::Task<std::expected<void, std::string>> tools_reachable(std::string url, std::string token, Timings timings) {
    auto executor = co_await rt::asio::this_coro::executor;
    auto client = rt::http::client(executor, http::Settings{});
    if (!client) co_return std::unexpected(std::move(client.error()));
    std::string reason;
    for (int attempt = 0; attempt < timings.probe_attempts; ++attempt) {
        if (attempt > 0) co_await rt::sleep_for(timings.probe_pause);
        http::Request request;
        request.method = "POST";
        request.url = url;
        request.headers.push_back(http::Header{"Authorization", "Bearer " + token, true});
        request.headers.push_back(http::Header{"Accept", "application/json, text/event-stream"});
        request.headers.push_back(http::Header{"Content-Type", "application/json"});
        request.body = std::string(kProbeBody);
        auto probing = rt::timeout(timings.probe_attempt, status_of(*client, std::move(request)));
        auto status = co_await std::move(probing);
        // Two layers are unpacked: the outer one is empty when the attempt's own time limit ran
        // out, the inner one holds the HTTP client's error.
        if (!status)
            reason = "no answer in time";
        else if (!*status)
            reason = status->error().kind == http::Error::Kind::TimedOut ? "no answer in time" : "no connection";
        else if (**status >= 500 && **status <= 599)
            reason = fmt::format("the workspace answered {}", **status);
        else
            // Any other answer, a refusal included, shows the server is there.
            co_return std::expected<void, std::string>();
    }
    co_return std::unexpected(fmt::format("vesparol tools unreachable: {}", reason));
}

}  // namespace vesparol_agent_host::setup
