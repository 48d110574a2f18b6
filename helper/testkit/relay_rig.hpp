#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent-host/src/host/host.hpp"
#include "agent-host/src/host/workspace.hpp"
#include "agent-host/src/pb.hpp"
#include "agent-host/src/pb/realtime.hpp"
#include "agent-host/src/relay/chat.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "testkit/fake_host_env.hpp"
#include "testkit/fake_session.hpp"
#include "testkit/fake_session_source.hpp"
#include "testkit/fake_turn.hpp"
#include "testkit/fake_workspace.hpp"
#include "testkit/block_on.hpp"
#include "testkit/log_capture.hpp"

// Several of one person's computers on one fake workspace, each a whole relay: its run time,
// backend client, realtime stream, relay context and workspace facade, the agent host whose
// registry holds its chats, the session fakes that play the agent, an agent-event router to
// the chats' turns, and a feed that hands each new user message to its chat. The person's
// side writes records through the workspace's record API, so every computer hears of them on
// its stream.
namespace vesparol_testkit {

namespace relay = vesparol_agent_host::relay;
using RigJson = vesparol_common::json::Json;

struct RigOptions {
    std::size_t computers = 2;
    // Shortened by default; tests change what they look at.
    relay::Timings timings = fast_relay_timings();
    // Milliseconds since the epoch for every computer's relay; the system clock when empty.
    std::function<std::int64_t()> wall{};
    // The relay's monotonic clock for every computer; the steady clock when empty.
    std::function<relay::Instant()> clock{};
    // The task limit of each computer's admission gate.
    double task_limit = 4;
    // The sessions each gate counts as running already.
    double running = 0;
    // Whether each computer follows the messages on its realtime stream and feeds them to
    // its chats.
    bool feed = true;
    // Each computer's peers: every computer of the rig, all ready, unless changed. A computer
    // gone away leaves the list `presence_window` after it went.
    std::function<std::vector<RigJson>(const std::string& device)> peers{};
    // The models each computer last saw live for a brand; none unless set.
    std::function<std::vector<std::string>(const std::string& brand)> models_live{};
    // How staging a workspace file answers: its staged path or a failure text. Every file
    // stages as "attachments/{its name}" unless set.
    std::function<std::expected<std::string, std::string>(const std::string& path)> stage_file{};
    std::chrono::milliseconds presence_window{1500};
    // How often each computer's host beats its chats; never when zero.
    std::chrono::milliseconds heartbeat{0};
    // How often each computer's host sweeps for missed messages; never when zero.
    std::chrono::milliseconds sweep{0};
    // How long the agent takes to answer each prompt; at once unless set.
    std::function<std::chrono::milliseconds()> answer_time{};
    // How old the marks of other computers may grow; shortened by the recovery tests.
    vesparol_agent_host::relay_core::Limits limits{};

    static relay::Timings fast_relay_timings();
};

class RelayRig {
public:
    struct Computer;

    explicit RelayRig(RigOptions options = {});
    ~RelayRig();
    RelayRig(const RelayRig&) = delete;
    RelayRig& operator=(const RelayRig&) = delete;

    FakeWorkspace& workspace() { return ws_; }
    std::size_t size() const { return computers_.size(); }
    Computer& computer(std::size_t index) { return *computers_.at(index); }
    // "dA", "dB", ...
    static std::string device_of(std::size_t index);

    // ---- The person's side --------------------------------------------------------------------

    // A chat thread's session record.
    void add_thread(const std::string& session, RigJson backend = RigJson{{"kind", "acp"}});
    // A task card's session record.
    void add_card(const std::string& card, RigJson backend = RigJson{{"kind", "acp"}});
    // Posts a user message to the session record; the created record. An empty id lets the
    // workspace choose one.
    RigJson post(const std::string& session, const std::string& content, RigJson extra = RigJson::object(),
                 const std::string& id = "");
    // Changes only the patch's keys of a session record, as another client.
    void patch_session(const std::string& id, RigJson patch);
    RigJson session_record(const std::string& id) const;
    // Changes only the patch's keys of a message record, as another client.
    void patch_message(const std::string& id, RigJson patch);
    RigJson message_record(const std::string& id) const;

    // ---- The computers ------------------------------------------------------------------------

    // The thread chat of the session on a computer, made and loaded when missing.
    std::shared_ptr<relay::Chat> chat_for(std::size_t index, const std::string& session);
    // A card chat, made and loaded when missing.
    std::shared_ptr<relay::Chat> card_chat(std::size_t index, const std::string& card, const std::string& board);
    // The chat a computer holds for the surface id, if any.
    std::shared_ptr<relay::Chat> held(std::size_t index, const std::string& id);
    // Drops the computer without a clean stop and builds it again with the same device id.
    void restart(std::size_t index);
    // Drops the computer for good; the others stop seeing it after the presence window.
    void go_away(std::size_t index);
    bool gone(std::size_t index) const;

    // ---- The host's safety nets, one round at the test's word ----------------------------------

    // One heartbeat round of the computer's host.
    void heartbeat(std::size_t index);
    // One sweep of the computer's host, returned from once the work it handed to the host's
    // own tasks (routing a thread no chat holds) has ended too, so that what the test sees
    // next is the sweep's whole effect.
    void sweep(std::size_t index);

    // Every prompt any computer sent, in no particular order.
    std::vector<std::string> prompts() const;
    // The same with the device of the computer that sent each.
    std::vector<std::pair<std::string, std::string>> prompts_by() const;
    // When each prompt reached the agent, in the order of `prompts()`.
    std::vector<std::chrono::steady_clock::time_point> prompt_times() const;
    // Runs a task on a computer's run time from the test's thread.
    template <class T>
    T run(std::size_t index, vesparol_agent_host::rt::Task<T> task);

private:
    void build(std::size_t index);
    // Ends computer `index` as a crash would: its tasks, its run time and its chats, then the slot.
    void tear_down(std::size_t index);

    // Every prompt sent, kept apart from the computers so that a restart loses none.
    struct Seen;
    RigOptions options_;
    std::shared_ptr<Seen> seen_;
    FakeWorkspace ws_;
    std::atomic<std::uint64_t> prompts_made_{0};
    std::atomic<std::uint64_t> seq_{0};
    std::vector<std::unique_ptr<Computer>> computers_;
    struct Presence;
    std::shared_ptr<Presence> presence_;
};

struct RelayRig::Computer {
    std::string device;
    std::unique_ptr<vesparol_agent_host::rt::Runtime> runtime;
    std::shared_ptr<FakeHostEnv> env = std::make_shared<FakeHostEnv>();
    std::shared_ptr<vesparol_agent_host::pb::Pb> pb;
    std::shared_ptr<FakeSessionRuntime> agents = std::make_shared<FakeSessionRuntime>();
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::shared_ptr<FakeTurnApi> turn_api = std::make_shared<FakeTurnApi>();
    std::shared_ptr<vesparol_agent_host::host::Workspace> facade;
    std::shared_ptr<relay::Ctx> ctx;
    relay::Parts parts;
    LineCollector log;
    // Holds the computer's chats; its heartbeat and sweep are the rig's.
    std::shared_ptr<vesparol_agent_host::host::Host> host;
    std::optional<vesparol_agent_host::pb::realtime::Realtime> stream;
    std::optional<vesparol_agent_host::rt::JoinHandle<void>> feed;
    std::optional<vesparol_agent_host::rt::JoinHandle<void>> router;
    std::optional<vesparol_agent_host::rt::JoinHandle<void>> beat;
    std::optional<vesparol_agent_host::rt::JoinHandle<void>> sweeping;

    std::vector<std::string> lines() const;
};

template <class T>
T RelayRig::run(std::size_t index, vesparol_agent_host::rt::Task<T> task) {
    return block_on(*computer(index).runtime, std::move(task));
}

}  // namespace vesparol_testkit
