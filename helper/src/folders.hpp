#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "launch-core/roots.hpp"

// Browsing this computer's folders for a workspace: one folder's subfolders within what
// the helper may reach, and the person's own folder dialog where a window can be shown.
namespace vesparol_helper::folders {

using vesparol_common::json::Json;
using vesparol_launch_core::roots::Root;

// Shows the folder dialog, starting in the given folder (empty: wherever the dialog likes),
// and blocks until the person chose (the folder's path) or cancelled (none). Any thread may
// call it.
using Picker = std::function<std::optional<std::string>(const std::string& start)>;

// A cell that holds a picker once set and never changes afterwards, so readers on any
// thread need no lock.
class PickerCell {
public:
    PickerCell() = default;
    ~PickerCell();
    PickerCell(const PickerCell&) = delete;
    PickerCell& operator=(const PickerCell&) = delete;

    // True when this call installed `picker`; a cell already set keeps its first picker.
    bool set(Picker picker);
    // The installed picker, or null.
    const Picker* get() const { return picker_.load(std::memory_order_acquire); }

private:
    std::atomic<const Picker*> picker_{nullptr};
};

// The process's picker: the tray application installs one at start, the command line none.
PickerCell& picker_cell();

// Installs the process's picker; a second call leaves the first in place.
void set_picker(Picker picker);
bool picker_installed();

// The listing of the requested folder (an empty or blank request: the home folder of a
// personal helper, else the first storage root that exists), with "home" and "roots"
// filled. Never fails: problems are answered inside the listing.
Json list(std::string_view path, const std::vector<Root>& roots, bool shared);

// Asks the person for a folder with the process's picker: {"path": the folder}, "" when
// they cancelled; a failure when no picker is installed.
std::expected<Json, std::string> pick(std::string_view start);
std::expected<Json, std::string> pick(std::string_view start, const PickerCell& cell);

}  // namespace vesparol_helper::folders
