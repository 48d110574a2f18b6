/*
 * Turns a mount listing into a sorted, bounded list of network shares. detect() picks the listing
 * by platform; mount_table() or kernel_table() cuts each line into type, source and mount point;
 * mount_of() filters these and has remote() split the source; tidy() finishes the list. Lines that
 * do not fit are skipped rather than reported.
 */
#include "src/mounts.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "common/system.hpp"

namespace vesparol_helper::mounts {

namespace system = vesparol_common::system;

namespace text = vesparol_common::text;
namespace proc = vesparol_common::proc;

namespace {

// mount_of() looks for the whole lower-cased type, so entries must be lower case and a prefixed
// form such as `fuse.sshfs` needs its own entry beside `sshfs`.
constexpr std::array<std::string_view, 16> kNetworkTypes = {
    "nfs",   "afp",   "afs",   "smb3",  "smb2",   "cifs",   "nfs3",       "nfs4",
    "smbfs", "afpfs", "davfs", "sshfs", "webdav", "davfs2", "fuse.sshfs", "fuse.smbnetfs",
};

// Lines end at a line feed; a carriage return before it belongs to the line end.
std::vector<std::string_view> lines_of(std::string_view listing) {
    // The views point into `listing`, whose text must outlive them.
    std::vector<std::string_view> lines;
    while (!listing.empty()) {
        auto end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // A last line without a line feed ends the loop here; `npos + 1` would wrap to 0, remove
        // nothing and repeat that line forever.
        if (end == std::string_view::npos) break;
        listing.remove_prefix(end + 1);
    }
    return lines;
}

// Undoes the kernel list's octal escapes ("\040" for a blank); anything else stays as is.
std::string unescape_octal(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. "\777" would give 511, which no byte
            // holds, so its characters are copied unchanged.
            int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xff) {
                out.push_back(static_cast<char>(value));
                // Skips the three digits; the loop's own step skips the backslash.
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Runs of blanks and tabs count as one separator, so no field is ever empty. The views point into
// `line`.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

}  // namespace

Json to_json(const Mount& mount) {
    Json out = Json::object();
    out["server"] = mount.server;
    out["share"] = mount.share;
    out["path"] = mount.path;
    return out;
}

std::optional<std::string> table(const std::string& program, const std::vector<std::string>& args) {
    proc::Command command{.program = program, .args = args};
    command.capture_stderr = false;
    auto ran = proc::run(command);
    if (!ran || !ran->success()) return std::nullopt;
    return text::lossy_utf8(ran->out);
}

std::optional<std::pair<std::string, std::string>> remote(std::string_view source) {
    std::string s = text::trim(source);
    std::ranges::replace(s, '\\', '/');
    if (auto scheme = s.find("://"); scheme != std::string::npos) s = fmt::format("//{}", s.substr(scheme + 3));

    std::string host, share;
    if (s.starts_with("//")) {
        std::string_view rest = std::string_view(s).substr(2);
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        host = rest.substr(0, slash);
        share = rest.substr(slash + 1);
    } else {
        // A colon right after one letter is a drive, not a server.
        auto colon = s.find(':');
        // The limit of 2 also turns away a source that starts with a colon and so names no host.
        if (colon == std::string::npos || colon < 2) return std::nullopt;
        host = s.substr(0, colon);
        share = s.substr(colon + 1);
    }

    // Searching from the right drops the whole user part even when that part contains an `@`
    // itself.
    if (auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    std::string server = text::trim(host);
    while (server.ends_with('.')) server.pop_back();
    server = text::to_lower_ascii(server);

    std::string path = text::trim(share);
    std::string_view trimmed = path;
    while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    std::string shared = text::to_lower_ascii(trimmed);

    // Tested after the cleaning, because "//host/" has its slash but leaves an empty share, and a
    // host made of dots alone leaves an empty server.
    if (server.empty() || shared.empty()) return std::nullopt;
    return std::pair{std::move(server), std::move(shared)};
}

std::optional<Mount> mount_of(std::string_view type, std::string_view source, std::string_view mount_point) {
    std::string kind = text::to_lower_ascii(text::trim(type));
    if (std::ranges::find(kNetworkTypes, std::string_view(kind)) == kNetworkTypes.end()) return std::nullopt;
    std::string path = text::trim(mount_point);
    if (path.empty()) return std::nullopt;
    auto where = remote(source);
    if (!where) return std::nullopt;
    return Mount{std::move(where->first), std::move(where->second), std::move(path)};
}

std::vector<Mount> mount_table(std::string_view listing) {
    std::vector<Mount> mounts;
    for (std::string_view raw : lines_of(listing)) {
        // Trailing whitespace has to go because the line must end in `)`. The views below point
        // into this copy, so they are good only within this round of the loop.
        std::string line = text::trim_end(raw);
        auto on = line.find(" on ");
        if (on == std::string::npos) continue;
        std::string_view source = std::string_view(line).substr(0, on);
        std::size_t after_on = on + 4;
        // The length test keeps the count in the next statement from wrapping below zero when
        // nothing follows " on ".
        if (line.size() <= after_on || !line.ends_with(')')) continue;
        // Leaves out the closing parenthesis. "//u@nas/Data on /Volumes/Data (smbfs, nodev)" has
        // `on` = 12 and `after_on` = 16, so the middle is "/Volumes/Data (smbfs, nodev", which
        // yields the mount point "/Volumes/Data" and the type "smbfs".
        std::string_view middle = std::string_view(line).substr(after_on, line.size() - 1 - after_on);
        // The mount point may itself hold " (", so the options start at the last one.
        auto open = middle.rfind(" (");
        if (open == std::string_view::npos) continue;
        std::string_view mount_point = middle.substr(0, open);
        std::string_view options = middle.substr(open + 2);
        std::string_view type = options.substr(0, options.find(','));
        if (auto mount = mount_of(type, source, mount_point)) mounts.push_back(std::move(*mount));
    }
    return mounts;
}

std::vector<Mount> kernel_table(std::string_view listing) {
    std::vector<Mount> mounts;
    for (std::string_view line : lines_of(listing)) {
        auto fields = fields_of(line);
        if (fields.size() < 3) continue;
        // Unescaping must follow the splitting, or an escaped blank in a path would cut the field
        // in two. UTF-8 repair comes last because the escapes can produce arbitrary bytes.
        std::string source = text::lossy_utf8(unescape_octal(fields[0]));
        std::string mount_point = text::lossy_utf8(unescape_octal(fields[1]));
        std::string type = text::lossy_utf8(unescape_octal(fields[2]));
        if (auto mount = mount_of(type, source, mount_point)) mounts.push_back(std::move(*mount));
    }
    return mounts;
}

std::vector<Mount> tidy(std::vector<Mount> mounts) {
    // Sorting comes first because `unique` drops only neighbouring repeats, and the cut comes last
    // so that repeats take no places from other mounts.
    std::ranges::sort(mounts);
    auto repeated = std::ranges::unique(mounts);
    mounts.erase(repeated.begin(), repeated.end());
    if (mounts.size() > kMaxMounts) mounts.resize(kMaxMounts);
    return mounts;
}

std::vector<Mount> detect() {
    auto programs = system::programs();
#if defined(__APPLE__)
    std::string listing = table(programs.mount, {}).value_or("");
    return tidy(mount_table(listing));
#else
    auto listing = vesparol_common::files::read(programs.mount_list);
    if (!listing) return {};
    return tidy(kernel_table(*listing));
#endif
}

}  // namespace vesparol_helper::mounts
