/*
 * Gathers stateless rules over text, JSON and times that give plain values back. Unfit input leads
 * to a quiet default, such as no value, an empty text or "reject", rather than to an error. Row
 * checks build on `waiting_card`, so the watch of a run and the question of whom the chat waits on
 * agree about what an undecided card is.
 */
#include "agent-host/src/turn/rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "agent-host/src/json_read.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::turn {

namespace {

using json_read::at;

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as it would match without end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

}  // namespace

std::int64_t ms_since_epoch(std::chrono::system_clock::time_point at) {
    const auto since = at.time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

std::string turn_key(std::string_view record_id, std::int64_t since) {
    std::string key(record_id);
    key += ':';
    key += std::to_string(since);
    return key;
}

std::string compose_context(std::string_view preamble, std::string_view scope_update, std::string_view prompt) {
    if (preamble.empty() && scope_update.empty()) return std::string(prompt);
    std::string joined(preamble);
    if (!preamble.empty() && !scope_update.empty()) joined += "\n\n";
    joined += scope_update;
    // With "A", "B" and the prompt "Hi", the fence holds A, a blank line and B, and "Hi" follows
    // after another blank line.
    std::string out = "<vesparol-context>\n";
    out += joined;
    out += "\n</vesparol-context>\n\n";
    out += prompt;
    return out;
}

std::optional<std::string> failed_mcp_start(const Json& update) {
    static constexpr std::string_view kPrefix = "mcp_startup.";
    const Json& id = at(update, "toolCallId");
    if (!id.is_string()) return std::nullopt;
    const auto& text = id.get_ref<const std::string&>();
    if (!text.starts_with(kPrefix)) return std::nullopt;
    if (at(update, "status") != "failed") return std::nullopt;
    std::string rest = text.substr(kPrefix.size());
    // The name ends at the next dot and is cut before decoding: "mcp_startup.vesparol%2Dsession.1"
    // gives "vesparol-session". Without a further dot the whole rest is the name.
    rest = rest.substr(0, rest.find('.'));
    replace_all(rest, "%2D", "-");
    replace_all(rest, "%5F", "_");
    if (rest != kToolServerName) return std::nullopt;
    return rest;
}

bool waiting_card(const Json& row) {
    const Json& kind = at(row, "kind");
    return (kind == "ask" || kind == "approval") && vesparol_common::json::truthy(at(row, "acp")) &&
           !vesparol_common::json::truthy(at(row, "decided"));
}

std::string waiting_on_person(const std::vector<Json>& rows) {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        // A card that is being sent is passed over, and an older undecided one can still be
        // reported.
        if (!waiting_card(*it) || vesparol_common::json::truthy(at(*it, "sending"))) continue;
        return at(*it, "kind") == "ask" ? "ask" : "permission";
    }
    return {};
}

std::string map_question_answer(std::string_view choice, const std::vector<std::string>& labels) {
    if (choice.empty() || labels.empty()) return "reject";
    auto it = std::find(labels.begin(), labels.end(), choice);
    if (it == labels.end()) return "reject";
    // The position decides, not the wording: the first label allows once, the second always, and
    // the rest reject. With duplicate labels the first one counts.
    switch (it - labels.begin()) {
        case 0: return "allow_once";
        case 1: return "allow_always";
        default: return "reject";
    }
}

std::optional<EscalationDelays> escalation_delays(double minutes, std::uint64_t minute_ms, std::uint64_t floor_ms) {
    if (std::isnan(minutes) || !(minutes > 0)) return std::nullopt;
    const double product = minutes * static_cast<double>(minute_ms);
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The bound is 2^64. A double that large does not fit the integer, and converting it would be
    // undefined.
    if (product >= 18446744073709551616.0) return EscalationDelays{.question = kMax, .timeout = kMax};
    const auto timeout = static_cast<std::uint64_t>(product);
    // Half the time-out, raised to the floor but never past the time-out. With 60000 ms minutes
    // and a floor of 120000, 10 minutes asks at 300000, 3 minutes at 120000 and 1 minute at 60000.
    return EscalationDelays{.question = std::min(std::max(timeout / 2, floor_ms), timeout), .timeout = timeout};
}

}  // namespace vesparol_agent_host::turn
