#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http.hpp"
#include "common/http_async.hpp"
#include "common/http_transfer.hpp"

// The machine under both HTTP drivers: one libcurl multi handle run by a thread of its own.
// Callers hand it transfers and learn their end through a Completion that runs on that
// thread. The asynchronous client keeps an engine of its own; every blocking request of the
// process goes through one shared engine, so its wake-up pair, its thread and its cache of
// open connections are the process's, not each client's. Only the drivers include this header.
namespace vesparol_common::http::detail {

// A transfer the engine runs, with everything the library points at while it runs.
struct Active {
    TransferId id = 0;
    const void* owner = nullptr;  // the client whose `close` ends it
    std::vector<std::string> hidden;
    std::optional<http_transfer::Transfer> run;
    Completion done;
    std::optional<Error> refused;  // the request could not be set up: its whole answer
};

// `request` on a client with `settings`, ready for an engine. `streaming` leaves the body
// unlimited and unread outside 2xx; `whole_request` false leaves out the whole-request
// time-out.
std::unique_ptr<Active> active_of(const Settings& settings, Request request, Completion done, bool whole_request,
                                  std::optional<http_transfer::Streaming> streaming = std::nullopt);

inline constexpr const char* kCancelled = "the request was cancelled";
inline constexpr const char* kClosed = "the client was closed";

class Engine {
public:
    // Starts the thread. `longest_wait` is the longest it sleeps without a reason: the library
    // wakes it sooner for its own timers and every command. None when the library could not
    // make a multi handle.
    static std::unique_ptr<Engine> create(std::chrono::milliseconds longest_wait);
    // Stops, as `stop` does.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Hands the transfer to the thread; its id is known at once.
    TransferId start(std::unique_ptr<Active> active);
    // Ends the transfer at once as Cancelled ("the request was cancelled"); nothing happens
    // for one that has already ended.
    void cancel(TransferId id);
    // Lets a transfer held by its stream go on.
    void resume(TransferId id);
    // Changes how many connections the cache keeps open (at least one) by `delta`. An engine
    // never told keeps the library's own generous cache.
    void budget(long delta);
    // Ends the transfers of `owner` still running as Cancelled ("the client was closed").
    void close(const void* owner);
    // Ends every transfer still running as Cancelled ("the client was closed") and joins the
    // thread. A transfer started afterwards is refused the same way, at once, inside `start`.
    // Idempotent; never from the engine's own thread (a Completion).
    void stop();

private:
    struct Inside;
    explicit Engine(std::unique_ptr<Inside> inside);
    std::unique_ptr<Inside> inside_;
};

// The engine of every blocking request, made on first use and kept until the process ends:
// it sleeps without a timer while nothing is due. None when it could not be made.
Engine* shared_engine();

}  // namespace vesparol_common::http::detail
