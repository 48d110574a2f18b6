// Answering on a task card: kickoffs with their tuning, lane and automation policy, handing
// a kickoff back, and the turn both surfaces run.
#include <fmt/format.h>

#include "agent-host/src/i18n.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/policy.hpp"
#include "agent-host/src/relay/chat.hpp"
#include "agent-host/src/relay/steps.hpp"
#include "agent-host/src/setup/refusals.hpp"
#include "agent-host/src/stream/prompt.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "agent-host/src/turn/run.hpp"

namespace vesparol_agent_host::relay {

using json_read::at;
using json_read::text_of;
namespace json = vesparol_common::json;

namespace {

// Keys a kickoff's session by lane, model and effort, so one lane asked for with two tunings gives
// two keys: lane "a" with model "m" and no effort gives "a|m|". A message that is no kickoff, or
// names no lane, gives an empty key.
std::string lane_key_of(const Json& message) {
    const std::string lane = text_of(at(message, "lane"));
    if (relay_core::kickoff_of(message).empty() || lane.empty()) return {};
    return fmt::format("{}|{}|{}", lane, text_of(at(message, "model")), text_of(at(message, "effort")));
}

// Turns the code of a failed session opening into the reason sent to defer_kickoff. Codes not
// named here, a second "lane_busy" among them, go out as "tool_failed".
std::string handback_reason(const std::string& code) {
    if (code == "tools_unreachable") return "tools_unreachable";
    if (code == "signed_out" || code == "unlinked") return "signin";
    return "tool_failed";
}

}  // namespace

// Runs one message from tuning to the end of its turn. The tuning comes first, so that ensure
// already finds the model and effort the kickoff asked for. Where no session opens, the method
// returns before run_turn, with the kickoff either deferred to its lane or handed back.
rt::Task<void> Chat::answer_task(std::string prompt, Json message, turn::PrepareGuard prepared) {
    auto self = arc();
    const bool work = vesparol_work(message);
    if (work) {
        auto tuning = apply_kickoff_tuning(message);
        co_await std::move(tuning);
    }
    const std::string kickoff_id = relay_core::kickoff_of(message);
    const std::string cid = chat::thread::cid_of(message);
    // Set for every message, not just kickoffs: one without a lane passes an empty key here.
    session_->with([&](session::SessionState& state) { session::kickoff(state, work, message, lane_key_of(message)); });
    auto ensuring = session_->ensure(agent_brands());
    auto ensured = co_await std::move(ensuring);
    // A busy lane is no failure to show the person: when the service takes the kickoff back, this
    // path ends without a notice in the thread.
    if (!ensured && ensured.error().code == "lane_busy") {
        {
            std::lock_guard lock(relay_mutex_);
            relay_.kickoffs_done.insert(cid);
        }
        // The lane's queue offers the kickoff again; whoever takes it then must find it free.
        auto releasing = Steps::release_claim(self, cid);
        co_await std::move(releasing);
        auto deferring = ctx_->api().defer_kickoff(kickoff_id, "lane_busy");
        auto deferred = co_await std::move(deferring);
        if (deferred) co_return;
        log(fmt::format("agent host: the lane's queue did not take the kickoff back ({}); it runs on its own",
                        deferred.error().text()));
        // The release above took the claim off the message and its cid out of acked; both are put
        // back before the kickoff runs here after all.
        auto claiming = Steps::claim_again(self, cid);
        co_await std::move(claiming);
        // The second ensure would ask for the same busy lane again if the key stayed in the state.
        session_->with([](session::SessionState& state) { session::clear_lane(state); });
        auto again = session_->ensure(agent_brands());
        ensured = co_await std::move(again);
    }
    // Reached by a first failure other than "lane_busy" and by a second failure after the lane was
    // cleared.
    if (!ensured) {
        log(fmt::format("agent host: a relayed session would not open: {}", ensured.error().message));
        auto noting = notice(setup_failed_note(ensured.error()));
        co_await std::move(noting);
        // A message that is no kickoff has nothing to defer; for it the notice is the whole
        // outcome.
        if (!kickoff_id.empty()) {
            auto handing = hand_back(cid, kickoff_id, handback_reason(ensured.error().code));
            co_await std::move(handing);
        }
        co_return;
    }
    auto saying = say_context_restarted(message, *ensured);
    co_await std::move(saying);
    // The message is moved away here, which is why its cid and kickoff id were copied out at the
    // top.
    auto staging = stage_context_files(std::move(message), true);
    Json staged = co_await std::move(staging);
    auto running = run_turn(std::move(prompt), std::move(staged), std::move(prepared));
    co_await std::move(running);
    auto ending = session_->turn_done(turn_->ended_well());
    co_await std::move(ending);
}

// Applies the model and effort a kickoff names, as far as the brand that will run offers them. An
// effort that is not offered is dropped without a word, while a missing model is told to the
// person in the thread.
rt::Task<void> Chat::apply_kickoff_tuning(Json message) {
    auto self = arc();
    const std::string model = text_of(at(message, "model"));
    const std::string effort = text_of(at(message, "effort"));
    if (model.empty() && effort.empty()) co_return;
    const session::SessionState snapshot = session_->get();
    auto agent = ctx_->agent(snapshot.agent_id);
    if (!agent) co_return;
    std::string brand = brands::run_brand(*agent, model);
    // The brand is switched before the lists are read, because the requested model may belong to
    // another brand of the same agent and would be looked up in the wrong list.
    if (!brand.empty() && brand != session_->brand()) {
        auto switching = set_config(brand, std::nullopt, std::nullopt);
        co_await std::move(switching);
    }
    if (brand.empty()) brand = session_->brand();
    const std::vector<std::string> options = model_options(brand);
    const std::vector<std::string> efforts = brands::efforts(brand);
    std::optional<std::string> taken_model;
    std::optional<std::string> taken_effort;
    // Only listed values are taken. With options "a" and "b", a wish for "c" leaves taken_model
    // empty; a valid effort beside it is still applied, and the notice below follows.
    if (!model.empty() && std::ranges::find(options, model) != options.end()) taken_model = model;
    if (!effort.empty() && std::ranges::find(efforts, effort) != efforts.end()) taken_effort = effort;
    if (taken_model || taken_effort) {
        auto configuring = set_config(std::nullopt, taken_model, taken_effort);
        co_await std::move(configuring);
    }
    if (model.empty() || taken_model) co_return;
    const std::string tool = std::string(setup::tool_name(brand).value_or(brand));
    log(fmt::format("agent host: a kickoff asked for {}, which {} here does not offer", model, tool));
    // Read after set_config, so the notice names the model the session really stands on. An empty
    // name means none is set, and the wording for the tool's default is used.
    const std::string used = session_->get().model;
    std::string text = used.empty()
                           ? i18n::t(ctx_->locale(), "card_chat.kickoff_model_unavailable_default",
                                     {{"tool", tool}, {"model", model}})
                           : i18n::t(ctx_->locale(), "card_chat.kickoff_model_unavailable",
                                     {{"tool", tool}, {"model", model}, {"used", used}});
    auto noting = notice(std::move(text));
    co_await std::move(noting);
}

// Gives a kickoff back to the service with a reason. The cid enters kickoffs_done and the claim is
// released before the service is asked, so that whoever is offered the kickoff next finds it free.
// A refused deferral is only logged.
rt::Task<void> Chat::hand_back(std::string cid, std::string kickoff_id, std::string reason) {
    auto self = arc();
    {
        std::lock_guard lock(relay_mutex_);
        relay_.kickoffs_done.insert(cid);
    }
    auto releasing = Steps::release_claim(self, cid);
    co_await std::move(releasing);
    auto deferring = ctx_->api().defer_kickoff(kickoff_id, reason);
    auto deferred = co_await std::move(deferring);
    if (!deferred) log(fmt::format("agent host: could not hand the kickoff back: {}", deferred.error().text()));
}

// Takes this computer's claim off a message, first on the local row and then on the stored record.
// The record is read afresh, since another computer may have claimed it in the meantime, and only
// a claim bearing this device is removed.
rt::Task<void> Chat::Steps::release_claim(std::shared_ptr<Chat> chat, std::string cid) {
    const std::string& own = chat->ctx_->device();
    std::string record;
    bool held = false;
    {
        auto locking = chat->thread_->lock();
        auto state = co_await std::move(locking);
        if (Json* row = state->find_mut(cid)) {
            held = text_of(at(at(*row, "relay_claim"), "device")) == own;
            if (held) {
                // Both copies are changed only under a claim of our own; a row claimed by another
                // device stays as it is and ends the work below.
                row->erase("relay_claim");
                state->mark_stored(cid);
            }
        }
        record = state->record_of(cid);
        // The relay mutex is taken inside the thread's lock here. Taking the two in the opposite
        // order elsewhere could deadlock.
        std::lock_guard lock(chat->relay_mutex_);
        // Dropped even when no claim was held, so recheck no longer passes the message over as
        // acknowledged.
        chat->relay_.acked.erase(cid);
    }
    if (!held || record.empty()) co_return;
    auto reading = chat->ctx_->api().message(record);
    auto read = co_await std::move(reading);
    if (!read) co_return;
    // The update sends the whole extra object, so it starts from the stored one to keep the other
    // keys in it.
    Json extra = at(*read, "extra").is_object() ? at(*read, "extra") : Json::object();
    if (text_of(at(at(extra, "relay_claim"), "device")) != own) co_return;
    extra.erase("relay_claim");
    auto writing = chat->ctx_->api().update_message(record, Json{{"extra", std::move(extra)}});
    co_await std::move(writing);
}

// Undoes release_claim when the kickoff stays here after all: writes the claim anew, copies it to
// the local row if that still exists, and marks the cid acknowledged, which keeps recheck from
// taking the message up a second time.
rt::Task<void> Chat::Steps::claim_again(std::shared_ptr<Chat> chat, std::string cid) {
    auto writing = write_claim(chat, cid, true);
    ClaimTry one = co_await std::move(writing);
    auto locking = chat->thread_->lock();
    auto state = co_await std::move(locking);
    if (Json* row = state->find_mut(cid)) {
        (*row)["relay_claim"] = one.claim;
        state->mark_stored(cid);
    }
    std::lock_guard lock(chat->relay_mutex_);
    chat->relay_.acked.insert(cid);
}

// Runs the composed prompt under the kickoff's policy and, if the turn comes back Quiet, puts a
// generic failure line in the thread so that the message is not left without any reply.
rt::Task<void> Chat::run_turn(std::string prompt, Json message, turn::PrepareGuard prepared) {
    auto self = arc();
    const session::SessionState snapshot = session_->get();
    std::string brand;
    if (auto agent = ctx_->agent(snapshot.agent_id)) brand = brands::run_brand(*agent, "");
    if (brand.empty()) brand = session_->brand();
    // A reference into message, so the prompt has to be composed before message is moved into the
    // policy call.
    const Json& refs = at(message, "context_refs");
    std::string composed = stream::compose_prompt(prompt, refs);
    policy::KickoffRun run{session_, thread_, brand, ctx_->locale(), [ctx = ctx_](std::string_view line) { ctx->log(line); }};
    auto running = policy::with_kickoff_policy(std::move(message), std::move(run), turn_->run(std::move(composed)));
    const turn::Outcome outcome = co_await std::move(running);
    prepared.release();
    if (outcome != turn::Outcome::Quiet) co_return;
    // Read again because the session may have changed during the turn; the reply is signed with
    // the agent that stands there now.
    const session::SessionState after = session_->get();
    Json by = Json::object();
    by["kind"] = "acp";
    by["agent"] = after.agent_id;
    by["name"] = after.agent_name;
    by["machine"] = ctx_->machine();
    Json fallback = Json::object();
    fallback["role"] = "assistant";
    fallback["by"] = std::move(by);
    fallback["content"] = i18n::t(ctx_->locale(), turn::kGenericFailureKey);
    auto locking = thread_->lock();
    auto state = co_await std::move(locking);
    state->rows.push_back(std::move(fallback));
}

}  // namespace vesparol_agent_host::relay
