/*
 * Builds the relative path of an attachment from its address and its outside name, by text work
 * alone. staged_name checks the address and record id, then leaves the name to safe_file_name; a
 * failure in either gives none.
 */
#include "agent-host/src/setup/staged.hpp"

#include "common/text.hpp"

namespace vesparol_agent_host::setup {

namespace text = vesparol_common::text;

namespace {

constexpr std::string_view kFilesPrefix = "/api/files/";
// Compared after cleaning, when each character is one byte: 150 accented letters pass as 150
// underscores.
constexpr std::size_t kMaxSafeName = 150;

bool ascii_alnum(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

bool record_id_char(char c) {
    return ascii_alnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

bool safe_char(char32_t c) {
    return ascii_alnum(c) || c == U' ' || c == U'-' || c == U'.' || c == U'_';
}

}  // namespace

std::optional<std::string> staged_name(std::string_view file_address, std::string_view file_name) {
    const std::string address = text::trim(file_address);
    if (!text::starts_with(address, kFilesPrefix)) return std::nullopt;
    const auto segments = text::split(std::string_view(address).substr(kFilesPrefix.size()), '/');
    if (segments.size() < 2) return std::nullopt;
    // "/api/files/tasks/abc123/x.png" splits into "tasks", "abc123" and "x.png", so the record id
    // is the second part.
    const std::string_view record = segments[1];
    if (record.empty()) return std::nullopt;
    for (char c : record)
        if (!record_id_char(c)) return std::nullopt;
    auto safe = safe_file_name(file_name);
    if (!safe) return std::nullopt;
    return "attachments/" + std::string(record) + "-" + *safe;
}

std::optional<std::string> safe_file_name(std::string_view file_name) {
    // A file name from outside may hold bytes that are not UTF-8: each invalid run reads as
    // U+FFFD and so becomes one "_".
    const std::string name = text::lossy_utf8(file_name);
    std::string replaced;
    std::size_t pos = 0;
    while (pos < name.size()) {
        const std::size_t at = pos;
        const std::optional<char32_t> c = text::decode_at(name, pos);
        // Steps one byte past the start, so the loop moves on even when nothing decodes.
        if (!c) pos = at + 1;
        replaced += c && safe_char(*c) ? static_cast<char>(*c) : '_';
    }
    std::string trimmed = text::trim(replaced);
    // Trimming came first so that blanks cannot shield dots: "  ../a" turns into ".._a", then
    // "_a". A name of dots alone ends empty and gives none.
    const std::size_t first = trimmed.find_first_not_of('.');
    trimmed.erase(0, first == std::string::npos ? trimmed.size() : first);
    if (trimmed.empty() || trimmed.size() > kMaxSafeName) return std::nullopt;
    return trimmed;
}

}  // namespace vesparol_agent_host::setup
