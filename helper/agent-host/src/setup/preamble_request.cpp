#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "agent-host/src/setup/session.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::setup {

namespace text = vesparol_common::text;

namespace {

constexpr std::size_t kMaxWalkthroughs = 20;
constexpr std::size_t kMaxTourSteps = 40;

struct Field {
    std::string_view key;
    std::size_t limit;  // UTF-16 units
};
constexpr Field kWalkthroughFields[] = {{"key", 64}, {"title", 120}, {"description", 300}};
constexpr Field kTourStepFields[] = {{"id", 96}, {"label", 120}};

const Json& request_member(const Json& object, std::string_view key) {
    static const Json kNull;
    if (!object.is_object()) return kNull;
    auto found = object.find(key);
    return found == object.end() ? kNull : *found;
}

std::string cut_text(const Json& value, std::size_t limit) {
    if (!value.is_string()) return {};
    return text::take_utf16(text::trim(value.get_ref<const std::string&>()), limit);
}

// Each element reduced to exactly `fields`; one whose first field comes out empty is left
// out and does not count toward `most`.
template <std::size_t N>
Json reduced_list(const Json& list, const Field (&fields)[N], std::size_t most) {
    Json out = Json::array();
    if (!list.is_array()) return out;
    for (const auto& element : list) {
        if (out.size() >= most) break;
        Json entry = Json::object();
        for (const auto& field : fields) entry[std::string(field.key)] = cut_text(request_member(element, field.key), field.limit);
        if (entry[std::string(fields[0].key)].get_ref<const std::string&>().empty()) continue;
        out.push_back(std::move(entry));
    }
    return out;
}

std::string purpose_of(const std::string& purpose) {
    if (purpose == "task" || purpose == "lane_next") return purpose;
    return "chat";
}

// One byte's share of a valid UTF-8 text's measured length: a lead byte stands for its whole
// character's escape and a continuation byte adds nothing, so no character is decoded.
constexpr std::array<std::uint8_t, 256> kByteLength = [] {
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        if (b == '"' || b == '\\' || b == '\b' || b == '\t' || b == '\n' || b == '\f' || b == '\r')
            table[b] = 2;
        else if (b >= ' ' && b <= '~')
            table[b] = 1;
        else if (b < 0x80)
            table[b] = 6;  // the other controls and DEL, as \u00XX
        else if (b < 0xC0)
            table[b] = 0;
        else if (b < 0xF0)
            table[b] = 6;  // below U+10000
        else
            table[b] = 12;  // a surrogate pair
    }
    return table;
}();

std::size_t valid_text_len(std::string_view value) {
    std::size_t length = 2;
    for (unsigned char b : value) length += kByteLength[b];
    return length;
}

constexpr std::uint64_t kEveryByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

// Whether all eight bytes stand for themselves: printable ASCII other than '"' and '\'. The
// usual word tricks, each exact as to whether any byte matches.
bool plain_word(std::uint64_t word) {
    auto has_zero = [](std::uint64_t w) { return (w - kEveryByte) & ~w & kHighBits; };
    const std::uint64_t below_space = (word - kEveryByte * ' ') & ~word & kHighBits;
    const std::uint64_t above_tilde = ((word + kEveryByte) | word) & kHighBits;
    const std::uint64_t quote = has_zero(word ^ (kEveryByte * '"'));
    const std::uint64_t backslash = has_zero(word ^ (kEveryByte * '\\'));
    return (below_space | above_tilde | quote | backslash) == 0;
}

std::size_t text_len(std::string_view value) {
    std::size_t length = 2;
    unsigned char seen = 0;
    std::size_t pos = 0;
    // Most text is plain, eight bytes at a time; a word with anything else goes byte by byte.
    for (; pos + 8 <= value.size(); pos += 8) {
        std::uint64_t word;
        std::memcpy(&word, value.data() + pos, 8);
        if (plain_word(word)) {
            length += 8;
            continue;
        }
        for (std::size_t i = pos; i < pos + 8; ++i) {
            const auto b = static_cast<unsigned char>(value[i]);
            length += kByteLength[b];
            seen |= b;
        }
    }
    for (; pos < value.size(); ++pos) {
        const auto b = static_cast<unsigned char>(value[pos]);
        length += kByteLength[b];
        seen |= b;
    }
    // Plain ASCII needs no check.
    if (seen < 0x80 || text::valid_utf8(value)) return length;
    // Written out, each invalid piece becomes U+FFFD.
    return valid_text_len(text::lossy_utf8(value));
}

std::size_t decimal_len(std::uint64_t value) {
    std::size_t length = 1;
    for (; value >= 10; value /= 10) ++length;
    return length;
}

// What stays of a list trimmed from its end: its longest start whose measured length fits
// in `room`, measured from the front and only until an element no longer fits. None when
// not even the empty list fits.
struct Start {
    std::size_t count = 0;
    std::size_t length = 0;
    bool whole = false;
};

std::optional<Start> longest_start(const Json& list, std::size_t room) {
    Start start{0, 2, false};
    if (start.length > room) return std::nullopt;
    for (const auto& element : list) {
        const std::size_t longer = start.length + server_json_len(element) + (start.count > 0 ? 2 : 0);
        if (longer > room) return start;
        start.length = longer;
        ++start.count;
    }
    start.whole = true;
    return start;
}

const Json* list_at(const Json& probe, std::string_view key) {
    auto found = probe.find(key);
    return found != probe.end() && found->is_array() ? &*found : nullptr;
}

Json first_elements(const Json& list, std::size_t count) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(list[i]);
    return out;
}

// The probe with the first `servers` and `stacks` elements of those lists, and "git" null
// when `drop_git`.
Json trimmed(const Json& probe, const Json* servers, std::size_t servers_kept, const Json* stacks,
             std::size_t stacks_kept, bool drop_git) {
    Json fitted = Json::object();
    for (auto member = probe.begin(); member != probe.end(); ++member) {
        const Json& value = member.value();
        Json& slot = fitted[member.key()];
        if (&value == servers)
            slot = first_elements(value, servers_kept);
        else if (&value == stacks)
            slot = first_elements(value, stacks_kept);
        else if (drop_git && member.key() == "git")
            slot = nullptr;
        else
            slot = value;
    }
    return fitted;
}

}  // namespace

std::size_t server_json_len(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return 4;
        case Json::value_t::boolean:
            return value.get<bool>() ? 4 : 5;
        case Json::value_t::number_integer: {
            const auto number = value.get<std::int64_t>();
            return number < 0 ? 1 + decimal_len(0 - static_cast<std::uint64_t>(number))
                              : decimal_len(static_cast<std::uint64_t>(number));
        }
        case Json::value_t::number_unsigned:
            return decimal_len(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return value.dump().size();
        case Json::value_t::string:
            return text_len(value.get_ref<const std::string&>());
        case Json::value_t::array: {
            std::size_t length = 2;
            for (const auto& element : value) length += server_json_len(element);
            return length + (value.empty() ? 0 : 2 * (value.size() - 1));
        }
        case Json::value_t::object: {
            std::size_t length = 2;
            for (const auto& [key, element] : value.items()) length += text_len(key) + 2 + server_json_len(element);
            return length + (value.empty() ? 0 : 2 * (value.size() - 1));
        }
        default:
            // Binary values never come from JSON text.
            return value.dump().size();
    }
}

Json fit_probe(const Json& probe) {
    if (!probe.is_object()) return server_json_len(probe) <= kProbeLimit ? probe : Json(nullptr);
    // Servers go from the end first, then stacks, then git. Since a list only grows with each
    // element, what stays of one is its longest start that fits beside the rest, so only
    // the elements up to the first that no longer fits are ever measured: the dropped bulk
    // of a large probe is not.
    const Json* servers = list_at(probe, "servers");
    const Json* stacks = list_at(probe, "stacks");
    const Json* git = nullptr;
    // Everything but the two lists.
    std::size_t rest = 2 + (probe.empty() ? 0 : 2 * (probe.size() - 1));
    std::size_t git_length = 0;
    for (auto member = probe.begin(); member != probe.end(); ++member) {
        rest += text_len(member.key()) + 2;
        const Json& value = member.value();
        if (&value == servers || &value == stacks) continue;
        const std::size_t length = server_json_len(value);
        rest += length;
        if (member.key() == "git") {
            git = &value;
            git_length = length;
        }
    }
    const std::size_t empty_servers = servers ? 2 : 0;
    if (rest + empty_servers > kProbeLimit) {
        // Both lists go whole, and then git.
        std::size_t length = rest + empty_servers + (stacks ? 2 : 0);
        // A missing "git" would only grow the probe; it cannot fit then either way.
        if (!git) return nullptr;
        length -= git_length - 4;
        return length <= kProbeLimit ? trimmed(probe, servers, 0, stacks, 0, true) : Json(nullptr);
    }
    const std::size_t room = kProbeLimit - rest - empty_servers;
    std::optional<Start> stacks_start = stacks ? longest_start(*stacks, room) : Start{0, 0, true};
    if (!stacks_start) {
        // Not even both lists empty fit.
        if (!git) return nullptr;
        std::size_t length = rest + empty_servers + 2;
        length -= git_length - 4;
        return length <= kProbeLimit ? trimmed(probe, servers, 0, stacks, 0, true) : Json(nullptr);
    }
    if (!stacks_start->whole) return trimmed(probe, servers, 0, stacks, stacks_start->count, false);
    if (!servers) return probe;
    // The stacks stay whole; the servers take what room is left.
    const std::optional<Start> servers_start =
        longest_start(*servers, kProbeLimit - rest - stacks_start->length);
    if (servers_start && servers_start->whole) return probe;
    return trimmed(probe, servers, servers_start ? servers_start->count : 0, stacks, stacks ? stacks->size() : 0,
                   false);
}

Json preamble_request(const session::SessionState& session, std::string_view language,
                      const std::optional<Json>& probe, const Json& runtime) {
    const Json& surface = session.surface;
    const bool chat = session.card_id.empty();
    Json body = Json::object();
    body["board_id"] = chat ? session.board_id : std::string();
    body["card_id"] = session.card_id;
    body["agent_id"] = session.agent_id;
    body["language"] = std::string(language);
    body["server"] = "vesparol-session";
    body["timezone"] = cut_text(request_member(surface, "timezone"), 64);
    body["purpose"] = purpose_of(session.purpose);
    body["probe"] = probe ? fit_probe(*probe) : Json(nullptr);
    body["runtime"] = runtime;
    if (!chat) return body;
    body["walkthroughs"] = reduced_list(request_member(surface, "walkthroughs"), kWalkthroughFields, kMaxWalkthroughs);
    body["tour_steps"] = reduced_list(request_member(surface, "tour_steps"), kTourStepFields, kMaxTourSteps);
    if (request_member(surface, "chips") == Json(true)) {
        body["chips"] = true;
        Json columns = Json::object();
        if (const Json& given = request_member(surface, "list_columns"); given.is_object())
            for (const auto& [name, shown] : given.items())
                if (shown.is_boolean()) columns[name] = shown;
        body["list_columns"] = std::move(columns);
    }
    return body;
}

Json replay_request(const chat::replay::Replay& replay, std::string_view model) {
    const std::size_t skipped = replay.rows.size() > kReplayRows ? replay.rows.size() - kReplayRows : 0;
    Json rows = Json::array();
    for (auto row = replay.rows.begin() + static_cast<std::ptrdiff_t>(skipped); row != replay.rows.end(); ++row)
        rows.push_back(*row);
    Json body = Json::object();
    body["rows"] = std::move(rows);
    body["model"] = std::string(model);
    body["dropped"] = replay.dropped + skipped;
    return body;
}

rt::Task<std::string> fetch_replay(std::shared_ptr<pb::Pb> client, chat::replay::Replay replay, std::string model,
                                   LogSink log) {
    if (replay.rows.empty()) co_return std::string();
    auto sending = client->send("POST", "/v1/ai/assistant/replay", replay_request(replay, model));
    auto answer = co_await std::move(sending);
    if (!answer) {
        auto line = fmt::format("agent host: the thread could not be replayed: {}", answer.error().text());
        if (log)
            log(line);
        else
            log_line(line);
        co_return std::string();
    }
    co_return vesparol_common::json::text_or_empty(*answer, "replay");
}

}  // namespace vesparol_agent_host::setup
