#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-host/src/acp/acp.hpp"
#include "agent-host/src/acp/lines.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/channel.hpp"
#include "agent-host/src/rt/child.hpp"
#include "agent-host/src/rt/line_reader.hpp"
#include "agent-host/src/rt/notify.hpp"
#include "agent-host/src/rt/oneshot.hpp"
#include "agent-host/src/rt/task.hpp"

// One Agent Client Protocol connection to one agent adapter process, over its standard
// output (read line by line) and standard input (written one whole frame at a time).
namespace vesparol_agent_host::agent::runtime {

using Json = nlohmann::ordered_json;

// The SDK's own limit on one message; a longer line is a read error.
inline constexpr std::size_t kMaxLineBytes = 32 * 1024 * 1024;
inline constexpr std::string_view kClosedReason = "agent stream closed";
// What the connections send up to the host, in the order it happened.
struct AgentEvent {
    // The params of a "session/update", unchanged.
    struct Update {
        Json params;
    };
    // {"requestId", "sessionId", "toolCall", "options"}; answered with `respond_permission`.
    struct Permission {
        Json request;
    };
    // {"requestId", "sessionId", "toolCallId", "message", "requestedSchema", "_meta"};
    // answered with `respond_elicitation`.
    struct Elicitation {
        Json request;
    };
    // The adapter's output ended; sent once per Runtime.
    struct Closed {
        std::string reason;
        std::uint64_t generation = 0;
    };
    // Sent by a turn, never by a Runtime: the consumer wakes one waiter of `notify` once it
    // has handled every event sent before this one.
    struct Barrier {
        std::shared_ptr<rt::Notify> notify;
    };

    std::variant<Update, Permission, Elicitation, Closed, Barrier> kind;
};

using EventSender = rt::Sender<AgentEvent>;

// The adapter session ids an answer may reach: none means any open request or question.
using AnswerScope = std::optional<std::set<std::string>>;

class Runtime : public std::enable_shared_from_this<Runtime> {
public:
    // Takes the adapter's standard output (`reader`) and standard input (`writer`) and starts
    // the reader and writer tasks on `executor`'s context. `generation` comes back in `Closed`.
    // `stderr_reader`, the task that reads the adapter's standard error, is kept with them.
    // The connection owns these tasks: they end with it, never after it.
    static std::shared_ptr<Runtime> start(const rt::asio::any_io_executor& executor,
                                          rt::asio::posix::stream_descriptor reader,
                                          rt::asio::posix::stream_descriptor writer, EventSender events,
                                          std::uint64_t generation, rt::JoinHandle<void> stderr_reader = {});
    // Aborts the reader, the standard-error reader and the writer; a connection whose output
    // had not ended yet closes as at the end of its stream (`Closed` is still sent once).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The answer's result, or "agent is not running", "agent write failed: {error}",
    // "{method} timed out", "agent exited before responding" or the agent's error text.
    // The time-out counts from the end of the write; none waits until the answer or the end.
    rt::Task<std::expected<Json, std::string>> request(std::string method, Json params,
                                                       std::optional<std::chrono::milliseconds> timeout);
    rt::Task<std::expected<void, std::string>> notify(std::string method, Json params);
    // Queues the frame behind those already queued and waits until it is written whole.
    rt::Task<std::expected<void, std::string>> write_line(std::string frame);
    // `option_id` none answers "cancelled". With a scope, a request of a session outside it
    // stays open and is answered as if it were not there, so that one chat never answers
    // another chat's request that happens to carry the same key.
    rt::Task<std::expected<void, std::string>> respond_permission(std::string key,
                                                                  std::optional<std::string> option_id,
                                                                  AnswerScope scope);
    rt::Task<std::expected<void, std::string>> respond_elicitation(std::string key, Json answer, AnswerScope scope);

    std::vector<std::string> pending_permissions() const;
    std::vector<std::string> pending_elicitations() const;
    // How many requests wait for their answer now (for status reports and tests).
    std::size_t pending_requests() const;
    void mute(const std::string& session_id);
    void unmute(const std::string& session_id);
    void forget_mcp_ready(const std::string& session_id);
    // True once the session's MCP servers are reported ready; false at the end of the
    // stream or when `limit` passes first.
    rt::Task<bool> wait_mcp_ready(std::string session_id, std::chrono::milliseconds limit);
    bool is_alive() const { return alive_.load(); }
    std::uint64_t generation() const { return generation_; }

    // The reader's handling of one line, its event sent at once; never waits.
    void dispatch_line(std::string_view line);

private:
    using Outcome = std::expected<Json, acp::RpcError>;
    // One frame for the writer task, with the waiting caller's completion when there is one.
    struct Frame {
        std::string bytes;
        std::optional<rt::OneshotSender<std::expected<void, std::string>>> done;
    };
    class PendingEntry;
    // An agent's request kept open: its JSON-RPC id as sent, and the session it names ("" when none).
    struct OpenRequest {
        Json id;
        std::string session_id;
    };
    using OpenRequests = std::unordered_map<std::string, OpenRequest>;

    Runtime(EventSender events, rt::Sender<Frame> frames, std::uint64_t generation);
    // Holds the connection only while it handles a line, so that dropping the connection
    // ends the reader instead of the reader keeping the connection.
    static rt::Task<void> read_lines(std::weak_ptr<Runtime> connection, rt::asio::posix::stream_descriptor reader);
    static rt::Task<void> write_frames(rt::Receiver<Frame> frames, rt::asio::posix::stream_descriptor writer);
    // One line of the reader's: false at the end of the stream or a read error (logged).
    bool take_line(rt::LineReader::Next line, std::vector<AgentEvent>& batch);
    // Carries out what the line asks; its event, if any, joins `batch`. What another task
    // waits on (an answer, a session's servers ready) is handed over only after the events
    // already in `batch` are sent.
    void handle_line(std::string_view line, std::vector<AgentEvent>& batch);
    void queue_frame(std::string bytes);
    void close();
    void send_event(AgentEvent event);
    // Sends the batch in one go and empties it.
    void send_events(std::vector<AgentEvent>& batch);
    static std::optional<Json> take_open(std::mutex& mutex, OpenRequests& open, const std::string& key,
                                         const AnswerScope& scope);

    EventSender events_;
    rt::Sender<Frame> frames_;
    rt::JoinHandle<void> writer_task_;
    rt::JoinHandle<void> reader_task_;
    rt::JoinHandle<void> stderr_task_;
    const std::uint64_t generation_;
    std::atomic<bool> alive_{true};
    std::atomic<std::uint64_t> next_id_{1};

    mutable std::mutex pending_mutex_;
    std::unordered_map<std::uint64_t, rt::OneshotSender<Outcome>> pending_;
    mutable std::mutex permissions_mutex_;
    OpenRequests permissions_;
    mutable std::mutex elicitations_mutex_;
    OpenRequests elicitations_;
    mutable std::mutex muted_mutex_;
    std::set<std::string, std::less<>> muted_;
    mutable std::mutex mcp_ready_mutex_;
    std::set<std::string, std::less<>> mcp_ready_;
    rt::Notify mcp_ready_notify_;
};

// How long an adapter's process group has after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kAdapterStopGrace{5000};

// The orderly end of an adapter process: SIGTERM to its group, a wait of at most `grace` for
// its exit, SIGKILL to the group in every case (what it left running there ends too), then
// the reaping. A process already reaped gets no signal. Never fails.
rt::Task<void> end_adapter(rt::Child child, std::chrono::milliseconds grace = kAdapterStopGrace);

}  // namespace vesparol_agent_host::agent::runtime
