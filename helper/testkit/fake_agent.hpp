#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/temp_home.hpp"

namespace vesparol_testkit {

// A scriptable Agent Client Protocol agent: a Node.js program on the public ACP SDK
// (helper/testkit/fake_agent/agent.mjs), started through an executable wrapper of any name
// so that launchers find it by lookup in `bin_dir()` or as an override path.
//
// The script is a JSON object; every member is optional:
//   "methods": {METHOD: STEP}: how to answer a request. A STEP may hold, acted on in this
//       order: "notify_first" (like "notify", but sent before anything else, so a held
//       request has already reported its progress), "delay_ms" (wait), "wait_for_file" (a path: wait until it exists, so a
//       test decides when), "hold" (a NAME: record {"held": NAME}, then wait until the test
//       calls `release(NAME)`), "notify" (a list of {"method", "params"} notifications sent
//       as they are, before the rest of the step), "exit" (end the process with that code instead
//       of answering), "never" (no answer), "updates" (N agent message chunks "update 0"..
//       before the answer), "chunks" (texts sent as agent message chunks of the request's
//       session, "chunk_interval_ms" apart), "permission" (params of a "session/request_permission" request
//       sent first; its answer comes back as a chunk "permission: {answer}"), "question"
//       (params of an "elicitation/create", echoed as "question: {answer}"),
//       "notify_after" (like "notify", but sent once the answer has been written, so the
//       client reads the answer first), and last "error" ({code, message, data}) or "result".
//       Without a step, "initialize" and "session/prompt" get a plain answer, "session/new"
//       answers "fake-session-1", "fake-session-2", … (the Nth such answer of a process is
//       "fake-session-N") and other methods an empty object. Requests go through the
//       SDK's own validation, so frames that break the protocol's schema get -32602 and
//       never reach a step.
//   "methods": {METHOD: {"calls": [STEP, STEP, ...]}}: the first request of that method gets
//       the first step, the second the second, and every request past the end the last one
//       (an empty list is a plain step). Each request runs its step on its own: one that is
//       held or delayed keeps no other request waiting.
//   "stdout_noise": lines written to standard output before the protocol starts.
//   "stderr": {"lines": [...], "interval_ms": N}: standard-error lines at intervals.
//   "raw": pieces written to standard output without the SDK: {"text"}, {"hex"} or
//       {"fill": CHAR, "bytes": N}; then "exit_after_raw": CODE ends it, else it reads its
//       input until it closes. "silent": true does the same with no pieces.
//   "ignore_sigterm": true; "group_child": true starts a child in its process group,
//       "own_group_child": true one in a group of its own (both ignore SIGTERM).
// The record holds, per start, {"program", "argv", "env", "pid", "children"}, every line
// received and every hold begun, in order.
class FakeAgent {
public:
    using Json = nlohmann::ordered_json;

    explicit FakeAgent(Json script = Json::object(), std::string name = "fake-agent");
    // Kills what the agent left behind that tests cannot reach: its recorded children.
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    // The folder of the wrapper, for lookups through PATH.
    const std::filesystem::path& bin_dir() const { return bin_dir_; }
    // The wrapper itself: run it with any arguments.
    const std::filesystem::path& program() const { return program_; }
    // Replaces the script for the next start.
    void set_script(Json script);
    // The "initialize" step of an agent that takes the board tools over HTTP, as the
    // helper's own agents are given them.
    static Json initialize_with_http_tools();

    // One entry per start: {"program", "argv", "env", "pid", "children"}.
    std::vector<Json> starts() const;
    // Every line the agent has received, over all its starts, without line ends.
    std::vector<std::string> received_lines() const;
    // The names of the holds begun so far, over all starts, in order.
    std::vector<std::string> held() const;
    // Lets every request held under `name` answer, now and later: a released name holds no
    // more. The agent looks for it every 10 ms. A name is a plain file name ("a", "turn-2").
    void release(const std::string& name);
    // Polls the record until `ready` holds or the limit passes; returns whether it held.
    bool wait_until(const std::function<bool()>& ready,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // The folder of agent.mjs, package.json and node_modules.
    static std::filesystem::path source_dir();
    // Empty when the SDK is installed; otherwise what to run to install it.
    static std::string missing_sdk();

private:
    std::vector<Json> record() const;
    void write_script();

    TempHome home_;
    std::filesystem::path bin_dir_;
    std::filesystem::path program_;
    std::filesystem::path script_path_;
    std::filesystem::path record_path_;
    std::filesystem::path release_dir_;
    Json script_;
};

}  // namespace vesparol_testkit
