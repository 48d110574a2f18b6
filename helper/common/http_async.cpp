#include "common/http_async.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/http_detail.hpp"
#include "common/http_transfer.hpp"

namespace vesparol_common::http {

namespace transfer = vesparol_common::http_transfer;

namespace {

// The longest the thread sleeps without a reason; the library wakes it sooner for its own
// time-outs and for every command.
constexpr int kLongestPollMs = 1000;

constexpr const char* kCancelled = "the request was cancelled";
constexpr const char* kClosed = "the client was closed";

// A transfer the thread runs, with everything the library points at while it runs.
struct Active {
    TransferId id = 0;
    std::vector<std::string> hidden;
    std::optional<transfer::Transfer> run;
    transfer::Handle handle;
    Completion done;
    std::optional<Error> refused;  // the request could not be set up: its whole answer
};

}  // namespace

struct AsyncClient::Engine {
    struct Start {
        std::unique_ptr<Active> transfer;
    };
    struct Cancel {
        TransferId id;
    };
    struct Resume {
        TransferId id;
    };
    using Command = std::variant<Start, Cancel, Resume>;

    Settings settings;
    transfer::Multi multi;
    std::atomic<TransferId> last_id{0};

    std::mutex mutex;  // guards `commands` and `stopping`
    std::vector<Command> commands;
    bool stopping = false;

    // The thread's own.
    std::unordered_map<TransferId, std::unique_ptr<Active>> running;
    std::unordered_map<CURL*, TransferId> by_handle;
    std::thread thread;

    explicit Engine(Settings given, transfer::Multi made) : settings(std::move(given)), multi(std::move(made)) {}

    ~Engine() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi.get());
        if (thread.joinable()) thread.join();
    }

    void post(Command command) {
        {
            std::lock_guard lock(mutex);
            commands.push_back(std::move(command));
        }
        curl_multi_wakeup(multi.get());
    }

    TransferId start(std::unique_ptr<Active> active) {
        active->id = ++last_id;
        TransferId id = active->id;
        post(Start{std::move(active)});
        return id;
    }

    void run() {
        while (true) {
            std::vector<Command> batch;
            bool stop = false;
            {
                std::lock_guard lock(mutex);
                batch.swap(commands);
                stop = stopping;
            }
            for (Command& command : batch) std::visit([this](auto& c) { apply(c); }, command);
            if (stop) break;

            int still = 0;
            curl_multi_perform(multi.get(), &still);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                auto found = by_handle.find(message->easy_handle);
                if (found == by_handle.end()) continue;
                end(found->second, message->data.result);
            }
            curl_multi_poll(multi.get(), nullptr, 0, kLongestPollMs, nullptr);
        }
        std::vector<TransferId> left;
        for (const auto& [id, active] : running) left.push_back(id);
        for (TransferId id : left) end(id, Error{Error::Kind::Cancelled, kClosed});
    }

    void apply(Start& start) {
        std::unique_ptr<Active> active = std::move(start.transfer);
        if (!active->refused) {
            if (CURL* handle = curl_easy_init(); handle == nullptr) {
                active->refused = Error{Error::Kind::Other, transfer::kNoHandle};
            } else {
                active->handle.reset(handle);
                if (auto failed = active->run->attach(handle)) active->refused = Error{Error::Kind::Other, *failed};
                else if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK)
                    active->refused = Error{Error::Kind::Other, transfer::kNoHandle};
            }
        }
        if (active->refused) {
            Completion done = std::move(active->done);
            Error refused = std::move(*active->refused);
            active.reset();
            done(std::unexpected(std::move(refused)));
            return;
        }
        by_handle.emplace(active->handle.get(), active->id);
        running.emplace(active->id, std::move(active));
    }

    void apply(const Cancel& cancel) { end(cancel.id, Error{Error::Kind::Cancelled, kCancelled}); }

    void apply(const Resume& resume) {
        auto found = running.find(resume.id);
        if (found != running.end()) curl_easy_pause(found->second->handle.get(), CURLPAUSE_CONT);
    }

    // Ends a running transfer, by the library's result or by this side's `error`. Its buffers
    // go once the library has let go of the handle, before the Completion runs.
    void end(TransferId id, std::variant<CURLcode, Error> how) {
        auto found = running.find(id);
        if (found == running.end()) return;
        std::unique_ptr<Active> active = std::move(found->second);
        running.erase(found);
        by_handle.erase(active->handle.get());
        curl_multi_remove_handle(multi.get(), active->handle.get());
        std::expected<Response, Error> result;
        if (auto* code = std::get_if<CURLcode>(&how)) {
            result = detail::answer_of(active->run->finish(*code), active->run->setup(), active->hidden);
        } else {
            result = std::unexpected(std::get<Error>(std::move(how)));
        }
        Completion done = std::move(active->done);
        active.reset();
        done(std::move(result));
    }
};

std::expected<AsyncClient, std::string> AsyncClient::create(Settings settings) {
    if (auto started = transfer::global_init(); !started) return std::unexpected(started.error());
    transfer::Multi multi = transfer::make_multi();
    if (!multi) return std::unexpected(std::string(transfer::kNoHandle));
    auto engine = std::make_shared<Engine>(std::move(settings), std::move(multi));
    engine->thread = std::thread([raw = engine.get()] { raw->run(); });
    return AsyncClient(std::move(engine));
}

const Settings& AsyncClient::settings() const { return engine_->settings; }

namespace {

std::unique_ptr<Active> active_of(const Settings& settings, Request request, Completion done, bool whole_request,
                                  std::optional<transfer::Streaming> streaming) {
    auto active = std::make_unique<Active>();
    active->done = std::move(done);
    active->hidden = detail::hidden_values(request);
    auto setup = detail::setup_of(settings, std::move(request), whole_request);
    if (!setup) {
        active->refused = setup.error();
        return active;
    }
    if (streaming) {
        setup->body_limit.reset();
        setup->success_body_only = true;
    }
    active->run.emplace(std::move(*setup), std::move(streaming));
    return active;
}

}  // namespace

TransferId AsyncClient::send(Request request, Completion done) const {
    return engine_->start(active_of(engine_->settings, std::move(request), std::move(done), true, std::nullopt));
}

TransferId AsyncClient::stream(Request request, StreamHandlers handlers, Completion done) const {
    transfer::Streaming streaming;
    streaming.on_head = [on_head = std::move(handlers.on_head)](const transfer::Head& head) {
        if (on_head) on_head(detail::response_of(head));
    };
    streaming.on_piece = std::move(handlers.on_piece);
    return engine_->start(
        active_of(engine_->settings, std::move(request), std::move(done), false, std::move(streaming)));
}

void AsyncClient::cancel(TransferId id) const { engine_->post(Engine::Cancel{id}); }

void AsyncClient::resume(TransferId id) const { engine_->post(Engine::Resume{id}); }

}  // namespace vesparol_common::http
