#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"

// Warm lanes: one agent session and one worktree kept between tasks of the same kind (lane
// name, model, effort, brand and repository), held by one card at a time.
namespace vesparol_agent_host::lane {

using Clock = std::chrono::steady_clock;

// A lane goes back to its owner for retiring after this many finished tasks.
inline constexpr std::uint32_t kMaxUses = 8;
// A free lane unused this long retires (the host's limit for `retire_idle`).
inline constexpr std::chrono::seconds kIdleLimit{1200};

struct Lane {
    std::optional<double> cost;  // the session's last cumulative cost, carried to the next task
    std::string key;
    std::string session_id;
    std::string agent_id;  // the workspace agent whose token the session carries
    std::string brand;
    std::string model;
    std::string effort;
    std::filesystem::path folder;
    std::string branch;  // the branch of its current or latest task
    std::vector<vesparol_common::json::Json> modes;
    std::string mode;
    std::optional<std::string> card;  // none while free
    Clock::time_point last_used{};
    std::uint32_t uses = 0;
    bool folder_lane = false;  // works in the task's folder itself, without a worktree of its own
};

// "{request}|{brand}|{repository}"; the request is itself "{lane}|{model}|{effort}".
std::string key(std::string_view request, std::string_view brand, const std::filesystem::path& repository);
// "lane-" and the first 12 of the 16 lower-case hex digits of the key's 64-bit FNV-1a hash.
std::string folder_name(std::string_view key);

struct Taken {
    Lane lane;
};
struct Busy {};
struct Absent {};
using Take = std::variant<Taken, Busy, Absent>;

// The lane table. Every operation holds the lock for itself only and never throws while
// holding it (a failure there ends the process); it hands out copies, so a lane changes only through these operations.
class Lanes {
public:
    explicit Lanes(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

    // Inserts the lane under its key, used as of now; one already there is dropped without retiring.
    void add(Lane lane) noexcept;
    // The same, except that a lane another card holds stays: two opens of one key must never
    // hand one worktree to two cards. False when the lane was not added.
    bool add_unless_held(Lane lane) noexcept;
    // Binds a free lane (or one this card holds) to the card.
    Take take(const std::string& key, const std::string& card) noexcept;
    std::optional<Lane> of_card(const std::string& card) const noexcept;
    void note_branch(const std::string& key, const std::string& branch) noexcept;
    // Frees the lane and counts the task; gives the lane back (removed) on its kMaxUses-th task.
    std::optional<Lane> release(const std::string& key, std::optional<double> cost) noexcept;
    std::optional<Lane> retire(const std::string& key) noexcept;
    // Removes and gives every free lane unused for `limit` or longer.
    std::vector<Lane> retire_idle(std::chrono::steady_clock::duration limit) noexcept;

private:
    std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::map<std::string, Lane> lanes_;
};

}  // namespace vesparol_agent_host::lane
