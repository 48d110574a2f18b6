/*
 * Sets up, removes and reports on the launchd job that runs the helper. The plan picks an account
 * and a home, install checks the paired places against them, and platform::install writes the
 * property list and has launchctl load it. One choice, system or personal, decides the plist path,
 * the launchd domain and the job target, so all three have to be derived from the same flag. The
 * written job carries that choice in its environment, where system_scope reads it back once the
 * helper runs. Facts about the machine come through Host, so the same steps can be run against a
 * described one.
 */
#include "src/service.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "src/config.hpp"
#include "src/constants.hpp"
#include "common/system.hpp"

namespace vesparol_helper::service {

namespace system = vesparol_common::system;

namespace files = vesparol_common::files;
namespace text = vesparol_common::text;

namespace {

// getpwnam_r puts the strings of the entry into buffer, so pw_dir is copied into a path before the
// buffer goes away. sysconf answers -1 when it has no figure, and 16384 bytes are used then. A
// failed lookup and an unknown account both give none.
std::optional<fs::path> account_home_from_database(const std::string& account) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return fs::path(found->pw_dir != nullptr ? found->pw_dir : "");
}

// stat follows links, so a link whose destination is gone counts as not defined, as does a path
// this process may not look at.
bool defined(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The launchd domain in which the job is loaded. A personal job goes to the login session of the
// real user, for example gui/501.
std::string domain(bool system, const Host& host) {
    return system ? std::string("system") : fmt::format("gui/{}", host.real_uid);
}

// Domain and label together, for example gui/501/com.vesparol.helper. bootout and print take this
// form, while bootstrap takes the bare domain and the path of the plist.
std::string target(bool system, const Host& host) { return fmt::format("{}/{}", domain(system, host), kLabel); }

// launchctl as the system programs table names it. Run as root it must be a full path:
// a root process never looks a program up in PATH, where anyone may have put one.
std::expected<std::string, std::string> launchctl(const Host& host) {
    std::string program = system::programs().launchctl;
    bool full = !program.empty() && program.front() == '/';
    if (full) {
        // access sets errno, so the reason is known here. The runnable check further down answers
        // only yes or no, which is why ENOENT is supplied by hand there.
        if (::access(program.c_str(), X_OK) != 0)
            return std::unexpected(fmt::format("could not run {}: {}", program, files::error_text(errno)));
        return program;
    }
    if (host.root())
        return std::unexpected(
            fmt::format("could not run {}: a program run as root has to be named by its full path", program));
    if (!system::runnable(program))
        return std::unexpected(fmt::format("could not run {}: {}", program, files::error_text(ENOENT)));
    return program;
}

// Runs launchctl for a step whose failure does not matter.
void run_launchctl_ignoring(const Host& host, const std::vector<std::string>& args) {
    // When launchctl itself cannot be used the step is skipped without a word, so uninstall still
    // goes on to delete the definition.
    if (auto program = launchctl(host)) (void)run_quiet(*program, args);
}

}  // namespace

Host Host::current() {
    Host host;
    host.effective_uid = ::geteuid();
    host.real_uid = ::getuid();
    host.person_home = config::user_home();
    // The two lookups are stored as functions, so the user database and the helper home are
    // consulted only when a step asks for them.
    host.account_home = account_home_from_database;
    host.helper_home = [] { return config::home(); };
    return host;
}

bool system_installed(const Host& host) { return defined(platform::plist_path(true, host)); }

bool system_scope(const Host& host) {
    const char* value = std::getenv(constants::kServiceEnv);
    if (value == nullptr) return false;
    std::string_view word(value);
    if (!text::valid_utf8(word)) return false;
    if (word == "system") return true;
    if (word == "user") return false;
    // The comparisons above are exact, so a value such as "System" ends up here and the presence
    // of the system definition decides.
    return system_installed(host);
}

std::optional<fs::path> home_of(std::string_view account, const Host& host) {
    // The lookup passes the name on as a C string, which would stop at a NUL: "ann" followed by a
    // NUL and more text would find the account ann. An empty account_home is checked because
    // calling an empty std::function throws.
    if (account.find('\0') != std::string_view::npos || !host.account_home) return std::nullopt;
    auto dir = host.account_home(std::string(account));
    if (!dir) return std::nullopt;
    return *dir / constants::kAppSupport / constants::kHomeFolderName;
}

std::expected<Plan, std::string> plan(const std::optional<std::string>& user, bool home_explicit, const Host& host) {
    // Without root the plan is always a personal one, and a given user name is not used.
    if (!host.root()) return Plan{std::nullopt, host.helper_home()};

    std::optional<std::string> account = user;
    if (!account) {
        // Under sudo the person who called it is the default: when ann runs it without --user,
        // SUDO_USER is "ann" and the job runs as ann. A name given with --user comes first. A root
        // SUDO_USER is passed over here, so it leads to the request for a name below.
        const char* sudo_user = std::getenv("SUDO_USER");
        if (sudo_user != nullptr && std::string_view(sudo_user) != "root") account = sudo_user;
    }
    if (!account)
        return std::unexpected(
            std::string("Name the account it runs as: sudo vesparol-helper service install --user <account>"));
    if (*account == "root")
        return std::unexpected(std::string("A helper never runs as root: name the account that paired it with --user"));

    // With an explicit home the user database is not asked, and the account goes into the plan as
    // given.
    if (home_explicit) return Plan{account, host.helper_home()};
    auto home = home_of(*account, host);
    if (!home) return std::unexpected(fmt::format("There is no account called {} on this computer", *account));
    return Plan{account, *home};
}

std::expected<std::string, std::string> install(const fs::path& program, const fs::path& home,
                                                const std::optional<std::string>& account, const Host& host) {
    // Everything that can refuse the request is checked before platform::install is called, so a
    // refusal here leaves an existing job as it was.
    auto places = config::load_places(config::places(home));
    if (places.empty())
        return std::unexpected(
            fmt::format("No helper is paired in {}: pair it first with vesparol-helper pair <workspace>", home.string()));

    // Only a job for the whole computer needs these checks. Personal places are passed over, the
    // first shared one whose secret is not in a file ends the installation, and at least one
    // shared place must exist. One personal place and one shared place with "file" pass; two
    // personal places do not.
    if (account) {
        bool any_shared = false;
        for (const auto& [place, config] : places) {
            if (!config.shared()) continue;
            any_shared = true;
            if (config.secret_store != "file")
                return std::unexpected(fmt::format(
                    "The helper's secret is in the keychain, which a service started with the computer cannot read.\n"
                    "A shared helper moves it to {} the next time it runs: run `vesparol-helper run` once as the "
                    "account that paired it, then install again.",
                    (place.dir / "secret").string()));
        }
        if (!any_shared)
            return std::unexpected(std::string(
                "A service for the whole computer takes jobs from the workspaces that paired this computer for the "
                "team, and none did.\nA personal helper installs without sudo, and starts when you sign in."));
    }
    return platform::install(program, home, account, host);
}

namespace platform {

fs::path plist_path(bool system, const Host& host) {
    std::string file = fmt::format("{}.plist", kLabel);
    if (system) return host.daemons / file;
    // Without a known home directory the path becomes relative to the working directory.
    return host.person_home.value_or(fs::path(".")) / kAgentsFolder / file;
}

std::expected<std::string, std::string> install(const fs::path& program, const fs::path& home,
                                                const std::optional<std::string>& account, const Host& host) {
    // Where there is no launchd (this is not a Mac) nothing is written at all, rather than a
    // definition that nothing would ever load.
    auto tool = launchctl(host);
    if (!tool) return std::unexpected(tool.error());

    // Scope follows the account here, but host.root() in uninstall and status. They agree because
    // plan names an account exactly when the host is root; a caller that builds its own arguments
    // has to keep to that.
    bool system = account.has_value();
    fs::path path = plist_path(system, host);
    // An older job under the same label goes first; none being loaded is the usual case.
    (void)run_quiet(*tool, {"bootout", target(system, host)});

    // The file has to be in place first, because bootstrap is given its path and reads the job
    // from there.
    if (auto written = write_file(path, launchd_plist(kLabel, program, home, account)); !written)
        return std::unexpected(written.error());
    // When loading fails the definition stays on disk, and status then answers "installed, not
    // loaded".
    if (auto loaded = run_quiet(*tool, {"bootstrap", domain(system, host), path.string()}); !loaded)
        return std::unexpected(loaded.error());

    // This has to be the same path that launchd_plist writes for the two output streams.
    fs::path log = home / "helper.log";
    if (system)
        return fmt::format(
            "Installed {} as a LaunchDaemon: it runs as {} from when the Mac starts, and again after a crash.\n"
            "Its log: {}",
            path.string(), *account, log.string());
    return fmt::format("Installed {} as a LaunchAgent: it runs whenever you are signed in.\nIts log: {}",
                       path.string(), log.string());
}

std::expected<std::string, std::string> uninstall(const Host& host) {
    bool system = host.root();
    fs::path path = plist_path(system, host);
    // Having nothing to remove is an ordinary answer and not an error, so uninstalling twice
    // succeeds.
    if (!defined(path)) return fmt::format("No helper service is installed here ({}).", path.string());

    // The job is unloaded while its definition still exists. The result is ignored, since the job
    // may not be loaded at all.
    run_launchctl_ignoring(host, {"bootout", target(system, host)});
    std::error_code ec;
    // With an error_code, remove does not throw, and a file that has vanished in the meantime is
    // not an error.
    fs::remove(path, ec);
    if (ec) return std::unexpected(fmt::format("could not remove {}: {}", path.string(), files::error_text(ec)));
    return fmt::format("Removed the helper service ({}).", path.string());
}

std::string status(const Host& host) {
    bool system = host.root();
    fs::path path = plist_path(system, host);
    if (!defined(path)) return "not installed";
    bool loaded = false;
    // Any failure of print, or no usable launchctl, reads as not loaded.
    if (auto tool = launchctl(host)) loaded = run_quiet(*tool, {"print", target(system, host)}).has_value();
    return fmt::format("{} ({})", loaded ? "loaded" : "installed, not loaded", path.string());
}

}  // namespace platform

// Each input byte is looked at once and the entities go straight to the output, so their own
// ampersands are not escaped again: a<& becomes a&lt;&amp;. The bytes of multi-byte UTF-8
// characters never equal these four signs and pass through unchanged.
std::string xml_escape(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string launchd_plist(std::string_view label, const fs::path& program, const fs::path& home,
                          const std::optional<std::string>& account) {
    // Escaped once here and used for both output streams. Label, program, home and account need
    // the same treatment, since a bare & or < in a path would make the property list unreadable.
    std::string log = xml_escape((home / "helper.log").string());
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    out += "<plist version=\"1.0\">\n";
    out += "<dict>\n";
    out += "\t<key>Label</key>\n";
    out += fmt::format("\t<string>{}</string>\n", xml_escape(label));
    out += "\t<key>ProgramArguments</key>\n";
    out += "\t<array>\n";
    out += fmt::format("\t\t<string>{}</string>\n", xml_escape(program.string()));
    out += "\t\t<string>--managed</string>\n";
    out += "\t\t<string>run</string>\n";
    out += "\t</array>\n";
    out += "\t<key>EnvironmentVariables</key>\n";
    out += "\t<dict>\n";
    out += fmt::format("\t\t<key>{}</key>\n", constants::kHomeEnv);
    out += fmt::format("\t\t<string>{}</string>\n", xml_escape(home.string()));
    // system_scope reads this value in the running helper, so the two words have to match the ones
    // it compares with.
    out += fmt::format("\t\t<key>{}</key>\n", constants::kServiceEnv);
    out += fmt::format("\t\t<string>{}</string>\n", account ? "system" : "user");
    out += "\t</dict>\n";
    // launchd runs a system job as root when it has no UserName, so this key is what keeps the
    // helper on an ordinary account.
    if (account) {
        out += "\t<key>UserName</key>\n";
        out += fmt::format("\t<string>{}</string>\n", xml_escape(*account));
    }
    out += "\t<key>RunAtLoad</key>\n";
    out += "\t<true/>\n";
    // With SuccessfulExit set to false, launchd starts the job again after a crash or a non-zero
    // exit, and leaves it stopped after exit code 0.
    out += "\t<key>KeepAlive</key>\n";
    out += "\t<dict>\n";
    out += "\t\t<key>SuccessfulExit</key>\n";
    out += "\t\t<false/>\n";
    out += "\t</dict>\n";
    out += "\t<key>StandardOutPath</key>\n";
    out += fmt::format("\t<string>{}</string>\n", log);
    out += "\t<key>StandardErrorPath</key>\n";
    out += fmt::format("\t<string>{}</string>\n", log);
    out += "</dict>\n";
    out += "</plist>\n";
    return out;
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path())
        if (auto made = files::create_dirs(path.parent_path()); !made) return std::unexpected(made.error());
    if (auto written = files::write_atomic(path, bytes); !written) return std::unexpected(written.error());
    // chmod is not subject to the umask, so the final mode is the same whoever installs.
    if (::chmod(path.c_str(), 0644) != 0)
        return std::unexpected(fmt::format("could not set {}: {}", path.string(), files::error_text(errno)));
    return {};
}

// Fails in two ways: the program could not be run, or it ran and did not succeed. The arguments
// are handed over as a list; joining them with spaces serves only the message.
std::expected<void, std::string> run_quiet(const std::string& program, const std::vector<std::string>& args) {
    vesparol_common::proc::Command command;
    command.program = program;
    command.args = args;
    auto output = vesparol_common::proc::run(command);
    if (!output) return std::unexpected(output.error().text());
    if (output->success()) return {};
    std::string joined;
    for (const auto& arg : args) {
        if (!joined.empty()) joined += ' ';
        joined += arg;
    }
    return std::unexpected(
        fmt::format("{} {} failed: {}", program, joined, text::trim(text::lossy_utf8(output->err))));
}

}  // namespace vesparol_helper::service
