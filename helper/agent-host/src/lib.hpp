#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// What connects the agent host to the program that embeds it: the process's log sink, and
// the interface of the platform's secrets, which the embedder hands to what needs them (the
// connection manager's options). The rest of the embedder's services come through
// env::HostEnv.
namespace vesparol_agent_host {

// Receives one log line, without a line end. Called from any thread, concurrently.
using LogSink = std::function<void(std::string_view line)>;

// Installs the process's log sink. The first installation wins; later ones are dropped
// silently. Of two concurrent first calls, exactly one sink is installed.
void set_log(LogSink sink);

// Writes one line: to the installed sink, unchanged, or, before there is one, to standard
// error followed by a line feed. A carriage return or line feed inside the text becomes a
// blank, so one call is always one line. Never fails.
void log_line(std::string_view line);

// The embedder's platform secrets for agent adapters. Shared by handle; called from many
// tasks at once.
class Platform {
public:
    virtual ~Platform() = default;
    // The Gemini API key the embedder holds; none when it has none.
    virtual std::optional<std::string> gemini_key() = 0;
};

// The platform without secrets or data.
class NoSecrets final : public Platform {
public:
    std::optional<std::string> gemini_key() override { return std::nullopt; }
};

}  // namespace vesparol_agent_host
