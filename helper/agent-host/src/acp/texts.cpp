/*
 * Finds fixed phrases in adapter text and blanks out secrets before a line is shown. A redacted
 * line passes through two steps: first the registered values are replaced, then whatever follows a
 * workspace token prefix. The registered values sit in one process-wide list behind a
 * reader-writer lock, kept longest first by registration because the scan relies on that order. A
 * value has to be registered before the first line that carries it is redacted.
 */
#include "agent-host/src/acp/texts.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/text.hpp"

namespace vesparol_agent_host::agent {

namespace text = vesparol_common::text;
using Json = nlohmann::ordered_json;

namespace {

// The text between `from` and `to` inside `s`, trimmed; empty when either is missing.
std::optional<std::string> trimmed_between(std::string_view s, std::string_view from, std::string_view to,
                                           std::string_view* after = nullptr) {
    // `after` is set as soon as `from` is found, even when `to` is missing, and stays untouched
    // when `from` is missing.
    auto start = s.find(from);
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view rest = s.substr(start + from.size());
    if (after) *after = rest;
    auto end = rest.find(to);
    if (end == std::string_view::npos) return std::nullopt;
    return text::trim(rest.substr(0, end));
}

// Registered secrets, longest first so that a secret inside another never leaves part of
// the longer one showing.
struct SecretRegistry {
    std::shared_mutex mutex;
    std::vector<std::string> secrets;
};

SecretRegistry& registry() {
    static SecretRegistry instance;
    return instance;
}

std::string hide_registered(std::string_view line) {
    auto& reg = registry();
    std::shared_lock lock(reg.mutex);
    if (reg.secrets.empty()) return std::string(line);
    std::string out;
    out.reserve(line.size());
    // The first hit in the list is the longest one at this position: with "abcdef" and "abc"
    // registered, "xabcdef" becomes "x[redacted]" and no "def" is left over. The scan goes on
    // behind the hit, so the inserted mark is not searched itself.
    std::size_t i = 0;
    while (i < line.size()) {
        std::string_view rest = line.substr(i);
        auto hit = std::find_if(reg.secrets.begin(), reg.secrets.end(),
                                [&](const std::string& secret) { return rest.starts_with(secret); });
        if (hit != reg.secrets.end()) {
            out += kRedacted;
            i += hit->size();
        } else {
            out += line[i++];
        }
    }
    return out;
}

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string hide_workspace_tokens(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    std::string_view rest = line;
    for (;;) {
        auto at = rest.find(kWorkspaceTokenPrefix);
        if (at == std::string_view::npos) {
            out += rest;
            return out;
        }
        out += rest.substr(0, at);
        out += kWorkspaceTokenPrefix;
        out += kRedacted;
        // The prefix stays readable and only the run after it goes: "vp_a1b2-x" becomes
        // "vp_[redacted]-x".
        std::size_t end = at + kWorkspaceTokenPrefix.size();
        while (end < rest.size() && ascii_alnum(rest[end])) ++end;
        rest = rest.substr(end);
    }
}

}  // namespace

std::optional<std::pair<std::string, std::string>> stale_cli_requirement(std::string_view s) {
    std::string_view rest;
    auto installed = trimmed_between(s, "Claude Code ", " does not support this model", &rest);
    if (!installed) return std::nullopt;
    // The second search starts behind "Claude Code ", so a "version " earlier in the text is not
    // taken for the required one.
    auto required = trimmed_between(rest, "version ", " or newer is required");
    if (!required || installed->empty() || required->empty()) return std::nullopt;
    return std::pair{std::move(*installed), std::move(*required)};
}

// Each level is checked for its type before it is read, because `get_ref` throws on a mismatch.
// The message must stand whole in one chunk; chunks are not joined.
bool is_stale_cli_chunk(const Json& params) {
    if (!params.is_object()) return false;
    auto update = params.find("update");
    if (update == params.end() || !update->is_object()) return false;
    auto kind = update->find("sessionUpdate");
    if (kind == update->end() || !kind->is_string() || kind->get_ref<const std::string&>() != "agent_message_chunk")
        return false;
    auto content = update->find("content");
    if (content == update->end() || !content->is_object()) return false;
    auto chunk = content->find("text");
    return chunk != content->end() && chunk->is_string() &&
           stale_cli_requirement(chunk->get_ref<const std::string&>()).has_value();
}

// Registered values go first, while the line is still as written. The other order would cut a
// registered token apart at its first character that is no letter or digit, and its tail would
// stay visible.
std::string redact_secrets(std::string_view line) { return hide_workspace_tokens(hide_registered(line)); }

void register_secret(std::string_view secret) {
    // An empty value would match at every position and move the scan forward by nothing, so it
    // would never end.
    if (secret.empty()) return;
    auto& reg = registry();
    std::unique_lock lock(reg.mutex);
    if (std::find(reg.secrets.begin(), reg.secrets.end(), secret) != reg.secrets.end()) return;
    reg.secrets.emplace_back(secret);
    std::stable_sort(reg.secrets.begin(), reg.secrets.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::size_t registered_secrets() {
    auto& reg = registry();
    std::shared_lock lock(reg.mutex);
    return reg.secrets.size();
}

}  // namespace vesparol_agent_host::agent
