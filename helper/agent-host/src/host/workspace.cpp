/*
 * Turns what the relay and the turns ask for into requests on the backend client, reads of the
 * current settings, or calls on presence, the opener and the manager. Calls on records pass a
 * failed request on as its error, while `board_repo`, `work_folder` and `billing` fold a failure
 * into an empty text or no value. Who answers `peers`, `models_live`, `stage_file` and
 * `work_folder` is settled at construction: a set `sources_` does, otherwise the collaborators.
 * The members are const from then on, so the calls need no order among themselves.
 */
#include "agent-host/src/host/workspace.hpp"

#include <exception>

#include <fmt/format.h>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/awake.hpp"
#include "agent-host/src/host/staging.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/roots.hpp"
#include "agent-host/src/setup.hpp"
#include "agent-host/src/setup/opener.hpp"
#include "agent-host/src/setup/session.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::host {

namespace {

using json_read::at;

constexpr std::string_view kSessions = "ai_chat_sessions";
constexpr std::string_view kMessages = "ai_chat_messages";

// The id goes through `pb::encode` because it has to stay one segment of the path. The action is
// inserted as it stands, so it must be a fixed word: id "k1" with "claim" gives
// "/v1/agent-kickoffs/k1/claim".
std::string kickoff_path(std::string_view id, std::string_view action) {
    return fmt::format("/v1/agent-kickoffs/{}/{}", pb::encode(id), action);
}

// Drops a write's answer record: callers only learn whether it went through.
std::expected<void, pb::PbError> done(const std::expected<Json, pb::PbError>& answer) {
    // `answer` is borrowed as const, so the error is copied out, not moved. Callers pass an
    // awaited temporary straight in; it lives until their full expression ends, which covers this
    // call.
    if (!answer) return std::unexpected(answer.error());
    return {};
}

}  // namespace

// `presence_`, `opener_` and `manager_` stay null here, so `sources` must not be: the four calls
// it serves test it first and would otherwise reach for a null collaborator. New code that uses
// one of the three needs such a test too, as `hold_awake`, `turn_ended` and `billing` have for the
// manager.
Workspace::Workspace(std::shared_ptr<pb::Pb> pb, std::shared_ptr<env::HostEnv> env, std::shared_ptr<Sources> sources)
    : pb_(std::move(pb)), env_(std::move(env)), sources_(std::move(sources)) {}

// Leaves `sources_` null, which is what sends the four source calls to the collaborators given
// here.
Workspace::Workspace(std::shared_ptr<pb::Pb> pb, std::shared_ptr<env::HostEnv> env,
                     std::shared_ptr<presence::Presence> presence, std::shared_ptr<setup::AgentOpener> opener,
                     std::shared_ptr<agent::AgentManager> manager, Timings timings)
    : pb_(std::move(pb)),
      env_(std::move(env)),
      presence_(std::move(presence)),
      opener_(std::move(opener)),
      manager_(std::move(manager)),
      timings_(timings) {}

std::shared_ptr<Workspace> Workspace::make(std::shared_ptr<pb::Pb> pb, std::shared_ptr<env::HostEnv> env,
                                           std::shared_ptr<presence::Presence> presence,
                                           std::shared_ptr<setup::AgentOpener> opener,
                                           std::shared_ptr<agent::AgentManager> manager, Timings timings) {
    // `std::make_shared` cannot reach the private constructor, so the object is made with `new`
    // and given to its owner in the same expression.
    return std::shared_ptr<Workspace>(new Workspace(std::move(pb), std::move(env), std::move(presence),
                                                    std::move(opener), std::move(manager), timings));
}

// Strings are taken by value in these coroutines: they live in the coroutine's frame and stay
// valid across a suspension, even when the caller's own are gone. A caller that needs another
// field of the record has to have it added to the list here.
relay::Call<Json> Workspace::session(std::string id) {
    co_return co_await pb_->get_one(std::string(kSessions), std::move(id), std::string("id,backend,relay_seen"));
}

relay::Call<Json> Workspace::message(std::string id) {
    co_return co_await pb_->get_one(std::string(kMessages), std::move(id), std::string("id,extra"));
}

relay::Call<void> Workspace::update_session(std::string id, Json patch) {
    co_return done(co_await pb_->update(std::string(kSessions), std::move(id), std::move(patch)));
}

relay::Call<Json> Workspace::card(std::string id) {
    co_return co_await pb_->get_one(std::string("cards"), std::move(id), std::string("id,board"));
}

rt::Task<std::string> Workspace::board_repo(std::string board) {
    pb::ListQuery query{.filter = pb::filter("board = {:board}", {{"board", board}}), .fields = "id,remote_url"};
    // Two rows are enough to tell a single repository from several. Only exactly one gives its
    // address; none, more than one and a failed request all give the empty text, so the caller
    // cannot tell these cases apart.
    auto found = co_await pb_->list(std::string("git_repositories"), std::move(query), 1, 2);
    if (!found || found->size() != 1) co_return std::string{};
    co_return json_read::text_of(at(found->front(), "remote_url"));
}

// Hands back the backend's whole answer, unlike `defer_kickoff`, which reduces it to success or
// error through `done`.
relay::Call<Json> Workspace::claim_kickoff(std::string id, std::string device) {
    Json body{{"device", std::move(device)}};
    std::string path = kickoff_path(id, "claim");
    co_return co_await pb_->send(std::string("POST"), std::move(path), std::move(body));
}

relay::Call<void> Workspace::defer_kickoff(std::string id, std::string reason) {
    Json body{{"reason", std::move(reason)}};
    std::string path = kickoff_path(id, "defer");
    co_return done(co_await pb_->send(std::string("POST"), std::move(path), std::move(body)));
}

relay::Call<std::vector<Json>> Workspace::unclaimed_kickoffs() {
    auto answer = co_await pb_->send(std::string("GET"), std::string("/v1/agent-kickoffs/mine"));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const Json& items = at(*answer, "items");
    // An answer without an "items" array counts as no kickoffs; only a failed request reaches the
    // caller as an error.
    if (!items.is_array()) co_return std::vector<Json>{};
    co_return items.get<std::vector<Json>>();
}

relay::Call<std::vector<Json>> Workspace::recent_threads(std::string since) {
    pb::Session session = co_await pb_->session();
    // The user id comes from the client's session, so the threads of other users do not match.
    // `since` itself is included. With newest first, 60 matches would lose the ten least recently
    // active to the limit of 50.
    pb::ListQuery query{.filter = pb::filter("user = {:uid} && last_active >= {:since}",
                                             {{"uid", session.user}, {"since", since}}),
                        .sort = "-last_active",
                        .fields = "id,backend"};
    co_return co_await pb_->list(std::string(kSessions), std::move(query), 1, 50);
}

relay::Call<std::vector<Json>> Workspace::recent_messages(std::string session, std::string since) {
    // `seq` gives the order and `created` decides between equal ones. No field list is set, unlike
    // for the threads.
    pb::ListQuery query{.filter = pb::filter("session = {:s} && created >= {:since}", {{"s", session}, {"since", since}}),
                        .sort = "seq,created"};
    co_return co_await pb_->list(std::string(kMessages), std::move(query), 1, 200);
}

rt::Task<std::expected<std::vector<Json>, std::string>> Workspace::agents() {
    auto answer = co_await pb_->send(std::string("GET"), std::string("/api/user/agents"));
    if (!answer) co_return std::unexpected(fmt::format("agent list failed: {}", answer.error()));
    const std::string workspace = env_->settings().workspace;
    std::vector<Json> agents;
    const Json& listed = at(*answer, "agents");
    // A missing or malformed list is an empty result rather than a failure, and an entry without a
    // text id is skipped below, since its token could not be looked up.
    if (!listed.is_array()) co_return agents;
    for (const Json& agent : listed) {
        const Json& id = at(agent, "id");
        if (!id.is_string()) continue;
        Json copy = agent;
        // Replaces a "has_token" the backend may have sent: whether a token is held for this agent
        // is a matter of the host environment. What is added is the flag, not the token.
        copy["has_token"] = env_->agent_token(workspace, id.get<std::string>()).has_value();
        agents.push_back(std::move(copy));
    }
    co_return agents;
}

rt::Task<std::vector<Json>> Workspace::peers() {
    if (sources_) co_return co_await sources_->peers();
    auto presence = presence_;
    Json map = co_await presence->read(false);
    // The clock is read after the map has arrived, so the wait for it counts towards an entry's
    // age. With the default `fresh_ms` of 90'000, a computer last seen 95 seconds ago is no longer
    // live.
    co_return presence::live_entries(map, presence::now_ms(), timings_);
}

Json Workspace::linked() {
    const env::LinkedTools tools = env_->settings().linked;
    return Json{{"claude", tools.claude},
                {"codex", tools.codex},
                {"antigravity", tools.antigravity},
                {"cursor", tools.cursor},
                {"grok", tools.grok}};
}

std::string Workspace::helper_id() { return env_->settings().helper_id; }

std::vector<std::string> Workspace::models_live(std::string brand) {
    if (sources_) return sources_->models_live(std::move(brand));
    return opener_->models_live(brand);
}

rt::Task<std::expected<std::string, std::string>> Workspace::stage_file(std::string agent_session, std::string path,
                                                                        std::string label) {
    if (sources_) co_return co_await sources_->stage_file(std::move(agent_session), std::move(path), std::move(label));
    // The `host::` is needed: inside the class the bare name finds this member and hides the free
    // function.
    co_return co_await host::stage_file(pb_, manager_, std::move(agent_session), std::move(path), std::move(label),
                                        timings_);
}

rt::Task<std::optional<std::string>> Workspace::work_folder(std::string board, std::string folder) {
    if (sources_) co_return co_await sources_->work_folder(std::move(board), std::move(folder));
    co_return co_await resolve_work_folder(std::move(board), std::move(folder));
}

// Gathers the board's remote address, the settings and the known roots first, then lets
// `setup::session_cwd` choose the folder. A board without a single repository still goes through,
// with an empty remote.
rt::Task<std::optional<std::string>> Workspace::resolve_work_folder(std::string board, std::string folder) {
    std::string remote = co_await board_repo(std::move(board));
    env::HostSettings settings = env_->settings();
    std::string trimmed = vesparol_common::text::trim(folder);
    auto asking = roots::for_folder(pb_, env_, trimmed);
    std::vector<roots::Root> known = co_await std::move(asking);
    // The choice runs on the blocking pool, off the coroutine's own thread, and the lambda owns
    // all it reads. `trimmed` may be moved in only now, after the roots that were asked for with
    // it have been awaited.
    auto resolving = manager_->runtime().blocking(
        [settings = std::move(settings), known = std::move(known), remote = std::move(remote),
         trimmed = std::move(trimmed)] { return setup::session_cwd(settings, known, remote, trimmed, LogSink{}); });
    std::optional<setup::ResolvedFolder> resolved;
    try {
        resolved = co_await std::move(resolving);
    } catch (const std::exception&) {
        // A failed look is no folder.
    }
    if (!resolved || !resolved->path) co_return std::nullopt;
    co_return vesparol_common::files::path_text(*resolved->path);
}

relay::Call<void> Workspace::answer_changes(std::string id, Json answer) {
    std::string path = fmt::format("/v1/agent-changes/{}/answer", pb::encode(id));
    co_return done(co_await pb_->send(std::string("POST"), std::move(path), std::move(answer)));
}

relay::Call<void> Workspace::update_message(std::string id, Json patch) {
    co_return done(co_await pb_->update(std::string(kMessages), std::move(id), std::move(patch)));
}

relay::Call<std::vector<Json>> Workspace::beating_threads(std::string since) {
    pb::Session session = co_await pb_->session();
    // Longest silent first, the reverse of `recent_threads`: past 50 matches it is the most
    // recently seen threads that are cut off.
    pb::ListQuery query{.filter = pb::filter("user = {:uid} && relay_seen >= {:since}",
                                             {{"uid", session.user}, {"since", since}}),
                        .sort = "relay_seen",
                        .fields = "id,backend,relay_seen"};
    co_return co_await pb_->list(std::string(kSessions), std::move(query), 1, 50);
}

// ---- The turns' operations ----------------------------------------------------------------------

rt::Task<void> Workspace::heartbeat(std::string card_id, std::string agent_id) {
    co_await pb_->heartbeat(std::move(card_id), std::move(agent_id));
}

rt::Task<std::expected<Json, std::uint16_t>> Workspace::kickoff_permission(std::string kickoff_id, Json body) {
    co_return co_await pb_->kickoff_permission(std::move(kickoff_id), std::move(body));
}

rt::Task<void> Workspace::dismiss_question(std::string card_id, std::string question_id) {
    co_await pb_->dismiss_question(std::move(card_id), std::move(question_id));
}

std::optional<awake::TurnHold> Workspace::hold_awake() {
    // The setting is read at each call, so switching it takes effect with the next hold asked for.
    if (!env_->settings().keep_awake || !manager_) return std::nullopt;
    return awake::process()->hold_at_once(manager_->runtime().executor());
}

rt::Task<void> Workspace::turn_ended(std::string folder) {
    if (folder.empty() || !manager_) co_return;
    // The pruning is awaited but its result is dropped, so the caller learns nothing of what was
    // removed.
    auto pruning = setup::prune_landed_worktrees(std::filesystem::path(folder), pb_, manager_);
    (void)co_await std::move(pruning);
}

rt::Task<std::expected<void, std::uint16_t>> Workspace::report_usage(std::string card_id, Json report) {
    co_return co_await pb_->report_usage(std::move(card_id), std::move(report));
}

rt::Task<std::optional<std::string>> Workspace::billing(std::string brand) {
    if (!manager_) co_return std::nullopt;
    const std::string program = env::ToolBins::or_defaults(env_->settings().bins).claude_code;
    auto manager = manager_;
    // The job holds its own reference to the manager, which keeps it alive while the pool works. A
    // brand such as "grok" also passes through here and comes back as "", which differs from no
    // value: that one means the reading threw.
    auto reading = manager->runtime().blocking([manager, brand = std::move(brand), program] {
        if (brand == "claude" || brand.empty()) return manager->tool_checks().claude_billing(program);
        if (brand == "codex") return manager->tool_checks().codex_billing();
        return std::string();
    });
    try {
        co_return co_await std::move(reading);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

}  // namespace vesparol_agent_host::host
