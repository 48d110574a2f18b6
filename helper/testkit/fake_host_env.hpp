#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent-host/src/env.hpp"

// An in-memory embedder for the agent host's suites: settings, the computer's name, the
// Gemini key, root overrides and the keep-awake answer are plain values a test sets; the
// agent-token store keeps tokens in a map, counts every call and can be told to refuse.
// Every member is safe to call from several threads at once.
namespace vesparol_testkit {

class FakeHostEnv final : public vesparol_agent_host::env::HostEnv {
public:
    using HostSettings = vesparol_agent_host::env::HostSettings;

    struct Calls {
        std::size_t reads = 0;   // agent_token
        std::size_t writes = 0;  // set_agent_token, refused ones included
        std::size_t clears = 0;  // clear_agent_token
    };

    FakeHostEnv();

    // What the embedder answers from here on.
    void set_settings(HostSettings settings);
    void set_machine_name(std::string name);
    void set_gemini_key(std::optional<std::string> key);
    void set_root_overrides(std::optional<std::map<std::string, std::string>> overrides);
    void set_holding(bool holding);
    void set_running_elsewhere(std::uint32_t count);
    // A non-empty text makes every later set_agent_token fail with it (nothing stored).
    void fail_token_writes(std::string error);

    // The token store, seen from the test; none of these count as calls.
    void put_token(const std::string& workspace, const std::string& agent, std::string token);
    std::optional<std::string> stored_token(const std::string& workspace, const std::string& agent) const;
    Calls calls() const;

    HostSettings settings() override;
    std::string machine_name() override;
    std::optional<std::string> gemini_key() override;
    std::optional<std::string> agent_token(const std::string& workspace, const std::string& agent) override;
    std::expected<void, std::string> set_agent_token(const std::string& workspace, const std::string& agent,
                                                     const std::string& token) override;
    void clear_agent_token(const std::string& workspace, const std::string& agent) override;
    bool holding_awake() override;
    std::uint32_t running_elsewhere() override;
    std::optional<std::map<std::string, std::string>> root_overrides() override;

private:
    mutable std::mutex mutex_;
    HostSettings settings_{};
    std::string machine_name_{"m1"};
    std::optional<std::string> gemini_key_{};
    std::optional<std::map<std::string, std::string>> root_overrides_{};
    bool holding_ = false;
    std::uint32_t running_elsewhere_ = 0;
    std::string write_error_{};
    std::map<std::pair<std::string, std::string>, std::string> tokens_{};
    Calls calls_{};
};

}  // namespace vesparol_testkit
