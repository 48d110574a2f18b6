#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/src/instance.hpp"
#include "app/src/shell/app_handle.hpp"
#include "src/folders.hpp"

// The tray application's small bridges between the desktop and the helper.
namespace vesparol_helper_app::host {

// The folder a dialog's answer names: a local path as text (invalid UTF-8 shown as U+FFFD),
// a `file` URL of this computer (empty or "localhost" host) as its path, anything else none.
std::optional<std::string> answer_path(const std::optional<shell::DialogAnswer>& answer);

// The job runner's folder picker over `app`: the window comes to the front first, then the
// dialog "Choose a working folder" blocks the asking thread until the person answers.
vesparol_helper::folders::Picker install_folder_picker(shell::AppHandle& app);

// Whether the window starts shown: hidden only for a login start ("--hidden" first) of a
// computer with a paired workspace under `helper_home`.
bool start_visible(const std::vector<std::string>& args, const std::filesystem::path& helper_home);

// The pairing links among a start's arguments, in their order.
std::vector<std::string> links_in(const std::vector<std::string>& args);

// What the first start does with a later start's arguments: their links go to `on_links`
// as one list; without a link the window comes to the front.
void second_start(shell::AppHandle& app, const instance::Handover& handover,
                  const std::function<void(std::vector<std::string>)>& on_links);

}  // namespace vesparol_helper_app::host
