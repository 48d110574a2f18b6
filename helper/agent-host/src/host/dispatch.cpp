// What each realtime record change means for this computer.
#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "agent-host/src/host/host.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/relay_core.hpp"

namespace vesparol_agent_host::host {

using json_read::at;
using json_read::text_of;

namespace {

// The text elements of an array field, others skipped.
std::vector<std::string> host_dispatch_texts(const Json& list) {
    std::vector<std::string> texts;
    if (!list.is_array()) return texts;
    for (const Json& item : list)
        if (item.is_string()) texts.push_back(item.get<std::string>());
    return texts;
}

// Keeps the order in which folders were first added. Paths are compared as written, not looked up
// on disk, so "/a/b" and "/a/./b" both stay.
void host_dispatch_add_folder(std::vector<std::filesystem::path>& folders, std::filesystem::path folder) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
}

}  // namespace

// Releases a session id claimed with take_in_hand. Build it only after that call returned true, or
// it would let go of a claim another task holds. As a local of a coroutine it covers every early
// co_return and exception, and its shared handle keeps the host alive until let_go has run. It
// cannot be copied, since a copy would release the id twice.
class Host::InHand {
public:
    InHand(std::shared_ptr<Host> host, std::string id) : host_(std::move(host)), id_(std::move(id)) {}
    InHand(const InHand&) = delete;
    InHand& operator=(const InHand&) = delete;
    ~InHand() { host_->let_go(id_); }

private:
    std::shared_ptr<Host> host_;
    std::string id_;
};

// The arguments are taken by value and self is held because both must outlast the suspensions
// below. Reactions of chats that already exist are awaited here; work for a session without a
// chat, and answers to change requests, are passed to start instead and not awaited.
rt::Task<void> Host::on_record(std::string collection, std::string action, Json record) {
    auto self = shared_from_this();
    if (collection == "agent_runs" || collection == "card_questions") {
        auto finding = chats_of_card(text_of(at(record, "card")));
        auto found = co_await std::move(finding);
        // Several chats may belong to one card. They react one after another, and action and
        // record are not moved because the next chat needs them too.
        for (auto& chat : found) {
            if (collection == "agent_runs") {
                auto reacting = chat->turn()->on_run_record(action, record);
                co_await std::move(reacting);
            } else {
                auto reacting = chat->turn()->on_question_record(record);
                co_await std::move(reacting);
            }
        }
        co_return;
    }
    if (collection == "ai_chat_messages") {
        auto finding = chat_of_session(text_of(at(record, "session")));
        auto chat = co_await std::move(finding);
        if (chat) {
            auto handling = chat->on_message_event(std::move(action), std::move(record));
            co_await std::move(handling);
        } else if (action == "create") {
            // Only a new message can bring up a chat; an update or deletion in a session without
            // one is dropped.
            start(route(std::move(record)));
        }
        co_return;
    }
    if (collection == "ai_chat_sessions") {
        const std::string id = text_of(at(record, "id"));
        if (action == "delete") {
            auto dropping = drop_thread(id);
            co_await std::move(dropping);
            co_return;
        }
        auto finding = chat_of_session(id);
        auto chat = co_await std::move(finding);
        if (chat) {
            auto refreshing = refresh_session(std::move(chat), std::move(record));
            co_await std::move(refreshing);
        } else if (relay_core::control_for(record, ctx_->device(), now_ms(), ctx_->limits())) {
            // Without a chat, a session record matters only when control_for finds something in it
            // for this computer.
            start(adopt_for_control(std::move(record)));
        }
        co_return;
    }
    if (collection == "agent_change_requests" && action == "create") {
        const Json& device = at(record, "device");
        const Json& user = at(record, "user");
        // The type checks come first because get_ref throws on a value that is not a string. Both
        // references point into the record, so they are used up before it is moved. A request for
        // another computer or user is ignored.
        if (device.is_string() && device.get_ref<const std::string&>() == ctx_->device() && user.is_string() &&
            user.get_ref<const std::string&>() == ctx_->user())
            start(answer_changes(std::move(record)));
    }
}

rt::Task<std::vector<std::shared_ptr<relay::Chat>>> Host::chats_of_card(std::string card_id) {
    auto self = shared_from_this();
    std::vector<std::shared_ptr<relay::Chat>> matching;
    // An empty id would otherwise be compared with the cards of all chats; a record without a card
    // concerns none of them.
    if (card_id.empty()) co_return matching;
    auto listing = chats();
    auto listed = co_await std::move(listing);
    for (auto& chat : listed) {
        const relay::Surface::Card* card = chat->surface().card();
        if (card && card->card_id == card_id) matching.push_back(chat);
    }
    co_return matching;
}

rt::Task<void> Host::refresh_session(std::shared_ptr<relay::Chat> chat, Json record) {
    auto self = shared_from_this();
    {
        auto locking = chat->thread()->lock();
        auto state = co_await std::move(locking);
        // The chat was looked up before this lock was taken and may have changed sessions since,
        // so the id is compared again and a record for another session is dropped.
        if (state->session_id.empty() || state->session_id != text_of(at(record, "id"))) co_return;
        // Copied, not moved, because on_session gets the record next. That call comes after the
        // block, when the state's lock is released.
        state->session = record;
    }
    auto reacting = chat->on_session(std::move(record));
    co_await std::move(reacting);
}

rt::Task<void> Host::drop_thread(std::string session_id) {
    auto self = shared_from_this();
    auto finding = chat_of_session(session_id);
    auto chat = co_await std::move(finding);
    if (!chat) co_return;
    {
        auto locking = chats_mutex_.lock();
        auto guard = co_await std::move(locking);
        // The list and the agent-session table change under one lock, so they agree. Without the
        // second step the table would still hold the chat and could go on finding it. The local
        // handle keeps the chat alive for close, which is awaited after the lock is released.
        std::erase(chats_, chat);
        agent_chats_.set_registry(chats_);
    }
    auto closing = chat->close();
    co_await std::move(closing);
}

rt::Task<void> Host::adopt_for_control(Json record) {
    auto self = shared_from_this();
    const std::string id = text_of(at(record, "id"));
    // One task at a time works on a session: a second record arriving meanwhile ends here. route
    // claims the same ids, so adopting a session and routing a message into it exclude each other
    // as well.
    if (id.empty() || !take_in_hand(id)) co_return;
    InHand held(self, id);
    const Json backend = at(record, "backend");
    auto serving = ctx_->serves_thread(backend);
    if (!co_await std::move(serving)) co_return;
    std::shared_ptr<relay::Chat> chat;
    const std::string card = text_of(at(backend, "card"));
    if (!card.empty()) {
        // The session names only the card, while card_chat also needs the board, so the card is
        // read first. A failed read or a card without a board ends the attempt.
        auto reading = ctx_->api().card(card);
        auto read = co_await std::move(reading);
        if (!read) co_return;
        const std::string board = text_of(at(*read, "board"));
        if (board.empty()) co_return;
        auto making = card_chat(card, board);
        chat = co_await std::move(making);
    } else {
        auto making = workspace_chat(id);
        chat = co_await std::move(making);
    }
    auto naming = chat->thread()->session_id();
    const std::string mirrored = co_await std::move(naming);
    // The chat may have existed already, on a different session. With the record's id "s2" and the
    // chat still on "s1" it is reloaded; when the ids are equal nothing is left to do.
    if (mirrored == id) co_return;
    auto reloading = chat->reload();
    co_await std::move(reloading);
}

rt::Task<void> Host::route(Json message) {
    auto self = shared_from_this();
    const std::string session = text_of(at(message, "session"));
    if (session.empty() || at(message, "role") != "user") co_return;
    if (!take_in_hand(session)) co_return;
    // Held until route_session has finished, because that is awaited inside this scope.
    InHand held(self, session);
    auto routing = route_session(session, std::move(message));
    co_await std::move(routing);
}

rt::Task<void> Host::route_session(std::string session_id, Json message) {
    auto self = shared_from_this();
    auto reading = ctx_->api().session(session_id);
    auto read = co_await std::move(reading);
    if (!read) co_return;
    const Json backend = at(*read, "backend");
    if (!backend.is_object()) co_return;
    const Json& extra = at(message, "extra");
    const Json& push = at(extra, "kickoff_push");
    // A kickoff counts as pushed only when the flag is truthy and kickoff_push is a non-empty
    // string. Such a message skips the ownership test below but must still pass can_serve_thread.
    const bool pushed_kickoff = vesparol_common::json::truthy(at(extra, "kickoff")) && push.is_string() &&
                                !push.get_ref<const std::string&>().empty();
    if (!pushed_kickoff &&
        !relay_core::host_owns_session(backend, at(*read, "relay_seen"), ctx_->device(), now_ms(), ctx_->limits()))
        co_return;
    if (!relay_core::can_serve_thread(backend, ctx_->owned_ids())) {
        // The owned ids may be out of date, so a refusal leads to one fresh read of the agents,
        // and the second test decides.
        auto refreshing = ctx_->read_agents();
        co_await std::move(refreshing);
        if (!relay_core::can_serve_thread(backend, ctx_->owned_ids())) co_return;
    }
    const std::string message_id = text_of(at(message, "id"));
    std::shared_ptr<relay::Chat> chat;
    const std::string card = text_of(at(backend, "card"));
    if (!card.empty()) {
        auto reading_card = ctx_->api().card(card);
        auto card_record = co_await std::move(reading_card);
        if (!card_record) co_return;
        const std::string board = text_of(at(*card_record, "board"));
        if (board.empty()) co_return;
        auto making = card_chat(card, board);
        chat = co_await std::move(making);
    } else if (at(backend, "kind") == "acp") {
        auto making = workspace_chat(session_id);
        chat = co_await std::move(making);
    } else {
        // A session with no card is served only when its kind is "acp".
        co_return;
    }
    auto booting = chat->relay_bootstrap(message_id);
    co_await std::move(booting);
}

rt::Task<std::vector<std::filesystem::path>> Host::folders_of_card(std::string card_id) {
    auto self = shared_from_this();
    std::vector<std::filesystem::path> folders;
    // A request without a card names no task: no chat's folder is its, least of all a
    // thread chat's, whose conversation has nothing to do with it.
    if (card_id.empty()) co_return folders;
    auto listing = chats();
    auto listed = co_await std::move(listing);
    for (auto& chat : listed) {
        const relay::Surface::Card* card = chat->surface().card();
        if (!card || card->card_id != card_id) continue;
        // One snapshot supplies both the folder and its kind, so the two belong together. Chats
        // without a folder or with a scratch one add nothing, and two chats in the same folder add
        // it once.
        const session::SessionState snapshot = chat->session()->get();
        if (!snapshot.cwd.empty() && snapshot.cwd_kind != "scratch") host_dispatch_add_folder(folders, snapshot.cwd);
    }
    co_return folders;
}

rt::Task<void> Host::answer_changes(Json record) {
    auto self = shared_from_this();
    const std::string id = text_of(at(record, "id"));
    const std::vector<std::string> keys = host_dispatch_texts(at(record, "keys"));
    const std::vector<std::string> places = host_dispatch_texts(at(record, "places"));
    auto collecting = folders_of_card(text_of(at(record, "card")));
    std::vector<std::filesystem::path> folders = co_await std::move(collecting);
    const std::vector<std::string> computers = relay_core::computer_keys(ctx_->device(), ctx_->api().helper_id());
    const std::string picked = relay_core::pick_folder(at(record, "folders"), computers);
    auto resolving = ctx_->api().work_folder(text_of(at(record, "board")), picked);
    // The folder picked from the request comes after those of the chats and is not added twice. If
    // it cannot be resolved, the chats' folders are used alone.
    if (auto resolved = co_await std::move(resolving)) host_dispatch_add_folder(folders, *resolved);
    Json body;
    try {
        // The closure owns its copies of the function and the lists, so it does not depend on this
        // coroutine's locals while it runs.
        auto answering = parts_.tasks->blocking(
            [changes = options_.changes, folders = std::move(folders), keys, places] { return changes(folders, keys, places); });
        body = co_await std::move(answering);
    } catch (const std::exception& failure) {
        // A failure becomes an answer too, so the request still gets a reply that carries the
        // error text.
        body = Json::object();
        body["status"] = "failed";
        body["message"] = failure.what();
    }
    auto sending = ctx_->api().answer_changes(id, std::move(body));
    auto sent = co_await std::move(sending);
    // An answer that could not be sent is only logged; it is not tried again here.
    if (!sent) log(fmt::format("agent host: a task's changes did not reach the server: {}", sent.error().message));
}

}  // namespace vesparol_agent_host::host
