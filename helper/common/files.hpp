#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// The only ways the helper writes files: atomically for configuration, privately for
// secrets. Both write a temporary beside the target and rename it over the target, so
// a reader sees the old or the new file, never a part of one.
namespace vesparol_common::files {

// The most a file or folder the helper creates allows, whatever the creation mask: others
// may read, never change, what the helper keeps; private files stay the owner's alone.
inline constexpr unsigned kFileMode = 0644;
inline constexpr unsigned kFolderMode = 0755;
inline constexpr unsigned kPrivateFileMode = 0600;

// ".{file name}.{pid}.{n}.tmp" in the file's folder; n comes from one process-wide
// counter, so no two temporary names of this process are ever the same.
std::filesystem::path staged_name(const std::filesystem::path& file);

// Removes the temporaries of `file` (staged_name's form) that a process left behind when it
// died during a write: those whose process id is not a running process of ours. Every
// writer calls it before it writes; failures are ignored.
void remove_leftovers(const std::filesystem::path& file);

// The system's text for an error number ("No such file or directory").
// A path as people see it and as JSON carries it: its bytes as UTF-8, invalid bytes shown
// as U+FFFD.
std::string path_text(const std::filesystem::path& path);

std::string error_text(int errnum);
std::string error_text(const std::error_code& ec);

// Reads a whole file. The error keeps its code so callers can tell "missing" apart.
std::expected<std::string, std::error_code> read(const std::filesystem::path& path);

// Writes `bytes` to a temporary (kFileMode before the creation mask), flushes it to disk,
// renames it over `path` and flushes the folder, so a completed write survives a power
// loss. Leftover temporaries of `path` are removed first. On failure the temporary is removed, the old file is untouched,
// and the error is "could not write {path}: {reason}".
std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Like write_atomic, but only while `path` still holds `expected` when the new file goes in
// (a read, change and save that must not undo a change made in between). False, with
// nothing written, when the file holds something else or is gone; the folder is never made.
std::expected<bool, std::string> write_atomic_if_unchanged(const std::filesystem::path& path,
                                                           std::string_view expected, std::string_view bytes);

// Why a file could not be written. The reason is the system's text alone, so a caller with
// its own wording puts its own prefix before it; `text()` is the writer's wording.
struct WriteError {
    enum class Kind {
        NotFound,  // the folder is not there
        Denied,    // the folder or the file may not be written
        NoSpace,   // the disk or the account's quota is full
        Other,
    };
    Kind kind = Kind::Other;
    std::filesystem::path path;
    std::string reason;  // the system's text: "Permission denied"

    // The kind and the system's text for the system's error number `err`.
    static WriteError from_errno(std::filesystem::path path, int err);
    // "could not write {path}: {reason}"
    std::string text() const;

    friend bool operator==(const WriteError&, const WriteError&) = default;
};

// Like write_atomic, but the temporary is created O_EXCL|O_NOFOLLOW with mode 0600, so
// the result is readable by the owner alone whatever stood there before.
std::expected<void, WriteError> write_private(const std::filesystem::path& path, std::string_view bytes);

// Whether a process of this id runs (a zombie included) and could be ours: an id nobody
// has, or one of another user's processes, is no helper of this account.
bool process_alive(long pid);

// Creates a folder and its missing parents (kFolderMode before the mask); the error is
// "could not create {dir}: {reason}".
std::expected<void, std::string> create_dirs(const std::filesystem::path& dir);

// Whether `inner` is `outer` itself or lies below it, comparing the lexically normal forms
// by whole components, so that /ab is not inside /a. A trailing separator on either side
// changes nothing. Nothing is read from disk: links are not followed, so callers that care
// compare resolved paths. An empty path is at or inside nothing, and holds nothing.
bool at_or_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace vesparol_common::files
