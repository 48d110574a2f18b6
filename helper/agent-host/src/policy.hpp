#pragma once

#include <memory>
#include <string>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/lib.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/session/session.hpp"
#include "agent-host/src/turn/turn.hpp"

// What the agent host tells the person on its own, as rows of the chat, and the automation
// policy a task kickoff or an automation run brings for its one run.
namespace vesparol_agent_host::policy {

using Json = vesparol_common::json::Json;

// Appends {"role": "notice", "content": text} after the rows already in the thread, once its
// lock is free. It neither wakes the persister nor publishes: its callers do both.
rt::Task<void> notice(std::shared_ptr<chat::thread::Thread> thread, std::string text);

// What one kickoff run needs besides its message: its chat's session and thread, the brand
// it runs on, the person's locale for notices and where failures are logged.
struct KickoffRun {
    std::shared_ptr<session::Session> session;
    std::shared_ptr<chat::thread::Thread> thread;
    std::string brand;
    std::string locale;
    LogSink log;
};

// Sets the run's round limit, time-out, push target and permission mode; the mode to put
// back afterwards, empty for none.
rt::Task<std::string> apply_kickoff_policy(Json message, KickoffRun run);
// Puts the mode back while the run's level still stands and clears the run's limits.
rt::Task<void> restore_kickoff_policy(KickoffRun run, std::string restore);
// Runs the turn inside the policy of kickoff and automation work; other messages run as
// they are.
rt::Task<turn::Outcome> with_kickoff_policy(Json message, KickoffRun run, rt::Task<turn::Outcome> turn);

}  // namespace vesparol_agent_host::policy
