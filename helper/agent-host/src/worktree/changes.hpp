#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

// What one task changed in a repository on this computer: found in the task's worktree,
// its landing history, its branch or the base branch's commits, and shaped into a record
// whose diff stays near 4 MiB however large the change. Everything here blocks on git.
namespace vesparol_agent_host::agent::changes {

using Json = vesparol_common::json::Json;

// ---- records and shaping ----

struct FileChange {
    std::string path;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    bool binary = false;
    bool cut = false;  // only the file's header lines are in the diff
    friend bool operator==(const FileChange&, const FileChange&) = default;
};

struct TaskChanges {
    std::string source;  // "worktree", "landed", "branch" or "commits"
    std::string branch;
    std::string base;
    std::string base_sha;
    std::string head_sha;  // empty for "worktree": its diff ends at the files on disk
    std::string diff;
    std::vector<FileChange> files;
    std::uint64_t earlier = 0;  // earlier, separate change ranges this report leaves out

    Json to_json() const;
    friend bool operator==(const TaskChanges&, const TaskChanges&) = default;
};

// A whole file section goes into the diff only up to this size...
inline constexpr std::size_t kSectionLimit = 512 * 1024;
// ...and only while the diff written so far plus the section stays within this.
inline constexpr std::size_t kDiffLimit = 4 * 1024 * 1024;

// The shaped diff and its file list, built from git's raw output as it arrives: it holds
// at most one section's first kSectionLimit + 1 bytes (and the header lines of a section
// it is cutting), never the whole output. Feeding the text in any pieces gives what
// `shaped` gives for the whole text.
class Shaper {
public:
    // `expected_size`, when known, reserves the diff once.
    explicit Shaper(std::size_t expected_size = 0);
    void feed(std::string_view bytes);
    // Ends the last section; the shaper is spent afterwards.
    TaskChanges finish(std::string source, std::string branch, std::string base, std::string base_sha,
                       std::string head_sha);

private:
    void take_line(bool terminated);
    void count_hunk_line(std::string_view text);
    void read_header_line(std::string_view text);
    void pass(std::string_view bytes);
    void start_section();
    void end_section();
    void cut_now();

    std::string diff_;
    std::vector<FileChange> files_;
    // The line being read, until it is known what it is: the whole line inside a section's
    // header (paths are read from it), else only until it is long enough to tell whether
    // it starts a section.
    std::string line_;
    bool line_opens_section_ = false;  // line_ is the first line of the current section
    bool passing_line_ = false;        // the rest of this line goes straight through
    // The current section.
    bool in_section_ = false;
    bool in_header_ = false;  // before its first "@@" line
    std::size_t size_ = 0;
    std::string held_;          // its first kSectionLimit + 1 bytes
    std::string header_;        // its header lines as a cut section writes them
    bool cut_ = false;          // known to be cut: its header is in diff_ and more header lines go there
    std::string first_line_;
    std::optional<std::string> path_;
    std::optional<std::string> old_path_;
    FileChange change_;
};

// Shapes a whole raw diff (git "diff" with the prefixes "a/" and "b/", no colour, renames
// found) into a record; `earlier` is 0. Cannot fail.
TaskChanges shaped(std::string_view source, std::string_view branch, std::string_view base,
                   std::string_view base_sha, std::string_view head_sha, std::string_view raw);

// ---- git ----

// Runs `git -C folder` with the change sources' fixed options and `args`, LC_ALL=C and,
// when given, GIT_INDEX_FILE. Standard output as text, or "git is not available: {}" /
// "git {args} failed: {stderr}".
std::expected<std::string, std::string> git(const std::filesystem::path& folder,
                                            const std::optional<std::filesystem::path>& index,
                                            const std::vector<std::string>& args);
// The full commit id of a revision, or nothing.
std::optional<std::string> sha(const std::filesystem::path& folder, std::string_view revision);
// The raw diff between two commits.
std::expected<std::string, std::string> commit_diff(const std::filesystem::path& folder, std::string_view from,
                                                    std::string_view to);

// ---- sources ----

struct Repository {
    std::filesystem::path top;  // the main checkout
    std::string base;           // its branch; empty when detached
    std::string base_sha;
};
enum class RepositoryMiss { NotRepository, NoCommit };
std::expected<Repository, RepositoryMiss> repository(const std::filesystem::path& folder);

// Whether `text` names `key`: case-blind for ASCII, "/" read as "-", bounded on both
// sides by anything but an ASCII letter or digit.
bool names(std::string_view text, std::string_view key);

// A lookup's outcome: changes, nothing, or a failure text.
using Lookup = std::expected<std::optional<TaskChanges>, std::string>;
// The worktree, landed and branch sources in that order.
Lookup task_changes(const std::filesystem::path& folder, std::string_view key);
// The base branch's commits whose subjects name the key.
Lookup commit_changes(const std::filesystem::path& folder, std::string_view key);

// ---- the answer to a change request ----

inline constexpr std::size_t kMaxPlaces = 12;
inline constexpr std::size_t kMaxFailureChars = 400;

struct PlaceRepo {
    std::filesystem::path folder;
    std::string name;  // the checkout's branch or the task worktree folder's name; may be empty
};
std::optional<PlaceRepo> place_repo(const std::filesystem::path& path);

// The reply object for the workspace; always has a "status", never fails.
Json answer(const std::vector<std::filesystem::path>& folders, const std::vector<std::string>& keys,
            const std::vector<std::string>& places);

}  // namespace vesparol_agent_host::agent::changes
