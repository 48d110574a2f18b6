/*
 * Runs this program's own service commands as the superuser and tells whether its location rules
 * that out. `install` and `uninstall` build a word list and hand it to `run_elevated`, which puts
 * the path from `program` in front and lets `elevation` choose osascript or pkexec from the
 * system's program table. Only the osascript way passes through a shell and AppleScript, so only
 * there are the words quoted, first for the shell and then for AppleScript. A failed run goes
 * through `failure_text`, which must be told which of the two tools ran, as their exit codes
 * differ in meaning.
 */
#include "app/src/escalate.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"

namespace vesparol_helper_app::escalate {

std::expected<fs::path, std::string> program() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Runs only when the link was read, so `ec` holds the error of whichever step failed first.
    // Resolving also fails when the executable has been deleted since it started.
    if (!ec) exe = fs::canonical(exe, ec);
    if (ec) return std::unexpected("could not find this program: " + ec.message());
    return exe;
}

std::optional<std::string> needs_moving(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    auto part = path->begin();
    // "/Volumes/Disk/App" splits into "/", "Volumes", "Disk", "App" and is refused. "/Volumes"
    // alone and "/VolumesOld/App" pass: the second component must match whole and something must
    // follow it.
    bool on_volume = path->is_absolute() && part != path->end() && ++part != path->end() && *part == "Volumes" &&
                     std::next(part) != path->end();
    if (on_volume || vesparol_common::text::lossy_utf8(path->native()).find("/AppTranslocation/") != std::string::npos)
        return std::string(kMoveFirst);
    return std::nullopt;
}

std::optional<std::string> needs_moving() {
    auto found = program();
    // A program that cannot be found gives no refusal here; `run_elevated` reports that error
    // itself.
    if (!found) return std::nullopt;
    return needs_moving(std::optional<fs::path>(*found));
}

std::string applescript(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // The backslash is escaped too, or one already in the text would change the meaning of
        // what follows it.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string shell_word(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        // Nothing can be escaped inside single quotes, so the quote is closed, a bare escaped one
        // added and a new one opened: it's becomes 'it'\''s'. An empty word becomes '' and still
        // counts as an argument.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string script(const fs::path& program, const std::vector<std::string>& words) {
    std::string command = shell_word(vesparol_common::files::path_text(program));
    for (const auto& word : words) command += " " + shell_word(word);
    // The order of quoting matters: AppleScript undoes its layer first and hands the shell the
    // inner one. The \' of a shell word thus stands as \\' in the script.
    return fmt::format("do shell script {} with prompt {} with administrator privileges", applescript(command),
                       applescript(kPrompt));
}

Elevation elevation(const vesparol_common::system::Programs& table, const fs::path& program,
                    const std::vector<std::string>& words) {
    if (table.system_osascript) return {table.osascript, {"-e", script(program, words)}};
    // pkexec takes the program and its words as they are: no shell comes between.
    std::vector<std::string> args{program.native()};
    args.insert(args.end(), words.begin(), words.end());
    return {table.pkexec, std::move(args)};
}

// The first match wins: dismissed, could not ask, error output, standard output, bare status. With
// pkexec, 126 gives "Cancelled." whatever was printed, while a silent exit with 1 gives "(status
// 1)".
std::string failure_text(bool osascript, int status, std::string_view out, std::string_view err) {
    std::string error = vesparol_common::text::trim(vesparol_common::text::lossy_utf8(err));
    // osascript reports a dismissed prompt as error -128; pkexec exits 126 when the prompt was
    // dismissed or the person may not run it, and 127 when it could not ask at all.
    if (osascript ? error.find("-128") != std::string::npos : status == 126) return kCancelled;
    if (!osascript && status == 127) return "could not ask for the admin password: " + error;
    if (!error.empty()) return error;
    std::string output = vesparol_common::text::trim(vesparol_common::text::lossy_utf8(out));
    if (!output.empty()) return output;
    return fmt::format("The administrator step ended without saying why (status {}).", status);
}

std::expected<void, std::string> run_elevated(const std::expected<fs::path, std::string>& program,
                                              const std::vector<std::string>& words) {
    // A failed lookup passes through unchanged, before any prompt appears.
    if (!program) return std::unexpected(program.error());
    auto table = vesparol_common::system::programs();
    Elevation run = elevation(table, *program, words);
    auto ran = vesparol_common::proc::run({.program = run.program, .args = run.args});
    if (!ran) return std::unexpected("could not ask for the admin password: " + ran.error().reason);
    if (ran->success()) return {};
    return std::unexpected(failure_text(table.system_osascript, ran->exit_code, ran->out, ran->err));
}

std::expected<void, std::string> run_elevated(const std::vector<std::string>& words) {
    return run_elevated(program(), words);
}

std::vector<std::string> install_words(const fs::path& home, const std::string& account) {
    return {"--managed", "--home", vesparol_common::files::path_text(home), "service", "install", "--user", account};
}

std::vector<std::string> uninstall_words(const fs::path& home) {
    return {"--managed", "--home", vesparol_common::files::path_text(home), "service", "uninstall"};
}

std::optional<std::string> account() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // `sysconf` answers -1 when it has no limit to give; 16384 bytes then serve.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown user is no error to `getpwuid_r`: it returns 0 and leaves `found` null, so both
    // are tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    // `pw_name` points into `buffer`, so the name must be copied out before this returns.
    return vesparol_common::text::lossy_utf8(found->pw_name);
}

std::expected<void, std::string> install(const fs::path& home, const std::optional<std::string>& account) {
    // Checked before `run_elevated`, so nobody is asked for a password for an install that cannot
    // name its account.
    if (!account) return std::unexpected(std::string(kNoAccount));
    return run_elevated(install_words(home, *account));
}

std::expected<void, std::string> install(const fs::path& home) { return install(home, account()); }

std::expected<void, std::string> uninstall(const fs::path& home) { return run_elevated(uninstall_words(home)); }

}  // namespace vesparol_helper_app::escalate
