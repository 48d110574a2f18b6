#include "agent-host/src/pb/realtime.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"

namespace vesparol_agent_host::pb::realtime {

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;

namespace {

// The length of the end of `bytes` that begins a multi-byte character whose remaining bytes
// have not arrived; 0 when the bytes end on a whole character or on bytes that can never
// become one. Holding exactly these back decodes a stream cut anywhere as if it came whole.
std::size_t unfinished_tail(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        std::string_view tail = bytes.substr(bytes.size() - back);
        if ((static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) continue;  // look further back
        std::size_t pos = 0;
        if (text::decode_at(tail, pos)) return 0;  // a whole character (or ASCII)
        // Unfinished when continuation bytes can still complete it: one of these second
        // bytes suits every lead byte's allowed range.
        for (char second : {'\x80', '\x90', '\xA0'}) {
            std::string candidate(tail);
            while (candidate.size() < 4) {
                candidate.push_back(candidate.size() == 1 ? second : '\x80');
                pos = 0;
                if (text::decode_at(candidate, pos) && pos == candidate.size()) return back;
            }
        }
        return 0;
    }
    return 0;
}

// Most of a stream is ASCII, which needs no decoding.
bool is_ascii(std::string_view bytes) {
    unsigned char any = 0;
    for (char c : bytes) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

std::string too_much(std::size_t limit) {
    return fmt::format("the event stream held more than {} MiB without ending an event", limit / (1024 * 1024));
}

}  // namespace

std::expected<std::vector<SseEvent>, std::string> SseParser::push(std::string_view bytes) {
    if (failed_) return std::unexpected(too_much(max_held_));
    std::string_view whole = bytes;
    if (!undecoded_.empty()) {
        undecoded_.append(bytes);
        whole = undecoded_;
    }
    std::size_t keep = unfinished_tail(whole);
    std::string_view complete = whole.substr(0, whole.size() - keep);
    // A line feed can only be in the new text: the buffer held none before.
    std::size_t search_from = buffer_.size();
    if (is_ascii(complete)) buffer_.append(complete);
    else buffer_.append(text::lossy_utf8(complete));
    std::string rest(whole.substr(whole.size() - keep));
    undecoded_ = std::move(rest);

    std::vector<SseEvent> out;
    std::size_t start = 0;
    for (std::size_t feed = buffer_.find('\n', search_from); feed != std::string::npos;
         feed = buffer_.find('\n', start)) {
        std::string_view line(buffer_.data() + start, feed - start);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        take_line(line, out);
        start = feed + 1;
        if (collected() > max_held_) break;
    }
    buffer_.erase(0, start);
    if (collected() > max_held_ || buffer_.size() + collected() > max_held_) {
        failed_ = true;
        buffer_.clear();
        buffer_.shrink_to_fit();
        return std::unexpected(too_much(max_held_));
    }
    return out;
}

void SseParser::take_line(std::string_view line, std::vector<SseEvent>& out) {
    if (line.empty()) {
        if (has_data_ || !event_.empty()) out.push_back(SseEvent{std::exchange(event_, {}), std::exchange(data_, {})});
        has_data_ = false;
        return;
    }
    if (line.front() == ':') return;
    std::string_view field = line, value;
    if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        if (has_data_) data_.push_back('\n');
        data_.append(value);
        has_data_ = true;
    } else if (field == "event") {
        event_.assign(value);
    }
}

Reading read_event(const SseEvent& event) {
    if (event.event == kConnectEvent) {
        auto data = json::parse(event.data);
        return Register{data && data->is_object() ? json::text_or_empty(*data, "clientId") : std::string()};
    }
    std::string collection = event.event.substr(0, event.event.find('/'));
    if (collection.empty()) return Skip{};
    auto data = json::parse(event.data);
    if (!data) return Skip{};
    Event::Record record{std::move(collection), {}, nullptr};
    if (data->is_object()) {
        record.action = json::text_or_empty(*data, "action");
        if (auto found = data->find("record"); found != data->end()) record.record = *found;
    }
    return record;
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds last, Outcome outcome, const Timings& timings) {
    if (outcome == Outcome::healthy_end) return timings.first_backoff;
    return std::min(last * 2, timings.max_backoff);
}

Watch::Verdict Watch::check(WallTime wall, Instant now, const Timings& timings) {
    auto wall_elapsed = std::max(wall - wall_mark_, WallTime::duration::zero());
    auto monotonic_elapsed = now - monotonic_mark_;
    wall_mark_ = wall;
    monotonic_mark_ = now;
    if (wall_elapsed > monotonic_elapsed + timings.sleep_margin) return Verdict::slept;
    if (now - last_bytes_ > timings.silence_limit) return Verdict::silent;
    return Verdict::keep;
}

}  // namespace vesparol_agent_host::pb::realtime
