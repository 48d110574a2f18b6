/*
 * Builds the session opener with everything around it under the test's control, and offers short
 * ways to open sessions, end turns and look at what happened. SetUp scripts a workspace in which
 * openings succeed, connects a client, and only then creates the opener from the manager, the
 * client and the host. Tests build a snapshot with chat or task, pass it to open, and compare the
 * result with the request bodies and log lines collected on the way. The probe record and the
 * clock offset are shared with callbacks inside the opener, so the first is guarded by a mutex and
 * the second is atomic.
 */
#pragma once

// The session opener over a fake workspace, fake adapters through the real connection
// manager, an in-memory embedder and a real repository, with a probe that only records what
// it was asked and a lane clock the test moves.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "agent-host/src/setup/opener.hpp"
#include "agent-host/tests/agent/sessions_fixture.hpp"
#include "agent-host/tests/worktree/worktree_fixture.hpp"
#include "testkit/fake_host_env.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/wait.hpp"

namespace vesparol_agent_host::manager_testing {

using vesparol_agent_host_tests::TaskRepo;
using vesparol_testkit::Answer;
using vesparol_testkit::FakeHostEnv;
using vesparol_testkit::FakeWorkspace;
using vesparol_testkit::Recorded;

// The two agents have different tokens, so a session opened with the wrong one can be recognised
// from its parameters.
constexpr std::string_view kA1Token = "vp_agent_one_token";
constexpr std::string_view kA2Token = "vp_agent_two_token";
constexpr std::string_view kAgentsPath = "/api/user/agents";
constexpr std::string_view kPreamblePath = "/v1/ai/assistant/preamble";
constexpr std::string_view kReplayPath = "/v1/ai/assistant/replay";
constexpr std::string_view kRunsPath = "/api/collections/agent_runs/records";
constexpr std::string_view kSettingsRecords = "/api/collections/settings/records";
// The part of a lane's key that comes from the snapshot. The brand and the folder are added by
// lane::key, so one tag can belong to several lanes.
constexpr std::string_view kLaneTag = "fast|gpt|high";

class OpenerFixture : public SessionsFixture {
protected:
    void SetUp() override {
        SessionsFixture::SetUp();
        if (IsSkipped()) return;
        settings_.workspace = ws_.address();
        settings_.linked.claude = true;
        settings_.linked.codex = true;
        host_->set_settings(settings_);
        host_->set_machine_name("studio");
        host_->put_token(ws_.address(), "a1", std::string(kA1Token));
        host_->put_token(ws_.address(), "a2", std::string(kA2Token));
        agents({{{"id", "a1"}, {"agent_acp_brands", {"codex", "claude"}}},
                {{"id", "a2"}, {"agent_acp_brands", {"codex", "claude"}}}});
        ws_.script_default("GET", "/v1/users/me", Answer::json({{"id", "me"}}));
        ws_.script_default("POST", "/v1/boards/*/agents", Answer::json(Json::object()));
        ws_.script_default("POST", "/mcp", Answer::empty(401));
        ws_.script_default("POST", std::string(kPreamblePath), Answer::json({{"preamble", "PRE"}}));
        ws_.script_default("POST", std::string(kReplayPath), Answer::json({{"replay", "REP"}}));
        // Branches are kept by default. With a record present a task opening may still prune
        // worktrees, unlike in a workspace without settings.
        ws_.script_default("GET", std::string(kSettingsRecords),
                           Answer::json({{"items", Json::array({{{"id", "s1"}, {"git_keep_task_branches", true}}})}}));
        ws_.script_default("GET", std::string(kRunsPath), Answer::json(runs({})));
        auto source = vesparol_testkit::FakeSessionSource::minting(ws_, "u1");
        auto client = block_on(runtime_, pb::Pb::connect(ws_.address(), source));
        ASSERT_TRUE(client) << client.error();
        client_ = *client;
        manager();
        // Comes last, because the opener takes manager_ and client_ as they are at this moment.
        make_opener();
    }
    void TearDown() override {
        // The opener goes before held answers are let go, while the workspace, the manager and the
        // log it was built on still exist.
        opener_.reset();
        ws_.release();
    }

    // Replaces opener_ with a fresh one over the same manager, client and host. The new opener
    // starts from the current values of these members.
    void make_opener() {
        setup::OpenerOptions options;
        options.timings.probe_attempt = 2s;
        options.timings.probe_pause = 100ms;
        // A card that finds its lane taken waits up to one second and looks again every 50 ms, so
        // a lane released in that time is picked up, and a test of the busy case costs about a
        // second.
        options.timings.lane_wait = 1s;
        options.timings.lane_retry = 50ms;
        options.probe = [this](fs::path folder, std::string kind) { return probe_task(&probed_, folder, kind); };
        // Real time plus an offset. A test moves lanes towards their idle limit by raising
        // lane_offset_, without sleeping.
        options.clock = [this] { return std::chrono::steady_clock::now() + lane_offset_.load(); };
        options.log = lines_.sink();
        opener_ = setup::AgentOpener::create(manager_, client_, host_, options);
    }
    struct Probed {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> asked;
    };
    // A static coroutine with its arguments by value: the folder and the kind live in its own
    // frame, so they stay valid however late it runs. The lock is never held across a suspension,
    // because the body has none.
    static rt::Task<Json> probe_task(Probed* probed, fs::path folder, std::string kind) {
        std::lock_guard lock(probed->mutex);
        probed->asked.emplace_back(folder.string(), kind);
        co_return Json{{"cwd", folder.string()}, {"kind", kind}};
    }
    // Returns a copy made under the lock, so a test can read it while openings are still running.
    std::vector<std::pair<std::string, std::string>> probed() {
        std::lock_guard lock(probed_.mutex);
        return probed_.asked;
    }

    void agents(Json list) { ws_.script_default("GET", std::string(kAgentsPath), Answer::json({{"agents", std::move(list)}})); }
    // The elements of a braced list are evaluated from left to right, so the size is read before
    // items is moved from. Changing the order would report a total of zero.
    static Json runs(Json items) {
        return {{"page", 1}, {"perPage", 1}, {"totalItems", items.size()}, {"totalPages", 1}, {"items", std::move(items)}};
    }
    void link(bool claude, bool codex) {
        settings_.linked.claude = claude;
        settings_.linked.codex = codex;
        host_->set_settings(settings_);
    }

    // A snapshot without lane key or folder, so it does not take part in warm lanes.
    session::SessionState chat() const {
        session::SessionState s;
        s.agent_id = "a1";
        s.board_id = "b1";
        s.card_id = "c1";
        s.brand = "codex";
        s.purpose = "chat";
        s.level = "";
        return s;
    }
    // The lane key, together with the brand and the folder, places the task on a lane. Tasks for
    // different cards made here all meet on the same one, which is what the lane tests rely on.
    session::SessionState task(const std::string& card = "c1") const {
        auto s = chat();
        s.card_id = card;
        s.purpose = "task";
        s.lane_key = std::string(kLaneTag);
        s.folder = repo_.main_path.string();
        return s;
    }
    // Must be built from the same tag, brand and folder as task(), or lookups by key would miss
    // the lane that the opening made.
    std::string lane_key() const { return lane::key(kLaneTag, "codex", repo_.main_path); }
    // The preamble names a task branch of the card that asks.
    void task_preambles() {
        // The answer is worked out for each request. Card c2 gets the preamble PRE-c2 and the
        // branch task/c2, so a result shows which card it was made for.
        ws_.script_default("POST", std::string(kPreamblePath), [](const Recorded& request) {
            Json body = request.json();
            std::string card = body.value("card_id", "");
            return Answer::json({{"preamble", "PRE-" + card}, {"task", {{"key", card}, {"branch", "task/" + card}}}});
        });
    }

    std::expected<session::Opened, session::SetupError> open(session::SessionState snapshot,
                                                             chat::replay::Replay replay = {}) {
        return block_on(runtime_, opener_->open(std::move(snapshot), std::move(replay)));
    }
    bool turn_done(session::SessionState snapshot, bool ended_well) {
        return block_on(runtime_, opener_->turn_done(std::move(snapshot), ended_well));
    }
    // Bodies come in the order of the recorded requests, so back() is the latest one asked.
    std::vector<Json> bodies(std::string_view method, std::string_view path) const {
        std::vector<Json> out;
        for (const auto& r : ws_.requests(method, path)) out.push_back(r.json());
        return out;
    }
    // Matches whole lines, so a changed wording or number in the log counts as not said.
    bool said(std::string_view line) const {
        auto all = lines_.lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    std::size_t count_said(std::string_view line) const {
        auto all = lines_.lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    bool held_by_manager(const std::string& id) { return block_on(runtime_, manager_->holds(id)); }

    FakeWorkspace ws_;
    env::HostSettings settings_;
    std::shared_ptr<FakeHostEnv> host_ = std::make_shared<FakeHostEnv>();
    std::shared_ptr<pb::Pb> client_;
    vesparol_testkit::LineCollector lines_;
    TaskRepo repo_;
    Probed probed_;
    // Atomic because the clock callback may read it on a runtime thread while the test writes it.
    std::atomic<std::chrono::steady_clock::duration> lane_offset_{std::chrono::steady_clock::duration::zero()};
    std::shared_ptr<setup::AgentOpener> opener_;
};

}  // namespace vesparol_agent_host::manager_testing
