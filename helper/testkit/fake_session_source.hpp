#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent-host/src/pb.hpp"
#include "agent-host/src/rt/mutex.hpp"

namespace vesparol_testkit {

class FakeWorkspace;

// A session source that keeps the backend client's source contract as the helper's own
// does: it hands back the session it holds unless that one runs out within the margin (no
// refused session) or is the very one refused, and fetches one at a time, so calls that meet
// the same refused token together lead to one fetch. Fetches can be made to fail or to take
// their time.
class FakeSessionSource : public vesparol_agent_host::pb::SessionSource {
public:
    using Session = vesparol_agent_host::pb::Session;
    // Makes the session a fetch gives.
    using Mint = std::function<Session()>;

    explicit FakeSessionSource(Mint mint, vesparol_agent_host::pb::WallClock clock = vesparol_agent_host::pb::system_seconds,
                               std::uint64_t margin = 600);
    // Sessions for `user` with tokens that `workspace` mints, each an hour ahead.
    static std::shared_ptr<FakeSessionSource> minting(FakeWorkspace& workspace, std::string user);

    vesparol_agent_host::rt::Task<std::expected<Session, std::string>> session(std::optional<Session> refused) override;

    // How often `session` was called, and how many of those calls fetched (failures included).
    std::size_t asks() const;
    std::size_t fetches() const;
    // The session held now, if any.
    std::optional<Session> held() const;

    // From now on every fetch fails with `text`; nullopt makes them succeed again.
    void fail_with(std::optional<std::string> text);
    // From now on every fetch takes this long before it ends.
    void slow_down(std::chrono::milliseconds delay);

private:
    Mint mint_;
    vesparol_agent_host::pb::WallClock clock_;
    std::uint64_t margin_;
    vesparol_agent_host::rt::AsyncMutex fetching_;

    mutable std::mutex mutex_;
    std::optional<Session> held_;
    std::size_t asks_ = 0;
    std::size_t fetches_ = 0;
    std::optional<std::string> failure_;
    std::chrono::milliseconds delay_{0};
};

}  // namespace vesparol_testkit
