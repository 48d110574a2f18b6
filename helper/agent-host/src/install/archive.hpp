#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "agent-host/src/install/install.hpp"
#include "agent-host/src/rt/asio.hpp"
#include "agent-host/src/rt/runtime.hpp"

// The tools the installers of the agent host share: downloading an installer archive into a
// file, and unpacking a gzip-compressed tar or a zip archive into a folder. They know nothing of what they unpack; callers prefix the failure
// texts with their own codes where they need them.
//
// Whatever an archive holds, nothing is written outside the destination: entry names are
// taken relative to it, a name that climbs out is skipped, no entry is ever written through
// a symbolic link, and a mode from the archive keeps only its permission bits, which then go
// through the process's file-creation mask as they would for a file the person made.
namespace vesparol_agent_host::agent::archive {

namespace fs = std::filesystem;

inline constexpr std::string_view kUserAgent = "vesparol-desktop/0.1.0";

// What an archive may make of the disk. Past either limit the unpacking is refused: it takes
// back everything it wrote and fails with its format's failure text and a sentence naming the
// limit. An entry also never writes more than its archive declares for it.
struct UnpackLimits {
    // Bytes written per byte of the archive, at most; deflate, the most any installer
    // archive uses, stays below 1,032:1.
    std::uint64_t ratio = 1100;
    // Folder levels below the destination, at most.
    std::size_t max_depth = 4096;
};

// Asynchronous; the transfer runs on the blocking pool. Streams `url` into `target` (made
// once a 2xx answer has arrived), following redirects as common's downloads do, with the
// connect time-out and low-speed limit of the timings of `sources`. `progress` gets the running
// count at most once per `progress_every` (none in the first one) and the final count once
// more. Logs "[vesparol agent] {label} archive: {count} bytes" to the log of `sources` and
// gives the count. Failures:
// "could not download the {label}: {error or status}", "could not write the {label} archive:
// {error}", "the {label} download broke off: {error}", "the {label} download was empty", or
// the error of closing the file as it is.
rt::Task<std::expected<std::uint64_t, std::string>> download(
    rt::Runtime& runtime, std::shared_ptr<const install::InstallSources> sources, std::string url, fs::path target,
    std::string label, std::function<void(std::uint64_t)> progress);

// Blocking. Unpacks folders, regular files and symbolic links whose target stays inside the
// destination; hard links, devices and FIFOs are passed over, a sparse file is refused, a leading "/" of a name is
// dropped and a name with a ".." step is passed over. Each entry gets its permission bits
// (through the creation mask) and modification time from the archive (folders once
// everything inside them is written);
// owners are not applied. Failures: the system's text when the archive cannot be opened or
// the destination not made, else "not a gzipped tar archive: {error}".
std::expected<void, std::string> untar_gz(const fs::path& archive, const fs::path& destination,
                                          const UnpackLimits& limits = {});

// Blocking. Unpacks the entries in the order of the zip central directory. A name holding a
// NUL, an absolute name, or one whose ".." steps climb above the destination is passed over;
// a name ending in "/" or "\" is a folder; every other entry is a plain file (links too,
// holding the link text) created without following a link, with the mode of `zip_mode`
// through the creation mask.
// Records whose bytes overlap are refused before anything is written.
// Failures: the system's text when the archive cannot be opened or the destination not
// made, "not a zip archive: {error}" for an unreadable central directory or a refusal, else the reader's
// or the system's text for the entry that failed (the entries before it stay).
std::expected<void, std::string> unzip(const fs::path& archive, const fs::path& destination,
                                       const UnpackLimits& limits = {});

// The Unix mode a zip entry gets, from its central directory record: a Unix host gives the
// upper half of the external attributes; MS-DOS gives 0o100664 (0o40775 for the directory
// bit 0x10) reduced to the bits of 0o555 by the read-only bit 0x01; zero attributes, a Unix
// record without a mode, or any other host give 0o644.
std::uint32_t zip_mode(std::uint16_t version_made_by, std::uint32_t external_attributes);

}  // namespace vesparol_agent_host::agent::archive
