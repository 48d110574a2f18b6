#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/src/shell/module.hpp"
#include "app/src/state.hpp"

// The page's way to the application: each message checked against the command policy,
// its arguments against the command table, then answered on the event loop; and the
// events the page listens to, those sent before it listened kept for it.
namespace vesparol_helper_app::host {

inline constexpr std::size_t kWindowWorkers = 8;
inline constexpr std::size_t kKeptEvents = 32;
inline constexpr const char* kWorkerLabel = "window";

class Channel {
public:
    explicit Channel(AppState& state, std::size_t workers = kWindowWorkers);
    // Stops and joins the workers.
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The shell the commands act on, from its set-up step on.
    void attach(shell::AppHandle& app);
    // No command runs after this: queued ones are dropped unanswered, running ones finish
    // and the workers are joined; the shell is let go of.
    void stop();

    // Serves one message of the page; `reply` gets the envelope once.
    void message(const shell::PageMessage& message, const shell::PageReply& reply);
    void emit(const std::string& event, const vesparol_common::json::Json& payload);
    void page_loaded();

private:
    void listen(const std::string& event);
    void unlisten(const std::string& event);
    void post_work(std::function<void()> work);
    void work();

    AppState& state_;

    std::mutex app_lock_;
    shell::AppHandle* app_ = nullptr;

    std::mutex events_lock_;
    std::set<std::string> listening_;
    std::deque<std::pair<std::string, std::string>> kept_;

    std::mutex work_lock_;
    std::condition_variable work_ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace vesparol_helper_app::host
