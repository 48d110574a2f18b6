/*
 * Replaces an application bundle with an offered release. Target::install makes a staging folder
 * beside the bundle, which doubles as a lock, and put_in_place works inside it: fetch downloads
 * and checks the bytes, which are then saved as a zip, listed and unpacked, and the app found
 * there is checked against the running one's signature and the offered version. The bundle changes
 * only in the final exchange, so an earlier failure leaves it as it was. Errors travel up as text,
 * and install then clears the staging folder whatever the result.
 */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/download.hpp"
#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "src/constants.hpp"
#include "src/lib.hpp"
#include "common/system.hpp"
#include "src/update.hpp"
#include "src/update/internal.hpp"
#include "src/update/minisign.hpp"

namespace vesparol_helper::update {

namespace system = vesparol_common::system;

namespace files = vesparol_common::files;
namespace proc = vesparol_common::proc;
namespace text = vesparol_common::text;

namespace {

// Ties the signed file to the offer: the comment must be exactly five words in this order, such as
// "vesparol-helper 1.4.0", the system, "universal" and "app". Without this, a correctly signed
// release of another version, system or kind would pass fetch.
std::expected<void, std::string> trusted_comment_names(const Release& release, const std::string& comment) {
    auto words = detail::words(comment);
    bool ok = words.size() == 5 && words[0] == "vesparol-helper" && words[1] == release.version &&
              words[2] == constants::kOs && (words[3] == "universal" || words[3] == constants::kArch) &&
              words[4] == release.kind;
    if (ok) return {};
    return std::unexpected(
        fmt::format("the update was offered as {} {} and signed as \"{}\"", release.version, release.kind, comment));
}

// Makes the staging folder that is this install's lock. One left by an install that died
// is reused once it is old enough; anything at that name that is not this account's own
// folder (a link, a file, another owner's folder) is refused and never followed.
std::expected<void, std::string> make_staging(const fs::path& folder, const fs::path& staging) {
    // mkdir creates the folder or fails with EEXIST in one step, so of two installs starting
    // together just one gets the lock.
    if (::mkdir(staging.c_str(), 0700) == 0) return {};
    int err = errno;
    if (err != EEXIST) return std::unexpected(writable(folder, files::error_text(err)));

    struct stat st {};
    // lstat looks at the name itself, not at what a link leads to. A failure here suggests the
    // folder vanished after mkdir met it, so another install was just at work.
    if (::lstat(staging.c_str(), &st) != 0) return std::unexpected(std::string("another update is under way"));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(writable(folder, files::error_text(EEXIST)));

    std::time_t now = std::time(nullptr);
    // A time in the future gives no usable age and counts as fresh. A folder 1799 seconds old is
    // still held, one of 1800 is cleared. The time is the folder's own, which moves when entries
    // directly in it are added or removed, not while files deeper down are written.
    if (st.st_mtime > now || now - st.st_mtime < STAGING_STALE_AFTER.count())
        return std::unexpected(std::string("another update is under way"));

    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec) return std::unexpected(writable(folder, files::error_text(ec)));
    // If another install makes the folder right after the removal, this mkdir fails and the lock
    // stays with that install.
    if (::mkdir(staging.c_str(), 0700) != 0) return std::unexpected(writable(folder, files::error_text(errno)));
    return {};
}

// The uncompressed total of the zip's listing ("1 file, 12 bytes uncompressed, ...").
std::expected<void, std::string> check_listing(const fs::path& zip) {
    std::string unzip = system::programs().unzip;
    // Runs before unpack, so an archive that lists more than the limit is refused before its
    // contents are written to disk.
    auto listing = proc::run(proc::Command{.program = unzip, .args = {"-Zt", zip.string()}, .capture_stderr = false});
    if (!listing) return std::unexpected(fmt::format("could not read the update: {}", listing.error().reason));

    std::string out = text::lossy_utf8(listing->out);
    auto words = detail::words(out);
    bool fits = false;
    if (listing->success() && words.size() >= 3) {
        // The third word is the byte total, 12 in "1 file, 12 bytes uncompressed". from_chars
        // accepts no plus sign, so a leading one is dropped. The number must fill the whole word,
        // so "12x" fails, and one too large for 64 bits gives an error instead of wrapping.
        std::string_view size = words[2];
        if (size.starts_with('+')) size.remove_prefix(1);
        std::uint64_t total = 0;
        auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), total);
        fits = !size.empty() && ec == std::errc() && end == size.data() + size.size() && total <= UNPACKED_LIMIT;
    }
    if (!fits) return std::unexpected(fmt::format("the update is not an app's zip: {}", text::trim(out)));
    return {};
}

// Compares whole path components, so "/a/bc" is not inside "/a/b", while root counts as inside
// itself. It never consults the disk, so both paths must be resolved beforehand.
bool inside(const fs::path& path, const fs::path& root) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

// Whatever unzip made stays inside the folder: a link that points out of it, alone or
// through other links, refuses the update.
std::expected<void, std::string> check_links(const fs::path& root) {
    std::error_code ec;
    fs::path real_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(fmt::format("could not read the update: {}", files::error_text(ec)));
    // By default this iterator lists links to folders without entering them, so the walk stays in
    // the tree and cannot loop.
    fs::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (!it->is_symlink(link_ec)) continue;
        fs::path target = fs::read_symlink(it->path(), link_ec);
        bool out = link_ec || target.is_absolute();
        if (!out) {
            // The target is relative to the link's own folder. weakly_canonical follows existing
            // links and accepts a missing tail, so a chain is judged by where it ends. From a link
            // in root/x, "../y" stays inside, while "../../y" lands beside root and is refused.
            fs::path resolved = fs::weakly_canonical(it->path().parent_path() / target, link_ec);
            out = link_ec || !inside(resolved, real_root);
        }
        if (out)
            return std::unexpected(fmt::format("could not unpack the update: {} links outside the update",
                                               files::path_text(it->path().lexically_relative(root))));
    }
    // A failed step also ends the loop; without this test, a half-finished walk would count as a
    // pass.
    if (ec) return std::unexpected(fmt::format("could not read the update: {}", files::error_text(ec)));
    return {};
}

std::expected<void, std::string> unpack(const fs::path& zip, const fs::path& unpacked) {
    std::string unzip = system::programs().unzip;
    // The "o" overwrites without asking, so unzip does not stop for an answer when a name occurs
    // twice.
    auto run = proc::run(proc::Command{.program = unzip,
                                       .args = {"-qo", zip.string(), "-d", unpacked.string()},
                                       .capture_stdout = false});
    if (!run) return std::unexpected(fmt::format("could not unpack the update: {}", run.error().reason));
    if (!run->success())
        return std::unexpected(fmt::format("could not unpack the update: {}", text::trim(text::lossy_utf8(run->err))));
    return check_links(unpacked);
}

// The first real folder named "*.app" in the listing order.
std::expected<fs::path, std::string> find_app(const fs::path& unpacked) {
    std::error_code ec;
    fs::directory_iterator it(unpacked, ec), end;
    if (ec) return std::unexpected(fmt::format("could not read the update: {}", files::error_text(ec)));
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(fmt::format("could not read the update: {}", files::error_text(ec)));
        std::error_code entry_ec;
        // symlink_status does not follow links, so a link named "x.app" is passed over even when
        // it leads to a folder.
        if (it->path().extension() == ".app" && it->symlink_status(entry_ec).type() == fs::file_type::directory)
            return it->path();
    }
    // A failed increment ends the loop too, and must not be reported as an update without an app.
    if (ec) return std::unexpected(fmt::format("could not read the update: {}", files::error_text(ec)));
    return std::unexpected(std::string("the update holds no app"));
}

// The requirement is built from the running bundle's own signature, so the candidate must carry
// the same identifier and team. If either is missing there is nothing to compare with, and the
// update is refused.
std::expected<void, std::string> check_signed_like(const fs::path& running, const fs::path& candidate) {
    auto team = signature_line(running, "TeamIdentifier=");
    auto identifier = team ? signature_line(running, "Identifier=") : std::nullopt;
    if (!team || !identifier) return std::unexpected(std::string("this app is not signed"));

    // The leading "=" tells codesign that the argument is the requirement's text, not the name of
    // a file holding it.
    std::string requirement =
        fmt::format("=anchor apple generic and identifier \"{}\" and certificate leaf[subject.OU] = \"{}\" and notarized",
                    *identifier, *team);
    auto check = proc::run(proc::Command{
        .program = system::programs().codesign,
        .args = {"--verify", "--deep", "--strict", "--check-notarization", "-R", requirement, candidate.string()}});
    if (!check || !check->success())
        return std::unexpected(
            fmt::format("the update is not this app, notarized and signed by its team ({})", *team));
    return {};
}

// Exchanges the two paths in one step: each now names what the other named.
std::expected<void, std::string> swap(const fs::path& a, const fs::path& b) {
#ifdef __APPLE__
    // The exchange needs both paths to exist on one file system. A plain rename could not replace
    // a bundle, because it refuses a target folder that is not empty.
    int rc = ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
#else
    int rc = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#endif
    if (rc != 0) return std::unexpected(files::error_text(errno));
    return {};
}

std::expected<void, std::string> put_in_place(const fs::path& app, const Release& release, const Trust& trust,
                                              const fs::path& staging) {
    auto bytes = fetch(release, trust);
    if (!bytes) return std::unexpected(bytes.error());

    fs::path zip = staging / "update.zip";
    if (auto saved = files::write_private(zip, *bytes); !saved)
        return std::unexpected(fmt::format("could not save the update: {}", saved.error().reason));
    // Gives back up to 200 MiB before the external programs run; clear alone would keep the
    // capacity.
    bytes->clear();
    bytes->shrink_to_fit();

    if (auto listed = check_listing(zip); !listed) return listed;
    fs::path unpacked = staging / "unpacked";
    if (auto done = unpack(zip, unpacked); !done) return done;
    auto candidate = find_app(unpacked);
    if (!candidate) return std::unexpected(candidate.error());
    // Done before the version is read, so the Info.plist consulted next belongs to a bundle whose
    // signature has been verified.
    if (auto checked = check_signed_like(app, *candidate); !checked) return checked;

    std::string holds = app_version(*candidate).value_or("");
    // The version must match the offer as text, so "v1.4" does not satisfy an offer of "1.4"
    // although the two compare as equal. The newer test keeps a correctly signed older release
    // from being installed.
    if (holds != release.version || !newer(constants::kVersion, holds))
        return std::unexpected(fmt::format("the update was offered as {} and holds {}", release.version, holds));

    // Afterwards the candidate's path names the old bundle, which install removes with the staging
    // folder.
    if (auto swapped = swap(*candidate, app); !swapped)
        return std::unexpected(fmt::format("could not put the update in place: {}", swapped.error()));
    return {};
}

}  // namespace

std::string writable(const fs::path& folder, std::string_view error) {
    return fmt::format("cannot write to {} ({}): install the update the way the helper was installed",
                       files::path_text(folder), error);
}

std::expected<std::string, std::string> download(const std::string& url, std::uint64_t limit) {
    vesparol_common::download::Settings settings{constants::kUpdaterUserAgent, DOWNLOAD_TIMEOUT};
    auto answer = vesparol_common::download::get(url, limit, settings);
    if (!answer) return std::unexpected(fmt::format("could not download {}: {}", url, answer.error()));
    // The status comes before the size, so a failed request is reported as such even if its body
    // was too large.
    if (!answer->success()) return std::unexpected(fmt::format("could not download {}: {}", url, answer->status_text));
    if (answer->too_large) return std::unexpected(fmt::format("{} is larger than it can be", url));
    return std::move(answer->body);
}

std::expected<std::string, std::string> fetch(const Release& release, const Trust& trust) {
    auto bytes = download(release.url, RELEASE_LIMIT);
    if (!bytes) return std::unexpected(bytes.error());

    if (!sodium_ready()) return std::unexpected(std::string("the crypto library cannot start"));
    std::string hex = sha256_hex(*bytes);
    // The checksum came with the offer, so a match shows that this is the offered file; who made
    // it is settled by the signature below.
    if (hex != release.sha256)
        return std::unexpected(fmt::format("the download does not match its checksum ({})", hex));

    auto signature_file = download(release.url + ".minisig", SIGNATURE_LIMIT);
    if (!signature_file)
        return std::unexpected(fmt::format("the update has no signature to check ({})", signature_file.error()));

    auto key = minisign::PublicKey::decode(trust.public_key);
    if (!key) return std::unexpected(fmt::format("this helper's release key cannot be read: {}", key.error()));

    auto signature = minisign::Signature::decode(text::lossy_utf8(*signature_file));
    if (!signature) return std::unexpected(std::string("the update's signature cannot be read"));

    if (!minisign::verify(*key, *signature, *bytes))
        return std::unexpected(std::string("the update is not signed with Vesparol's release key"));

    // The comment is used only after the signature has verified.
    if (auto named = trusted_comment_names(release, signature->trusted_comment); !named)
        return std::unexpected(named.error());
    return bytes;
}

std::expected<void, std::string> Target::install(const Release& release, const Trust& trust) const {
    fs::path folder = app.parent_path();
    if (folder.empty()) return std::unexpected(std::string("this app has no folder"));
    // Placed beside the bundle so that both are on the same volume, which the exchange needs.
    fs::path staging = folder / STAGING_FOLDER;
    // Returns before the removal below, since the folder may be the lock of another install still
    // running.
    if (auto made = make_staging(folder, staging); !made) return made;

    auto result = put_in_place(app, release, trust, staging);
    std::error_code ec;
    // The error is dropped, so leftovers that cannot be deleted do not turn a finished install
    // into a failure.
    fs::remove_all(staging, ec);
    if (!result) return result;

    // Has Launch Services register the bundle again. Its result is ignored because the new version
    // is already in place.
    proc::Command lsregister{.program = system::programs().lsregister,
                             .args = {"-f", app.string()},
                             .capture_stdout = false,
                             .capture_stderr = false};
    (void)proc::run(lsregister);
    detail::set_placed(release.version);
    return {};
}

// For "helper" this removes "helper.old". A missing file is no error, and a folder with contents
// stays, because remove does not descend.
void tidy(const fs::path& executable) {
    std::error_code ec;
    fs::remove(executable.parent_path() / (executable.filename().string() + ".old"), ec);
}

}  // namespace vesparol_helper::update
