// Where each agent event goes.
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/agent/records.hpp"
#include "agent-host/src/host/host.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/turn/turn.hpp"

namespace vesparol_agent_host::host {

using agent::runtime::AgentEvent;
using json_read::at;
using json_read::text_of;

namespace {

// The JSON an update or request carries; null for the other kinds.
Json* host_event_payload(AgentEvent& event) {
    if (auto* update = std::get_if<AgentEvent::Update>(&event.kind)) return &update->params;
    if (auto* permission = std::get_if<AgentEvent::Permission>(&event.kind)) return &permission->request;
    if (auto* elicitation = std::get_if<AgentEvent::Elicitation>(&event.kind)) return &elicitation->request;
    return nullptr;
}

// What the consumer reads of a routed update, each object gone through once: the session it
// names, and the mode of a top-level session's mode change (none for any other update, and
// for a sub-agent's, which says nothing of its parent's mode).
struct UpdateFacts {
    const std::string* session = nullptr;
    const std::string* mode = nullptr;
};

UpdateFacts host_update_facts(const Json& routed) {
    UpdateFacts facts;
    if (!routed.is_object()) return facts;
    const Json* update = nullptr;
    bool child = false;
    for (const auto& [key, value] : routed.get_ref<const Json::object_t&>()) {
        if (json_read::is(key, "sessionId")) {
            if (value.is_string()) facts.session = &value.get_ref<const std::string&>();
        } else if (json_read::is(key, "update")) {
            update = &value;
        } else if (json_read::is(key, "childSessionId")) {
            child = true;
        }
    }
    if (child || !facts.session || !update || !update->is_object()) return facts;
    const Json* kind = nullptr;
    const Json* mode = nullptr;
    for (const auto& [key, value] : update->get_ref<const Json::object_t&>()) {
        if (json_read::is(key, "sessionUpdate")) kind = &value;
        else if (json_read::is(key, "currentModeId")) mode = &value;
    }
    // Compared as text: a comparison with the literal would build a JSON value per update.
    if (kind && kind->is_string() && json_read::is(kind->get_ref<const std::string&>(), "current_mode_update") && mode &&
        mode->is_string())
        facts.mode = &mode->get_ref<const std::string&>();
    return facts;
}

// The agent session an event names, read in place; empty when it names none.
std::string_view host_event_session(const Json& payload) {
    const Json& id = at(payload, "sessionId");
    return id.is_string() ? std::string_view(id.get_ref<const std::string&>()) : std::string_view();
}

// Updates taken one after another leave their params here, freed together beside the
// consumer, on the runtime's own executor under its strand: freeing an update's tree costs
// about as much as the rest of its way to its turn. Whatever is left when the channel runs
// dry is freed in place, so an idle host holds no update and wakes no other thread.
class Retired {
public:
    static constexpr std::size_t kBatch = 256;

    explicit Retired(rt::asio::any_io_executor executor) : beside_(beside(std::move(executor))) {}
    Retired(const Retired&) = delete;
    Retired& operator=(const Retired&) = delete;
    ~Retired() { free_here(); }

    void add(Json& params) {
        trees_.push_back(std::move(params));
        if (trees_.size() < kBatch) return;
        rt::asio::post(beside_, [trees = std::move(trees_)]() mutable {
            for (Json& tree : trees) turn::let_go(tree);
        });
        trees_ = {};
        trees_.reserve(kBatch);
    }
    void free_here() noexcept {
        for (Json& tree : trees_) turn::let_go(tree);
        trees_.clear();
    }

private:
    static rt::asio::any_io_executor beside(rt::asio::any_io_executor executor) {
        using ContextExecutor = rt::asio::io_context::executor_type;
        if (const auto* strand = executor.target<rt::asio::strand<ContextExecutor>>()) return strand->get_inner_executor();
        return executor;
    }

    rt::asio::any_io_executor beside_;
    std::vector<Json> trees_;
};

}  // namespace

rt::Task<void> Host::consume_agent_events(rt::Receiver<AgentEvent> events, std::shared_ptr<agent::AgentManager> manager) {
    auto self = shared_from_this();
    const rt::asio::any_io_executor executor = co_await rt::asio::this_coro::executor;
    Retired retired(executor);
    while (true) {
        // What is queued already is taken without a step of the scheduler; only an empty
        // channel suspends the consumer, so a busy agent costs one wake per batch.
        std::optional<AgentEvent> event = events.try_receive();
        if (!event) {
            retired.free_here();
            auto receiving = events.receive();
            event = co_await std::move(receiving);
            if (!event) co_return;
        }
        if (auto* barrier = std::get_if<AgentEvent::Barrier>(&event->kind)) {
            if (barrier->notify) barrier->notify->notify_one();
            continue;
        }
        if (auto* closed = std::get_if<AgentEvent::Closed>(&event->kind)) {
            auto noting = manager->note_runtime_exit(closed->generation);
            std::vector<std::string> carried = co_await std::move(noting);
            auto exiting = on_exit(std::move(carried));
            co_await std::move(exiting);
            continue;
        }
        Json* payload = host_event_payload(*event);
        *payload = manager->route_event(std::move(*payload));
        auto* update = std::get_if<AgentEvent::Update>(&event->kind);
        if (!update) {
            auto handling = on_agent_event(std::move(*event));
            co_await std::move(handling);
            continue;
        }
        // Updates are nearly all an agent sends: each goes to its turn without a coroutine of
        // its own, and a mode change is recorded on the spot while the state lock is free,
        // awaiting it only when the lock is held or waited for. The turn likewise handles the
        // update in this step unless it must wait.
        const UpdateFacts facts = host_update_facts(update->params);
        if (facts.mode && !manager->try_record_mode(*facts.session, *facts.mode)) {
            auto recording = manager->record_mode(*facts.session, *facts.mode);
            co_await std::move(recording);
        }
        // Dropped when no chat holds the session: the update of an unheld session is lost.
        if (auto chat = agent_chats_.find(facts.session ? std::string_view(*facts.session) : std::string_view())) {
            std::optional<rt::Task<void>> rest = chat->turn()->update_now(update->params);
            if (rest) co_await std::move(*rest);
        }
        retired.add(update->params);
    }
}

rt::Task<void> Host::on_agent_event(AgentEvent event) {
    auto self = shared_from_this();
    Json* payload = host_event_payload(event);
    if (!payload) co_return;
    auto chat = agent_chats_.find(host_event_session(*payload));
    if (!chat) {
        std::string session_id(host_event_session(*payload));
        auto answering = answer_unheld(std::move(event), std::move(session_id));
        co_await std::move(answering);
        co_return;
    }
    const auto& turn = chat->turn();
    if (auto* update = std::get_if<AgentEvent::Update>(&event.kind)) {
        auto updating = turn->on_update(std::move(update->params));
        co_await std::move(updating);
    } else if (auto* permission = std::get_if<AgentEvent::Permission>(&event.kind)) {
        auto handling = turn->on_permission(permission->request);
        if (!co_await std::move(handling)) {
            std::string session_id(host_event_session(*payload));
            auto answering = answer_unheld(std::move(event), std::move(session_id));
            co_await std::move(answering);
        }
    } else if (auto* elicitation = std::get_if<AgentEvent::Elicitation>(&event.kind)) {
        auto handling = turn->on_elicitation(elicitation->request);
        if (!co_await std::move(handling)) {
            std::string session_id(host_event_session(*payload));
            auto answering = answer_unheld(std::move(event), std::move(session_id));
            co_await std::move(answering);
        }
    }
}

// A request nobody here will show is answered at once, as cancelled or declined: an adapter
// whose request goes unanswered waits for ever and its prompt never ends. Updates are lost.
rt::Task<void> Host::answer_unheld(AgentEvent event, std::string session_id) {
    auto self = shared_from_this();
    if (auto* permission = std::get_if<AgentEvent::Permission>(&event.kind)) {
        auto answering = parts_.runtime->respond_permission(session_id, text_of(at(permission->request, "requestId")),
                                                            std::nullopt);
        co_await std::move(answering);
    } else if (auto* elicitation = std::get_if<AgentEvent::Elicitation>(&event.kind)) {
        auto answering = parts_.runtime->respond_elicitation(
            session_id, text_of(at(elicitation->request, "requestId")), Json{{"action", "decline"}});
        co_await std::move(answering);
    }
}

rt::Task<void> Host::on_exit(std::optional<std::vector<std::string>> sessions) {
    auto self = shared_from_this();
    auto listing = chats();
    auto listed = co_await std::move(listing);
    for (auto& chat : listed) {
        const std::string id = chat->session()->id();
        const bool carried =
            !sessions || id.empty() || std::find(sessions->begin(), sessions->end(), id) != sessions->end();
        if (!carried) continue;
        auto expiring = chat->turn()->expire_approvals();
        co_await std::move(expiring);
    }
}

}  // namespace vesparol_agent_host::host
