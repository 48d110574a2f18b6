/*
 * Runs one live connection to an agent's adapter. A reader task turns lines into events, replies
 * and completed requests, while a single writer task sends queued frames in order. A request
 * registers its id, queues its frame and waits until the reader hands it the answer or the
 * connection closes. Questions from the agent stay open under a key until someone responds. The
 * maps shared between the tasks and the callers each have their own mutex, and closing empties the
 * waiting ones and announces the end once.
 */
#include "agent-host/src/acp/runtime.hpp"

#include <array>

#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "agent-host/src/acp/texts.hpp"
#include "agent-host/src/lib.hpp"
#include "agent-host/src/rt/line_reader.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::agent::runtime {

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;

// Keeps a request's id in `pending` for as long as its caller waits, however the wait ends:
// an answer, a time-out, a failed write or the caller's task being aborted.
class Runtime::PendingEntry {
public:
    // Must run before the request's frame is queued: an answer that finds no entry is dropped.
    PendingEntry(Runtime& runtime, std::uint64_t id, rt::OneshotSender<Outcome> done) : runtime_(runtime), id_(id) {
        std::lock_guard lock(runtime_.pending_mutex_);
        runtime_.pending_.emplace(id_, std::move(done));
    }
    ~PendingEntry() {
        // Declared before the lock and so destroyed after it is released: the sender is dropped
        // without the mutex held.
        rt::OneshotSender<Outcome> gone;
        std::lock_guard lock(runtime_.pending_mutex_);
        // After an answer or a close the entry is already gone, and then there is nothing to
        // remove. Ids come from a counter, so this cannot hit another request's entry.
        if (auto it = runtime_.pending_.find(id_); it != runtime_.pending_.end()) {
            gone = std::move(it->second);
            runtime_.pending_.erase(it);
        }
    }
    PendingEntry(const PendingEntry&) = delete;
    PendingEntry& operator=(const PendingEntry&) = delete;

private:
    // A plain reference is enough because `request` holds a shared pointer declared before its
    // entry, which therefore outlives it.
    Runtime& runtime_;
    std::uint64_t id_;
};

namespace {

constexpr std::string_view kNotRunning = "agent is not running";
constexpr std::string_view kExitedEarly = "agent exited before responding";
constexpr std::string_view kWriterGone = "agent write failed: the connection's writer has stopped";

}  // namespace

Runtime::Runtime(EventSender events, rt::Sender<Frame> frames, std::uint64_t generation)
    : events_(std::move(events)), frames_(std::move(frames)), generation_(generation) {}

Runtime::~Runtime() {
    // The handles would abort on their own; the order matters: the reader first, so that no
    // line is handled while the rest of the connection goes.
    reader_task_.abort();
    stderr_task_.abort();
    writer_task_.abort();
    // Does nothing if the reader has closed the connection already; otherwise this is what
    // announces the end of a Runtime dropped while running.
    close();
}

std::shared_ptr<Runtime> Runtime::start(const rt::asio::any_io_executor& executor,
                                        rt::asio::posix::stream_descriptor reader,
                                        rt::asio::posix::stream_descriptor writer, EventSender events,
                                        std::uint64_t generation, rt::JoinHandle<void> stderr_reader) {
    auto [frames, queue] = rt::channel<Frame>();
    std::shared_ptr<Runtime> runtime(new Runtime(std::move(events), std::move(frames), generation));
    // Each task lives at most as long as the Runtime: its handle aborts it when the Runtime goes.
    runtime->writer_task_ = rt::spawn(executor, write_frames(std::move(queue), std::move(writer)));
    // The reader gets a weak pointer: with a shared one the task would keep the Runtime alive, and
    // the destructor that aborts the task would not run while it reads.
    runtime->reader_task_ = rt::spawn(executor, read_lines(std::weak_ptr<Runtime>(runtime), std::move(reader)));
    runtime->stderr_task_ = std::move(stderr_reader);
    return runtime;
}

// The only place that writes to the adapter. Taking one frame at a time keeps two frames from
// mixing and sends them in the order they were queued.
rt::Task<void> Runtime::write_frames(rt::Receiver<Frame> frames, rt::asio::posix::stream_descriptor writer) {
    static constexpr char kLineFeed = '\n';
    for (;;) {
        auto receive = frames.receive();
        auto frame = co_await std::move(receive);
        if (!frame) co_return;
        boost::system::error_code ec;
        // The frame and its line feed go out in one gathered write. The buffers only point at the
        // bytes, so `frame` has to live until the write ends.
        std::array<rt::asio::const_buffer, 2> buffers{rt::asio::buffer(frame->bytes), rt::asio::buffer(&kLineFeed, 1)};
        co_await rt::asio::async_write(writer, buffers, rt::asio::redirect_error(rt::asio::use_awaitable, ec));
        // Leaving here drops the frame with its completion, which `write_line` sees as a stopped
        // writer.
        if (ec == rt::asio::error::operation_aborted) co_return;
        // Frames from `queue_frame` have nobody waiting for the result.
        if (!frame->done) continue;
        if (ec) frame->done->send(std::unexpected(fmt::format("agent write failed: {}", ec.message())));
        else frame->done->send({});
    }
}

rt::Task<void> Runtime::read_lines(std::weak_ptr<Runtime> connection, rt::asio::posix::stream_descriptor reader) {
    rt::LineReader lines(std::move(reader), kMaxLineBytes);
    // Kept across reads, so that its storage is made once, here, on the reader's strand.
    std::vector<AgentEvent> batch;
    for (bool open = true; open;) {
        auto next = lines.next();
        auto line = co_await std::move(next);
        // Locked only once a line has come, and released at the end of each round: a pointer held
        // across the wait would keep an idle Runtime alive.
        auto self = connection.lock();
        if (!self) co_return;
        // Every line this read brought is handled before the consumer hears of any of them:
        // one hand-over per read instead of one wake per line.
        for (;;) {
            if (!self->take_line(std::move(line), batch)) {
                open = false;
                break;
            }
            auto more = lines.try_next();
            if (!more) break;
            line = std::move(*more);
        }
        // Also runs after the line that ended the loop, so events read before the end reach the
        // channel ahead of the Closed event.
        self->send_events(batch);
    }
    if (auto self = connection.lock()) self->close();
}

// Returns false when reading must stop: on a read error, at the end of the stream, or on invalid
// UTF-8. The caller then closes the connection.
bool Runtime::take_line(rt::LineReader::Next line, std::vector<AgentEvent>& batch) {
    if (!line) {
        log_line(fmt::format("[vesparol agent] read error: {}", line.error().message));
        return false;
    }
    // The ordinary end of the stream, which is not logged.
    if (!*line) return false;
    if (!text::valid_utf8(**line)) {
        log_line("[vesparol agent] read error: stream did not contain valid UTF-8");
        return false;
    }
    handle_line(**line, batch);
    return true;
}

void Runtime::close() {
    // The exchange lets one caller through, so Closed is sent once even if the reader and the
    // destructor both get here. It must come before the clearing below, because `request` looks at
    // the flag again after adding its entry.
    if (!alive_.exchange(false)) return;
    {
        // Dropping the completions outside the lock ends every waiting request.
        decltype(pending_) gone;
        std::lock_guard lock(pending_mutex_);
        gone.swap(pending_);
    }
    {
        std::lock_guard lock(permissions_mutex_);
        // A later response to one of these finds no key and reports that nothing is pending.
        permissions_.clear();
    }
    {
        std::lock_guard lock(elicitations_mutex_);
        elicitations_.clear();
    }
    // Waiters in `wait_mcp_ready` wake, find the connection closed and return false.
    mcp_ready_notify_.notify_waiters();
    // Sent last, so whoever handles it finds the open requests and questions already cleared.
    send_event({AgentEvent::Closed{std::string(kClosedReason), generation_}});
}

void Runtime::send_event(AgentEvent event) {
    // A closed channel means nobody listens any more; the event is dropped.
    events_.send(std::move(event));
}

void Runtime::send_events(std::vector<AgentEvent>& batch) {
    if (batch.empty()) return;
    // `read_lines` and `handle_line` go on using the same vector, so it has to come back empty or
    // its events would be sent twice.
    events_.send_all(batch);
}

// For replies made by the reader itself, which must not wait for the writer; whether the frame was
// sent is not reported.
void Runtime::queue_frame(std::string bytes) { frames_.send(Frame{std::move(bytes), std::nullopt}); }

// Takes the same path as a line from the reader, but with a batch of its own that is sent before
// returning.
void Runtime::dispatch_line(std::string_view line) {
    std::vector<AgentEvent> batch;
    handle_line(line, batch);
    send_events(batch);
}

// Events are added to `batch` for the caller to send, except that a ready notice or an answer
// first sends what the batch holds.
void Runtime::handle_line(std::string_view line, std::vector<AgentEvent>& batch) {
    acp::LineAction action = acp::classify_line(line);
    std::visit(
        [this, &batch](auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, acp::LineAction::Log>) {
                log_line(a.text);
            } else if constexpr (std::is_same_v<T, acp::LineAction::Reply>) {
                queue_frame(std::move(a.frame));
            } else if constexpr (std::is_same_v<T, acp::LineAction::OpenPermission>) {
                // The session id is read here, before the event is moved into the batch;
                // `take_open` later compares it with the scope of whoever answers.
                OpenRequest open{std::move(a.id), json::text_or_empty(a.event, "sessionId")};
                {
                    std::lock_guard lock(permissions_mutex_);
                    // Stored before the event can be sent, so a consumer that answers at once
                    // finds the key. An agent that reuses an id replaces the earlier entry.
                    permissions_.insert_or_assign(a.key, std::move(open));
                }
                batch.push_back({AgentEvent::Permission{std::move(a.event)}});
            } else if constexpr (std::is_same_v<T, acp::LineAction::OpenElicitation>) {
                OpenRequest open{std::move(a.id), json::text_or_empty(a.event, "sessionId")};
                {
                    std::lock_guard lock(elicitations_mutex_);
                    // Kept apart from the permissions, so a permission's key cannot answer a
                    // question even if both have the same text.
                    elicitations_.insert_or_assign(a.key, std::move(open));
                }
                batch.push_back({AgentEvent::Elicitation{std::move(a.event)}});
            } else if constexpr (std::is_same_v<T, acp::LineAction::Update>) {
                {
                    std::lock_guard lock(muted_mutex_);
                    // Leaves only the visitor: this update is dropped and the events already in
                    // the batch stay.
                    if (muted_.contains(a.session_id)) return;
                }
                batch.push_back({AgentEvent::Update{std::move(a.params)}});
            } else if constexpr (std::is_same_v<T, acp::LineAction::McpReady>) {
                // Whoever waits for the servers, or for an answer below, may act on the
                // events read before it (a turn's barrier after its prompt's answer): those
                // reach the channel first.
                send_events(batch);
                {
                    std::lock_guard lock(mcp_ready_mutex_);
                    // Recorded before the notice goes out, since a woken waiter looks in this set
                    // and would otherwise go back to waiting.
                    mcp_ready_.insert(std::move(a.session_id));
                }
                mcp_ready_notify_.notify_waiters();
            } else if constexpr (std::is_same_v<T, acp::LineAction::Answer>) {
                send_events(batch);
                // Declared outside the locked block, so the caller is completed with the mutex
                // free.
                rt::OneshotSender<Outcome> done;
                {
                    std::lock_guard lock(pending_mutex_);
                    auto it = pending_.find(a.id);
                    // Nobody waits any more, for example after a time-out removed the entry; the
                    // late answer is dropped.
                    if (it == pending_.end()) return;
                    done = std::move(it->second);
                    pending_.erase(it);
                }
                done.send(std::move(a.outcome));
            }
        },
        action.kind);
}

rt::Task<std::expected<void, std::string>> Runtime::write_line(std::string frame) {
    // Keeps the Runtime, and with it the writer task, alive until this write is settled.
    auto self = shared_from_this();
    auto [done, result] = rt::oneshot<std::expected<void, std::string>>();
    if (!frames_.send(Frame{std::move(frame), std::move(done)})) co_return std::unexpected(std::string(kWriterGone));
    auto receive = result.receive();
    auto outcome = co_await std::move(receive);
    // The writer ended without reporting on this frame, as it does when its write is aborted.
    if (!outcome) co_return std::unexpected(std::string(kWriterGone));
    co_return std::move(*outcome);
}

rt::Task<std::expected<Json, std::string>> Runtime::request(std::string method, Json params,
                                                            std::optional<std::chrono::milliseconds> timeout) {
    auto self = shared_from_this();
    if (!alive_.load()) co_return std::unexpected(std::string(kNotRunning));
    const std::uint64_t id = next_id_.fetch_add(1);
    auto [done, answer] = rt::oneshot<Outcome>();
    // Lives to the end of this coroutine, so each return below also takes the id out of `pending`.
    PendingEntry entry(*this, id, std::move(done));
    // The close clears `pending` after it marks the Runtime closed: an id that went in after
    // that clear must not wait for an answer that cannot come.
    if (!alive_.load()) co_return std::unexpected(std::string(kExitedEarly));
    auto write = write_line(acp::request_frame(id, method, std::move(params)));
    auto written = co_await std::move(write);
    if (!written) co_return std::unexpected(written.error());

    std::expected<Outcome, rt::Dropped> outcome;
    // The limit covers only the wait for the answer; the time spent queueing and writing the frame
    // above is not counted.
    if (timeout) {
        auto receive = answer.receive();
        auto race = rt::timeout(*timeout, std::move(receive));
        auto raced = co_await std::move(race);
        // The agent is not told; if it answers later, the id is no longer known.
        if (!raced) co_return std::unexpected(fmt::format("{} timed out", method));
        outcome = std::move(*raced);
    } else {
        auto receive = answer.receive();
        outcome = co_await std::move(receive);
    }
    // Two layers of failure: the outer one means the completion was dropped by a close, the inner
    // one is the agent's own error answer.
    if (!outcome) co_return std::unexpected(std::string(kExitedEarly));
    if (!*outcome) co_return std::unexpected(outcome->error().display());
    co_return std::move(**outcome);
}

// Success means the line was written, not that the agent acted on it.
rt::Task<std::expected<void, std::string>> Runtime::notify(std::string method, Json params) {
    auto self = shared_from_this();
    if (!alive_.load()) co_return std::unexpected(std::string(kNotRunning));
    auto write = write_line(acp::notification_frame(method, std::move(params)));
    co_return co_await std::move(write);
}

// Finding and erasing happen under one lock, so of two answers to the same key only the first gets
// the id.
std::optional<Json> Runtime::take_open(std::mutex& mutex, OpenRequests& open, const std::string& key,
                                       const AnswerScope& scope) {
    std::lock_guard lock(mutex);
    auto it = open.find(key);
    if (it == open.end()) return std::nullopt;
    // Looks the same to the caller as an unknown key, and the entry stays open for someone whose
    // scope contains its session. Without a scope any session is accepted.
    if (scope && !scope->contains(it->second.session_id)) return std::nullopt;
    Json id = std::move(it->second.id);
    open.erase(it);
    return id;
}

rt::Task<std::expected<void, std::string>> Runtime::respond_permission(std::string key,
                                                                       std::optional<std::string> option_id,
                                                                       AnswerScope scope) {
    auto self = shared_from_this();
    // The request is taken before the write, so if the write fails it cannot be answered again.
    auto id = take_open(permissions_mutex_, permissions_, key, scope);
    if (!id) co_return std::unexpected(std::string("no pending permission request with that id"));
    auto write = write_line(acp::response_frame(*id, acp::permission_outcome(option_id)));
    co_return co_await std::move(write);
}

rt::Task<std::expected<void, std::string>> Runtime::respond_elicitation(std::string key, Json answer,
                                                                        AnswerScope scope) {
    auto self = shared_from_this();
    // Checked before the question is taken: a malformed reply is refused and the question stays
    // open for another try.
    auto result = acp::elicitation_result(answer);
    if (!result) co_return std::unexpected(result.error());
    auto id = take_open(elicitations_mutex_, elicitations_, key, scope);
    if (!id) co_return std::unexpected(std::string("no pending question with that id"));
    auto write = write_line(acp::response_frame(*id, std::move(*result)));
    co_return co_await std::move(write);
}

namespace {

// Copies the keys under the lock; by the time the caller reads the list, some may have been
// answered.
template <typename Open>
std::vector<std::string> keys_of(std::mutex& mutex, const Open& open) {
    std::lock_guard lock(mutex);
    std::vector<std::string> keys;
    keys.reserve(open.size());
    for (const auto& [key, id] : open) keys.push_back(key);
    return keys;
}

}  // namespace

std::vector<std::string> Runtime::pending_permissions() const { return keys_of(permissions_mutex_, permissions_); }

std::vector<std::string> Runtime::pending_elicitations() const {
    return keys_of(elicitations_mutex_, elicitations_);
}

std::size_t Runtime::pending_requests() const {
    std::lock_guard lock(pending_mutex_);
    return pending_.size();
}

void Runtime::mute(const std::string& session_id) {
    // Holds back only updates handled from now on. Those already in a batch are still sent, and
    // permissions and questions are not affected.
    std::lock_guard lock(muted_mutex_);
    muted_.insert(session_id);
}

void Runtime::unmute(const std::string& session_id) {
    std::lock_guard lock(muted_mutex_);
    muted_.erase(session_id);
}

// After this, `wait_mcp_ready` needs a new notice for the session.
void Runtime::forget_mcp_ready(const std::string& session_id) {
    std::lock_guard lock(mcp_ready_mutex_);
    mcp_ready_.erase(session_id);
}

rt::Task<bool> Runtime::wait_mcp_ready(std::string session_id, std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // Compared in floating-point seconds because adding a huge limit to `start` would overflow.
    // With a nanosecond clock the range is about 9.2e9 seconds, while the largest millisecond
    // limit is about 9.2e15, so that one counts as unbounded.
    const bool bounded =
        std::chrono::duration<double>(limit) < std::chrono::duration<double>(Clock::time_point::max() - start);
    // Fixed once, so wake-ups meant for other sessions do not lengthen the wait.
    const auto deadline =
        bounded ? start + std::chrono::duration_cast<Clock::duration>(limit) : Clock::time_point::max();
    for (;;) {
        // Registered before looking, so a notice between the look and the wait still wakes us.
        auto registration = mcp_ready_notify_.register_waiter();
        {
            std::lock_guard lock(mcp_ready_mutex_);
            // Looked at before the closed flag, so a session that was announced ready gives true
            // even after the connection has closed.
            if (mcp_ready_.contains(session_id)) co_return true;
        }
        if (!alive_.load()) co_return false;
        if (!bounded) {
            auto wait = registration.wait();
            co_await std::move(wait);
            continue;
        }
        const auto now = Clock::now();
        if (now >= deadline) co_return false;
        auto wait = registration.wait();
        // Waits only for what is left: with a limit of 500 ms and a wake-up for another session
        // after 200 ms, the next wait is 300 ms.
        auto race = rt::timeout(deadline - now, std::move(wait));
        auto woken = co_await std::move(race);
        if (!woken) co_return false;
    }
}

// Takes the child by value, so it lives in this coroutine's frame until the group has been ended.
rt::Task<void> end_adapter(rt::Child child, std::chrono::milliseconds grace) {
    // Every failure is ignored: a group already gone, a child already reaped.
    auto end = child.terminate_group(grace);
    co_await std::move(end);
}

}  // namespace vesparol_agent_host::agent::runtime
