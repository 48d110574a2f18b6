/*
 * Downloads a workspace file with the person's token and puts it into the attachments folder of an
 * agent session. stage_file checks the path and name, finds the session's folder and builds a
 * Download; stage_download then runs stream_to_disk against a time limit. That coroutine accepts
 * the response head before it touches the disk, writes the body through a Temporary and renames it
 * with commit. Failures travel back as text in std::expected, while the destructors of Descriptor
 * and Temporary clean up on the early returns.
 */
#include "agent-host/src/host/staging.hpp"

#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/rt/http.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "agent-host/src/setup/staged.hpp"
#include "common/download.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::host {

namespace fs = std::filesystem;
namespace files = vesparol_common::files;
namespace http = vesparol_common::http;

namespace {

constexpr std::string_view kNotAFilePath = "only workspace file paths can be staged";
constexpr std::string_view kTooLarge = "file is too large to stage";

// A byte after the prefix that would end the path or start another part of the request.
bool foreign_in_path(char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall below 0x21; as
    // unsigned it is 195 and passes, while a space (0x20) is refused.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x21 || byte == 0x7F || c == '\\' || c == '?' || c == '#';
}

// A descriptor closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    // The source is left at -1, so one descriptor number never has two owners closing it.
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() { close(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // The close's own error number, 0 when it went well.
    int close() {
        if (fd_ < 0) return 0;
        // The number is given up before the result is known, so a failed close is not tried again:
        // the system may already have handed the same number to another open.
        int closed = ::close(std::exchange(fd_, -1));
        return closed == 0 ? 0 : errno;
    }

private:
    int fd_;
};

std::string dir_failure(int err) {
    return fmt::format("could not create attachments dir: {}", files::error_text(err));
}

std::string write_failure(int err) { return fmt::format("could not write the file: {}", files::error_text(err)); }

// "attachments" of the folder, made 0700 when missing, opened without following a link: a
// link or a file of that name refuses the staging rather than send the bytes elsewhere.
std::expected<Descriptor, std::string> open_attachments(const fs::path& folder) {
    // The later steps work relative to this descriptor, so renaming or replacing the folder's path
    // meanwhile does not redirect them.
    Descriptor base(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base) return std::unexpected(dir_failure(errno));
    const std::string name(kAttachments);
    // An existing entry is accepted here whatever it is; the open below decides whether it is a
    // real folder. The mode applies only to a folder made now, an older one keeps its own.
    if (::mkdirat(base.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(dir_failure(errno));
    Descriptor dir(::openat(base.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return std::unexpected(dir_failure(errno));
    return dir;
}

// The bytes of one staging on their way: a new private temporary inside the attachments
// folder, renamed over the final name once complete, removed otherwise.
class Temporary {
public:
    static std::expected<Temporary, std::string> create(Descriptor dir, std::string final_name) {
        // Only the last component is kept, because the file is opened relative to the attachments
        // descriptor and not by a full path.
        std::string name = files::staged_name(fs::path(final_name)).filename().string();
        Descriptor file(
            ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // O_EXCL makes this fail when the name is already taken, so no existing file or link is
        // ever written through.
        if (!file) return std::unexpected(write_failure(errno));
        return Temporary(std::move(dir), std::move(file), std::move(name), std::move(final_name));
    }
    // A moved-from Temporary must not delete the file its successor now owns: dir_ gives up its
    // descriptor, and name_ is emptied explicitly because a plain string move does not promise an
    // empty source.
    Temporary(Temporary&& other) noexcept
        : dir_(std::move(other.dir_)),
          file_(std::move(other.file_)),
          name_(std::exchange(other.name_, {})),
          final_name_(std::move(other.final_name_)) {}
    Temporary& operator=(Temporary&&) = delete;
    ~Temporary() {
        // The file is closed first, and dir_ is still open for the unlink because members are
        // destroyed only after this body. A failed unlink goes unreported.
        file_.close();
        if (dir_ && !name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
    }

    // One call may take only part of the bytes: when 4 of 10 are written, the loop goes on with
    // the remaining 6. An interrupted call is simply repeated.
    std::expected<void, std::string> write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t written = ::write(file_.get(), bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(write_failure(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return {};
    }

    // Closes the temporary and puts it in place of the final name (a link of that name is
    // replaced, never followed).
    std::expected<void, std::string> commit() {
        // Some file systems report a failed write only at close, so this comes before the rename,
        // while an earlier file of the final name is still untouched.
        if (int err = file_.close(); err != 0) return std::unexpected(write_failure(err));
        // Both names are in the same folder, so the rename is atomic: a reader finds the earlier
        // file or the complete new one.
        if (::renameat(dir_.get(), name_.c_str(), dir_.get(), final_name_.c_str()) != 0)
            return std::unexpected(write_failure(errno));
        // Tells the destructor that there is no temporary left to remove.
        name_.clear();
        return {};
    }

private:
    Temporary(Descriptor dir, Descriptor file, std::string name, std::string final_name)
        : dir_(std::move(dir)), file_(std::move(file)), name_(std::move(name)), final_name_(std::move(final_name)) {}

    Descriptor dir_;
    Descriptor file_;
    std::string name_;  // empty once renamed
    std::string final_name_;
};

// Gives a length only when the whole trimmed value is one number that fits 64 bits; "12kB", "-1"
// or an overflowing value count as not announced. It can only refuse early, since the received
// bytes are counted anyway.
std::optional<std::uint64_t> announced_length(const http::Response& head) {
    auto text = head.header("Content-Length");
    if (!text) return std::nullopt;
    std::string_view digits = vesparol_common::text::trimmed(*text);
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return length;
}

rt::Task<std::expected<void, std::string>> stream_to_disk(Download download, fs::path folder, std::string file_name,
                                                          std::uint64_t max_bytes) {
    http::Request request;
    request.method = "GET";
    request.url = std::move(download.url);
    request.headers.push_back(http::Header{"Authorization", std::move(download.token), true});
    auto opening = rt::http::stream(download.http, std::move(request));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(fmt::format("download failed: {}", opened.error().message));
    rt::http::Stream body = std::move(*opened);
    const http::Response& head = body.head();
    if (!head.success())
        co_return std::unexpected(
            fmt::format("download failed ({})", vesparol_common::download::status_text(head.status, "")));
    // A length equal to the limit is accepted, and an unknown one is left to the count in the
    // loop.
    if (auto length = announced_length(head); length && *length > max_bytes) co_return std::unexpected(std::string(kTooLarge));

    auto dir = open_attachments(folder);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    // The folder's descriptor moves into the temporary, so creation, rename and removal all refer
    // to the same opened folder.
    auto temporary = Temporary::create(std::move(*dir), std::move(file_name));
    if (!temporary) co_return std::unexpected(std::move(temporary.error()));

    std::uint64_t received = 0;
    for (;;) {
        auto next = body.next();
        rt::http::Piece piece = co_await std::move(next);
        if (!piece) co_return std::unexpected(fmt::format("download failed: {}", piece.error().message));
        // A piece without content marks the regular end of the body; a broken transfer arrives as
        // an error above and so never reaches commit.
        if (!*piece) break;
        received += (*piece)->size();
        // Checked before the write: with a limit of 100 and pieces of 60 and 50 bytes, the total
        // of 110 stops here and only 60 bytes were written.
        if (received > max_bytes) co_return std::unexpected(std::string(kTooLarge));
        if (auto written = temporary->write(**piece); !written) co_return std::unexpected(std::move(written.error()));
    }
    co_return temporary->commit();
}

}  // namespace

// The ".." test covers the whole text, so a name like "a..b.png" is refused as well. "
// /api/files/x/a.png " comes back without its outer spaces, and callers must use that result
// rather than their input.
std::expected<std::string, std::string> workspace_file_path(std::string_view path) {
    std::string trimmed = vesparol_common::text::trim(path);
    if (!trimmed.starts_with(kFilesPrefix) || trimmed.find("..") != std::string::npos)
        return std::unexpected(std::string(kNotAFilePath));
    for (char c : std::string_view(trimmed).substr(kFilesPrefix.size()))
        if (foreign_in_path(c)) return std::unexpected(std::string(kNotAFilePath));
    return trimmed;
}

rt::Task<std::expected<void, std::string>> stage_download(Download download, fs::path folder, std::string file_name,
                                                          std::chrono::milliseconds limit, std::uint64_t max_bytes) {
    auto streaming = stream_to_disk(std::move(download), std::move(folder), std::move(file_name), max_bytes);
    auto raced = co_await rt::timeout(limit, std::move(streaming));
    // The outer result is empty only when time ran out; the staging's own success or failure is
    // inside it and is passed on unchanged.
    if (!raced) co_return std::unexpected(fmt::format("download failed: operation timed out after {} ms", limit.count()));
    co_return std::move(*raced);
}

rt::Task<std::expected<std::string, std::string>> stage_file(std::shared_ptr<pb::Pb> pb,
                                                             std::shared_ptr<agent::AgentManager> manager,
                                                             std::string agent_session, std::string path,
                                                             std::string file_name, Timings timings) {
    // Path and name are checked before the session lookup or any request, so bad input costs no
    // network traffic.
    auto checked = workspace_file_path(path);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto staged = setup::staged_name(*checked, file_name);
    if (!staged) co_return std::unexpected(std::string("invalid file name"));
    auto looking = manager->session_cwd(std::move(agent_session));
    auto folder = co_await std::move(looking);
    // A relative folder would be read against this process's own working folder.
    if (!folder || !folder->is_absolute()) co_return std::unexpected(std::string("unknown agent session"));
    pb::Session session = co_await pb->session();
    Download download{pb->http(), pb->base() + *checked, std::move(session.token)};
    // Cuts the folder and its slash, 11 + 1 characters, so "attachments/a.png" becomes "a.png";
    // the uncut form is what the caller gets back.
    std::string name = staged->substr(kAttachments.size() + 1);
    auto staging = stage_download(std::move(download), std::move(*folder), std::move(name), timings.stage,
                                  timings.stage_bytes);
    auto staged_file = co_await std::move(staging);
    if (!staged_file) co_return std::unexpected(std::move(staged_file.error()));
    co_return std::move(*staged);
}

}  // namespace vesparol_agent_host::host
