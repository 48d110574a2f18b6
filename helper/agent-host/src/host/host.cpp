// The host object, its chat registry and the tasks it owns.
#include "agent-host/src/host/host.hpp"

#include <algorithm>
#include <utility>

#include "agent-host/src/host/presence.hpp"
#include "agent-host/src/worktree/changes.hpp"

namespace vesparol_agent_host::host {

std::shared_ptr<Host> Host::create(std::shared_ptr<relay::Ctx> ctx, relay::Parts parts, HostOptions options) {
    // Filled in before the options move into the const member: `now_ms` calls `wall` without a
    // check, and calling an empty std::function throws.
    if (!options.wall) options.wall = presence::now_ms;
    if (!options.changes) options.changes = agent::changes::answer;
    // The coroutines call `shared_from_this`, which throws unless a shared_ptr owns the host. The
    // constructor is public so that make_shared can reach it; the private Token keeps it from
    // ordinary callers.
    return std::make_shared<Host>(Token{}, std::move(ctx), std::move(parts), std::move(options));
}

Host::Host(Token, std::shared_ptr<relay::Ctx> ctx, relay::Parts parts, HostOptions options)
    : ctx_(std::move(ctx)), parts_(std::move(parts)), options_(std::move(options)) {}

Host::~Host() { abort_tasks(); }

std::int64_t Host::now_ms() const { return options_.wall(); }

void Host::log(std::string_view line) const {
    if (options_.log) options_.log(line);
    else log_line(line);
}

// ---- The chat registry ----------------------------------------------------------------------

rt::Task<std::vector<std::shared_ptr<relay::Chat>>> Host::chats() {
    auto self = shared_from_this();
    auto locking = chats_mutex_.lock();
    auto guard = co_await std::move(locking);
    // Returns a copy, so callers can await between chats without holding the lock; a chat added
    // meanwhile is not in their list.
    co_return chats_;
}

rt::Task<std::shared_ptr<relay::Chat>> Host::chat_of_session(std::string session_id) {
    auto self = shared_from_this();
    // Without this, an empty id would match a chat whose own session id is still empty.
    if (session_id.empty()) co_return nullptr;
    auto listing = chats();
    auto listed = co_await std::move(listing);
    for (auto& chat : listed)
        if (chat->thread()->session_id_now() == session_id) co_return chat;
    co_return nullptr;
}

rt::Task<std::shared_ptr<relay::Chat>> Host::chat_of_agent_session(std::string agent_session_id) {
    auto self = shared_from_this();
    co_return agent_chats_.find(agent_session_id);
}

namespace {

bool host_registry_same_surface(const relay::Surface& a, const relay::Surface& b) {
    if (a.is_card() != b.is_card()) return false;
    // The board does not count: card c1 on board b1 and card c1 on board b2 share one chat.
    if (a.is_card()) return a.card()->card_id == b.card()->card_id;
    return a.thread()->session_id == b.thread()->session_id;
}

}  // namespace

rt::Task<std::shared_ptr<relay::Chat>> Host::chat_for(relay::Surface surface) {
    auto self = shared_from_this();
    std::shared_ptr<relay::Chat> chat;
    {
        // One lock spans the search and the insertion, so two callers asking for the same new
        // surface get the same chat rather than two.
        auto locking = chats_mutex_.lock();
        auto guard = co_await std::move(locking);
        for (auto& held : chats_)
            if (host_registry_same_surface(held->surface(), surface)) {
                chat = held;
                break;
            }
        if (!chat) {
            chat = relay::Chat::create(ctx_, std::move(surface), parts_);
            chats_.push_back(chat);
            // Still under the lock, so the agent-session lookup is given each registry in the
            // order it changed.
            agent_chats_.set_registry(chats_);
        }
    }
    // Outside the lock, so a slow load does not hold up the registry. A chat found above is
    // awaited too, since it is registered before it has loaded.
    auto loading = chat->ensure_loaded();
    co_await std::move(loading);
    co_return chat;
}

rt::Task<std::shared_ptr<relay::Chat>> Host::card_chat(std::string card_id, std::string board_id) {
    return chat_for(relay::Surface{relay::Surface::Card{std::move(card_id), std::move(board_id)}});
}

rt::Task<std::shared_ptr<relay::Chat>> Host::workspace_chat(std::string session_id) {
    return chat_for(relay::Surface{relay::Surface::Thread{std::move(session_id)}});
}

// ---- Sessions in hand -------------------------------------------------------------------------

std::set<std::string> Host::sessions_in_hand() const {
    std::lock_guard lock(in_hand_mutex_);
    return in_hand_;
}

bool Host::take_in_hand(const std::string& id) {
    std::lock_guard lock(in_hand_mutex_);
    // Test and insertion are one step under the lock: of two tasks racing for an id, one gets
    // true.
    return in_hand_.insert(id).second;
}

void Host::let_go(const std::string& id) {
    std::lock_guard lock(in_hand_mutex_);
    in_hand_.erase(id);
}

// ---- Tasks ----------------------------------------------------------------------------------------

void Host::start(rt::Task<void> task) {
    auto handle = rt::spawn(*parts_.tasks, std::move(task));
    std::lock_guard lock(tasks_mutex_);
    // Finished handles are dropped at each start, so the list does not grow for as long as the
    // host lives.
    std::erase_if(tasks_, [](const rt::JoinHandle<void>& held) { return held.is_finished(); });
    tasks_.push_back(std::move(handle));
}

void Host::abort_tasks() {
    std::lock_guard lock(tasks_mutex_);
    // Only asks: the handles stay listed, and `tasks_running` counts them until they have
    // finished.
    for (auto& task : tasks_) task.abort();
}

std::size_t Host::tasks_running() {
    std::lock_guard lock(tasks_mutex_);
    std::erase_if(tasks_, [](const rt::JoinHandle<void>& held) { return held.is_finished(); });
    return tasks_.size();
}

}  // namespace vesparol_agent_host::host
