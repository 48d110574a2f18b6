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

const Json& member(const Json& object, std::string_view key) {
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
        for (const auto& field : fields) entry[std::string(field.key)] = cut_text(member(element, field.key), field.limit);
        if (entry[std::string(fields[0].key)].get_ref<const std::string&>().empty()) continue;
        out.push_back(std::move(entry));
    }
    return out;
}

std::string purpose_of(const std::string& purpose) {
    if (purpose == "task" || purpose == "lane_next") return purpose;
    return "chat";
}

std::size_t text_len(std::string_view value) {
    std::string repaired;
    if (!text::valid_utf8(value)) {
        // Written out, each invalid piece becomes U+FFFD.
        repaired = text::lossy_utf8(value);
        value = repaired;
    }
    std::size_t length = 2;
    for (std::size_t pos = 0; pos < value.size();) {
        char32_t c = *text::decode_at(value, pos);
        if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
            length += 2;
        else if (c >= ' ' && c <= '~')
            length += 1;
        else if (c < 0x10000)
            length += 6;
        else
            length += 12;
    }
    return length;
}

// Removes the last elements of the array at `key` while the probe is over the limit;
// `length` follows each removal.
void drop_from_end(Json& probe, std::string_view key, std::size_t& length) {
    auto found = probe.find(key);
    if (found == probe.end() || !found->is_array()) return;
    auto& list = *found;
    while (length > kProbeLimit && !list.empty()) {
        length -= server_json_len(list.back()) + (list.size() > 1 ? 2 : 0);
        list.erase(list.size() - 1);
    }
}

}  // namespace

std::size_t server_json_len(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return 4;
        case Json::value_t::boolean:
            return value.get<bool>() ? 4 : 5;
        case Json::value_t::number_integer:
            return fmt::formatted_size("{}", value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::formatted_size("{}", value.get<std::uint64_t>());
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

Json fit_probe(Json probe) {
    std::size_t length = server_json_len(probe);
    if (length <= kProbeLimit) return probe;
    if (!probe.is_object()) return nullptr;
    drop_from_end(probe, "servers", length);
    drop_from_end(probe, "stacks", length);
    if (length > kProbeLimit) {
        // A missing "git" would only grow the probe; it cannot fit then either way.
        if (auto git = probe.find("git"); git != probe.end()) {
            length -= server_json_len(*git) - 4;
            *git = nullptr;
        }
    }
    return length <= kProbeLimit ? std::move(probe) : Json(nullptr);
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
    body["timezone"] = cut_text(member(surface, "timezone"), 64);
    body["purpose"] = purpose_of(session.purpose);
    body["probe"] = probe ? fit_probe(*probe) : Json(nullptr);
    body["runtime"] = runtime;
    if (!chat) return body;
    body["walkthroughs"] = reduced_list(member(surface, "walkthroughs"), kWalkthroughFields, kMaxWalkthroughs);
    body["tour_steps"] = reduced_list(member(surface, "tour_steps"), kTourStepFields, kMaxTourSteps);
    if (member(surface, "chips") == Json(true)) {
        body["chips"] = true;
        Json columns = Json::object();
        if (const Json& given = member(surface, "list_columns"); given.is_object())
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
