/*
 * Hands out a session kept in memory and replaces it once it is refused or about to run out,
 * counting asks and fetches on the way. An async lock lets one call at a time decide and fetch, so
 * the calls behind it see its result. A plain mutex guards the fields and is never held across a
 * co_await, which leaves the setters and counters usable during a slow fetch.
 */
#include "testkit/fake_session_source.hpp"

#include "agent-host/src/rt/asio.hpp"
#include "testkit/fake_workspace.hpp"

namespace vesparol_testkit {

namespace asio = boost::asio;
using vesparol_agent_host::pb::Session;

FakeSessionSource::FakeSessionSource(Mint mint, vesparol_agent_host::pb::WallClock clock, std::uint64_t margin)
    : mint_(std::move(mint)), clock_(std::move(clock)), margin_(margin) {}

std::shared_ptr<FakeSessionSource> FakeSessionSource::minting(FakeWorkspace& workspace, std::string user) {
    // The lambda keeps a reference, so `workspace` must outlive the source.
    return std::make_shared<FakeSessionSource>(
        [&workspace, user] { return Session{workspace.mint_token(user), user}; });
}

vesparol_agent_host::rt::Task<std::expected<Session, std::string>> FakeSessionSource::session(std::optional<Session> refused) {
    {
        std::lock_guard lock(mutex_);
        ++asks_;
    }
    auto fetching = co_await fetching_.lock();

    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        if (held_) {
            // Say two calls were refused token A: the first fetches B, and the second then finds B
            // held and takes it without a margin check.
            bool other_than_refused = refused && refused->token != held_->token;
            bool still_fresh = !refused && !held_->runs_out_within(margin_, clock_);
            if (other_than_refused || still_fresh) co_return *held_;
        }
        ++fetches_;
        delay = delay_;
    }
    if (delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
    }

    // The failure is read after the delay, so a `fail_with` during a slow fetch still applies to
    // it; `held_` then stays as it was.
    std::lock_guard lock(mutex_);
    if (failure_) co_return std::unexpected(*failure_);
    // Runs under `mutex_`, so the mint function must not call back into this source.
    held_ = mint_();
    co_return *held_;
}

std::size_t FakeSessionSource::asks() const {
    std::lock_guard lock(mutex_);
    return asks_;
}

std::size_t FakeSessionSource::fetches() const {
    std::lock_guard lock(mutex_);
    return fetches_;
}

std::optional<Session> FakeSessionSource::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

void FakeSessionSource::fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

void FakeSessionSource::slow_down(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

}  // namespace vesparol_testkit
