/*
 * Serves the callers of each key in order by tickets: take draws the next number of the key's
 * line, ready suspends until serving reaches it, and leave moves serving on and wakes the waiters.
 * One mutex guards the map and the counters of its lines; passes share ownership of both, so they
 * may outlive the gate.
 */
#include "agent-host/src/rt/gate.hpp"

#include <utility>

namespace vesparol_agent_host::rt {

struct KeyedGate::Line {
    std::uint64_t next = 0;
    std::uint64_t serving = 0;
    // Passes dropped before their turn: skipped when the turn reaches them.
    std::set<std::uint64_t> left;
    Notify turn;
};

struct KeyedGate::Shared {
    mutable std::mutex mutex;
    // A key's entry lives while anyone holds or waits for it.
    std::map<std::string, std::shared_ptr<Line>, std::less<>> lines;
};

KeyedGate::KeyedGate() : shared_(std::make_shared<Shared>()) {}

KeyedGate::Pass KeyedGate::take(const std::string& key) {
    std::lock_guard lock(shared_->mutex);
    auto& line = shared_->lines[key];
    if (!line) line = std::make_shared<Line>();
    // The first pass of a new line gets 0, which equals serving, so its ready returns at once.
    return Pass(shared_, line, key, line->next++);
}

bool KeyedGate::busy(const std::string& key) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lines.contains(key);
}

KeyedGate::Pass& KeyedGate::Pass::operator=(Pass&& other) noexcept {
    if (this != &other) {
        // Has to come first: leave still needs the old key_ and ticket_.
        leave();
        shared_ = std::move(other.shared_);
        line_ = std::move(other.line_);
        key_ = std::move(other.key_);
        ticket_ = other.ticket_;
    }
    return *this;
}

KeyedGate::Pass::~Pass() { leave(); }

void KeyedGate::Pass::leave() {
    if (!line_) return;
    auto line = std::move(line_);
    auto shared = std::move(shared_);
    std::lock_guard lock(shared->mutex);
    if (line->serving != ticket_) {
        line->left.insert(ticket_);
        return;
    }
    // With tickets 0, 1 and 2 drawn and 1 already in left, the leave of 0 sets serving to 1,
    // erases 1 and stops at 2.
    ++line->serving;
    while (line->left.erase(line->serving) > 0) ++line->serving;
    line->turn.notify_waiters();
    // No ticket is outstanding, so the entry goes, and a later take starts a new line at 0.
    if (line->serving == line->next) {
        auto found = shared->lines.find(key_);
        if (found != shared->lines.end() && found->second == line) shared->lines.erase(found);
    }
}

Task<void> KeyedGate::Pass::ready() const {
    if (!line_) co_return;
    auto shared = shared_;
    auto line = line_;
    const std::uint64_t ticket = ticket_;
    for (;;) {
        std::optional<Notify::Registration> registration;
        {
            // Registered under the mutex that every leave takes: no turn change is missed.
            std::lock_guard lock(shared->mutex);
            if (line->serving == ticket) co_return;
            registration.emplace(line->turn.register_waiter());
        }
        // Waits with the mutex released, since leave needs it. The turn may have moved to another
        // ticket, hence the loop.
        co_await registration->wait();
    }
}

}  // namespace vesparol_agent_host::rt
