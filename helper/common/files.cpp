/*
 * Reads files whole and replaces them through a temporary in the same folder, so that readers see
 * either the old or the new content. The three write functions share write_via_temp: it clears
 * leftover temporaries, writes and syncs a new one, renames it over the target and syncs the
 * folder. Around this stand helpers for error texts, folder creation and path comparison. The
 * names built by staged_name are what staged_pid parses, so the two must change together.
 */
#include "common/files.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/text.hpp"

namespace vesparol_common::files {

namespace fs = std::filesystem;

namespace {
std::atomic<unsigned long long> staged_counter{0};

// The process id in a temporary's name when `name` is one of `file`'s temporaries:
// ".{file}.{pid}.{n}.tmp".
std::optional<long> staged_pid(std::string_view name, std::string_view file) {
    if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
    name.remove_prefix(1);
    name.remove_suffix(4);
    if (!name.starts_with(file) || name.size() <= file.size() || name[file.size()] != '.') return std::nullopt;
    // For file "a.conf", ".a.conf.123.7.tmp" is "a.conf.123.7" by now and leaves "123.7": process
    // id 123, number 7.
    name.remove_prefix(file.size() + 1);
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view pid = name.substr(0, dot), n = name.substr(dot + 1);
    auto digits = [](std::string_view t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // This keeps apart files whose names begin alike: for file "a", ".a.12.99.3.tmp" leaves
    // "12.99.3", whose second part "99.3" is not all digits.
    if (!digits(pid) || !digits(n)) return std::nullopt;
    long value = 0;
    auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    // A number too large for long is reported as an error here, so such a file is not taken for a
    // temporary.
    if (error != std::errc() || end != pid.data() + pid.size()) return std::nullopt;
    return value;
}

// Makes the folder's entries (a rename into it) durable.
void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// False (nothing written) only when `expected` is given and `path` no longer holds it.
std::expected<bool, WriteError> write_via_temp(const fs::path& path, std::string_view bytes, bool private_file,
                                               std::optional<std::string_view> expected = std::nullopt) {
    auto fail = [&](int err) { return std::unexpected(WriteError::from_errno(path, err)); };
    // A file that is missing or cannot be read counts as changed.
    auto still_holds = [&] {
        auto now = read(path);
        return now && *now == *expected;
    };
    if (expected && !still_holds()) return false;
    remove_leftovers(path);
    fs::path temp = staged_name(path);
    // O_EXCL makes the open fail if the name exists, so an existing file is never overwritten.
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(temp.c_str(), flags, private_file ? kPrivateFileMode : kFileMode);
    if (fd < 0) return fail(errno);
    // The mode given to open is reduced by the process's umask; fchmod sets exactly 0600.
    if (private_file && ::fchmod(fd, 0600) != 0) {
        // Saved first, since close and unlink may overwrite errno.
        int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(err);
    }
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return fail(err);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // Durable before it becomes visible: a crash right after the rename must not leave
    // an empty configuration or secret behind.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(err);
    }
    // Looked at again because another program may have changed the file while the temporary was
    // written and synced.
    if (expected && !still_holds()) {
        ::unlink(temp.c_str());
        return false;
    }
    // Both names are in one folder, so rename can replace the target in a single step.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(err);
    }
    sync_folder(path.parent_path());
    return true;
}
}  // namespace

void remove_leftovers(const fs::path& file) {
    const std::string name = file.filename().native();
    if (name.empty()) return;
    const long ours = static_cast<long>(::getpid());
    std::error_code ec;
    fs::directory_iterator it(file.parent_path().empty() ? fs::path(".") : file.parent_path(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto pid = staged_pid(it->path().filename().native(), name);
        // Temporaries of this process are kept because another thread may still be writing one,
        // and those of another running process for the same reason.
        if (!pid || *pid == ours || process_alive(*pid)) continue;
        ::unlink(it->path().c_str());
    }
}

fs::path staged_name(const fs::path& file) {
    // The process id separates processes and the counter separates calls within one: process 123
    // first gets ".a.conf.123.0.tmp" for "a.conf".
    unsigned long long n = staged_counter.fetch_add(1);
    std::string name = fmt::format(".{}.{}.{}.tmp", file.filename().string(), ::getpid(), n);
    return file.parent_path() / name;
}

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

std::string error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = ::strerror_r(errnum, buf, sizeof buf);
    return text;
}

std::string error_text(const std::error_code& ec) {
    // Values of these two categories are errno numbers, which strerror_r can word; other
    // categories word their own.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return error_text(ec.value());
    return ec.message();
}

std::expected<std::string, std::error_code> read(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::error_code ec(errno, std::system_category());
            ::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

WriteError WriteError::from_errno(fs::path path, int err) {
    Kind kind = Kind::Other;
    // ENOTDIR means that a folder in the path is really a file, so the target cannot exist either.
    if (err == ENOENT || err == ENOTDIR) kind = Kind::NotFound;
    else if (err == EACCES || err == EPERM || err == EROFS) kind = Kind::Denied;
    else if (err == ENOSPC || err == EDQUOT) kind = Kind::NoSpace;
    return {kind, std::move(path), error_text(err)};
}

std::string WriteError::text() const { return fmt::format("could not write {}: {}", path.string(), reason); }

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view bytes) {
    if (auto written = write_via_temp(path, bytes, false); !written) return std::unexpected(written.error().text());
    return {};
}

std::expected<bool, std::string> write_atomic_if_unchanged(const fs::path& path, std::string_view expected,
                                                           std::string_view bytes) {
    // An error means the write failed; false means it was skipped because the content differed.
    auto written = write_via_temp(path, bytes, false, expected);
    if (!written) return std::unexpected(written.error().text());
    return *written;
}

std::expected<void, WriteError> write_private(const fs::path& path, std::string_view bytes) {
    if (auto written = write_via_temp(path, bytes, true); !written) return std::unexpected(written.error());
    return {};
}

bool process_alive(long pid) {
    // kill treats 0 and negative ids as process groups, and an id that does not fit pid_t would
    // name another process after the cast.
    if (pid <= 0 || pid != static_cast<pid_t>(pid)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

std::expected<void, std::string> create_dirs(const fs::path& dir) {
    if (dir.empty()) return {};  // the working folder itself
    auto fail = [&](int err) {
        return std::unexpected(fmt::format("could not create {}: {}", dir.string(), error_text(err)));
    };
    // Each missing folder from the top down, with at most kFolderMode whatever the mask.
    fs::path made;
    for (const auto& part : dir) {
        if (part.empty()) continue;
        made /= part;
        // For "/a/b" this tries "/", "/a" and "/a/b" in turn; the ones that exist fail with EEXIST
        // and are looked at below.
        if (::mkdir(made.c_str(), kFolderMode) == 0) continue;
        int err = errno;
        struct stat info {};
        if (err != EEXIST) return fail(err);
        // stat follows symbolic links, so a link to a folder is accepted.
        if (::stat(made.c_str(), &info) != 0) return fail(errno);
        if (!S_ISDIR(info.st_mode)) return fail(ENOTDIR);
    }
    return {};
}

bool at_or_inside(const fs::path& inner, const fs::path& outer) {
    if (inner.empty() || outer.empty()) return false;
    // The comparison is on text alone, without resolving symbolic links; "." and ".." are folded
    // first, so "/a/../b" is not inside "/a".
    auto in = inner.lexically_normal();
    auto out = outer.lexically_normal();
    auto at = in.begin();
    for (auto part = out.begin(); part != out.end(); ++part, ++at) {
        // A trailing separator leaves one empty last component.
        if (part->empty() && std::next(part) == out.end()) break;
        // Whole components are compared: "/ab" is not inside "/a", while "/a/b" and "/a" itself
        // are.
        if (at == in.end() || *at != *part) return false;
    }
    return true;
}

}  // namespace vesparol_common::files
