#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "agent-host/src/rt/notify.hpp"
#include "agent-host/src/rt/task.hpp"

// One line per key: whoever takes a key's gate goes after everyone who took it earlier.
// Taking is synchronous, so a place in line can be claimed under another lock (a plain
// mutex or the holder of some state) and waited for after that lock is released: work
// queued for a key in the order of its decisions runs in that order, whoever waits first.
namespace vesparol_agent_host::rt {

class KeyedGate {
    struct Line;
    struct Shared;

public:
    // A place in one key's line. Dropping it lets the next one through, also when its turn
    // had not come yet (then it just leaves the line).
    class Pass {
    public:
        Pass() = default;
        Pass(Pass&& other) noexcept = default;
        Pass& operator=(Pass&& other) noexcept;
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        // Returns once every earlier pass of the key has gone. Cancellable.
        Task<void> ready() const;
        explicit operator bool() const { return static_cast<bool>(line_); }

    private:
        friend class KeyedGate;
        Pass(std::shared_ptr<Shared> shared, std::shared_ptr<Line> line, std::string key, std::uint64_t ticket)
            : shared_(std::move(shared)), line_(std::move(line)), key_(std::move(key)), ticket_(ticket) {}
        void leave();

        std::shared_ptr<Shared> shared_;
        std::shared_ptr<Line> line_;
        std::string key_;
        std::uint64_t ticket_ = 0;
    };

    KeyedGate();
    // Joins the key's line now. Any thread.
    Pass take(const std::string& key);
    // Whether anyone holds or waits for the key (for tests and status).
    bool busy(const std::string& key) const;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace vesparol_agent_host::rt
