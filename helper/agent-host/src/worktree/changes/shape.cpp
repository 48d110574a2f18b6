/*
 * Turns the text of a git diff into a list of changed files and a diff whose oversized sections
 * are reduced to their header lines. Bytes may arrive in pieces cut at arbitrary points: feed
 * assembles lines, take_line sorts them into header and hunk lines, and pass buffers the section
 * until its size is known. That state is kept in the Shaper's fields and reset between sections.
 * finish must come last, since it closes the open section and moves the results out.
 */
#include "agent-host/src/worktree/changes.hpp"

#include <algorithm>

namespace vesparol_agent_host::agent::changes {

namespace {

constexpr std::string_view kSectionMark = "diff --git ";
// The diff is reserved once, at most this large: the whole-section limit plus room for
// the header lines of cut sections.
constexpr std::size_t kReserveLimit = 4'198'400;

// Fallback path for sections without ---, +++ or rename lines, such as binary ones: "diff --git
// a/x.png b/x.png" gives x.png.
std::string after_last_b(std::string_view first_line) {
    auto at = first_line.rfind(" b/");
    if (at == std::string_view::npos) return {};
    return std::string(first_line.substr(at + 3));
}

}  // namespace

Json TaskChanges::to_json() const {
    Json files_json = Json::array();
    for (const FileChange& file : files) {
        Json entry = Json::object();
        entry["path"] = file.path;
        entry["added"] = file.added;
        entry["removed"] = file.removed;
        entry["binary"] = file.binary;
        entry["cut"] = file.cut;
        files_json.push_back(std::move(entry));
    }
    Json out = Json::object();
    out["source"] = source;
    out["branch"] = branch;
    out["base"] = base;
    out["base_sha"] = base_sha;
    out["head_sha"] = head_sha;
    out["diff"] = diff;
    out["files"] = std::move(files_json);
    out["earlier"] = earlier;
    return out;
}

Shaper::Shaper(std::size_t expected_size) { diff_.reserve(std::min(expected_size, kReserveLimit)); }

void Shaper::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        auto newline = bytes.find('\n');
        bool ends = newline != std::string_view::npos;
        std::string_view piece = ends ? bytes.substr(0, newline + 1) : bytes;
        bytes.remove_prefix(piece.size());
        // This is the rest of a long line whose start was already handled: it adds to the
        // section's size but must not be counted again as added or removed.
        if (passing_line_) {
            pass(piece);
            if (ends) passing_line_ = false;
            continue;
        }
        line_.append(piece);
        if (ends) {
            take_line(true);
            continue;
        }
        // A line still coming. A header line is read whole; any other line only until its
        // start tells whether it opens a section, and then flows through.
        if (in_header_ || line_.size() < kSectionMark.size()) continue;
        if (line_.starts_with(kSectionMark)) {
            start_section();
            // The section was opened before its first line is complete; the flag keeps take_line
            // from opening it a second time once the newline arrives.
            line_opens_section_ = true;
            continue;
        }
        if (in_section_) count_hunk_line(line_);
        pass(line_);
        line_.clear();
        passing_line_ = true;
    }
}

TaskChanges Shaper::finish(std::string source, std::string branch, std::string base, std::string base_sha,
                           std::string head_sha) {
    if (!line_.empty()) take_line(false);
    end_section();
    TaskChanges out;
    out.source = std::move(source);
    out.branch = std::move(branch);
    out.base = std::move(base);
    out.base_sha = std::move(base_sha);
    out.head_sha = std::move(head_sha);
    out.diff = std::move(diff_);
    out.files = std::move(files_);
    return out;
}

void Shaper::take_line(bool terminated) {
    std::string_view text = line_;
    if (terminated) {
        text.remove_suffix(1);
        if (text.ends_with('\r')) text.remove_suffix(1);
    }
    if (!line_opens_section_ && line_.starts_with(kSectionMark)) start_section();
    if (in_section_) {
        // After the first @@ line, text is judged by its first character alone, so a removed line
        // "-- x", which appears as "--- x", counts as removed and is not taken for a path.
        if (!in_header_)
            count_hunk_line(text);
        else if (text.starts_with("@@"))
            in_header_ = false;
        else
            read_header_line(text);
        pass(line_);
    }
    line_.clear();
    line_opens_section_ = false;
}

void Shaper::count_hunk_line(std::string_view text) {
    if (text.empty()) return;
    if (text.front() == '+') ++change_.added;
    else if (text.front() == '-') ++change_.removed;
}

void Shaper::read_header_line(std::string_view text) {
    // pass runs after this call, so size_ is still zero only for the section's first line.
    if (size_ == 0) first_line_ = text;
    // A path from +++ or "rename to" is final once set. For a deleted file +++ names /dev/null, so
    // the --- path remains as the one to report.
    if (!path_) {
        if (text.starts_with("+++ b/")) path_ = std::string(text.substr(6));
        else if (text.starts_with("rename to ")) path_ = std::string(text.substr(10));
        else if (text.starts_with("--- a/")) old_path_ = std::string(text.substr(6));
    }
    if (text.starts_with("Binary files ")) change_.binary = true;
    // A section known to be cut writes its header lines straight into the diff.
    std::string& out = cut_ ? diff_ : header_;
    out.append(text);
    out.push_back('\n');
}

void Shaper::pass(std::string_view bytes) {
    if (!in_section_) return;  // text before the first section is dropped
    size_ += bytes.size();
    if (cut_) return;
    // At most one byte above the limit is held, enough to show that the section is too large
    // without keeping its whole text.
    if (held_.size() <= kSectionLimit) held_.append(bytes.substr(0, kSectionLimit + 1 - held_.size()));
    if (size_ > kSectionLimit) cut_now();
}

// The collected header goes out at once and both buffers give up their memory, which clear would
// keep. Counting goes on afterwards, so the file's totals include the dropped part.
void Shaper::cut_now() {
    cut_ = true;
    diff_.append(header_);
    std::string().swap(header_);
    std::string().swap(held_);
}

void Shaper::start_section() {
    end_section();
    in_section_ = true;
    in_header_ = true;
}

void Shaper::end_section() {
    if (!in_section_) return;
    change_.path = path_ ? *path_ : old_path_ ? *old_path_ : after_last_b(first_line_);
    // A section that does not fit the remaining room is reduced to its header, and a smaller one
    // after it can still be kept whole. Header lines are added without regard to kDiffLimit.
    if (!cut_ && size_ <= kSectionLimit && diff_.size() + size_ <= kDiffLimit) {
        diff_.append(held_);
        if (!held_.ends_with('\n')) diff_.push_back('\n');
        change_.cut = false;
    } else {
        if (!cut_) diff_.append(header_);
        change_.cut = true;
    }
    files_.push_back(std::move(change_));
    change_ = FileChange{};
    in_section_ = false;
    in_header_ = false;
    size_ = 0;
    held_.clear();
    header_.clear();
    cut_ = false;
    first_line_.clear();
    path_.reset();
    old_path_.reset();
}

TaskChanges shaped(std::string_view source, std::string_view branch, std::string_view base,
                   std::string_view base_sha, std::string_view head_sha, std::string_view raw) {
    Shaper shaper(raw.size());
    shaper.feed(raw);
    return shaper.finish(std::string(source), std::string(branch), std::string(base), std::string(base_sha),
                         std::string(head_sha));
}

}  // namespace vesparol_agent_host::agent::changes
