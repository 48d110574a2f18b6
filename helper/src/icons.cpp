/*
 * Gives applications their icons as hashes and serves the stored PNG for a hash. fill names a
 * record for each bundle it can resolve, from its real path and modification time, and hands
 * bundles without a record to draw in one batch. draw stores the pictures under the hash of their
 * bytes and writes that hash into the record. fill then reads the records back, both old and new.
 * An empty record means the bundle was tried and gave no picture, which keeps it from being drawn
 * at every fill.
 */
#include "src/icons.hpp"

#include <cstdint>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/proc.hpp"
#include "src/lib.hpp"
#include "common/system.hpp"

namespace vesparol_helper::icons {

namespace system = vesparol_common::system;

namespace files = vesparol_common::files;
namespace proc = vesparol_common::proc;

std::mutex LOOKING;

namespace {

// True when stat succeeds: the path exists, but its content may still be unreadable.
bool status_readable(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The picture a drawing left, when it is small enough to keep.
std::optional<std::string> picture_at(const fs::path& output) {
    std::error_code ec;
    auto size = fs::file_size(output, ec);
    // The size is tested before reading so that a huge file is not loaded, and again on the bytes,
    // since the file could change in between. A drawing that was never written ends here too,
    // through ec.
    if (ec || size > kMaxIconBytes) return std::nullopt;
    auto bytes = files::read(output);
    if (!bytes || bytes->size() > kMaxIconBytes) return std::nullopt;
    return std::move(*bytes);
}

struct Queued {
    fs::path bundle;  // canonical
    std::string seen;  // ".seen" file name
};

// One run of the drawing program for the whole queue; writes the icons and ".seen" records
// only when the run as a whole succeeded, so that a failed run is tried again next time.
void draw(const fs::path& dir, const std::vector<Queued>& queue, const Settings& settings) {
    if (!files::create_dirs(dir)) return;

    const auto pid = static_cast<long>(::getpid());
    std::vector<std::string> args{"-l", "JavaScript", "-e", drawing_script()};
    std::vector<fs::path> outputs;
    for (std::size_t n = 0; n < queue.size(); ++n) {
        // The process id keeps two processes apart and the index keeps the bundles of a batch
        // apart: the third bundle of process 4242 is drawn to "drawing-4242-2".
        outputs.push_back(dir / fmt::format("drawing-{}-{}", pid, n));
        // Arguments after the script go in pairs of bundle and output, the order in which the
        // script steps through them; two bundles make eight arguments in all.
        args.push_back(queue[n].bundle.native());
        args.push_back(outputs.back().native());
    }

    proc::Command command{.program = system::programs().icon_drawer, .args = std::move(args)};
    command.capture_stdout = false;
    command.capture_stderr = false;
    command.timeout = settings.draw_limit;
    command.kill_grace = std::chrono::milliseconds(0);
    auto ran = proc::run(command);
    const bool succeeded = ran && ran->success();

    std::vector<std::optional<std::string>> pictures;
    // Runs before the success check so that a failed or killed run leaves no drawings behind. The
    // pictures keep the order of the queue, and the loop below relies on that.
    for (const auto& output : outputs) {
        pictures.push_back(picture_at(output));
        std::error_code ec;
        fs::remove(output, ec);
    }
    if (!succeeded) return;

    for (std::size_t n = 0; n < queue.size(); ++n) {
        std::string hash;
        if (pictures[n]) {
            std::string candidate = hex_of(*pictures[n]);
            fs::path icon = dir / fmt::format("{}.png", candidate);
            // Equal pictures have equal names, so one already stored is not written again. The
            // hash is set only once the PNG is in place, so a record does not name a picture that
            // failed to be stored.
            if (status_readable(icon) || write_whole(icon, *pictures[n])) hash = std::move(candidate);
        }
        write_whole(dir / queue[n].seen, hash);
    }
}

}  // namespace

fs::path folder(const fs::path& home) { return home / "icons"; }

std::string hex_of(std::string_view bytes) { return sha256_hex(bytes).substr(0, 32); }

bool is_hash(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool write_whole(const fs::path& path, std::string_view bytes) { return files::write_atomic(path, bytes).has_value(); }

void fill(const fs::path& home, std::vector<apps::App>& apps, const Settings& settings) {
    std::lock_guard lock(LOOKING);
    const fs::path dir = folder(home);

    // Runs parallel to apps; an entry stays empty when the bundle's path cannot be resolved or
    // examined, and that application ends up without an icon.
    std::vector<std::optional<std::string>> seen(apps.size());
    std::vector<Queued> queue;
    std::set<std::string> queued;
    for (std::size_t i = 0; i < apps.size(); ++i) {
        std::error_code ec;
        fs::path real = fs::canonical(fs::path(apps[i].path), ec);
        if (ec) continue;
        // The Info.plist's time changes with every update of the bundle, which so gets a
        // new record and a new drawing.
        struct stat info {};
        // A bundle without a readable Info.plist is judged by the time of its own folder.
        if (::stat((real / "Contents" / "Info.plist").c_str(), &info) != 0 && ::stat(real.c_str(), &info) != 0)
            continue;
        std::int64_t seconds = info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(info.st_mtim.tv_sec);
        std::string identity = real.native();
        // A path cannot contain NUL, so the separator keeps path and time apart. Without it, "/a1"
        // with time 23 and "/a12" with time 3 would both read "/a123" and share a record.
        identity.push_back('\0');
        identity += std::to_string(seconds);
        std::string name = fmt::format("{}.seen", hex_of(identity));
        // The set keeps a bundle that is listed twice, or reached through a link, from being drawn
        // twice in a batch; both entries still read the same record.
        if (!status_readable(dir / name) && queued.insert(name).second) queue.push_back(Queued{real, name});
        seen[i] = std::move(name);
    }

    if (!queue.empty()) draw(dir, queue, settings);

    for (std::size_t i = 0; i < apps.size(); ++i) {
        apps[i].icon.clear();
        if (!seen[i]) continue;
        auto content = files::read(dir / *seen[i]);
        // An empty or damaged record fails is_hash, and the icon stays the empty text set above.
        if (content && is_hash(*content)) apps[i].icon = std::move(*content);
    }
}

std::optional<std::string> read(const fs::path& home, std::string_view hash) {
    // The text becomes part of a file name, so this check must come first: 32 digits cannot hold a
    // slash or a dot that would lead to another file.
    if (!is_hash(hash)) return std::nullopt;
    auto bytes = files::read(folder(home) / fmt::format("{}.png", hash));
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<std::string> data_url(const fs::path& home, std::string_view hash) {
    auto bytes = read(home, hash);
    if (!bytes) return std::nullopt;
    return fmt::format("data:image/png;base64,{}", base64_of(*bytes));
}

// Each pair has its own try block, so one bundle that cannot be drawn does not stop the rest. It
// just leaves no output file, which picture_at turns into no picture.
const std::string& drawing_script() {
    // Numbers stand in for AppKit's enumerations, which the bridge does not always export:
    // 2 is NSCompositingOperationSourceOver, 4 is NSBitmapImageFileTypePNG.
    static const std::string script = R"(ObjC.import('AppKit');
function run(argv) {
  for (var i = 0; i + 1 < argv.length; i += 2) {
    try {
      var rep = $.NSBitmapImageRep.alloc.initWithBitmapDataPlanesPixelsWidePixelsHighBitsPerSampleSamplesPerPixelHasAlphaIsPlanarColorSpaceNameBytesPerRowBitsPerPixel(
        null, 64, 64, 8, 4, true, false, $.NSDeviceRGBColorSpace, 0, 0);
      $.NSGraphicsContext.saveGraphicsState;
      try {
        $.NSGraphicsContext.currentContext = $.NSGraphicsContext.graphicsContextWithBitmapImageRep(rep);
        var icon = $.NSWorkspace.sharedWorkspace.iconForFile(argv[i]);
        icon.drawInRectFromRectOperationFraction($.NSMakeRect(0, 0, 64, 64), $.NSZeroRect, 2, 1.0);
      } finally {
        $.NSGraphicsContext.restoreGraphicsState;
      }
      var png = rep.representationUsingTypeProperties(4, $.NSDictionary.dictionary);
      png.writeToFileAtomically(argv[i + 1], true);
    } catch (e) {}
  }
}
)";
    return script;
}

}  // namespace vesparol_helper::icons
