/*
 * Carries commands from the page to the application and events back. A message is parsed, checked
 * against the window's grants and then answered on the spot or handed to the worker threads, whose
 * answers return through the app's post. Events go straight to a listening page and are otherwise
 * kept until it listens. Separate locks guard the queue, the app pointer and the event lists;
 * where two are held, events_lock_ is taken before app_lock_, and the reverse order could
 * deadlock.
 */
#include "app/src/channel.hpp"

#include "app/src/commands.hpp"
#include "app/src/shell/grants.hpp"
#include "common/thread.hpp"
#include "src/lib.hpp"

namespace vesparol_helper_app::host {

namespace json = vesparol_common::json;
using json::Json;

namespace {

std::string channel_reply(const commands::Answer& answer) { return json::compact(commands::envelope(answer)); }

std::string channel_refusal(const std::string& text) { return channel_reply(std::unexpected(Json(text))); }

}  // namespace

Channel::Channel(AppState& state, std::size_t workers) : state_(state) {
    for (std::size_t i = 0; i < workers; ++i)
        workers_.push_back(vesparol_helper::spawn([this] {
            vesparol_common::thread::set_label(kWorkerLabel);
            work();
        }));
}

Channel::~Channel() { stop(); }

void Channel::attach(shell::AppHandle& app) {
    std::lock_guard lock(app_lock_);
    app_ = &app;
}

// Waiting tasks are dropped without a reply, while running ones are waited for before app_ is
// cleared. A worker must not call this, as it would join itself. A second call, such as the
// destructor's after an explicit stop, finds no workers left to join.
void Channel::stop() {
    {
        std::lock_guard lock(work_lock_);
        stopping_ = true;
        queue_.clear();
    }
    work_ready_.notify_all();
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
    workers_.clear();
    std::lock_guard lock(app_lock_);
    app_ = nullptr;
}

void Channel::post_work(std::function<void()> task) {
    {
        std::lock_guard lock(work_lock_);
        if (stopping_) return;
        queue_.push_back(std::move(task));
    }
    work_ready_.notify_one();
}

void Channel::work() {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(work_lock_);
            work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Run with the lock released, so other workers can take tasks meanwhile.
        task();
    }
}

void Channel::message(const shell::PageMessage& message, const shell::PageReply& reply) {
    auto parsed = json::parse(message.body);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string())
        return reply(channel_refusal("the window sent a message that names no command"));
    const std::string cmd = (*parsed)["cmd"].get<std::string>();
    // Checked before anything else is read: a refused call learns nothing more.
    if (shell::command_policy().check(cmd, shell::caller_at(message.window, message.address)).empty())
        return reply(channel_refusal(cmd + " is not a command this window may call"));
    Json args = parsed->contains("args") ? (*parsed)["args"] : Json::object();

    if (cmd == shell::kListen || cmd == shell::kUnlisten) {
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
            return reply(channel_refusal(cmd + ": the argument event is missing or is not a text"));
        if (cmd == shell::kListen) listen(args["event"].get<std::string>());
        else unlisten(args["event"].get<std::string>());
        return reply(channel_reply(Json(nullptr)));
    }

    const commands::Command* command = commands::find(cmd);
    if (command == nullptr) return reply(channel_refusal(cmd + " is not a command of this application"));
    if (auto wrong = commands::argument_error(*command, args)) return reply(channel_refusal(*wrong));

    shell::AppHandle* app = nullptr;
    {
        // The pointer is copied and the lock released before the command runs; an emit made on
        // this thread while it ran would need the same lock.
        std::lock_guard lock(app_lock_);
        app = app_;
    }
    if (app == nullptr) return reply(channel_refusal("the window is not ready yet"));
    if (command->kind == commands::Kind::Sync) {
        commands::Context context{*app, state_};
        return reply(channel_reply(commands::run(*command, context, args)));
    }
    post_work([this, app, command, args = std::move(args), reply] {
        commands::Context context{*app, state_};
        std::string answer = channel_reply(commands::run(*command, context, args));
        app->post([reply, answer = std::move(answer)] { reply(answer); });
    });
}

void Channel::emit(const std::string& event, const Json& payload) {
    std::string text = json::compact(payload);
    std::lock_guard lock(events_lock_);
    if (listening_.contains(event)) {
        std::lock_guard app_lock(app_lock_);
        if (app_ != nullptr) app_->deliver(event, text);
        return;
    }
    kept_.emplace_back(event, std::move(text));
    // The limit is shared by all event names: past kKeptEvents the oldest entry goes, whichever
    // event it belongs to.
    if (kept_.size() > kKeptEvents) kept_.pop_front();
}

void Channel::listen(const std::string& event) {
    std::lock_guard lock(events_lock_);
    // Registering and replaying happen under one hold of events_lock_, so a new emit cannot
    // overtake the kept ones. With a1, b1, a2 kept, listening for a delivers a1, then a2, and
    // leaves b1.
    listening_.insert(event);
    std::lock_guard app_lock(app_lock_);
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->first != event) {
            ++it;
            continue;
        }
        if (app_ != nullptr) app_->deliver(it->first, it->second);
        it = kept_.erase(it);
    }
}

void Channel::unlisten(const std::string& event) {
    std::lock_guard lock(events_lock_);
    listening_.erase(event);
}

void Channel::page_loaded() {
    std::lock_guard lock(events_lock_);
    // A newly loaded page has registered nothing yet, so events are kept again until it listens;
    // those already kept stay.
    listening_.clear();
}

}  // namespace vesparol_helper_app::host
