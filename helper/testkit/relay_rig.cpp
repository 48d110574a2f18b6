/*
 * Runs several agent hosts in one process against one fake workspace, each with its own run time,
 * backend client, scripted agents and log. Records written to the workspace come back over the
 * realtime stream to each computer's feed, which passes them to the chats. The prompts those chats
 * send are answered by a script and noted in one record for the whole rig, while agent updates
 * travel through a channel and a router task to the chat's turn. Taking a computer down follows a
 * fixed order: task handles, then the run time, then the host.
 */
#include "testkit/relay_rig.hpp"

#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

#include "agent-host/src/chat/store.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/rt/channel.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "agent-host/src/host/start.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/wait.hpp"

namespace vesparol_testkit {

namespace rt = vesparol_agent_host::rt;
namespace pb = vesparol_agent_host::pb;
namespace host = vesparol_agent_host::host;
namespace chat = vesparol_agent_host::chat;
namespace core = vesparol_agent_host::relay_core;
using vesparol_agent_host::agent::runtime::AgentEvent;
using vesparol_agent_host::json_read::at;
using vesparol_agent_host::json_read::text_of;
using Json = RigJson;

namespace {

// Index 0 gives "A" and 25 gives "Z"; a rig larger than that would run past the letters.
std::string letter_of(std::size_t index) { return std::string(1, static_cast<char>('A' + index)); }

// The helper id is built as build() sets it in the host's settings: device "dA" has helper "hdA"
// in both places.
Json ready_peer(const std::string& device) {
    return Json{{"device", device},
                {"helper", "h" + device},
                {"away", Json{{"autostart", true}, {"keeps_running", true}, {"keep_awake", true}}}};
}

// Fixed answers for what the host's other parts supply, unless the test scripts them.
class RigSources final : public host::Sources {
public:
    // Copies the test's hooks out of the options, so later calls do not depend on the options
    // object.
    RigSources(std::string device, const RigOptions& options, std::function<std::vector<Json>(const std::string&)> peers)
        : device_(std::move(device)), peers_(std::move(peers)), models_(options.models_live), stage_(options.stage_file) {}

    rt::Task<std::vector<Json>> peers() override { co_return peers_(device_); }
    std::vector<std::string> models_live(std::string brand) override {
        if (models_) return models_(brand);
        return {};
    }
    rt::Task<std::expected<std::string, std::string>> stage_file(std::string, std::string path, std::string) override {
        if (stage_) co_return stage_(path);
        // "/tmp/x/a.png" becomes "attachments/a.png". A path with no slash is kept whole, since
        // npos + 1 wraps to 0.
        co_return "attachments/" + path.substr(path.rfind('/') + 1);
    }
    rt::Task<std::optional<std::string>> work_folder(std::string, std::string) override { co_return std::nullopt; }

private:
    const std::string device_;
    const std::function<std::vector<Json>(const std::string&)> peers_;
    const std::function<std::vector<std::string>(const std::string&)> models_;
    const std::function<std::expected<std::string, std::string>(const std::string&)> stage_;
};

rt::Task<core::Capacity> fixed_capacity(double limit, double running) { co_return core::Capacity{limit, running, 0}; }

// The words "m" followed by digits, in order.
std::string m_tokens(const std::string& text) {
    // The word boundaries matter: "m1, xm3 and m22" gives "m1 m22", as the m in "xm3" does not
    // start a word. The expression is compiled once, on first use.
    static const std::regex token(R"(\bm\d+\b)");
    std::string found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it)
        found += (found.empty() ? "" : " ") + it->str();
    return found;
}

// A message record as the feed hands it on: to the chat that holds its thread through the
// host, or, for a new user message of a thread no chat holds, to a thread chat made for it at
// once, so that every computer of the rig takes part in the claim.
rt::Task<void> dispatch_message(std::shared_ptr<host::Host> held, std::string action, Json record) {
    // Copied out first, because the record may be moved into the host below while the id is still
    // needed to make a chat.
    const std::string session = text_of(at(record, "session"));
    auto finding = held->chat_of_session(session);
    std::shared_ptr<relay::Chat> chat = co_await std::move(finding);
    if (chat) {
        auto handling = held->on_record("ai_chat_messages", std::move(action), std::move(record));
        co_await std::move(handling);
        co_return;
    }
    // Only a new user message naming a session may make a chat. Edits, deletions and messages of
    // other roles in threads that no chat holds are dropped, so an answer written by one computer
    // does not open chats on the others.
    if (action != "create" || at(record, "role") != Json("user") || session.empty()) co_return;
    auto making = held->workspace_chat(session);
    chat = co_await std::move(making);
    // The new chat did not see the record arrive, so it is started from the message's id instead
    // of through on_record.
    auto booting = chat->relay_bootstrap(text_of(at(record, "id")));
    co_await std::move(booting);
}

// A session record reaches the chat that holds it, through the host.
rt::Task<void> dispatch_session(std::shared_ptr<host::Host> held, std::string action, Json record) {
    auto finding = held->chat_of_session(text_of(at(record, "id")));
    std::shared_ptr<relay::Chat> chat = co_await std::move(finding);
    if (!chat) co_return;
    auto handling = held->on_record("ai_chat_sessions", std::move(action), std::move(record));
    co_await std::move(handling);
}

// Handles one event to its end before taking the next, so records reach the host in stream order.
// It ends when the channel closes. Message records pass with whatever action they carry, while
// deletions of sessions are left out here.
rt::Task<void> feed_messages(std::shared_ptr<host::Host> held, rt::Receiver<pb::realtime::Event> events) {
    while (true) {
        auto receiving = events.receive();
        auto event = co_await std::move(receiving);
        if (!event) co_return;
        auto* record = std::get_if<pb::realtime::Event::Record>(&event->value);
        if (!record) continue;
        if (record->collection == "ai_chat_messages") {
            auto dispatching = dispatch_message(held, record->action, record->record);
            co_await std::move(dispatching);
        } else if (record->collection == "ai_chat_sessions" && record->action != "delete") {
            auto dispatching = dispatch_session(held, record->action, record->record);
            co_await std::move(dispatching);
        }
    }
}

// Holds the host weakly, so that the waiting task does not keep it alive; a strong reference is
// taken only while one update is handled. Updates whose agent session belongs to no chat are
// dropped.
rt::Task<void> route_events(std::weak_ptr<host::Host> weak, rt::Receiver<AgentEvent> events) {
    while (true) {
        auto receiving = events.receive();
        auto event = co_await std::move(receiving);
        if (!event) co_return;
        if (auto* barrier = std::get_if<AgentEvent::Barrier>(&event->kind)) {
            // Events are handled one at a time, so by now the updates queued ahead of the barrier
            // are done with. It is answered before the host is looked up, so the waiter is woken
            // even when the host has gone.
            barrier->notify->notify_one();
            continue;
        }
        auto* update = std::get_if<AgentEvent::Update>(&event->kind);
        if (!update) continue;
        auto held = weak.lock();
        if (!held) continue;
        auto finding = held->chat_of_agent_session(text_of(at(update->params, "sessionId")));
        std::shared_ptr<relay::Chat> target = co_await std::move(finding);
        if (!target) continue;
        auto handling = target->turn()->on_update(std::move(update->params));
        co_await std::move(handling);
    }
}

// Any method but "POST" is sent as a PATCH. The result is empty when no answer came at all, so
// callers test it before they read the status.
httplib::Result send(const FakeWorkspace& ws, const std::string& method, const std::string& path, const Json& body) {
    httplib::Client client("127.0.0.1", ws.port());
    const std::string text = body.dump();
    if (method == "POST") return client.Post(path, text, "application/json");
    return client.Patch(path, text, "application/json");
}

}  // namespace

// Who has left the rig, shared by all its computers. A device that went stays listed to the others
// until the window has passed, as a computer that drops out is not missed at once.
struct RelayRig::Presence {
    mutable std::mutex mutex;
    std::function<std::int64_t()> wall;
    std::chrono::milliseconds window{};
    // Devices gone for good, with the wall time they went.
    std::map<std::string, std::int64_t> gone;

    std::vector<Json> filter(std::vector<Json> peers) const {
        const std::int64_t now = wall();
        std::lock_guard lock(mutex);
        std::erase_if(peers, [&](const Json& peer) {
            auto went = gone.find(text_of(at(peer, "device")));
            // With a window of 1000 ms and a device that went at 5000, it is still listed at 5999
            // and dropped at 6000. A window of zero drops it immediately.
            return went != gone.end() && now - went->second >= window.count();
        });
        return peers;
    }
};

// The three lists grow together under one lock, one entry each per prompt, so the same index means
// the same prompt in all of them.
struct RelayRig::Seen {
    std::mutex mutex;
    std::vector<std::string> prompts;
    std::vector<std::pair<std::string, std::string>> by;
    std::vector<std::chrono::steady_clock::time_point> times;
};

// Shortens the waits named here; fields not set keep the relay's own defaults.
relay::Timings RigOptions::fast_relay_timings() {
    relay::Timings timings;
    timings.rank_step = std::chrono::milliseconds(400);
    timings.claim_settle = std::chrono::milliseconds(250);
    timings.claim_retry = std::chrono::milliseconds(200);
    timings.claim_retry_max = std::chrono::milliseconds(1600);
    timings.kickoff_ask_pause = std::chrono::milliseconds(50);
    timings.pickup_pause = std::chrono::milliseconds(100);
    timings.load_backoff = std::chrono::milliseconds(100);
    return timings;
}

std::string RelayRig::device_of(std::size_t index) { return "d" + letter_of(index); }

std::vector<std::string> RelayRig::Computer::lines() const { return log.lines(); }

RelayRig::RelayRig(RigOptions options)
    : options_(std::move(options)), seen_(std::make_shared<Seen>()), presence_(std::make_shared<Presence>()) {
    // Set before the first build, because each host takes its wall clock from here and the peer
    // filter reads it.
    presence_->wall = options_.wall ? options_.wall : std::function<std::int64_t()>(relay::system_ms);
    presence_->window = options_.presence_window;
    ws_.push_changes();
    ws_.add_collection("ai_chat_sessions");
    ws_.add_collection("ai_chat_messages");
    ws_.script_default("GET", "/api/user/agents",
                       Answer::json(Json{{"agents", Json::array({Json{{"id", "a1"}, {"name", "Ada"}}})}}));
    if (!options_.peers) {
        const std::size_t count = options_.computers;
        // By default each computer is told of the whole rig, itself included. The count is
        // captured by value, so the function does not refer back to the rig.
        options_.peers = [count](const std::string&) {
            std::vector<Json> peers;
            for (std::size_t i = 0; i < count; ++i) peers.push_back(ready_peer(device_of(i)));
            return peers;
        };
    }
    // The slots must exist first, as build() stores its result by index. An empty slot stands for
    // a computer that is away.
    computers_.resize(options_.computers);
    for (std::size_t i = 0; i < options_.computers; ++i) build(i);
    // Waits for one registration per computer. Without this, a message posted right after
    // construction could miss a computer that does not follow the stream yet.
    if (options_.feed && !ws_.realtime().wait_for_registrations(options_.computers, std::chrono::seconds(30)))
        throw std::runtime_error("the rig's computers did not all follow the realtime stream");
}

// The task handles go first because the beat, sweep and feed tasks hold the host. The run time is
// stopped before the host is released, so the rig's reference outlasts the work done on it. Slots
// emptied by go_away() are skipped.
RelayRig::~RelayRig() {
    for (auto& computer : computers_) {
        if (!computer) continue;
        computer->beat.reset();
        computer->sweeping.reset();
        computer->feed.reset();
        computer->router.reset();
        computer->stream.reset();
        computer->host->abort_tasks();
        computer->runtime->stop();
        computer->host.reset();
    }
}

// Puts one computer together from nothing, for the constructor and for restart(). The slot is
// filled in the last step, so a throw on the way leaves it empty and not half built.
void RelayRig::build(std::size_t index) {
    auto computer = std::make_unique<Computer>();
    Computer* c = computer.get();
    c->device = device_of(index);
    c->runtime = std::make_unique<rt::Runtime>(rt::RuntimeSizes{2, 4});

    vesparol_agent_host::env::HostSettings settings;
    settings.workspace = ws_.address();
    settings.helper_id = "h" + c->device;
    settings.linked.claude = true;
    c->env->set_settings(settings);
    c->env->set_machine_name("Mac " + letter_of(index));
    // The token is for "a1", the one agent that the workspace's scripted agent list names.
    c->env->put_token(ws_.address(), "a1", "token-a1");

    auto source = FakeSessionSource::minting(ws_, "u1");
    auto connected = block_on(*c->runtime, pb::Pb::connect(ws_.address(), source));
    if (!connected) throw std::runtime_error("the rig could not connect: " + connected.error());
    c->pb = *connected;
    // The filter wraps whatever list the options give, so a device that went away disappears from
    // a test's own peer list too. The shared pointer keeps the presence record alive for as long
    // as the function is.
    auto peers = [listed = options_.peers, presence = presence_](const std::string& device) {
        return presence->filter(listed(device));
    };
    c->facade = std::make_shared<host::Workspace>(c->pb, c->env, std::make_shared<RigSources>(c->device, options_, std::move(peers)));

    const double limit = options_.task_limit;
    const double running = options_.running;
    // The lambda only calls the coroutine, which takes both numbers by value into its own frame;
    // the task therefore does not depend on the lambda staying alive.
    core::Admission admission([limit, running] { return fixed_capacity(limit, running); });
    relay::CtxOptions ctx_options;
    ctx_options.timings = options_.timings;
    ctx_options.limits = options_.limits;
    // Empty clock functions are not passed on, which leaves the relay's defaults in place.
    if (options_.wall) ctx_options.wall = options_.wall;
    if (options_.clock) ctx_options.clock = options_.clock;
    ctx_options.log = c->log.sink();
    c->ctx = relay::Ctx::create(c->device, "Mac " + letter_of(index), "u1", "en", c->facade, std::move(admission),
                                std::move(ctx_options));

    std::shared_ptr<Seen> shared = seen_;
    // One counter numbers the answers of all computers. It is a plain pointer into the rig, valid
    // because the rig stops each run time before its members are destroyed.
    std::atomic<std::uint64_t>* made = &prompts_made_;
    c->agents->script_prompts_with([shared, made, device = c->device, pace = options_.answer_time](const std::string&,
                                                                                                    const std::string& text) {
        {
            std::lock_guard lock(shared->mutex);
            shared->prompts.push_back(text);
            shared->by.emplace_back(device, text);
            shared->times.push_back(std::chrono::steady_clock::now());
        }
        // Taken after the lock is released, so two prompts arriving together may be numbered in
        // another order than they were recorded.
        const std::uint64_t n = ++*made;
        FakeSessionRuntime::ScriptedPrompt prompt;
        // The answer names what was asked: as the rig's third prompt, a text holding m1 and m2 is
        // answered "ok m1 m2 #3". With no such words the middle is empty and two spaces remain.
        prompt.steps.push_back(FakeSessionRuntime::PromptStep{
            pace ? pace() : std::chrono::milliseconds(0),
            Json{{"sessionUpdate", "agent_message_chunk"},
                 {"content", Json{{"type", "text"}, {"text", fmt::format("ok {} #{}", m_tokens(text), n)}}}},
            nullptr});
        prompt.answer = Json{{"stopReason", "end_turn"}};
        return prompt;
    });
    // Counts from zero at each build, so a restarted "dA" opens "dA-s1" again.
    auto opened = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::weak_ptr<FakeSessionRuntime> agents = c->agents;
    const std::string device = c->device;
    c->opener->open_by_default([agents, opened, device](const vesparol_agent_host::session::SessionState&) {
        std::string id = fmt::format("{}-s{}", device, ++*opened);
        // The runtime is told of the session before the opener returns its id, so it knows the
        // session by the time a chat can prompt it.
        if (auto held = agents.lock()) held->hold(id);
        return FakeOpener::Result(opened_session(id));
    });

    // The fake agents and the chat parts send into this one channel, and the router is its single
    // reader.
    auto [sender, receiver] = rt::channel<AgentEvent>();
    c->agents->send_events_to(sender);

    c->parts.store = std::make_shared<chat::store::PbStore>(c->pb);
    c->parts.runtime = c->agents;
    c->parts.opener = c->opener;
    c->parts.turn_api = c->turn_api;
    c->parts.thread_shared = std::make_shared<chat::thread::CreateBudget>(chat::thread::steady_now, std::chrono::milliseconds(200),
                                                                          1000);
    c->parts.events = sender;
    // A plain pointer: the run time must outlive the host's use of these parts, so teardown
    // releases the host before the computer that owns the run time.
    c->parts.tasks = c->runtime.get();
    c->parts.thread_options.timings.debounce = std::chrono::milliseconds(20);
    c->parts.thread_options.timings.gate_retry = std::chrono::milliseconds(50);
    c->parts.thread_options.timings.backoff = {std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                                               std::chrono::milliseconds(200)};
    c->parts.thread_options.timings.final_pass = std::chrono::milliseconds(500);
    c->parts.thread_options.log = c->log.sink();
    c->parts.turn_timings.tick = std::chrono::milliseconds(50);
    c->parts.turn_timings.drain = std::chrono::seconds(2);
    c->parts.turn_timings.persist_pace = std::chrono::milliseconds(50);

    host::HostOptions host_options;
    host_options.log = c->log.sink();
    // The same wall clock as the peer filter, so the host and the presence window agree on the
    // time.
    host_options.wall = presence_->wall;
    if (options_.clock) host_options.monotonic = options_.clock;
    c->host = host::Host::create(c->ctx, c->parts, std::move(host_options));
    c->router.emplace(rt::spawn(*c->runtime, route_events(c->host, std::move(receiver))));

    // The rounds keep to real time whatever clock the relay reads, as the rig's pace is the
    // test's own.
    auto steady = [] { return std::chrono::steady_clock::now(); };
    // An interval of zero starts no rounds, and the test drives them itself through heartbeat()
    // and sweep(). The lambdas hold the host strongly, which is why these handles are dropped
    // before it.
    if (options_.heartbeat.count() > 0)
        c->beat.emplace(rt::spawn(*c->runtime, host::every(options_.heartbeat, false, steady, [held = c->host] {
                                      return held->beat();
                                  })));
    if (options_.sweep.count() > 0)
        c->sweeping.emplace(rt::spawn(*c->runtime, host::every(options_.sweep, false, steady, [held = c->host] {
                                          return held->sweep_messages(false);
                                      })));
    if (options_.feed) {
        // The two collections are the ones feed_messages() acts on. The host already exists here,
        // so the first event has somewhere to go.
        auto [stream, events] = pb::realtime::spawn(c->runtime->executor(), c->pb, {"ai_chat_messages", "ai_chat_sessions"});
        c->stream.emplace(std::move(stream));
        c->feed.emplace(rt::spawn(*c->runtime, feed_messages(c->host, std::move(events))));
    }
    computers_.at(index) = std::move(computer);
}

// Replaces a computer by a fresh one under the same device name, with a new client, log and
// agents. It is not marked as gone, so the presence filter does not hide it meanwhile.
void RelayRig::restart(std::size_t index) {
    // Read before the teardown, so that the wait below can only be met by a new registration:
    // after three, it waits for the fourth.
    const std::size_t registered = options_.feed ? ws_.realtime().registrations().size() : 0;
    tear_down(index);
    build(index);
    if (options_.feed && !ws_.realtime().wait_for_registrations(registered + 1, std::chrono::seconds(30)))
        throw std::runtime_error("the restarted computer did not follow the realtime stream");
}

// Stops a computer for good. The mark is set before the teardown, so the window runs from the
// moment of leaving, and nothing removes it again.
void RelayRig::go_away(std::size_t index) {
    {
        std::lock_guard lock(presence_->mutex);
        presence_->gone[device_of(index)] = presence_->wall();
    }
    tear_down(index);
}

// Keeps the destructor's order for a single computer, then empties the slot. References and
// pointers into that Computer are invalid afterwards.
void RelayRig::tear_down(std::size_t index) {
    Computer& old = computer(index);
    old.beat.reset();
    old.sweeping.reset();
    old.feed.reset();
    old.router.reset();
    old.stream.reset();
    old.host->abort_tasks();
    old.runtime->stop();
    old.host.reset();
    computers_.at(index).reset();
}

bool RelayRig::gone(std::size_t index) const { return !computers_.at(index); }

void RelayRig::heartbeat(std::size_t index) { run(index, computer(index).host->beat()); }

void RelayRig::sweep(std::size_t index) {
    const std::shared_ptr<host::Host>& held = computer(index).host;
    run(index, held->sweep_messages(false));
    // Abandoning the wait would leave the sweep's routing racing whatever the test checks next.
    if (!wait_until([&] { return held->tasks_running() == 0; }, 3 * kEventLimit))
        throw std::runtime_error("the sweep's routing did not end");
}

void RelayRig::add_thread(const std::string& session, Json backend) {
    auto answer = send(ws_, "POST", "/api/collections/ai_chat_sessions/records",
                       Json{{"id", session}, {"user", "u1"}, {"backend", std::move(backend)}});
    if (!answer || answer->status != 200) throw std::runtime_error("the thread could not be made");
}

// A card's thread is named after it: card "c1" gets the session "sc-c1", whose backend names "c1"
// as its card.
void RelayRig::add_card(const std::string& card, Json backend) {
    backend["card"] = card;
    add_thread("sc-" + card, std::move(backend));
}

// The sequence number rises across all threads of the rig, so a later post has the higher number
// whatever its session. An empty `id` is left out, for the workspace to choose one. Returns the
// record as the workspace answered it.
Json RelayRig::post(const std::string& session, const std::string& content, Json extra, const std::string& id) {
    Json body{{"session", session}, {"role", "user"}, {"content", content}, {"seq", ++seq_}, {"extra", std::move(extra)}};
    if (!id.empty()) body["id"] = id;
    auto answer = send(ws_, "POST", "/api/collections/ai_chat_messages/records", body);
    if (!answer || answer->status != 200) throw std::runtime_error("the message could not be posted");
    return Json::parse(answer->body);
}

void RelayRig::patch_session(const std::string& id, Json patch) {
    auto answer = send(ws_, "PATCH", "/api/collections/ai_chat_sessions/records/" + id, patch);
    if (!answer || answer->status != 200) throw std::runtime_error("the session record could not be changed");
}

// A copy of the record as it is now, or null when the workspace has none by that id; later changes
// need a new call.
Json RelayRig::session_record(const std::string& id) const {
    for (const Json& record : ws_.records("ai_chat_sessions"))
        if (record.value("id", "") == id) return record;
    return nullptr;
}

void RelayRig::patch_message(const std::string& id, Json patch) {
    auto answer = send(ws_, "PATCH", "/api/collections/ai_chat_messages/records/" + id, patch);
    if (!answer || answer->status != 200) throw std::runtime_error("the message could not be changed");
}

Json RelayRig::message_record(const std::string& id) const {
    for (const Json& record : ws_.records("ai_chat_messages"))
        if (record.value("id", "") == id) return record;
    return nullptr;
}

std::shared_ptr<relay::Chat> RelayRig::chat_for(std::size_t index, const std::string& session) {
    return run(index, computer(index).host->workspace_chat(session));
}

std::shared_ptr<relay::Chat> RelayRig::card_chat(std::size_t index, const std::string& card, const std::string& board) {
    return run(index, computer(index).host->card_chat(card, board));
}

// Looks only through chats the host already has and makes none, so a test can check that a
// computer did not take one up. `id` is matched with the card's id for a card chat and with the
// session's id for a thread chat; null when neither fits.
std::shared_ptr<relay::Chat> RelayRig::held(std::size_t index, const std::string& id) {
    for (auto& chat : run(index, computer(index).host->chats())) {
        const relay::Surface& surface = chat->surface();
        if (surface.is_card() ? surface.card()->card_id == id : surface.thread()->session_id == id) return chat;
    }
    return nullptr;
}

// A copy taken under the lock, as computers may still be adding prompts. Successive calls can
// therefore see lists of different length.
std::vector<std::pair<std::string, std::string>> RelayRig::prompts_by() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->by;
}

std::vector<std::chrono::steady_clock::time_point> RelayRig::prompt_times() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->times;
}

std::vector<std::string> RelayRig::prompts() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->prompts;
}

}  // namespace vesparol_testkit
