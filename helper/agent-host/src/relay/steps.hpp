#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent-host/src/relay/chat.hpp"

// The chat's own steps, shared by its source files and not for use outside the relay. Each
// takes the chat as a strong handle, which it holds while it runs.
namespace vesparol_agent_host::relay {

// One message of a claim: what was written on its record and how it came out.
struct ClaimTry {
    ClaimTry() = default;
    explicit ClaimTry(std::string cid, Chat::Claim result = Chat::Claim::Uncertain) : cid(std::move(cid)), result(result) {}

    std::string cid;
    std::string record;  // empty: the message is not stored yet
    Json claim = nullptr;
    Chat::Claim result = Chat::Claim::Uncertain;
    bool read_back = false;  // written, and waits to be read back
};

struct Chat::Steps {
    // Whether the thread's row of `cid` may be taken: untaken, or its claim is orphaned.
    static bool takeable_in(const Chat& chat, const chat::thread::State& state, std::string_view cid);
    static rt::Task<bool> takeable_now(std::shared_ptr<Chat> chat, std::string cid);

    // The cids an attempt carries: its message's, then its group's.
    static std::vector<std::string> cids_of(const Json& message, const Group& group);
    // Takes out of flight those of `cids` that are no longer takeable here, or all of them
    // when `ours` is false (this computer may not take them now); a cid that another attempt
    // is taking stays for that attempt.
    static rt::Task<void> end_flight(std::shared_ptr<Chat> chat, std::vector<std::string> cids, bool ours);
    static rt::Task<void> mark_waiting(std::shared_ptr<Chat> chat, std::string cid);
    static rt::Task<bool> claim_in_rank(std::shared_ptr<Chat> chat, Json message, Group group, bool kickoff, bool seen);
    static rt::Task<void> take_or_hand_back(std::shared_ptr<Chat> chat, Json message, Group group, std::string key);

    // Whether the record's "extra" as read leaves the message free for this computer: not
    // withdrawn, and no claim, this computer's own or an orphaned one. Another computer's
    // live claim is noted on the row.
    static rt::Task<bool> free_claim(std::shared_ptr<Chat> chat, std::string cid, Json extra);
    // Whether a session read lets this computer serve the thread (a failed read does).
    static rt::Task<bool> serves_record(std::shared_ptr<Chat> chat);
    // Reads the message and writes this computer's claim into its "extra".
    static rt::Task<ClaimTry> write_claim(std::shared_ptr<Chat> chat, std::string cid, bool alone);
    static rt::Task<ClaimTry> read_back(std::shared_ptr<Chat> chat, ClaimTry one);
    // The service's word on a kickoff.
    static rt::Task<Claim> ask_kickoff(std::shared_ptr<Chat> chat, std::string cid, std::string kickoff_id);
    // Claims the group's messages; each comes back won, lost or uncertain.
    static rt::Task<std::vector<ClaimTry>> claim_group(std::shared_ptr<Chat> chat, std::vector<Json> members,
                                                       std::string kickoff_id);
    // Records the won claims on the rows and moves their cids to `acked`; `placed` marks a
    // message steered into the running turn, which its record then says too.
    static rt::Task<void> ack(std::shared_ptr<Chat> chat, std::vector<ClaimTry> won, bool placed = false);
    // Tries a claim whose outcome was not known again later, while the message is takeable.
    static void retry_later(const std::shared_ptr<Chat>& chat, const std::string& cid);
    static rt::Task<void> retry_claim(std::shared_ptr<Chat> chat, std::string cid, std::chrono::milliseconds pause);
    // Removes this computer's claim from the row and its record, and the cid from `acked`.
    static rt::Task<void> release_claim(std::shared_ptr<Chat> chat, std::string cid);
    // Whether the row carries this computer's claim of this run and was not placed: a message
    // claimed for steering that did not reach the agent, which the next catch-up answers.
    static bool held_here(const Chat& chat, const Json& row);
    // The steer path: claims the message, then places it into the running turn. False when
    // the attempt is to go on as for any other message.
    static rt::Task<bool> steer_claimed(std::shared_ptr<Chat> chat, Json message);
    // Writes "placement" "placed" into the record of a message steered in under this
    // computer's claim.
    static rt::Task<void> mark_placed(std::shared_ptr<Chat> chat, std::string record);
    // Writes this computer's claim again, once, with no settle.
    static rt::Task<void> claim_again(std::shared_ptr<Chat> chat, std::string cid);
    // Writes this computer's claim back on the record of a message it answers, whose record
    // shows the claim gone or another computer's; a withdrawal is left alone.
    static rt::Task<void> write_back(std::shared_ptr<Chat> chat, std::string cid);
};

}  // namespace vesparol_agent_host::relay
