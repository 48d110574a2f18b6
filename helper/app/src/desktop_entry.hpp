#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The desktop's own records of the application: the handler of its link scheme and the
// login item, both Desktop Entry files in the person's data and configuration folders.
namespace vesparol_helper_app::desktop_entry {

namespace fs = std::filesystem;

inline constexpr std::string_view kEntryName = "com.vesparol.helper-app.desktop";
inline constexpr std::string_view kSchemeMime = "x-scheme-handler/vesparol-helper";

// `program` as one argument of an Exec value: in double quotes with `"`, backtick, `$` and
// `\` escaped, `%` doubled, then escaped once more as a string value. A control character
// cannot be written: "This program's path cannot be written into a desktop entry: {path}".
std::expected<std::string, std::string> exec_argument(std::string_view program);

// The files' exact contents for `program`.
std::expected<std::string, std::string> handler_entry(std::string_view program);
std::expected<std::string, std::string> login_entry(std::string_view program);

// `$XDG_DATA_HOME` (else ~/.local/share) and `$XDG_CONFIG_HOME` (else ~/.config); a
// variable counts only when it holds an absolute path.
fs::path data_home(const fs::path& person_home);
fs::path config_home(const fs::path& person_home);

// Writes the link handler's entry under `data_home`/applications when it is missing or
// differs, then makes it the scheme's default handler through `xdg_mime` (run as argv);
// an entry already right is left alone (same file) and nothing is run.
std::expected<void, std::string> register_handler(const fs::path& data_home, std::string_view program,
                                                  const std::string& xdg_mime);

// The login item under `config_home`/autostart.
fs::path login_file(const fs::path& config_home);
std::expected<void, std::string> enable_login(const fs::path& config_home, std::string_view program);
std::expected<void, std::string> disable_login(const fs::path& config_home);
// On when the file starts `program` and is not hidden.
bool login_enabled(const fs::path& config_home, std::string_view program);

}  // namespace vesparol_helper_app::desktop_entry
