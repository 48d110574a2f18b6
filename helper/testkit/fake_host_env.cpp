/*
 * Answers the agent host from plain members that a test sets, each setter and getter holding the
 * same mutex, so a test thread can change a value while the host is asking for it. Getters return
 * copies, which stay valid once the lock is gone. Tokens are keyed by workspace and agent
 * together; the overridden token methods count their calls, while `put_token` and `stored_token`
 * reach the same map uncounted.
 */
#include "testkit/fake_host_env.hpp"

namespace vesparol_testkit {

// Needs no lock, since no other thread can know the object yet.
FakeHostEnv::FakeHostEnv() {
    settings_.workspace = "http://127.0.0.1";
    settings_.helper_id = "h1";
    settings_.app = "Vesparol Helper";
}

void FakeHostEnv::set_settings(HostSettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
}

void FakeHostEnv::set_machine_name(std::string name) {
    std::lock_guard lock(mutex_);
    machine_name_ = std::move(name);
}

void FakeHostEnv::set_gemini_key(std::optional<std::string> key) {
    std::lock_guard lock(mutex_);
    gemini_key_ = std::move(key);
}

void FakeHostEnv::set_root_overrides(std::optional<std::map<std::string, std::string>> overrides) {
    std::lock_guard lock(mutex_);
    root_overrides_ = std::move(overrides);
}

void FakeHostEnv::set_holding(bool holding) {
    std::lock_guard lock(mutex_);
    holding_ = holding;
}

void FakeHostEnv::set_running_elsewhere(std::uint32_t count) {
    std::lock_guard lock(mutex_);
    running_elsewhere_ = count;
}

void FakeHostEnv::fail_token_writes(std::string error) {
    std::lock_guard lock(mutex_);
    // An empty text lets writes through again, because `set_agent_token` takes emptiness to mean
    // no failure.
    write_error_ = std::move(error);
}

void FakeHostEnv::put_token(const std::string& workspace, const std::string& agent, std::string token) {
    std::lock_guard lock(mutex_);
    // Replaces a token already there and ignores `write_error_`, so a test can seed the store even
    // while writes are refused.
    tokens_[{workspace, agent}] = std::move(token);
}

std::optional<std::string> FakeHostEnv::stored_token(const std::string& workspace, const std::string& agent) const {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find({workspace, agent});
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
}

FakeHostEnv::Calls FakeHostEnv::calls() const {
    std::lock_guard lock(mutex_);
    // The three counters are copied under one lock, so they belong to the same moment.
    return calls_;
}

FakeHostEnv::HostSettings FakeHostEnv::settings() {
    std::lock_guard lock(mutex_);
    return settings_;
}

std::string FakeHostEnv::machine_name() {
    std::lock_guard lock(mutex_);
    return machine_name_;
}

std::optional<std::string> FakeHostEnv::gemini_key() {
    std::lock_guard lock(mutex_);
    return gemini_key_;
}

std::optional<std::string> FakeHostEnv::agent_token(const std::string& workspace, const std::string& agent) {
    std::lock_guard lock(mutex_);
    // Counted before the lookup, so a read that finds no token counts as well.
    ++calls_.reads;
    auto it = tokens_.find({workspace, agent});
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
}

std::expected<void, std::string> FakeHostEnv::set_agent_token(const std::string& workspace, const std::string& agent,
                                                              const std::string& token) {
    std::lock_guard lock(mutex_);
    ++calls_.writes;
    // Refusing comes before the map is touched, so an earlier token for the same pair stays
    // stored.
    if (!write_error_.empty()) return std::unexpected(write_error_);
    tokens_[{workspace, agent}] = token;
    return {};
}

void FakeHostEnv::clear_agent_token(const std::string& workspace, const std::string& agent) {
    std::lock_guard lock(mutex_);
    // Clearing a token that is not there still counts, though `erase` then changes nothing.
    ++calls_.clears;
    tokens_.erase({workspace, agent});
}

bool FakeHostEnv::holding_awake() {
    std::lock_guard lock(mutex_);
    return holding_;
}

std::uint32_t FakeHostEnv::running_elsewhere() {
    std::lock_guard lock(mutex_);
    return running_elsewhere_;
}

std::optional<std::map<std::string, std::string>> FakeHostEnv::root_overrides() {
    std::lock_guard lock(mutex_);
    return root_overrides_;
}

}  // namespace vesparol_testkit
