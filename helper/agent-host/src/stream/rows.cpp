/*
 * Builds one assistant chat row from the updates an agent sends during a turn. new_stream_msg
 * makes the row, apply_acp_update hands each update to the handler for its kind, and
 * finalize_stream_msg must come last, as it drops the fields that only matter while streaming. The
 * handlers share "par_break", a flag in the row: work that follows answer text sets it, and the
 * next answer text uses it up to start a new paragraph. A ToolIndex kept between calls finds tool
 * entries without reading the whole list again.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <re2/re2.h>

#include "agent-host/src/chat/history.hpp"
#include "agent-host/src/json_read.hpp"
#include "agent-host/src/stream.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::stream {

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;

namespace {

// A tool output whose first kept line is shorter than this is taken for the tail of a cut
// line, and dropped.
constexpr std::size_t kPartialLineUnits = 200;
// Stands before a text of which only the end was kept; the mark below stands after one of which
// only the beginning was kept.
constexpr std::string_view kCutMark = "\u2026\n";
constexpr std::string_view kTruncated = "\n[... truncated]";

using json_read::at;

// The view points into the JSON value, so it must not be used once that value changes.
std::string_view text_view(const Json& value) {
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

// The field's text when it is a non-empty text, else `fallback`.
std::string_view nonempty_or(const Json& object, std::string_view key, std::string_view fallback) {
    std::string_view found = text_view(at(object, key));
    return found.empty() ? fallback : found;
}

bool has_answer(const Json& row) { return !text_view(at(row, "content")).empty(); }

// The text at `key`, made a text (empty) first when it is missing or of another type.
std::string& text_slot(Json& row, std::string_view key) {
    // Indexing creates the field when it is missing, as a null that the next line turns into a
    // text.
    Json& slot = row[std::string(key)];
    if (!slot.is_string()) slot = "";
    return slot.get_ref<std::string&>();
}

// Accepts a bare text or a block of type "text"; other blocks give an empty view, which the
// callers treat as nothing to add.
std::string_view block_view(const Json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    if (value.is_object() && at(value, "type") == "text") return text_view(at(value, "text"));
    return {};
}

// A tool entry's id; none when the entry is no object or its id no text.
const std::string* id_of(const Json& entry) {
    if (!entry.is_object()) return nullptr;
    // Entries made here hold their id first: one comparison of the key, then the value's.
    const auto& fields = entry.get_ref<const Json::object_t&>();
    auto found = !fields.empty() && fields.front().first == "id" ? fields.begin() : fields.find("id");
    if (found == fields.end() || !found->second.is_string()) return nullptr;
    return &found->second.get_ref<const std::string&>();
}

// The first tool entry with this id.
Json* find_tool(Json& tools, std::string_view id) {
    if (!tools.is_array()) return nullptr;
    for (Json& entry : tools) {
        const std::string* entry_id = id_of(entry);
        if (entry_id && *entry_id == id) return &entry;
    }
    return nullptr;
}

// The row's first tool entry with this id, through the index when the caller keeps one.
Json* tool_entry(Json& row, std::string_view id, ToolIndex* index) {
    if (index) return index->find(row, id);
    auto tools = row.find("acp_tools");
    return tools == row.end() ? nullptr : find_tool(*tools, id);
}

// Overwrites the keys that `keys` holds and leaves the others, so an entry keeps its output when
// its title changes.
void merge_into(Json& entry, const Json& keys) {
    for (auto it = keys.begin(); it != keys.end(); ++it) entry[it.key()] = *it;
}

// Saturating, halves away from zero: the range is checked before rounding, so no value is
// ever converted out of range.
std::int64_t whole(double d) {
    // 2^63 is exact as a double while the largest int64 is not, so the upper bound is tested
    // against it with ">=". The lower bound -2^63 fits and passes. A NaN would pass both tests, so
    // callers must rule it out first.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (d >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
    if (d < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::round(d));
}

// A JSON number, or a text holding a decimal number with white space around it.
std::optional<double> reading(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    std::string trimmed = text::trim(value.get_ref<const std::string&>());
    std::string_view digits = trimmed;
    // from_chars accepts a minus but no plus, so one plus is taken off by hand; the check after it
    // keeps "+-5" from reading as -5.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('-')) return std::nullopt;
    }
    double d = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    // The number must fill the whole text: "12px" and an empty text both give none.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return d;
}

// Integers keep every digit; other numbers are rounded.
std::int64_t whole(const Json& value, double read) {
    // Taken from the JSON value and not from `read`, since a double cannot hold every integer
    // above 2^53. An unsigned value beyond the int64 range is capped.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    return whole(read);
}

bool apply_answer(Json& row, const Json& update) {
    const std::string_view chunk = block_view(at(update, "content"));
    if (chunk.empty()) return false;
    // Done before text_slot hands out its reference, because the fields lie in a sequence and
    // removing one can move the others. The flag is used up even when no break turns out to be
    // needed.
    const bool owed = row.erase("par_break") > 0;
    std::string& content = text_slot(row, "content");
    // "Done." followed by a tool call and then "Next" becomes "Done.", an empty line and "Next".
    // Content that already ends in a line feed gets no extra break.
    if (owed && !content.empty() && content.back() != '\n') content += "\n\n";
    content += chunk;
    return true;
}

bool apply_thought(Json& row, const Json& update) {
    const std::string_view chunk = block_view(at(update, "content"));
    if (chunk.empty()) return false;
    // Reasoning after answer text: the next answer text starts a paragraph of its own.
    if (has_answer(row)) row["par_break"] = true;
    text_slot(row, "thinking") += chunk;
    return true;
}

bool apply_tool_call(Json& row, const Json& update, ToolIndex* index) {
    const std::string id(text_view(at(update, "toolCallId")));
    const std::string kind(nonempty_or(update, "kind", "other"));
    if (has_answer(row)) row["par_break"] = true;
    Json entry = Json::object();
    // Set first so that id_of finds it with a single comparison.
    entry["id"] = id;
    entry["kind"] = kind;
    entry["status"] = nonempty_or(update, "status", "pending");
    merge_into(entry, shape_row(text_view(at(update, "title")), kind));
    const Json& content = at(update, "content");
    if (auto diff = diff_from_content(content)) entry["diff"] = std::move(*diff);
    if (auto paths = edit_paths(at(update, "locations"), kind)) entry["path"] = std::move(*paths);
    if (auto parent = nonempty_or(at(at(update, "_meta"), "claudeCode"), "parentToolUseId", ""); !parent.empty())
        entry["parent"] = parent;
    // Text that arrives with the call itself is kept as a note, apart from the output that later
    // updates bring.
    if (kind == "think" || kind == "execute")
        if (auto note = content_text(content, kMaxNoteUnits); !note.empty()) entry["note"] = std::move(note);
    Json& tools = row["acp_tools"];
    if (!tools.is_array()) tools = Json::array();
    // A call sent again under a known id updates its entry in place and keeps fields the new one
    // lacks, such as an output. A call without an id is always appended, since an empty id would
    // match other calls without one.
    if (Json* existing = id.empty() ? nullptr : tool_entry(row, id, index)) merge_into(*existing, entry);
    else tools.push_back(std::move(entry));
    return true;
}

bool apply_tool_update(Json& row, const Json& update, ToolIndex* index) {
    Json* entry = tool_entry(row, text_view(at(update, "toolCallId")), index);
    // An update for a call the row does not hold changes nothing; no entry is made for it.
    if (!entry) return false;
    if (auto status = nonempty_or(update, "status", ""); !status.empty()) (*entry)["status"] = status;
    // The kind must be stored before the title is shaped, because shape_row treats the title of an
    // "execute" entry as a command. The paths and the output below depend on the new kind too.
    if (auto kind = nonempty_or(update, "kind", ""); !kind.empty()) (*entry)["kind"] = kind;
    if (auto title = nonempty_or(update, "title", ""); !title.empty())
        merge_into(*entry, shape_row(title, text_view(at(*entry, "kind"))));
    const Json& content = at(update, "content");
    auto diff = diff_from_content(content);
    if (diff) (*entry)["diff"] = *diff;
    if (auto paths = edit_paths(at(update, "locations"), std::string(text_view(at(*entry, "kind")))))
        (*entry)["path"] = std::move(*paths);
    // An update that carries a diff shows the diff alone. take_output reads the status stored
    // above, so an update that reports a failure can keep its text.
    if (!diff) take_output(*entry, content);
    return true;
}

bool apply_plan(Json& row, const Json& update) {
    // Each plan update replaces the whole plan; nothing is merged with the earlier one. Missing
    // entries give an empty plan, which finalize_stream_msg removes.
    Json plan = Json::array();
    const Json& entries = at(update, "entries");
    if (entries.is_array())
        for (const Json& entry : entries)
            plan.push_back(Json{{"content", std::string(text_view(at(entry, "content")))},
                                {"status", nonempty_or(entry, "status", "pending")}});
    if (has_answer(row)) row["par_break"] = true;
    row["acp_plan"] = std::move(plan);
    return true;
}

void apply_usage(Json& row, const Json& update) {
    const Json& used_value = at(update, "used");
    const Json& size_value = at(update, "size");
    const auto used = reading(used_value);
    const auto size = reading(size_value);
    // An unusable reading leaves the last good one in the row. The size must be above zero, so a
    // share of it can be worked out. A used value of "1200.5" with a size of 200000 is stored as
    // 1201 and 200000.
    if (!used || !size || !std::isfinite(*used) || !std::isfinite(*size) || !(*size > 0)) return;
    row["acp_usage"] = Json{{"used", whole(used_value, *used)}, {"size", whole(size_value, *size)}};
}

std::optional<Json> fetch_sources(std::string_view output) {
    Json sources = Json::array();
    for (std::string_view line : text::split(output, '\n')) {
        line = text::trimmed(line);
        // Most lines of a page are no link: what every link line holds is checked first.
        if (!line.ends_with(')') || line.find(" (http") == std::string_view::npos) continue;
        std::string title, url;
        if (!re2::RE2::PartialMatch(line, HIT(), &title, &url)) continue;
        sources.push_back(Json{{"title", utf16_head(text::trim(title), kMaxSourceTitleUnits)}, {"url", url}});
        // Stops reading at the limit, so the first links of the page are the ones kept.
        if (sources.size() == kMaxSources) break;
    }
    if (sources.empty()) return std::nullopt;
    return sources;
}

bool apply(Json& row, const Json& update, ToolIndex* index) {
    if (!row.is_object()) return false;
    const std::string_view kind = text_view(at(update, "sessionUpdate"));
    if (kind == "agent_message_chunk") return apply_answer(row, update);
    if (kind == "agent_thought_chunk") return apply_thought(row, update);
    if (kind == "tool_call") return apply_tool_call(row, update, index);
    if (kind == "tool_call_update") return apply_tool_update(row, update, index);
    if (kind == "plan") return apply_plan(row, update);
    // The numbers are stored but the result stays false, so false does not mean that the row is
    // unchanged.
    if (kind == "usage_update") apply_usage(row, update);
    return false;
}

}  // namespace

const re2::RE2& FENCED() {
    // The inner group is lazy, so the line feed before the closing fence stays outside it, and it
    // spans lines, which a plain dot would not.
    static const re2::RE2 pattern(R"(^```[A-Za-z0-9_-]*\n([\s\S]*?)\n?```$)");
    return pattern;
}

const re2::RE2& HIT() {
    // The title group is greedy and the address may hold no closing parenthesis, so a title with
    // parentheses of its own stays whole and the last pair is taken as the address.
    static const re2::RE2 pattern(R"(^(.+) \((https?://[^\s)]+)\)$)");
    return pattern;
}

Json new_stream_msg() {
    Json row = Json::object();
    row["role"] = "assistant";
    row["streaming"] = true;
    row["acp"] = true;
    row["content"] = "";
    row["thinking"] = "";
    row["acp_tools"] = Json::array();
    // Null until a plan arrives; finalize_stream_msg removes it if none did.
    row["acp_plan"] = nullptr;
    return row;
}

bool apply_acp_update(Json& row, const Json& update) { return apply(row, update, nullptr); }

bool apply_acp_update(Json& row, const Json& update, ToolIndex& tools) { return apply(row, update, &tools); }

// Reads only the entries added since the last call: after three entries were read and two
// appended, it looks at positions 3 and 4. The stored position is then checked against the entry
// itself before it is trusted.
Json* ToolIndex::find(Json& row, std::string_view id) {
    auto tools = row.is_object() ? row.find("acp_tools") : row.end();
    if (tools == row.end() || !tools->is_array()) return nullptr;
    auto& list = tools->get_ref<Json::array_t&>();
    // Another address or a shorter list means the stored positions belong to something else, so
    // reading begins again at 0.
    if (&list != list_ || list.size() < read_) start_over(&list);
    // try_emplace leaves an id that is already known alone, so a duplicate resolves to its first
    // entry, as in find_tool. Entries without a text id are passed over but count as read.
    for (; read_ < list.size(); ++read_)
        if (const std::string* entry_id = id_of(list[read_])) first_.try_emplace(*entry_id, read_);
    auto found = first_.find(id);
    if (found == first_.end()) return nullptr;
    if (const std::string* entry_id = id_of(list[found->second]); entry_id && *entry_id == id) return &list[found->second];
    // The entries moved or changed under the index: read them again.
    start_over(&list);
    // Runs at most once more: the index is now built from the list as it stands, so the id is
    // either found where it says or absent.
    return find(row, id);
}

void ToolIndex::start_over(const Json::array_t* list) {
    list_ = list;
    read_ = 0;
    first_.clear();
}

bool step_settled(const Json& update) {
    return step_settled(text_view(at(update, "sessionUpdate")), text_view(at(update, "status")));
}

// Only "completed" and "failed" end a step, and only on the two tool kinds; a plan or a message
// with such a status does not count.
bool step_settled(std::string_view kind, std::string_view status) {
    return (kind == "tool_call" || kind == "tool_call_update") && (status == "completed" || status == "failed");
}

void finalize_stream_msg(Json& row, std::string_view stop_reason, std::string_view fallback) {
    if (!row.is_object()) return;
    row.erase("streaming");
    row.erase("par_break");
    if (auto tools = row.find("acp_tools"); tools != row.end() && tools->is_array() && !tools->empty()) {
        for (Json& entry : *tools) {
            if (!entry.is_object()) continue;
            auto status = entry.find("status");
            // No further update will come for this row, so a step still open would otherwise look
            // as if it were running for good.
            if (status != entry.end() && (*status == "in_progress" || *status == "pending")) *status = "failed";
        }
    } else {
        row.erase("acp_tools");
    }
    if (const Json& plan = at(row, "acp_plan"); !plan.is_array() || plan.empty()) row.erase("acp_plan");
    if (!json::truthy(row, "thinking")) row.erase("thinking");
    if (has_answer(row)) {
        std::string& content = row["content"].get_ref<std::string&>();
        auto split = parse_ai_actions(content);
        // Cutting to the length of the visible part works because that part is the beginning of
        // the content; the actions behind it move to a field of their own.
        content.resize(split.visible.size());
        if (!split.actions.empty()) row["actions"] = Json(std::move(split.actions));
    }
    // A cancelled turn is marked as stopped and gets no fallback text. Otherwise the answer is
    // asked for again, since a content of nothing but actions is empty by now and needs the
    // fallback.
    if (stop_reason == "cancelled") row["stopped"] = true;
    else if (!has_answer(row)) row["content"] = fallback;
}

std::string block_text(const Json& value) { return std::string(block_view(value)); }

std::string content_text(const Json& content, std::size_t limit) {
    if (!content.is_array()) return {};
    // Most calls return one piece: it is read in place, and only several are joined.
    std::string joined;
    std::string_view single;
    int pieces = 0;
    for (const Json& element : content) {
        if (at(element, "type") != "content") continue;
        const std::string_view piece = block_view(at(element, "content"));
        if (piece.empty()) continue;
        // The second piece is the moment a copy is needed: the first is moved into `joined`, and
        // later pieces follow with a line feed between them.
        if (++pieces == 2) joined = single;
        if (pieces >= 2) joined.append(1, '\n').append(piece);
        else single = piece;
    }
    std::string_view out = text::trimmed(pieces >= 2 ? std::string_view(joined) : single);
    // The cheap test first: most outputs are no fenced block.
    re2::StringPiece inside;
    if (out.starts_with("```") && out.ends_with("```") && re2::RE2::PartialMatch(out, FENCED(), &inside))
        out = text::trimmed_end(std::string_view(inside.data(), inside.size()));
    // No character takes fewer bytes than units, so a text of few bytes is within the limit.
    if (out.size() <= limit || text::utf16_length(out) <= limit) return std::string(out);
    const std::string kept = chat::history::utf16_tail(out, limit);
    std::string_view shown = kept;
    // A kept tail that starts "rt of a line", line feed, "next" loses that fragment and shows the
    // cut mark and "next". A first line of 200 units or more stays even if it was cut, as dropping
    // it could lose much of the text.
    if (auto feed = shown.find('\n'); feed != std::string_view::npos && text::utf16_length(shown.substr(0, feed)) < kPartialLineUnits)
        shown.remove_prefix(feed + 1);
    std::string marked;
    marked.reserve(kCutMark.size() + shown.size());
    return marked.append(kCutMark).append(shown);
}

std::optional<Json> diff_from_content(const Json& content) {
    if (!content.is_array()) return std::nullopt;
    for (const Json& element : content) {
        if (at(element, "type") != "diff") continue;
        // A diff with neither text is passed over and the search goes on. With only a new text,
        // the old one becomes empty through cap_text.
        if (at(element, "newText").is_null() && at(element, "oldText").is_null()) continue;
        return Json{{"path", std::string(text_view(at(element, "path")))},
                    {"old_text", cap_text(at(element, "oldText"))},
                    {"new_text", cap_text(at(element, "newText"))}};
    }
    return std::nullopt;
}

std::string cap_text(const Json& value) {
    if (!value.is_string()) return {};
    const std::string& whole_text = value.get_ref<const std::string&>();
    if (text::utf16_length(whole_text) <= kMaxDiffUnits) return whole_text;
    // The mark is added on top of the limit, so a cut text is slightly longer than kMaxDiffUnits.
    return utf16_head(whole_text, kMaxDiffUnits).append(kTruncated);
}

std::optional<Json> edit_paths(const Json& locations, std::string_view kind) {
    if ((kind != "edit" && kind != "delete" && kind != "move") || !locations.is_array()) return std::nullopt;
    Json paths = Json::array();
    for (const Json& location : locations) {
        if (auto path = text_view(at(location, "path")); !path.empty()) paths.push_back(std::string(path));
        if (paths.size() == kMaxEditPaths) break;
    }
    // None rather than an empty list, so the caller leaves a path it stored earlier as it is.
    if (paths.empty()) return std::nullopt;
    return paths;
}

void take_output(Json& entry, const Json& content) {
    const std::string_view kind = text_view(at(entry, "kind"));
    const bool fetch = kind == "fetch";
    // Outputs run to kilobytes: one that no entry keeps is not even read.
    if (!fetch && kind != "execute" && kind != "think" && at(entry, "status") != "failed") return;
    std::string output = content_text(content, kMaxOutputUnits);
    // An empty output does not wipe an earlier one, and one equal to the note is not stored, so
    // the same text does not appear twice.
    if (output.empty() || at(entry, "note") == output) return;
    if (fetch) {
        // A fetch shows its links; its raw output would only repeat them.
        if (auto sources = fetch_sources(output)) entry["sources"] = std::move(*sources);
        return;
    }
    entry["output"] = std::move(output);
}

// For "execute" the title is the command line itself, kept whole in "command" and shortened by
// exec_bin for show. Other titles are tried as the name of an MCP tool, then taken as they are; an
// empty one falls back to the kind and at last to "tool".
Json shape_row(std::string_view title, std::string_view kind) {
    Json out = Json::object();
    if (kind == "execute") {
        out["command"] = title;
        out["title"] = exec_bin(title);
    } else if (auto mcp = parse_mcp_name(title)) {
        out["title"] = mcp->server + ": " + mcp->tool;
        out["tool"] = mcp->tool;
        out["server"] = mcp->server;
    } else {
        out["title"] = !title.empty() ? title : !kind.empty() ? kind : "tool";
    }
    return out;
}

}  // namespace vesparol_agent_host::stream
