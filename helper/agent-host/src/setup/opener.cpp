/*
 * Turns a session snapshot into an open agent session, or into the error that stopped it. The path
 * runs from the agent's record and a linked brand to the folder, then to a lane that may already
 * hold a usable session, and only after that to connecting an adapter and opening a new one.
 * Connecting runs beside the fetching of the preamble and the replay, since neither needs the
 * other. Model lists reported by opened sessions are kept per brand and steer the model choice of
 * later openings. That map and the language are shared between calls, each under its own mutex,
 * and neither lock is held across a co_await.
 */
#include "agent-host/src/setup/opener.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/agent/probe.hpp"
#include "agent-host/src/setup.hpp"
#include "agent-host/src/setup/opener_parts.hpp"
#include "agent-host/src/stream.hpp"
#include "agent-host/src/stream/prompt.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::setup {

namespace {

using session::Opened;
using session::SetupError;
using vesparol_common::json::text_or_empty;

// Longest values runtime_description lets through; a longer one is cut, not refused.
constexpr std::size_t kBrandChars = 40;
constexpr std::size_t kModelChars = 120;
constexpr std::size_t kEffortChars = 40;
constexpr std::size_t kComputerChars = 120;

// The general kind of failure. Those with a kind of their own, such as "unlinked" or "signed_out",
// are built directly where they are found.
SetupError setup_error(std::string message) { return SetupError::make("setup", std::move(message)); }

// A missing key or a non-object gives a shared null, so lookups can be nested without checks
// between them. The reference points into the object passed, which must outlive it.
const Json& member(const Json& object, std::string_view key) {
    static const Json none;
    if (!object.is_object()) return none;
    auto found = object.find(key);
    return found == object.end() ? none : *found;
}

// A brand other than the four with a flag of their own runs on Claude's link.
bool linked(const env::LinkedTools& tools, std::string_view brand) {
    if (brand == "codex") return tools.codex;
    if (brand == "antigravity") return tools.antigravity;
    if (brand == "cursor") return tools.cursor;
    if (brand == "grok") return tools.grok;
    return tools.claude;
}

// The snapshot's brand wins when the agent allows it, or when the agent names no brands at all.
// After that comes the brand the record itself runs on, then the first allowed. The result may
// still be unlinked; choose checks that.
std::string configured_brand(const std::vector<std::string>& allowed, const session::SessionState& snapshot,
                             const Json& agent) {
    if (allowed.empty()) return snapshot.brand.empty() ? std::string(session::kDefaultBrand) : snapshot.brand;
    if (std::find(allowed.begin(), allowed.end(), snapshot.brand) != allowed.end()) return snapshot.brand;
    if (auto run = brands::run_brand(agent, ""); !run.empty()) return run;
    return allowed.front();
}

// The probe used when the options bring none. It captures the setup by value and not the manager,
// so holding the function does not keep the manager alive.
FolderProbe standard_probe(const std::shared_ptr<agent::AgentManager>& manager) {
    agent::probe::Setup setup;
    setup.programs = manager->settings().programs_handle();
    // Not a coroutine itself: it only hands its copies to one.
    return [setup](fs::path folder, std::string kind) { return agent::probe::probe(std::move(folder), std::move(kind), setup); };
}

// The wanted mode: the snapshot's own when the session offers it, else the permission
// level's.
std::string wanted_mode(const session::SessionState& snapshot, std::string_view brand, const std::vector<Json>& modes) {
    // Mode ids belong to a brand, so the snapshot's mode is considered only if choose did not
    // switch to another one.
    if (brand == snapshot.brand && !snapshot.wanted_mode.empty()) {
        for (const auto& entry : modes)
            if (member(entry, "id") == snapshot.wanted_mode) return snapshot.wanted_mode;
    }
    return brands::resolve_policy_mode(brand, level_or_ask(snapshot), Json(modes)).mode;
}

}  // namespace

// The worktree block follows the preamble directly; the replay is set off by a blank line, which
// is left out when there is nothing to replay.
std::string next_task_text(const Json& preamble, const Json& worktree, std::string_view worktree_error,
                           const std::string& replay) {
    std::string text = text_or_empty(preamble, "preamble") + stream::task_worktree_block(worktree, worktree_error);
    if (!replay.empty()) text += "\n\n" + replay;
    return text;
}

// A snapshot without a level is treated as "ask", so the mode policy is never given an empty
// level.
std::string level_or_ask(const session::SessionState& snapshot) {
    std::string level = session::level_of(snapshot);
    return level.empty() ? "ask" : level;
}

// Goes into both the lane step and the preamble request. Each field is cut separately: an effort
// of 50 characters keeps its first 40.
Json runtime_description(std::string_view brand, std::string_view model, std::string_view effort,
                         std::string_view computer) {
    namespace text = vesparol_common::text;
    return Json{{"brand", text::take_chars(brand, kBrandChars)},
                {"model", text::take_chars(model, kModelChars)},
                {"effort", text::take_chars(effort, kEffortChars)},
                {"computer", text::take_chars(computer, kComputerChars)}};
}

// The coroutines below call shared_from_this, which throws unless a shared_ptr already owns the
// opener.
std::shared_ptr<AgentOpener> AgentOpener::create(std::shared_ptr<agent::AgentManager> manager,
                                                 std::shared_ptr<pb::Pb> client, std::shared_ptr<env::HostEnv> env,
                                                 OpenerOptions options) {
    return std::make_shared<AgentOpener>(Token{}, std::move(manager), std::move(client), std::move(env),
                                         std::move(options));
}

// The order of the members matters: the default probe is built from manager_, and lanes_ takes its
// clock from options_, so each must be initialised before the one that reads it.
AgentOpener::AgentOpener(Token, std::shared_ptr<agent::AgentManager> manager, std::shared_ptr<pb::Pb> client,
                         std::shared_ptr<env::HostEnv> env, OpenerOptions options)
    : manager_(std::move(manager)), client_(std::move(client)), env_(std::move(env)), options_([&] {
          if (!options.probe) options.probe = standard_probe(manager_);
          return std::move(options);
      }()),
      lanes_(options_.clock) {
    // The same manager, client and environment bundled for the free setup functions, which take a
    // Preparation by value and so hold their own shares while suspended.
    prep_.manager = manager_;
    prep_.client = client_;
    prep_.env = env_;
    prep_.timings = options_.timings;
    prep_.log = options_.log;
}

void AgentOpener::write_log(std::string_view line) const {
    if (options_.log)
        options_.log(line);
    else
        log_line(line);
}

// Returns a copy made under the lock. A change during an opening therefore touches only later
// ones, as open reads the language once.
std::string AgentOpener::language() const {
    std::lock_guard lock(language_mutex_);
    return language_;
}

void AgentOpener::set_language(std::string language) {
    std::lock_guard lock(language_mutex_);
    language_ = std::move(language);
}

std::map<std::string, std::vector<std::string>> AgentOpener::models_live() const {
    std::lock_guard lock(models_mutex_);
    return models_live_;
}

// A brand not heard from yet gives an empty list, the same as one stored with no ids.
std::vector<std::string> AgentOpener::models_live(std::string_view brand) const {
    std::lock_guard lock(models_mutex_);
    auto found = models_live_.find(std::string(brand));
    return found == models_live_.end() ? std::vector<std::string>{} : found->second;
}

// Replaces the brand's whole list; ids from an earlier call are not merged in.
void AgentOpener::set_models_live(std::string brand, std::vector<std::string> ids) {
    std::lock_guard lock(models_mutex_);
    models_live_.insert_or_assign(std::move(brand), std::move(ids));
}

// The live list, when not empty, is used instead of the built-in table, not joined with it. With
// candidates a and b, a wanted b stays b, while c or an empty wish becomes a.
std::string AgentOpener::resolve_model(std::string_view brand, std::string_view wanted) const {
    std::vector<std::string> candidates;
    {
        // The candidates are copied so that the lock ends here and the search runs without it.
        std::lock_guard lock(models_mutex_);
        if (auto found = models_live_.find(std::string(brand)); found != models_live_.end()) candidates = found->second;
    }
    if (candidates.empty()) {
        const Json& listed = member(member(brands::table(), "models"), brand);
        if (listed.is_array())
            for (const auto& id : listed)
                if (id.is_string()) candidates.push_back(id.get<std::string>());
    }
    // With no list to check against, even a named wish is dropped and the result is empty;
    // supported_model can then still pick from what the session offers.
    if (candidates.empty()) return {};
    if (!wanted.empty() && std::find(candidates.begin(), candidates.end(), wanted) != candidates.end())
        return std::string(wanted);
    return candidates.front();
}

rt::Task<std::expected<AgentOpener::Chosen, SetupError>> AgentOpener::choose(session::SessionState snapshot) {
    // Keeps the opener alive while this coroutine is suspended, even if the last outside owner
    // lets go.
    auto self = shared_from_this();
    auto listing = client_->send("GET", "/api/user/agents");
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(setup_error(fmt::format("agent list failed: {}", listed.error().text())));

    // The settings are read once and travel with the choice, so the link check, the folder lookup
    // and the adapter programs in open work from the same copy.
    Chosen chosen{env_->settings(), {}, {}, {}};
    const auto marked = mark_agents(member(*listed, "agents"), *env_, chosen.settings.workspace);
    const Json target = snapshot.agent_id;
    // Only records with a string id are left after mark_agents, so a malformed entry cannot match.
    auto record = std::find_if(marked.begin(), marked.end(), [&](const Json& agent) { return member(agent, "id") == target; });
    if (record == marked.end()) co_return std::unexpected(setup_error("this agent is not one of yours"));

    const auto allowed = brands::agent_brands(*record);
    chosen.brand = configured_brand(allowed, snapshot, *record);
    if (!linked(chosen.settings.linked, chosen.brand)) {
        // Falls back to the first allowed brand that is linked: with codex and cursor allowed and
        // only cursor linked, codex gives way to cursor. An agent that names no brands has no
        // fallback and ends as "unlinked".
        auto other = std::find_if(allowed.begin(), allowed.end(),
                                  [&](const std::string& brand) { return linked(chosen.settings.linked, brand); });
        if (other == allowed.end())
            co_return std::unexpected(
                SetupError::make("unlinked", fmt::format("{} is not linked on this computer", chosen.brand)));
        chosen.brand = *other;
    }
    // Model and effort were picked for the snapshot's brand and mean nothing to another. After a
    // switch they stay empty, and resolve_model takes the new brand's first model.
    if (chosen.brand == snapshot.brand) {
        chosen.model = snapshot.model;
        chosen.effort = snapshot.effort;
    }

    // Has to succeed before open_session, which refuses an agent without a token on this computer.
    auto checking = ensure_identity_token(prep_, snapshot.agent_id);
    if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(setup_error(checked.error()));
    if (!snapshot.board_id.empty()) {
        auto joining = join_board(client_, snapshot.agent_id, snapshot.board_id, joined_);
        if (auto joined = co_await std::move(joining); !joined) co_return std::unexpected(setup_error(joined.error()));
    }
    co_return chosen;
}

// Gathers what the first prompt needs. The probe runs first because its result is part of the
// preamble request; the preamble and the replay are then fetched together.
rt::Task<AgentOpener::Inner> AgentOpener::inner(session::SessionState snapshot, std::string language,
                                                std::optional<ResolvedFolder> folder, Json runtime,
                                                chat::replay::Replay replay, std::string model) {
    using namespace rt::asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    std::optional<Json> probe;
    // Without a real folder there is nothing to probe, and the request is built with an empty
    // probe.
    if (folder && folder->path) {
        auto probing = options_.probe(*folder->path, folder->kind);
        probe = co_await std::move(probing);
    }
    Json request = preamble_request(snapshot, language, probe, runtime);
    auto asking = fetch_preamble(client_, std::move(request));
    auto replaying = fetch_replay(client_, std::move(replay), std::move(model), options_.log);
    // Waits for both. An error returned as a value does not cancel the other fetch; only an
    // exception would.
    auto both = co_await (std::move(asking) && std::move(replaying));
    co_return Inner{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
}

// Each step returns early with its own error. Everything up to the lane step leaves the adapters
// alone, so a busy or adopted lane costs no connection.
rt::Task<std::expected<Opened, SetupError>> AgentOpener::open(session::SessionState snapshot,
                                                              chat::replay::Replay replay) {
    using namespace rt::asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    if (snapshot.agent_id.empty()) co_return std::unexpected(SetupError::make("no_identity", "no agent identity"));

    auto choosing = choose(snapshot);
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    const std::string brand = chosen->brand;
    const std::string language = this->language();
    const std::string model = resolve_model(brand, chosen->model);
    const std::string effort = chosen->effort;
    const Json runtime = runtime_description(brand, model, effort, env_->machine_name());

    std::optional<ResolvedFolder> folder;
    {
        auto resolving = resolve_folder(prep_, chosen->settings, snapshot.folder, snapshot.board_repo);
        auto resolved = co_await std::move(resolving);
        // A failed lookup is not fatal here: the opening goes on as if without a folder, and
        // open_session resolves it again and reports the failure if it persists.
        folder = resolved ? std::move(*resolved) : ResolvedFolder{std::nullopt, "scratch"};
    }

    // A lane needs a key, a real folder and a card. If one is missing the key stays empty, no
    // claim is made and no lane is registered at the end.
    std::string lane_key;
    if (!snapshot.lane_key.empty() && folder->path && !snapshot.card_id.empty())
        lane_key = lane::key(snapshot.lane_key, brand, *folder->path);
    std::shared_ptr<LaneClaim> claim;
    if (!lane_key.empty()) {
        // Held until this function returns, because the same claim is needed again to register the
        // new session as the lane's.
        claim = std::make_shared<LaneClaim>(self, lane_key, snapshot.card_id);
        auto stepping = lane_step(claim, snapshot, language, runtime, replay, model);
        auto step = co_await std::move(stepping);
        // Busy ends the opening with an error; adopted ends it with a session that already exists.
        // In neither case is a new one opened.
        if (step.busy) co_return std::unexpected(std::move(*step.busy));
        if (step.adopted) co_return std::move(*step.adopted);
    }

    const auto bins = chosen->settings.bins;
    // Set before connect is called, so that the adapter is looked up with the programs of the
    // settings just read.
    manager_->set_adapter_overrides(bins.claude_acp, bins.codex_acp, bins.antigravity_acp, bins.cursor_cli, bins.grok_cli);
    const agent::RuntimeKey key = agent::RuntimeKey::of(brand, model, effort);
    auto connecting = manager_->connect(key);
    // The folder is passed on only when it has a path; a scratch opening is described without one.
    auto gathering = inner(snapshot, language, folder->path ? folder : std::nullopt, runtime, replay, model);
    auto both = co_await (std::move(connecting) && std::move(gathering));
    auto& connected = std::get<0>(both);
    auto& gathered = std::get<1>(both);
    // Both results are in by now. When both failed, the preamble's error is the one reported.
    if (!gathered.preamble) co_return std::unexpected(setup_error(gathered.preamble.error().text()));
    if (!connected) co_return std::unexpected(setup_error(std::move(connected.error())));
    const Json preamble = std::move(*gathered.preamble);

    SessionRequest request;
    request.agent = snapshot.agent_id;
    request.board = snapshot.board_id;
    request.repository = snapshot.board_repo;
    request.folder = snapshot.folder;
    request.tool_session = snapshot.thread_session_id;
    // Names the worktree after the lane, and the check before registering compares against this
    // same name. A session that stays in its folder asks for none.
    if (!lane_key.empty() && !snapshot.no_worktree) request.lane_folder = lane::folder_name(lane_key);
    const Json& task = member(preamble, "task");
    const std::string task_key = text_or_empty(task, "key");
    // Only a task with a branch is passed on. Without it open_session makes no worktree and gives
    // the tools the "board" scope.
    if (auto branch = text_or_empty(task, "branch"); !branch.empty()) request.task = TaskSpec{task_key, branch};
    request.key = key;
    // open_session drops the worktree for this but keeps the "task" scope, so the task is still
    // passed above.
    request.stay_in_folder = snapshot.no_worktree;

    auto opening = open_session(prep_, std::move(request));
    auto described = co_await std::move(opening);
    if (!described) {
        const std::string& text = described.error();
        // open_session reports plain text, so the kind of failure is read from its wording.
        // Changing those messages can turn a specific kind into a general "setup" error.
        if (re2::RE2::PartialMatch(text, stream::TOOLS_UNREACHABLE()))
            co_return std::unexpected(SetupError::make("tools_unreachable", text));
        if (stream::dead_session_reason(text) == stream::kSignedOut)
            co_return std::unexpected(SetupError::make("signed_out", fmt::format("{}: {}", brand, text)));
        co_return std::unexpected(setup_error(text));
    }
    const Json& d = *described;

    Opened opened;
    opened.session_id = text_or_empty(d, "session_id");
    if (opened.session_id.empty()) co_return std::unexpected(setup_error("agent did not open a session"));
    const Json& modes = member(d, "modes");
    if (const Json& available = member(modes, "availableModes"); available.is_array())
        opened.modes.assign(available.begin(), available.end());
    opened.current_mode = text_or_empty(modes, "currentModeId");
    // An empty report is ignored, so it does not wipe the list an earlier session gave for this
    // brand.
    if (auto live = brands::base_model_ids(member(member(d, "models"), "availableModels")); !live.empty()) {
        std::lock_guard lock(models_mutex_);
        models_live_[brand] = std::move(live);
    }
    // The resolved model is kept when there is one; only an empty one is filled from the session's
    // own list, and that too may leave it empty.
    opened.model = supported_model(model, member(d, "models"));
    opened.brand = brand;
    opened.effort = effort;

    // No call is made when the session is already in the wanted mode. A failure is only logged:
    // the session stays usable in its current mode, and applied_mode remains empty.
    if (auto mode = wanted_mode(snapshot, brand, opened.modes); !mode.empty() && mode != opened.current_mode) {
        auto setting = manager_->set_mode(opened.session_id, mode);
        if (auto set = co_await std::move(setting))
            opened.applied_mode = std::move(mode);
        else
            write_log(fmt::format("agent host: permission level could not be applied: {}", set.error()));
    }

    opened.worktree = d.contains("worktree") ? d["worktree"] : Json();
    opened.preamble = next_task_text(preamble, opened.worktree, text_or_empty(d, "worktree_error"), gathered.replay);
    opened.cwd = text_or_empty(d, "cwd");
    const std::string kind = text_or_empty(d, "cwd_kind");
    // Only a missing or non-string kind becomes "scratch"; an empty string is passed on as it is.
    opened.cwd_kind = kind.empty() && !member(d, "cwd_kind").is_string() ? "scratch" : kind;
    opened.card_key = task_key;

    if (claim && !opened.cwd.empty()) {
        // open_session may hand back a worktree under another name or none at all. Only one whose
        // path is the session's folder and whose last part is the lane's name counts as the lane's
        // own.
        const bool in_lane_worktree = opened.cwd == text_or_empty(opened.worktree, "path") &&
                                      vesparol_common::files::path_text(fs::path(opened.cwd).filename()) ==
                                          lane::folder_name(lane_key);
        // A lane without worktrees lives in the folder itself, so the name check does not apply to
        // it.
        if (snapshot.no_worktree || in_lane_worktree) {
            lane::Lane made;
            made.key = lane_key;
            made.session_id = opened.session_id;
            made.agent_id = snapshot.agent_id;
            made.brand = brand;
            // Records what the session ended up with, not what was asked for: the model after
            // supported_model, and below it the mode actually in force.
            made.model = opened.model;
            made.effort = effort;
            made.folder = opened.cwd;
            made.branch = text_or_empty(opened.worktree, "branch");
            made.modes = opened.modes;
            made.mode = opened.applied_mode.empty() ? opened.current_mode : opened.applied_mode;
            made.card = snapshot.card_id;
            made.folder_lane = snapshot.no_worktree;
            // The manager is told only after the registration is accepted; a session that did not
            // become the lane's stays an ordinary one.
            if (register_lane(*claim, std::move(made))) {
                auto marking = manager_->set_lane(opened.session_id, true);
                co_await std::move(marking);
            }
        }
    }
    co_return opened;
}

}  // namespace vesparol_agent_host::setup
