// What reaches the running turn from outside its own prompt: the person's answer to an ask
// card given in the workspace, and a message written while the agent works.
//
// A card is answered once. Whoever answers it marks it "sending" in the same hold of the
// thread's lock in which it found the card undecided and not sending, so a remote answer and
// a steered message that meet on one card give the agent one response.
#include <fmt/format.h>

#include "agent-host/src/ask/ask.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/turn/turn.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::turn {

using json_read::at;
using json_read::text_of;
namespace json = vesparol_common::json;

namespace {

constexpr std::string_view kSteerBlock =
    "<steer>\nThe person you are working with added this while you work. Fold it into the task you are on. Do not "
    "start over, and do not treat it as a new task.\n</steer>\n\n";
constexpr std::string_view kRedirectBlock =
    "<redirect>\nThe person wrote this instead of answering your questions. They did not skip them: do what it says, "
    "then ask again what is still open, unless it tells you to stop asking.\n</redirect>\n\n";

// An ask card whose agent request still waits and that nobody answers yet.
bool open_ask_card(const Json& row) {
    return at(row, "kind") == Json("ask") && json::truthy(at(row, "acp")) && !json::truthy(at(row, "decided")) &&
           !json::truthy(at(row, "sending")) && !text_of(at(at(row, "state"), "request_id")).empty();
}

struct SteerCard {
    std::string cid;
    std::string request_id;
    Json ask;
};

}  // namespace

rt::Task<void> Turn::resolve_ask(std::string cid, std::optional<Json> answers) {
    auto self = shared_from_this();
    std::string request_id;
    Json response;
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        Json* card = state->find_mut(cid);
        if (!card || !open_ask_card(*card)) co_return;
        request_id = text_of(at(at(*card, "state"), "request_id"));
        if (answers) {
            response = Json::object();
            response["action"] = "accept";
            response["content"] = ask::elicitation_content(at(*card, "ask"), *answers);
        } else {
            response = Json{{"action", "decline"}};
        }
        (*card)["sending"] = true;
    }
    auto responding = session_->respond_elicitation(request_id, std::move(response));
    auto sent = co_await std::move(responding);
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        if (Json* card = state->find_mut(cid)) {
            if (!json::truthy(at(*card, "decided"))) {
                if (sent) {
                    (*card)["decided"] = answers ? "answered" : "declined";
                    (*card)["answers"] = answers ? *answers : Json(nullptr);
                } else {
                    (*card)["decided"] = "expired";
                }
            }
            card->erase("sending");
            (*card)["state"] = nullptr;
        }
    }
    thread_->persist();
    publish();
}

rt::Task<bool> Turn::steer(Json message) {
    auto self = shared_from_this();
    const std::string text = vesparol_common::text::trim(text_of(at(message, "content")));
    if (text.empty()) co_return false;
    if (!session_->get().busy) co_return false;
    if (is_stopped()) co_return false;

    std::vector<SteerCard> cards;
    {
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        for (Json& row : state->rows) {
            if (!open_ask_card(row)) continue;
            row["sending"] = true;
            cards.push_back(SteerCard{text_of(at(row, "cid")), text_of(at(at(row, "state"), "request_id")), at(row, "ask")});
        }
    }
    mark_rotate();

    std::optional<Json> answers;
    std::string prompt;
    if (cards.empty()) {
        prompt = fmt::format("{}{}", kSteerBlock, text);
    } else {
        prompt = fmt::format("{}{}", kRedirectBlock, text);
        answers = ask::redirect_answers(cards.back().ask, prompt);
    }
    bool steered = false;
    if (cards.empty() || !answers) {
        auto sending = session_->steer(prompt);
        auto outcome = co_await std::move(sending);
        steered = outcome && *outcome == "injected";
    } else {
        steered = true;
    }
    if (steered) note_activity();

    if (!steered) {
        // Nothing reached the agent: the cards wait for the person as before.
        if (!cards.empty()) {
            auto locking = thread_->lock();
            auto state = co_await std::move(locking);
            for (const SteerCard& card : cards)
                if (Json* row = state->find_mut(card.cid)) row->erase("sending");
        }
        co_return false;
    }
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const SteerCard& card = cards[i];
        Json response;
        if (answers && i + 1 == cards.size()) {
            response = Json::object();
            response["action"] = "accept";
            response["content"] = ask::elicitation_content(card.ask, *answers);
        } else {
            response = Json{{"action", "decline"}};
        }
        auto responding = session_->respond_elicitation(card.request_id, std::move(response));
        auto sent = co_await std::move(responding);
        auto locking = thread_->lock();
        auto state = co_await std::move(locking);
        if (Json* row = state->find_mut(card.cid)) {
            if (!json::truthy(at(*row, "decided"))) {
                (*row)["decided"] = sent ? "steer" : "expired";
                (*row)["state"] = nullptr;
            }
            row->erase("sending");
        }
    }
    if (!cards.empty()) {
        thread_->persist();
        publish();
    }
    co_return true;
}

}  // namespace vesparol_agent_host::turn
