#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/src/shell/module.hpp"

// Loads the desktop module that only the tray application needs, so that the command line
// never pays for GTK and WebKit.
namespace vesparol_helper_app::module_loader {

namespace fs = std::filesystem;

inline constexpr const char* kModuleName = "vesparol-helper-shell.so";

// Whether `path` (and the folder that holds it) may be trusted as code of this program:
// a regular file, neither it nor its folder writable by group or others, each owned by
// root or by this user. The error is the reason.
std::expected<void, std::string> trusted(const fs::path& path);

// The module beside the running executable (its canonical path), checked, then loaded
// with every symbol bound now and none shared with later loads.
std::expected<shell::RunFunction, std::string> load();
std::expected<shell::RunFunction, std::string> load(const fs::path& module);

}  // namespace vesparol_helper_app::module_loader
