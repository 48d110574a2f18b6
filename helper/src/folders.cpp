/*
 * Answers requests to browse this computer's folders and to show a folder dialog. list settles on
 * one folder, makes it canonical, finds the storage root above it for a shared helper, and passes
 * the listing through finished, which adds the home folder and the roots to refusals as well. pick
 * calls the function held in a PickerCell, whose pointer goes from null to a picker at most once.
 */
#include "src/folders.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "common/files.hpp"
#include "common/text.hpp"
#include "launch-core/folders.hpp"
#include "src/config.hpp"

namespace vesparol_helper::folders {

namespace fs = std::filesystem;
namespace files = vesparol_common::files;
namespace text = vesparol_common::text;
namespace roots = vesparol_launch_core::roots;
using Listing = vesparol_launch_core::folders::Listing;
using ListedPlace = vesparol_launch_core::folders::Place;

namespace {

// A path that is missing or cannot be examined counts as no folder instead of throwing.
bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Both paths canonical, so comparing their components is enough.
bool inside(const fs::path& path, const fs::path& base) {
    // The base is used up only when the path starts with all its components. With base /data/a,
    // /data/a and /data/a/x are inside, while /data/ab is not, though a plain text prefix would
    // match it.
    auto [left, right] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    return left == base.end();
}

// Completes a listing: the home stays empty for a shared helper, and roots that are not folders at
// the moment are left out.
Json finished(Listing listing, const std::vector<Root>& roots, bool shared) {
    listing.home.clear();
    if (!shared)
        if (auto home = config::user_home()) listing.home = files::path_text(*home);
    listing.roots.clear();
    for (const Root& root : roots)
        if (is_folder(root.path)) listing.roots.push_back(ListedPlace{root.name, root.path});
    try {
        return listing.json();
    } catch (...) {
        // An exception while building the answer becomes a JSON null, so it does not reach the
        // caller of list.
        return Json(nullptr);
    }
}

}  // namespace

PickerCell::~PickerCell() { delete picker_.load(); }

bool PickerCell::set(Picker picker) {
    auto made = std::make_unique<const Picker>(std::move(picker));
    const Picker* expected = nullptr;
    // One caller at most swaps null for its pointer. The release half pairs with the acquire load
    // in get, so a thread that sees the pointer also sees the finished picker. A caller that loses
    // returns here, and its unique_ptr frees the unused copy.
    if (!picker_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return false;
    // The cell owns the picker from here on; without the release it would be deleted on return
    // while readers hold the pointer.
    made.release();
    return true;
}

PickerCell& picker_cell() {
    // Never destroyed: job threads may still ask for the picker while the process ends.
    static PickerCell* cell = new PickerCell();
    return *cell;
}

void set_picker(Picker picker) { picker_cell().set(std::move(picker)); }

bool picker_installed() { return picker_cell().get() != nullptr; }

Json list(std::string_view path, const std::vector<Root>& roots, bool shared) {
    const std::string asked = text::trim(path);
    fs::path folder;
    bool chosen = false;

    if (!asked.empty()) {
        auto resolved = roots::resolve(asked, roots, shared, true);
        if (!resolved) {
            const roots::NoPath& refusal = resolved.error();
            return finished(refusal.not_found() ? Listing::not_found(refusal.message) : Listing::refused(refusal.message),
                            roots, shared);
        }
        folder = std::move(*resolved);
        chosen = true;
    } else if (!shared) {
        // A home that is unknown or not a folder leaves chosen false, and the search goes on with
        // the roots.
        if (auto home = config::user_home(); home && is_folder(*home)) {
            folder = *home;
            chosen = true;
        }
    }
    if (!chosen) {
        auto first = std::find_if(roots.begin(), roots.end(), [](const Root& root) { return is_folder(root.path); });
        if (first == roots.end())
            return finished(Listing::nowhere("This computer sees none of the workspace's storage roots"), roots, shared);
        folder = first->path;
    }

    std::error_code ec;
    // Links are resolved because inside compares components; if that fails, the folder stays as it
    // was found.
    if (fs::path real = fs::canonical(folder, ec); !ec) folder = std::move(real);

    std::optional<ListedPlace> top;
    if (shared) {
        // The first root in list order that holds the folder wins, so with /data listed before
        // /data/a, a folder in /data/a gets /data as its top. Roots that cannot be resolved are
        // passed over.
        for (const Root& root : roots) {
            fs::path real_root = fs::canonical(root.path, ec);
            if (ec || !inside(folder, real_root)) continue;
            top = ListedPlace{root.name, files::path_text(real_root)};
            break;
        }
    }
    return finished(vesparol_launch_core::folders::at(folder, top), roots, shared);
}

std::expected<Json, std::string> pick(std::string_view start) { return pick(start, picker_cell()); }

std::expected<Json, std::string> pick(std::string_view start, const PickerCell& cell) {
    const Picker* picker = cell.get();
    if (picker == nullptr)
        return std::unexpected(std::string("This computer runs no window, so it cannot open a folder dialog"));
    std::optional<std::string> chosen = (*picker)(text::trim(start));
    Json answer = Json::object();
    answer["path"] = chosen.value_or("");
    return answer;
}

}  // namespace vesparol_helper::folders
