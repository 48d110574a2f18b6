#include "src/agents.hpp"

#include <mutex>
#include <system_error>

#include "common/files.hpp"
#include "common/json.hpp"

namespace vesparol_helper::agents {

namespace fs = std::filesystem;
namespace json = vesparol_common::json;

namespace {

constexpr const char* kTokensFile = "agent-tokens.json";

// Every change of the token file in this process is one read-change-write under this
// lock, so two threads' changes never drop each other's members.
std::mutex& tokens_lock() {
    static std::mutex lock;
    return lock;
}

fs::path tokens_path(const fs::path& folder) { return folder / kTokensFile; }

}  // namespace

Tokens read_tokens(const fs::path& folder) {
    auto text = vesparol_common::files::read(tokens_path(folder));
    if (!text) return {};
    auto value = json::parse(*text);
    if (!value) return {};
    auto members = json::read_string_map(*value, kTokensFile);
    if (!members) return {};
    return std::move(*members);
}

std::expected<void, std::string> write_tokens(const fs::path& folder, const Tokens& tokens) {
    json::Json object = json::Json::object();
    for (const auto& [name, value] : tokens) object[name] = value;
    return vesparol_common::files::write_private(tokens_path(folder), json::compact(object));
}

std::expected<void, std::string> change_tokens(const fs::path& folder, const std::function<bool(Tokens&)>& change) {
    std::lock_guard lock(tokens_lock());
    Tokens tokens = read_tokens(folder);
    if (!change(tokens)) return {};
    return write_tokens(folder, tokens);
}

void forget_tokens(const fs::path& folder, std::string_view workspace) {
    std::lock_guard lock(tokens_lock());
    Tokens tokens = read_tokens(folder);
    std::string prefix = std::string(workspace) + " ";
    std::erase_if(tokens, [&](const auto& member) { return member.first.starts_with(prefix); });
    if (!tokens.empty()) {
        (void)write_tokens(folder, tokens);
    } else {
        std::error_code ignored;
        fs::remove(tokens_path(folder), ignored);
    }
}

status::AgentsStatus waiting_status(std::string_view reason, std::string_view device) {
    std::string message;
    if (reason == "no_tools")
        message = "Link a coding tool to run your agents here.";
    else if (reason == "held")
        message = "Another Vesparol Helper runs your agents on this computer.";
    else if (reason == "off")
        message = "Run my agents here is off.";
    return status::AgentsStatus{reason == "off" ? "off" : "waiting", std::string(reason), std::move(message), 0,
                                std::string(device)};
}

}  // namespace vesparol_helper::agents
