#include "agent-host/src/install/archive.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "agent-host/src/install/install.hpp"
#include "common/download.hpp"
#include "common/files.hpp"
#include "common/proc_stream.hpp"

namespace vesparol_agent_host::agent::archive {

namespace files = vesparol_common::files;
namespace download_core = vesparol_common::download;
using vesparol_common::proc_stream::UniqueFd;

namespace {

using Parts = std::vector<std::string>;

constexpr std::size_t kReadBlock = 8192;
constexpr std::size_t kCopyBlock = 65536;
constexpr mode_t kPermissionBits = 0777;

// The process's file-creation mask, which modes taken from an archive go through as they
// would for a file the person made: an archive may not hand out write access that the
// person's own files do not give. Read where the system shows it, since setting the mask to
// read it would open a window in which other threads create files unmasked.
mode_t creation_mask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Umask:")) continue;
        return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & kPermissionBits;
    }
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

struct ArchiveDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

std::string archive_text(struct archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown error";
}

// An entry's place below the destination could not be reached without following a link:
// such entries are passed over rather than written through the link.
constexpr int kThroughLink = -1;
// An entry's place lies deeper below the destination than the limits allow.
constexpr int kTooDeep = -2;

// Why an unpacking stopped. A refusal is the archive's own doing (past a limit, or a kind of
// entry that is never unpacked): it takes back what it wrote, so nothing of the hostile
// archive stays. Any other failure leaves what was written before it.
struct Stop {
    std::string text;
    bool refused = false;
};
using Done = std::expected<void, Stop>;

std::unexpected<Stop> refuse(std::string text) { return std::unexpected(Stop{std::move(text), true}); }
std::unexpected<Stop> failure(std::string text) { return std::unexpected(Stop{std::move(text), false}); }

// The bytes an unpacking may still write: a ratio of the archive's own size.
class Budget {
public:
    Budget(const UnpackLimits& limits, std::uint64_t archive_size)
        : left_(archive_size > UINT64_MAX / std::max<std::uint64_t>(limits.ratio, 1) ? UINT64_MAX
                                                                                     : archive_size * limits.ratio),
          ratio_(limits.ratio) {}

    // False once the bytes would pass the bound.
    bool spend(std::uint64_t bytes) {
        if (bytes > left_) return false;
        left_ -= bytes;
        return true;
    }
    std::string refusal() const { return fmt::format("the archive unpacks to more than {} times its own size", ratio_); }

private:
    std::uint64_t left_;
    std::uint64_t ratio_;
};

// The destination folder and the folders below it, reached by descriptor so that every step
// is taken without following a symbolic link. The folders an entry passes through stay open,
// one descriptor per level, so the next entry in the same place opens only the levels it
// adds: an archive's entries come folder by folder, and reopening every level from the
// destination would cost each entry the whole depth. Each folder is a node that keeps its
// own name and its parent's number; what the unpacking made is logged, so a refusal can
// take it back.
class Destination {
public:
    using Node = std::uint32_t;
    static constexpr Node kRoot = 0;

    static std::expected<Destination, std::string> make(const fs::path& folder, const UnpackLimits& limits) {
        std::error_code ec;
        bool existed = fs::is_directory(fs::symlink_status(folder, ec));
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(files::error_text(ec));
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid()) return std::unexpected(files::error_text(errno));
        return Destination(folder, existed, std::move(fd), kPermissionBits & ~creation_mask(), limits.max_depth);
    }

    // The permission bits an entry gets from its archive's mode: the set-id and sticky bits
    // dropped, then the creation mask applied.
    mode_t permitted(mode_t archive_mode) const { return archive_mode & allowed_; }

    // The folder at `parts` below the destination, made where missing: its descriptor, valid
    // until the next call, and its node. The error is an errno value, kThroughLink when one
    // of the steps is a symbolic link, or kTooDeep.
    struct Place {
        int fd;
        Node node;
    };
    std::expected<Place, int> folder(std::span<const std::string> parts) {
        if (parts.size() > max_depth_) return std::unexpected(kTooDeep);
        std::size_t kept = 0;
        while (kept < parts.size() && kept + 1 < open_.size() && nodes_[open_[kept + 1].node].name == parts[kept]) ++kept;
        open_.resize(kept + 1);
        for (std::size_t i = kept; i < parts.size(); ++i) {
            Node parent = open_.back().node;
            auto [it, added] = children_.try_emplace({parent, parts[i]}, static_cast<Node>(nodes_.size()));
            if (added) nodes_.push_back({parent, static_cast<std::uint32_t>(i + 1), parts[i]});
            bool made = false;
            auto fd = step(open_.back().fd.get(), parts[i], &made);
            if (!fd) return std::unexpected(fd.error());
            if (made) log_.push_back({parent, parts[i], true});
            open_.push_back({it->second, std::move(*fd)});
        }
        return Place{open_.back().fd.get(), open_.back().node};
    }

    // The descriptor of a folder reached before, or -1 when it can no longer be opened.
    int reopen(Node node) {
        std::vector<Node> missing;
        while (nodes_[node].depth >= open_.size() || open_[nodes_[node].depth].node != node) {
            missing.push_back(node);
            node = nodes_[node].parent;
        }
        open_.resize(nodes_[node].depth + 1);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            int fd = ::openat(open_.back().fd.get(), nodes_[*it].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return -1;
            open_.push_back({*it, UniqueFd(fd)});
        }
        return open_.back().fd.get();
    }

    std::size_t folder_count() const { return nodes_.size(); }

    // A file or link the unpacking made in `folder`.
    void made(Node folder, const std::string& name) { log_.push_back({folder, name, false}); }

    // Removes what the unpacking made, the newest first, so every folder is empty when its
    // turn comes; a destination that was not there before goes too.
    void take_back() {
        for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
            int parent = reopen(it->folder);
            if (parent >= 0) ::unlinkat(parent, it->name.c_str(), it->is_folder ? AT_REMOVEDIR : 0);
        }
        log_.clear();
        open_.resize(1);
        if (!existed_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }

private:
    struct FolderNode {
        Node parent;
        std::uint32_t depth;
        std::string name;
    };
    struct Open {
        Node node;
        UniqueFd fd;
    };
    struct Made {
        Node folder;
        std::string name;
        bool is_folder;
    };

    Destination(fs::path path, bool existed, UniqueFd root, mode_t allowed, std::size_t max_depth)
        : path_(std::move(path)), existed_(existed), allowed_(allowed), max_depth_(max_depth) {
        nodes_.push_back({kRoot, 0, {}});
        open_.push_back({kRoot, std::move(root)});
    }

    static std::expected<UniqueFd, int> step(int parent, const std::string& name, bool* made) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) return UniqueFd(fd);
            int err = errno;
            if (err == ENOENT) {
                if (::mkdirat(parent, name.c_str(), 0777) == 0) *made = true;
                else if (errno != EEXIST) return std::unexpected(errno);
                continue;
            }
            struct stat st {};
            if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return std::unexpected(kThroughLink);
            return std::unexpected(err);
        }
        return std::unexpected(ENOENT);
    }

    fs::path path_;
    bool existed_;
    mode_t allowed_;
    std::size_t max_depth_;
    std::vector<FolderNode> nodes_;
    std::map<std::pair<Node, std::string>, Node> children_;
    std::vector<Open> open_;  // the destination, then one folder per level
    std::vector<Made> log_;
};

std::string too_deep_text(const UnpackLimits& limits) {
    return fmt::format("the archive nests folders more than {} levels deep", limits.max_depth);
}

// Removes what stands at `name` unless it is a folder, so that the new entry is made afresh
// and never written through a link or into a file linked from elsewhere.
int clear_place(int folder, const std::string& name) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    return errno;
}

int write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Creates the file `name` in the folder `place` (never through a link), logs it as made and
// copies the entry's bytes into it. `source` fills a buffer and answers the bytes put there,
// 0 at the end, or why it stopped.
template <class Source>
std::expected<UniqueFd, Stop> create_file(Destination& destination, Destination::Place place, const std::string& name,
                                          Source&& source) {
    if (int err = clear_place(place.fd, name)) return failure(files::error_text(err));
    UniqueFd out(::openat(place.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return failure(files::error_text(errno));
    destination.made(place.node, name);
    std::vector<char> buffer(kCopyBlock);
    for (;;) {
        auto got = source(buffer.data(), buffer.size());
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        if (int err = write_all(out.get(), buffer.data(), *got)) return failure(files::error_text(err));
    }
    return out;
}

std::vector<std::string_view> name_steps(std::string_view name) {
    std::vector<std::string_view> steps;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view step = name.substr(start, end - start);
        if (!step.empty() && step != ".") steps.push_back(step);
        start = end + 1;
    }
    return steps;
}

// --- tar -------------------------------------------------------------------------------

// The entry's place below the destination: a leading "/" dropped, "." steps ignored; none
// for a name with a ".." step or one that names the destination itself.
std::optional<Parts> tar_parts(std::string_view name) {
    while (name.starts_with('/')) name.remove_prefix(1);
    Parts parts;
    for (auto step : name_steps(name)) {
        if (step == "..") return std::nullopt;
        parts.emplace_back(step);
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

// A link target stays inside when it is relative, its ".." steps all come first and do not
// climb above the destination from the link's folder, and the rest only descends. Folders
// are never replaced by links, so the leading steps pass through real folders, and every
// link descended through was itself held to this rule.
bool link_stays_inside(std::size_t link_depth, std::string_view target) {
    if (target.empty() || target.starts_with('/')) return false;
    std::size_t ups = 0;
    bool descended = false;
    for (auto step : name_steps(target)) {
        if (step == "..") {
            if (descended) return false;
            ++ups;
        } else {
            descended = true;
        }
    }
    return ups <= link_depth;
}

struct TarFolder {
    Destination::Node node;
    mode_t mode;
    struct timespec mtime;
};

struct timespec entry_mtime(struct archive_entry* entry) {
    return {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
}

void set_mtime(int fd, const struct timespec& mtime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ::futimens(fd, times);
}

class TarUnpacker {
public:
    TarUnpacker(struct archive* reader, Destination& destination, const UnpackLimits& limits, std::uint64_t archive_size)
        : reader_(reader), destination_(destination), limits_(limits), budget_(limits, archive_size) {}

    Done run() {
        for (;;) {
            struct archive_entry* entry = nullptr;
            int status = archive_read_next_header(reader_, &entry);
            if (status == ARCHIVE_EOF) break;
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return failure(archive_text(reader_));
            if (archive_filter_code(reader_, 0) != ARCHIVE_FILTER_GZIP)
                return failure("the input is not gzip-compressed");
            if (auto done = unpack(entry); !done) return done;
        }
        finish_folders();
        return {};
    }

private:
    // A place reached only through a link is passed over; any other error ends the unpacking.
    Done skip_or_fail(int error) const {
        if (error == kThroughLink) return {};
        if (error == kTooDeep) return refuse(too_deep_text(limits_));
        return failure(files::error_text(error));
    }

    Done unpack(struct archive_entry* entry) {
        // The reader fills a sparse file's holes with zeros: a few hundred bytes of map may
        // declare a terabyte, and no archive we install carries one.
        if (archive_entry_sparse_count(entry) > 0) return refuse("the archive holds a sparse file");
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr || archive_entry_hardlink(entry) != nullptr) return {};
        auto parts = tar_parts(name);
        if (!parts) return {};
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR: return unpack_folder(*parts, entry);
            case AE_IFREG: return unpack_file(*parts, entry);
            case AE_IFLNK: return unpack_link(*parts, entry);
            default: return {};  // devices, FIFOs, sockets
        }
    }

    Done unpack_folder(const Parts& parts, struct archive_entry* entry) {
        auto folder = destination_.folder(parts);
        if (!folder) return skip_or_fail(folder.error());
        folders_.push_back({folder->node, destination_.permitted(archive_entry_perm(entry)), entry_mtime(entry)});
        return {};
    }

    Done unpack_file(const Parts& parts, struct archive_entry* entry) {
        auto parent = destination_.folder(std::span(parts).first(parts.size() - 1));
        if (!parent) return skip_or_fail(parent.error());
        struct archive* reader = reader_;
        Budget& budget = budget_;
        auto file = create_file(destination_, *parent, parts.back(), [reader, &budget](char* buffer, std::size_t size) -> std::expected<std::size_t, Stop> {
            la_ssize_t n = archive_read_data(reader, buffer, size);
            if (n < 0) return failure(archive_text(reader));
            if (!budget.spend(static_cast<std::uint64_t>(n))) return refuse(budget.refusal());
            return static_cast<std::size_t>(n);
        });
        if (!file) return std::unexpected(file.error());
        ::fchmod(file->get(), destination_.permitted(archive_entry_perm(entry)));
        set_mtime(file->get(), entry_mtime(entry));
        return {};
    }

    Done unpack_link(const Parts& parts, struct archive_entry* entry) {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !link_stays_inside(parts.size() - 1, target)) return {};
        auto parent = destination_.folder(std::span(parts).first(parts.size() - 1));
        if (!parent) return skip_or_fail(parent.error());
        if (int err = clear_place(parent->fd, parts.back())) return failure(files::error_text(err));
        if (::symlinkat(target, parent->fd, parts.back().c_str()) != 0) return failure(files::error_text(errno));
        destination_.made(parent->node, parts.back());
        const struct timespec times[2] = {{0, UTIME_OMIT}, entry_mtime(entry)};
        ::utimensat(parent->fd, parts.back().c_str(), times, AT_SYMLINK_NOFOLLOW);
        return {};
    }

    // Folder modes and times are applied last, deepest first: a read-only folder would
    // refuse its own entries, and writing them would move its time. A folder's node comes
    // before the nodes of everything inside it, so the latest node goes first; the first
    // entry for a folder decides.
    void finish_folders() {
        std::vector<std::optional<TarFolder>> by_node(destination_.folder_count());
        for (const auto& folder : folders_)
            if (!by_node[folder.node]) by_node[folder.node] = folder;
        folders_.clear();
        for (auto node = by_node.size(); node-- > 1;) {
            if (!by_node[node]) continue;
            int fd = destination_.reopen(static_cast<Destination::Node>(node));
            if (fd < 0) continue;
            ::fchmod(fd, by_node[node]->mode);
            set_mtime(fd, by_node[node]->mtime);
        }
    }

    struct archive* reader_;
    Destination& destination_;
    const UnpackLimits& limits_;
    Budget budget_;
    std::vector<TarFolder> folders_;
};

// --- zip -------------------------------------------------------------------------------

// One record of the zip central directory, with what the unpacking needs.
struct ZipRecord {
    std::string name;
    std::uint16_t version_made_by = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_offset = 0;
    std::uint32_t external_attributes = 0;
};

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// A data descriptor after an entry's data: signature, CRC and two 8-byte sizes at most.
constexpr std::size_t kDescriptorMax = 24;
constexpr std::uint64_t kMaxDirectory = 64ull << 20;

// Reads a zip file by position. Errors are the system's text, or "the archive is cut short".
class ZipFile {
public:
    static std::expected<ZipFile, std::string> open(const fs::path& path) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return std::unexpected(files::error_text(errno));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(files::error_text(errno));
        return ZipFile(std::move(fd), static_cast<std::uint64_t>(st.st_size));
    }

    std::uint64_t size() const { return size_; }
    int fd() const { return fd_.get(); }

    std::expected<std::string, std::string> read(std::uint64_t offset, std::uint64_t length) const {
        if (offset > size_ || length > size_ - offset) return std::unexpected(std::string("the archive is cut short"));
        std::string out(length, '\0');
        std::size_t done = 0;
        while (done < length) {
            ssize_t n = ::pread(fd_.get(), out.data() + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(files::error_text(errno));
            if (n == 0) return std::unexpected(std::string("the archive is cut short"));
            done += static_cast<std::size_t>(n);
        }
        return out;
    }

    std::expected<std::vector<ZipRecord>, std::string> directory() const;

private:
    ZipFile(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

    struct End {
        std::uint64_t entries = 0;
        std::uint64_t directory_size = 0;
        std::uint64_t directory_offset = 0;
    };
    std::expected<End, std::string> find_end() const;
    std::expected<void, std::string> read_end64(std::uint64_t end_offset, End& end) const;

    UniqueFd fd_;
    std::uint64_t size_ = 0;
};

std::expected<ZipFile::End, std::string> ZipFile::find_end() const {
    if (size_ < kEndSize) return std::unexpected(std::string("no end of central directory record"));
    std::uint64_t tail_size = std::min<std::uint64_t>(size_, kEndSize + 0xffff);
    auto tail = read(size_ - tail_size, tail_size);
    if (!tail) return std::unexpected(tail.error());
    const auto* bytes = reinterpret_cast<const unsigned char*>(tail->data());
    for (std::size_t at = tail_size - kEndSize + 1; at-- > 0;) {
        const unsigned char* p = bytes + at;
        if (le32(p) != kEndSignature || at + kEndSize + le16(p + 20) > tail_size) continue;
        if (le16(p + 4) != 0 || le16(p + 6) != 0) return std::unexpected(std::string("archives on several disks are not supported"));
        End end{le16(p + 10), le32(p + 12), le32(p + 16)};
        if (end.entries == 0xffff || end.directory_size == 0xffffffff || end.directory_offset == 0xffffffff) {
            if (auto zip64 = read_end64(size_ - tail_size + at, end); !zip64) return std::unexpected(zip64.error());
        }
        return end;
    }
    return std::unexpected(std::string("no end of central directory record"));
}

std::expected<void, std::string> ZipFile::read_end64(std::uint64_t end_offset, End& end) const {
    if (end_offset < 20) return std::unexpected(std::string("no zip64 end of central directory locator"));
    auto locator = read(end_offset - 20, 20);
    if (!locator) return std::unexpected(locator.error());
    const auto* l = reinterpret_cast<const unsigned char*>(locator->data());
    if (le32(l) != kEnd64LocatorSignature) return std::unexpected(std::string("no zip64 end of central directory locator"));
    auto record = read(le64(l + 8), 56);
    if (!record) return std::unexpected(record.error());
    const auto* r = reinterpret_cast<const unsigned char*>(record->data());
    if (le32(r) != kEnd64Signature) return std::unexpected(std::string("no zip64 end of central directory record"));
    end = End{le64(r + 32), le64(r + 40), le64(r + 48)};
    return {};
}

// The sizes and offset that a record keeps in its zip64 extra field because they did not
// fit its own fields; they come in this order, each only when its field is all ones.
void apply_zip64_extra(std::string_view extra, std::uint32_t compressed32, std::uint32_t uncompressed32,
                       std::uint32_t offset32, ZipRecord& record) {
    while (extra.size() >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
        std::uint16_t id = le16(p);
        std::size_t length = std::min<std::size_t>(le16(p + 2), extra.size() - 4);
        if (id == 0x0001) {
            std::string_view field = extra.substr(4, length);
            auto take = [&field](std::uint64_t& into) {
                if (field.size() < 8) return;
                into = le64(reinterpret_cast<const unsigned char*>(field.data()));
                field.remove_prefix(8);
            };
            if (uncompressed32 == 0xffffffff) take(record.uncompressed_size);
            if (compressed32 == 0xffffffff) take(record.compressed_size);
            if (offset32 == 0xffffffff) take(record.local_offset);
            return;
        }
        extra.remove_prefix(4 + length);
    }
}

std::expected<std::vector<ZipRecord>, std::string> ZipFile::directory() const {
    auto end = find_end();
    if (!end) return std::unexpected(end.error());
    if (end->directory_size > kMaxDirectory) return std::unexpected(std::string("the central directory is too large"));
    auto data = read(end->directory_offset, end->directory_size);
    if (!data) return std::unexpected(data.error());
    std::vector<ZipRecord> records;
    std::string_view rest(*data);
    for (std::uint64_t i = 0; i < end->entries; ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
        if (rest.size() < kCentralSize || le32(p) != kCentralSignature)
            return std::unexpected(std::string("the central directory is damaged"));
        std::size_t name_length = le16(p + 28), extra_length = le16(p + 30), comment_length = le16(p + 32);
        if (rest.size() < kCentralSize + name_length + extra_length + comment_length)
            return std::unexpected(std::string("the central directory is damaged"));
        ZipRecord record;
        record.version_made_by = le16(p + 4);
        record.compressed_size = le32(p + 20);
        record.uncompressed_size = le32(p + 24);
        record.external_attributes = le32(p + 38);
        record.local_offset = le32(p + 42);
        record.name.assign(rest.substr(kCentralSize, name_length));
        apply_zip64_extra(rest.substr(kCentralSize + name_length, extra_length), le32(p + 20), le32(p + 24), le32(p + 42),
                          record);
        records.push_back(std::move(record));
        rest.remove_prefix(kCentralSize + name_length + extra_length + comment_length);
    }
    return records;
}

// The entry's place below the destination, ".." steps resolved; none for a name that holds a
// NUL, is absolute, or climbs above the destination at any point.
std::optional<Parts> zip_parts(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
    Parts parts;
    for (auto step : name_steps(name)) {
        if (step != "..") {
            parts.emplace_back(step);
        } else if (parts.empty()) {
            return std::nullopt;
        } else {
            parts.pop_back();
        }
    }
    return parts;
}

// One entry's bytes, read by the zip reader from the entry's own stretch of the file (its
// local header, data and data descriptor), so entries are unpacked in the order of the
// central directory whatever order their data is stored in.
class ZipEntryReader {
public:
    ZipEntryReader(const ZipFile& file, std::uint64_t from, std::uint64_t to) : file_(file), position_(from), end_(to) {}

    std::expected<void, std::string> open() {
        reader_.reset(archive_read_new());
        if (!reader_) return std::unexpected(std::string("could not start the zip reader"));
        archive_read_support_format_zip_streamable(reader_.get());
        if (archive_read_open(reader_.get(), this, nullptr, &ZipEntryReader::on_read, nullptr) != ARCHIVE_OK)
            return std::unexpected(archive_text(reader_.get()));
        struct archive_entry* entry = nullptr;
        if (archive_read_next_header(reader_.get(), &entry) < ARCHIVE_WARN) return std::unexpected(archive_text(reader_.get()));
        // A link keeps its text as the entry's link target rather than as data.
        if (archive_entry_filetype(entry) == AE_IFLNK && archive_entry_symlink(entry) != nullptr)
            link_text_ = archive_entry_symlink(entry);
        return {};
    }

    std::expected<std::size_t, std::string> fill(char* buffer, std::size_t size) {
        if (link_text_) {
            std::size_t n = std::min(size, link_text_->size() - link_taken_);
            std::copy_n(link_text_->data() + link_taken_, n, buffer);
            link_taken_ += n;
            return n;
        }
        la_ssize_t n = archive_read_data(reader_.get(), buffer, size);
        if (n < 0) return std::unexpected(archive_text(reader_.get()));
        return static_cast<std::size_t>(n);
    }

private:
    static la_ssize_t on_read(struct archive* a, void* self, const void** out) {
        auto* me = static_cast<ZipEntryReader*>(self);
        std::uint64_t want = std::min<std::uint64_t>(me->buffer_.size(), me->end_ - me->position_);
        if (want == 0) return 0;
        ssize_t n;
        do {
            n = ::pread(me->file_.fd(), me->buffer_.data(), want, static_cast<off_t>(me->position_));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            archive_set_error(a, errno, "%s", files::error_text(errno).c_str());
            return -1;
        }
        me->position_ += static_cast<std::uint64_t>(n);
        *out = me->buffer_.data();
        return n;
    }

    const ZipFile& file_;
    std::uint64_t position_;
    std::uint64_t end_;
    std::array<char, kReadBlock> buffer_{};
    ArchivePtr reader_;
    std::optional<std::string> link_text_;
    std::size_t link_taken_ = 0;
};

// Where an entry's local header starts and its data ends; its data descriptor may follow.
struct Extent {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

std::expected<Extent, std::string> entry_extent(const ZipFile& file, const ZipRecord& record) {
    auto header = file.read(record.local_offset, kLocalSize);
    if (!header) return std::unexpected(header.error());
    const auto* p = reinterpret_cast<const unsigned char*>(header->data());
    if (le32(p) != kLocalSignature) return std::unexpected(std::string("the entry's local header is damaged"));
    if (record.compressed_size > file.size()) return std::unexpected(std::string("the archive is cut short"));
    return Extent{record.local_offset, record.local_offset + kLocalSize + le16(p + 26) + le16(p + 28) + record.compressed_size};
}

// Records that share their bytes let a small archive unpack one entry's data many times
// over; no zip writer makes them.
Done refuse_shared_bytes(const ZipFile& file, const std::vector<ZipRecord>& records) {
    std::vector<Extent> extents;
    extents.reserve(records.size());
    for (const auto& record : records) {
        // A header that cannot be read fails in its entry's turn.
        if (auto extent = entry_extent(file, record)) extents.push_back(*extent);
    }
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.from < b.from; });
    for (std::size_t i = 1; i < extents.size(); ++i)
        if (extents[i].from < extents[i - 1].to) return refuse("two entries of the central directory share their bytes");
    return {};
}

Done unzip_entry(const ZipFile& file, Destination& destination, const ZipRecord& record, const UnpackLimits& limits,
                 Budget& budget) {
    std::string_view name = record.name;
    bool folder = name.ends_with('/') || name.ends_with('\\');
    while (name.ends_with('\\')) name.remove_suffix(1);
    auto parts = zip_parts(name);
    if (!parts) return {};
    auto stopped = [&limits](int error) -> Done {
        if (error == kThroughLink) return {};
        if (error == kTooDeep) return refuse(too_deep_text(limits));
        return failure(files::error_text(error));
    };
    if (folder || parts->empty()) {
        auto made = destination.folder(*parts);
        if (!made) return stopped(made.error());
        return {};
    }
    auto extent = entry_extent(file, record);
    if (!extent) return failure(extent.error());
    ZipEntryReader reader(file, record.local_offset, std::min(file.size(), extent->to + kDescriptorMax));
    if (auto opened = reader.open(); !opened) return failure(opened.error());
    auto parent = destination.folder(std::span(*parts).first(parts->size() - 1));
    if (!parent) return stopped(parent.error());
    std::uint64_t declared = record.uncompressed_size;
    auto out = create_file(destination, *parent, parts->back(),
                           [&reader, &budget, &declared](char* buffer, std::size_t size) -> std::expected<std::size_t, Stop> {
                               auto got = reader.fill(buffer, size);
                               if (!got) return failure(got.error());
                               if (*got > declared) return refuse("an entry holds more than its record declares");
                               declared -= *got;
                               if (!budget.spend(*got)) return refuse(budget.refusal());
                               return *got;
                           });
    if (!out) return std::unexpected(out.error());
    ::fchmod(out->get(), destination.permitted(zip_mode(record.version_made_by, record.external_attributes)));
    return {};
}

// Passes the running count on at most once per interval, none in the first one.
class Throttle {
public:
    Throttle(std::chrono::milliseconds every, std::function<void(std::uint64_t)> progress)
        : every_(every), progress_(std::move(progress)) {}

    void operator()(std::uint64_t count) {
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < every_) return;
        last_ = now;
        if (progress_) progress_(count);
    }

private:
    std::chrono::milliseconds every_;
    std::function<void(std::uint64_t)> progress_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

std::string download_failure_text(const download_core::FileFailure& failure, std::string_view label) {
    using Kind = download_core::FileFailure::Kind;
    switch (failure.kind) {
        case Kind::request:
        case Kind::status: return fmt::format("could not download the {}: {}", label, failure.text);
        case Kind::write: return fmt::format("could not write the {} archive: {}", label, failure.text);
        case Kind::broke_off: return fmt::format("the {} download broke off: {}", label, failure.text);
        case Kind::finish: break;
    }
    return failure.text;
}

}  // namespace

rt::Task<std::expected<std::uint64_t, std::string>> download(
    rt::Runtime& runtime, std::shared_ptr<const install::InstallSources> sources, std::string url, fs::path target,
    std::string label, std::function<void(std::uint64_t)> progress) {
    const auto& timings = sources->timings;
    download_core::FileSettings settings{
        .user_agent = std::string(kUserAgent),
        .connect_timeout = timings.connect_timeout,
        .low_speed_bytes = timings.low_speed_bytes_per_second,
        .low_speed_window = timings.low_speed_window,
    };
    auto transfer = runtime.blocking([url, target, settings, every = timings.progress_every, progress] {
        return download_core::to_file(url, target, settings, Throttle(every, progress));
    });
    auto got = co_await std::move(transfer);
    if (!got) co_return std::unexpected(download_failure_text(got.error(), label));
    if (*got == 0) co_return std::unexpected(fmt::format("the {} download was empty", label));
    if (progress) progress(*got);
    if (sources->log) sources->log(fmt::format("[vesparol agent] {} archive: {} bytes", label, *got));
    co_return *got;
}

namespace {

// A refusal takes back what the unpacking wrote; the format's failure text goes in front.
std::expected<void, std::string> settle(Done done, Destination& destination, std::string_view prefix) {
    if (done) return {};
    if (done.error().refused) destination.take_back();
    return std::unexpected(std::string(prefix) + done.error().text);
}

}  // namespace

std::expected<void, std::string> untar_gz(const fs::path& archive, const fs::path& destination, const UnpackLimits& limits) {
    UniqueFd input(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid()) return std::unexpected(files::error_text(errno));
    struct stat st {};
    if (::fstat(input.get(), &st) != 0) return std::unexpected(files::error_text(errno));
    ArchivePtr reader(archive_read_new());
    if (!reader) return std::unexpected(std::string("could not start the tar reader"));
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    auto target = Destination::make(destination, limits);
    if (!target) return std::unexpected(target.error());
    if (archive_read_open_fd(reader.get(), input.get(), kReadBlock) != ARCHIVE_OK)
        return std::unexpected("not a gzipped tar archive: " + archive_text(reader.get()));
    auto done = TarUnpacker(reader.get(), *target, limits, static_cast<std::uint64_t>(st.st_size)).run();
    return settle(std::move(done), *target, "not a gzipped tar archive: ");
}

std::expected<void, std::string> unzip(const fs::path& archive, const fs::path& destination, const UnpackLimits& limits) {
    auto file = ZipFile::open(archive);
    if (!file) return std::unexpected(file.error());
    auto records = file->directory();
    if (!records) return std::unexpected("not a zip archive: " + records.error());
    if (auto shared = refuse_shared_bytes(*file, *records); !shared)
        return std::unexpected((shared.error().refused ? "not a zip archive: " : "") + shared.error().text);
    auto target = Destination::make(destination, limits);
    if (!target) return std::unexpected(target.error());
    Budget budget(limits, file->size());
    for (const auto& record : *records) {
        auto done = unzip_entry(*file, *target, record, limits, budget);
        if (done) continue;
        std::string_view prefix = done.error().refused ? "not a zip archive: " : "";
        return settle(std::move(done), *target, prefix);
    }
    return {};
}

std::uint32_t zip_mode(std::uint16_t version_made_by, std::uint32_t external_attributes) {
    constexpr std::uint32_t kDefault = 0644;
    if (external_attributes == 0) return kDefault;
    switch (version_made_by >> 8) {
        case 3: {
            std::uint32_t mode = external_attributes >> 16;
            return mode != 0 ? mode : kDefault;
        }
        case 0: {
            std::uint32_t mode = (external_attributes & 0x10) != 0 ? 040775 : 0100664;
            if ((external_attributes & 0x01) != 0) mode &= 0555;
            return mode;
        }
        default: return kDefault;
    }
}

}  // namespace vesparol_agent_host::agent::archive
