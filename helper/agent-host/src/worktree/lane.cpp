/*
 * Keeps the table of reusable lanes in memory and derives the text that names them. A lane enters
 * through add or add_unless_held, is bound to a card by take and freed by release. It leaves
 * through retire, retire_idle or the release that reaches the use limit, and its record is moved
 * out to the caller. These calls change only the table, so the worktree and session of a removed
 * lane are left to whoever receives it.
 */
#include "agent-host/src/worktree/lane.hpp"

#include <fmt/format.h>

#include "common/files.hpp"

namespace vesparol_agent_host::lane {

namespace {
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::size_t kFolderDigits = 12;
}  // namespace

std::string key(std::string_view request, std::string_view brand, const std::filesystem::path& repository) {
    return fmt::format("{}|{}|{}", request, brand, vesparol_common::files::path_text(repository));
}

std::string folder_name(std::string_view key) {
    std::uint64_t hash = kFnvOffsetBasis;
    // The byte must be unsigned: a negative char would be sign-extended and flip the upper hash
    // bits, giving non-ASCII keys another folder.
    for (unsigned char byte : key) {
        hash ^= byte;
        hash *= kFnvPrime;
    }
    // Zero padding guarantees 16 digits, so the name is 17 characters long even for a small hash.
    return "lane-" + fmt::format("{:016x}", hash).substr(0, kFolderDigits);
}

void Lanes::add(Lane lane) noexcept {
    std::lock_guard lock(mutex_);
    lane.last_used = now_();
    std::string at = lane.key;
    lanes_.insert_or_assign(std::move(at), std::move(lane));
}

bool Lanes::add_unless_held(Lane lane) noexcept {
    std::lock_guard lock(mutex_);
    // An incoming lane with no card is also refused while a card holds the key; the holder itself
    // may replace its own lane.
    if (auto found = lanes_.find(lane.key); found != lanes_.end() && found->second.card && found->second.card != lane.card)
        return false;
    lane.last_used = now_();
    std::string at = lane.key;
    lanes_.insert_or_assign(std::move(at), std::move(lane));
    return true;
}

Take Lanes::take(const std::string& key, const std::string& card) noexcept {
    std::lock_guard lock(mutex_);
    auto found = lanes_.find(key);
    if (found == lanes_.end()) return Absent{};
    Lane& lane = found->second;
    if (lane.card && *lane.card != card) return Busy{};
    lane.card = card;
    return Taken{lane};
}

std::optional<Lane> Lanes::of_card(const std::string& card) const noexcept {
    std::lock_guard lock(mutex_);
    for (const auto& [key, lane] : lanes_)
        if (lane.card == card) return lane;
    return std::nullopt;
}

void Lanes::note_branch(const std::string& key, const std::string& branch) noexcept {
    std::lock_guard lock(mutex_);
    if (auto found = lanes_.find(key); found != lanes_.end()) found->second.branch = branch;
}

std::optional<Lane> Lanes::release(const std::string& key, std::optional<double> cost) noexcept {
    std::lock_guard lock(mutex_);
    auto found = lanes_.find(key);
    if (found == lanes_.end()) return std::nullopt;
    Lane& lane = found->second;
    lane.card.reset();
    lane.cost = cost;
    lane.uses += 1;
    lane.last_used = now_();
    // The eighth release takes uses from 7 to 8 and falls through to removal. Earlier ones return
    // nothing, just as an unknown key does.
    if (lane.uses < kMaxUses) return std::nullopt;
    Lane done = std::move(lane);
    lanes_.erase(found);
    return done;
}

std::optional<Lane> Lanes::retire(const std::string& key) noexcept {
    std::lock_guard lock(mutex_);
    auto found = lanes_.find(key);
    if (found == lanes_.end()) return std::nullopt;
    Lane done = std::move(found->second);
    lanes_.erase(found);
    return done;
}

std::vector<Lane> Lanes::retire_idle(std::chrono::steady_clock::duration limit) noexcept {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    std::vector<Lane> retired;
    for (auto it = lanes_.begin(); it != lanes_.end();) {
        if (!it->second.card && now - it->second.last_used >= limit) {
            retired.push_back(std::move(it->second));
            it = lanes_.erase(it);
        } else {
            ++it;
        }
    }
    return retired;
}

}  // namespace vesparol_agent_host::lane
