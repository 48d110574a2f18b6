#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/system.hpp"

// Where a background service could not run this program from, and running this program as
// the superuser, one command at a time, after the system's administrator prompt.
namespace vesparol_helper_app::escalate {

namespace fs = std::filesystem;

inline constexpr const char* kMoveFirst =
    "Move Vesparol Helper to your Applications folder and open it from there: a background service cannot run it "
    "from where it is.";
inline constexpr const char* kPrompt = "Vesparol Helper wants to run on this Mac when no one is signed in.";
inline constexpr const char* kCancelled = "Cancelled.";
inline constexpr const char* kNoAccount = "could not tell which account this is";

// The running executable, absolute with every link resolved; the error is
// "could not find this program: {}".
std::expected<fs::path, std::string> program();

// The refusal for a program at `path`: under the volume folder ("/Volumes" as the whole
// first component) or in a translocated copy; none otherwise, also for no path at all.
std::optional<std::string> needs_moving(const std::optional<fs::path>& path);
// The same for the running program.
std::optional<std::string> needs_moving();

// The text as an AppleScript string literal.
std::string applescript(std::string_view text);
// The word in single quotes for a POSIX shell, a quote inside becoming '\''.
std::string shell_word(std::string_view word);
// "do shell script {command} with prompt {prompt} with administrator privileges", the
// command being every word quoted for the shell, the program first.
std::string script(const fs::path& program, const std::vector<std::string>& words);

// The program the table runs for the prompt, and its arguments.
struct Elevation {
    std::string program;
    std::vector<std::string> args;
    friend bool operator==(const Elevation&, const Elevation&) = default;
};
Elevation elevation(const vesparol_common::system::Programs& table, const fs::path& program,
                    const std::vector<std::string>& words);

// What an elevation that ran and failed comes to for the person.
std::string failure_text(bool osascript, int status, std::string_view out, std::string_view err);

// Runs `program` with `words` as the superuser after the prompt; success, or the text.
std::expected<void, std::string> run_elevated(const std::expected<fs::path, std::string>& program,
                                              const std::vector<std::string>& words);
// The same for this program.
std::expected<void, std::string> run_elevated(const std::vector<std::string>& words);

std::vector<std::string> install_words(const fs::path& home, const std::string& account);
std::vector<std::string> uninstall_words(const fs::path& home);

// The login name of the process's real user, from the user database.
std::optional<std::string> account();

// Installs the service for the whole computer, run as `account` with this home; without an
// account nothing runs.
std::expected<void, std::string> install(const fs::path& home, const std::optional<std::string>& account);
std::expected<void, std::string> install(const fs::path& home);
std::expected<void, std::string> uninstall(const fs::path& home);

}  // namespace vesparol_helper_app::escalate
