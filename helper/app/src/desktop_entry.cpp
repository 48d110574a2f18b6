/*
 * Writes, removes and checks the two desktop entries: one makes the program the handler of its
 * links, the other starts it hidden at login. Callers get the base folders from data_home and
 * config_home and pass them in. Both entries quote the program's path through exec_argument, and
 * login_enabled rebuilds the same Exec line to compare, so the text in login_entry and the one in
 * that check must change together.
 */
#include "app/src/desktop_entry.hpp"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <unistd.h>

#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"

namespace vesparol_helper_app::desktop_entry {

namespace {

namespace files = vesparol_common::files;

fs::path entry_env_folder(const char* variable, const fs::path& fallback) {
    const char* value = std::getenv(variable);
    // Only an absolute path is taken. An unset, empty or relative value leads to the fallback, so
    // files never land relative to the current folder.
    if (value != nullptr && value[0] == '/') return fs::path(value);
    return fallback;
}

// Reads lines "Key=value" of the file's main group; later groups are not looked at.
std::vector<std::string> entry_lines(std::string_view text) {
    // Splits the whole text, whatever group a line is in; login_enabled does the stopping at later
    // groups.
    std::vector<std::string> lines;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

std::expected<std::string, std::string> exec_argument(std::string_view program) {
    std::string quoted = "\"";
    for (char c : program) {
        // Without the cast, bytes of non-ASCII letters could be negative and would be refused as
        // control characters.
        auto byte = static_cast<unsigned char>(c);
        // A line break in the path would end the Exec line and let the rest be read as further
        // keys.
        if (byte < 0x20 || byte == 0x7f)
            return std::unexpected("This program's path cannot be written into a desktop entry: " +
                                   vesparol_common::text::quoted(program));
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A percent sign starts a field code such as %u, so a literal one is doubled: "100%"
        // becomes "100%%".
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The Exec value is a string value too, whose own escaping doubles each backslash.
    std::string value;
    // Must run after the quoting, over its result: a$b is first quoted as a\$b and then written as
    // a\\$b, and a single backslash in the path ends up as four.
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

std::expected<std::string, std::string> handler_entry(std::string_view program) {
    auto exec = exec_argument(program);
    if (!exec) return exec;
    // The %u stands outside the quoted path and is added after the escaping, so it stays a field
    // code that the desktop replaces with the clicked link.
    return "[Desktop Entry]\nType=Application\nName=Vesparol Helper\nExec=" + *exec +
           " %u\nMimeType=x-scheme-handler/vesparol-helper;\nNoDisplay=true\nTerminal=false\n";
}

std::expected<std::string, std::string> login_entry(std::string_view program) {
    auto exec = exec_argument(program);
    if (!exec) return exec;
    return "[Desktop Entry]\nType=Application\nName=Vesparol Helper\nExec=" + *exec +
           " --hidden\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
}

fs::path data_home(const fs::path& person_home) {
    return entry_env_folder("XDG_DATA_HOME", person_home / ".local" / "share");
}

fs::path config_home(const fs::path& person_home) {
    return entry_env_folder("XDG_CONFIG_HOME", person_home / ".config");
}

std::expected<void, std::string> register_handler(const fs::path& data_home, std::string_view program,
                                                  const std::string& xdg_mime) {
    auto entry = handler_entry(program);
    if (!entry) return std::unexpected(entry.error());
    fs::path file = data_home / "applications" / std::string(kEntryName);
    auto current = files::read(file);
    // An identical entry counts as registered and xdg-mime is not run. A missing or unreadable
    // file, or a program at a new path, goes on to the writing.
    if (current && *current == *entry) return {};
    if (auto made = files::create_dirs(file.parent_path()); !made) return made;
    if (auto written = files::write_atomic(file, *entry); !written) return written;
    // Comes after the writing because xdg-mime is given only the entry's file name, which should
    // already stand in the applications folder.
    vesparol_common::proc::Command command;
    command.program = xdg_mime;
    command.args = {"default", std::string(kEntryName), std::string(kSchemeMime)};
    // Limits the wait, so that a hanging xdg-mime is killed after 30 seconds.
    command.timeout = std::chrono::seconds(30);
    command.kill_at_timeout = true;
    auto ran = vesparol_common::proc::run(command);
    if (!ran) return std::unexpected(ran.error().text());
    // A tool that could not be run was handled above; here it ran and refused, and its own error
    // output gives the reason.
    if (ran->exit_code != 0)
        return std::unexpected("xdg-mime could not make Vesparol Helper the handler of its links: " +
                               vesparol_common::text::trim(ran->err));
    return {};
}

fs::path login_file(const fs::path& config_home) { return config_home / "autostart" / std::string(kEntryName); }

// Replaces whatever entry is there, including one marked Hidden=true, so turning the login start
// on also undoes that mark.
std::expected<void, std::string> enable_login(const fs::path& config_home, std::string_view program) {
    auto entry = login_entry(program);
    if (!entry) return std::unexpected(entry.error());
    fs::path file = login_file(config_home);
    if (auto made = files::create_dirs(file.parent_path()); !made) return made;
    return files::write_atomic(file, *entry);
}

std::expected<void, std::string> disable_login(const fs::path& config_home) {
    fs::path file = login_file(config_home);
    // A file that is already gone counts as success, so this can be called twice or without a
    // login entry.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return std::unexpected("could not remove " + files::path_text(file) + ": " + files::error_text(errno));
    return {};
}

// True only for an entry that starts this very program: one naming another path, for example from
// before the program was moved, counts as off. An unreadable file or a path that can't be quoted
// also gives false.
bool login_enabled(const fs::path& config_home, std::string_view program) {
    auto text = files::read(login_file(config_home));
    if (!text) return false;
    auto exec = exec_argument(program);
    if (!exec) return false;
    bool names_program = false;
    for (const auto& line : entry_lines(*text)) {
        std::string_view l = vesparol_common::text::trimmed(line);
        if (l.starts_with("[") && l != "[Desktop Entry]") break;
        // Hidden=true wins wherever it stands in the main group, which is why the loop goes on
        // after a matching Exec line.
        if (l == "Hidden=true") return false;
        if (l == "Exec=" + *exec + " --hidden") names_program = true;
    }
    return names_program;
}

}  // namespace vesparol_helper_app::desktop_entry
