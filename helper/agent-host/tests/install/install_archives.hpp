#pragma once

// Archives the installers' tests unpack, built in memory: tar.gz through libarchive's writer
// (any name, link or entry type, so hostile archives too), and zip both through libarchive
// (deflated, with data descriptors) and by hand (stored entries with exactly the central
// directory fields a test asks for).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vesparol_install_tests {

// Sets the process's file-creation mask for the lifetime of the object: the modes an
// archive gives go through it, and the suite may run under any mask.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};

struct TarEntry {
    enum class Kind { file, folder, link, hard_link, fifo };
    std::string name;
    Kind kind = Kind::file;
    std::string data{};  // the content of a file, the target of a link
    unsigned mode = 0644;
    long mtime = 1'600'000'000;
    // A sparse file: its length, and the stretches (offset, length) that `data` fills one
    // after another; the rest is holes.
    long sparse_size = 0;
    std::vector<std::pair<long, long>> stretches{};
};

inline la_ssize_t append_to_string(struct archive*, void* out, const void* data, std::size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

// Writes `entries` with a writer that `setup` gave its format and filters.
template <class Setup, class Fill>
std::string write_archive(Setup setup, const std::vector<TarEntry>& entries, Fill fill) {
    std::string out;
    struct archive* writer = archive_write_new();
    setup(writer);
    archive_write_set_bytes_in_last_block(writer, 1);
    EXPECT_EQ(archive_write_open(writer, &out, nullptr, append_to_string, nullptr), ARCHIVE_OK);
    for (const auto& item : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_mtime(entry, item.mtime, 0);
        fill(entry, item);
        EXPECT_GE(archive_write_header(writer, entry), ARCHIVE_WARN) << archive_error_string(writer);
        if (item.kind == TarEntry::Kind::file) archive_write_data(writer, item.data.data(), item.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

inline void fill_entry(struct archive_entry* entry, const TarEntry& item) {
    using Kind = TarEntry::Kind;
    switch (item.kind) {
        case Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.stretches.empty() ? static_cast<long>(item.data.size())
                                                                                         : item.sparse_size));
            for (auto [offset, length] : item.stretches) archive_entry_sparse_add_entry(entry, offset, length);
            break;
        case Kind::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case Kind::link:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.data.c_str());
            break;
        case Kind::hard_link:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.data.c_str());
            break;
        case Kind::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_entry_set_perm(entry, item.mode);
}

inline std::string tar_gz(const std::vector<TarEntry>& entries) {
    return write_archive(
        [](struct archive* w) {
            archive_write_set_format_pax_restricted(w);
            archive_write_add_filter_gzip(w);
        },
        entries, fill_entry);
}

inline std::string plain_tar(const std::vector<TarEntry>& entries) {
    return write_archive([](struct archive* w) { archive_write_set_format_pax_restricted(w); }, entries, fill_entry);
}

// Deflated entries written by libarchive (a Unix host, the files' modes, data descriptors).
inline std::string zip_deflated(const std::vector<TarEntry>& entries) {
    return write_archive(
        [](struct archive* w) {
            archive_write_set_format_zip(w);
            archive_write_set_option(w, "zip", "compression", "deflate");
        },
        entries, fill_entry);
}

struct ZipEntry {
    std::string name;
    std::string data{};
    std::uint16_t version_made_by = 0x031e;  // Unix, zip 3.0
    std::uint32_t external_attributes = 0;
    std::uint16_t method = 0;  // stored; anything else is written as if it were stored
    // The bytes stored for `data` when `method` compresses it (bzip2 is 12).
    std::optional<std::string> packed{};
    // The size the records declare, when not the size of `data`.
    std::optional<std::uint32_t> declared_size{};
};

// `data` compressed as one bzip2 stream, through libarchive's raw writer.
inline std::string bzip2(const std::string& data) {
    std::string out;
    struct archive* writer = archive_write_new();
    archive_write_set_format_raw(writer);
    archive_write_add_filter_bzip2(writer);
    archive_write_set_bytes_in_last_block(writer, 1);
    EXPECT_EQ(archive_write_open(writer, &out, nullptr, append_to_string, nullptr), ARCHIVE_OK);
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "data");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
    archive_write_data(writer, data.data(), data.size());
    archive_entry_free(entry);
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

inline std::uint32_t crc32(const std::string& data) {
    std::uint32_t crc = 0xffffffff;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

inline void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// From "version needed" to the extra field's length: the same in the local header and in
// the central directory record (no data descriptor, no extra field).
inline void put_shared_fields(std::string& out, const ZipEntry& e) {
    put16(out, 20);
    put16(out, 0);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc32(e.data));
    put32(out, static_cast<std::uint32_t>(e.packed ? e.packed->size() : e.data.size()));
    put32(out, e.declared_size ? *e.declared_size : static_cast<std::uint32_t>(e.data.size()));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
}

// Stored entries; the central directory lists them in `directory_order` (indexes into
// `entries`), by default the order they were written in.
inline std::string zip_stored(const std::vector<ZipEntry>& entries, std::vector<std::size_t> directory_order = {}) {
    std::string out;
    std::vector<std::uint32_t> offsets;
    for (const auto& e : entries) {
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        put32(out, 0x04034b50);
        put_shared_fields(out, e);
        out += e.name;
        out += e.packed ? *e.packed : e.data;
    }
    if (directory_order.empty())
        for (std::size_t i = 0; i < entries.size(); ++i) directory_order.push_back(i);
    auto directory_start = static_cast<std::uint32_t>(out.size());
    for (std::size_t i : directory_order) {
        const auto& e = entries[i];
        put32(out, 0x02014b50);
        put16(out, e.version_made_by);
        put_shared_fields(out, e);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, e.external_attributes);
        put32(out, offsets[i]);
        out += e.name;
    }
    auto directory_size = static_cast<std::uint32_t>(out.size()) - directory_start;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(directory_order.size()));
    put16(out, static_cast<std::uint32_t>(directory_order.size()));
    put32(out, directory_size);
    put32(out, directory_start);
    put16(out, 0);
    return out;
}

}  // namespace vesparol_install_tests
