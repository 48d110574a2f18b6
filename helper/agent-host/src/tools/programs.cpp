/*
 * Finds the executables the agent host starts and builds the PATH and environment its children
 * get. Free functions turn a home folder, version-manager variables and folder names into an
 * ordered list of absolute folders; Lookup adds the private Node.js folder at the end and tests
 * the list front to back, so position decides which of two programs of the same name is used. A
 * miss goes on to an editor bundle and then to a login shell, which itself runs with the
 * environment built here. The kept answers and the private folder have a mutex each, and neither
 * is held while files are tested or a shell runs.
 */
#include "agent-host/src/tools/programs.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include <sys/stat.h>

#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"

extern char** environ;

namespace vesparol_agent_host::programs {

namespace files = vesparol_common::files;
namespace proc = vesparol_common::proc;
namespace text = vesparol_common::text;

namespace {

// The value is copied out, since a later change to the environment may invalidate the pointer
// getenv returns. A variable set to nothing gives an empty text, not none, so callers test for
// both.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Paths compared as their components: "/usr/local/bin/" and "/usr/local//bin" are the
// folder "/usr/local/bin".
std::vector<std::string_view> components(const std::string& path) {
    // The pieces are views into `path` and are good only while that string lives. The leading "/"
    // is a piece of its own, so "/bin" stays different from the relative "bin".
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') out.emplace_back("/");
    for (auto piece : text::split(path, '/')) {
        // A "." is dropped once something stands before it. ".." stays as it is and links are not
        // followed, so the comparison does not touch the disk.
        if (piece.empty() || (piece == "." && !out.empty())) continue;
        out.push_back(piece);
    }
    return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a.native()) == components(b.native()); }

// Turns "v20.11.1" into 20, 11, 1 so that versions compare as numbers: 20.11 ranks above 20.9,
// which as text would be the other way round. A piece counts by its leading digits, so "0-rc1" is
// 0, and a piece without any is 0 too.
std::vector<std::uint64_t> version_key(std::string_view name) {
    while (!name.empty() && name.front() == 'v') name.remove_prefix(1);
    std::vector<std::uint64_t> key;
    for (auto piece : text::split(name, '.')) {
        std::uint64_t number = 0;
        bool fits = true;
        std::size_t i = 0;
        for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
            std::uint64_t digit = static_cast<std::uint64_t>(piece[i] - '0');
            // Tested before multiplying, since unsigned arithmetic wraps silently.
            // 1844674407370955161 can still take a last digit of 5, which gives exactly
            // UINT64_MAX; a 6 does not fit, and the whole piece then counts as 0.
            if (number > (UINT64_MAX - digit) / 10) fits = false;
            else number = number * 10 + digit;
        }
        key.push_back(i > 0 && fits ? number : 0);
    }
    return key;
}

void keep_absolute(std::vector<fs::path>& dirs) {
    std::erase_if(dirs, [](const fs::path& dir) { return !dir.is_absolute(); });
}

// The root a version manager's variable names, else the default under the home folder; none
// when that would not be an absolute folder.
std::optional<fs::path> manager_root(const char* variable, const std::optional<fs::path>& home,
                                     const fs::path& under_home) {
    auto set = env_value(variable);
    std::optional<fs::path> root;
    // An empty variable counts as unset and falls back to the home folder. A relative one does
    // not: it gives no root at all, even when the home folder is known.
    if (set && !set->empty()) root = fs::path(*set);
    else if (home) root = *home / under_home;
    if (root && !root->is_absolute()) return std::nullopt;
    return root;
}

void append_nvm_dirs(std::vector<fs::path>& dirs, const std::optional<fs::path>& home) {
    auto root = manager_root("NVM_DIR", home, ".nvm");
    if (!root) return;
    const fs::path versions = *root / "versions" / "node";
    // The alias file holds the person's default choice, so its folders go in before the other
    // versions.
    if (auto alias = files::read(*root / "alias" / "default")) {
        std::string wanted = text::trim(*alias);
        if (!wanted.empty() && wanted.find_first_of("/\\") == std::string::npos) {
            std::error_code ec;
            // A full name such as "v20.11.1" is a folder of its own. A shorter "20" is not and is
            // taken as a prefix: with v20.9.0 and v20.11.1 installed both are added, v20.11.1
            // first.
            fs::path exact = versions / wanted / "bin";
            if (fs::is_directory(exact, ec)) dirs.push_back(exact);
            else
                for (auto& dir : version_dirs(versions, wanted, "bin")) dirs.push_back(std::move(dir));
        }
    }
    // The alias folders come up a second time here. A search stops at the first hit and is not
    // affected, and launch_path drops the repeats.
    for (auto& dir : version_dirs(versions, std::nullopt, "bin")) dirs.push_back(std::move(dir));
}

void append_fnm_dirs(std::vector<fs::path>& dirs, const std::optional<fs::path>& home) {
    std::vector<fs::path> roots;
    auto set = env_value("FNM_DIR");
    if (set && !set->empty()) {
        roots.emplace_back(*set);
    } else if (home) {
        for (const char* under : {"Library/Application Support/fnm", ".local/share/fnm", ".fnm"})
            roots.push_back(*home / under);
    }
    // A root that does not exist adds nothing, because version_dirs then gives an empty list.
    // Versions are newest first within one root, not across roots.
    for (const auto& root : roots) {
        if (!root.is_absolute()) continue;
        for (auto& dir : version_dirs(root / "node-versions", std::nullopt, "installation/bin"))
            dirs.push_back(std::move(dir));
    }
}

// This is what lets ask_login_shell put a name into a command line unquoted, so a character may be
// added here only if the shell gives it no meaning. An empty name would pass; resolve_program
// refuses it earlier.
bool acceptable_name(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::optional<fs::path> bundle_fallback(CodingTool tool, const SearchBase& base) {
    switch (tool) {
        case CodingTool::cursor: return base.cursor_app;
        case CodingTool::vscode: return base.vscode_app;
        case CodingTool::zed: return base.zed_app;
        default: return std::nullopt;
    }
}

}  // namespace

SearchBase SearchBase::standard() {
    return SearchBase{
        .system_dirs = {"/usr/local/bin", "/opt/homebrew/bin", "/opt/local/bin", "/usr/bin", "/bin"},
        .cursor_app = "/Applications/Cursor.app/Contents/Resources/app/bin/cursor",
        .vscode_app = "/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code",
        .zed_app = "/Applications/Zed.app/Contents/MacOS/cli",
    };
}

std::optional<fs::path> home_folder() {
    auto home = env_value("HOME");
    if (!home || home->empty()) return std::nullopt;
    fs::path path(*home);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

bool is_executable(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    // Folders usually carry execute bits too, hence the test of the kind. Any one of the three
    // bits is enough, so starting the file may still be refused to this user.
    return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<fs::path> resolve_in_dirs(std::span<const fs::path> dirs, std::string_view name) {
    for (const auto& dir : dirs) {
        fs::path candidate = dir / name;
        if (is_executable(candidate)) return candidate;
    }
    return std::nullopt;
}

std::vector<fs::path> version_dirs(const fs::path& folder, const std::optional<std::string>& prefix,
                                   const fs::path& suffix) {
    struct Entry {
        std::string name;
        std::vector<std::uint64_t> key;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // A folder that cannot be opened sets `ec` and gives an empty list. An error midway ends the
    // walk and keeps what was found so far.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (!it->is_directory(kind_ec)) continue;  // follows links: a link to a folder counts
        std::string name = it->path().filename().native();
        if (!text::valid_utf8(name)) continue;
        if (prefix) {
            std::string_view bare = name;
            while (!bare.empty() && bare.front() == 'v') bare.remove_prefix(1);
            // Compared as text, not by version parts: "2" takes v20.11.1 and v22.1.0 alike.
            if (!text::starts_with(bare, *prefix)) continue;
        }
        // Made before the name is moved into the entry; inside the braces below it would read a
        // moved-from string.
        auto key = version_key(name);
        entries.push_back({std::move(name), std::move(key)});
    }
    // Keys compare from the front, so 20, 11, 1 goes before 20, 9, 0. Names with equal keys, such
    // as "20.1.0" and "v20.1.0", keep the order the folder listing gave.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key > b.key; });
    std::vector<fs::path> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) out.push_back(folder / entry.name / suffix);
    return out;
}

std::vector<fs::path> node_manager_dirs(const std::optional<fs::path>& home) {
    std::vector<fs::path> dirs;
    if (home)
        for (const char* under : {".claude/local", ".volta/bin", ".asdf/shims"}) dirs.push_back(*home / under);
    append_nvm_dirs(dirs, home);
    append_fnm_dirs(dirs, home);
    keep_absolute(dirs);
    return dirs;
}

std::vector<fs::path> macos_search_dirs(const SearchBase& base, const std::optional<fs::path>& home) {
    std::vector<fs::path> dirs = base.system_dirs;
    if (home)
        for (const char* under : {".local/bin", "bin", ".grok/bin"}) dirs.push_back(*home / under);
    for (auto& dir : node_manager_dirs(home)) dirs.push_back(std::move(dir));
    keep_absolute(dirs);
    return dirs;
}

Lookup::Lookup(Seams seams, std::optional<fs::path> brought_node_bin)
    : seams_(std::move(seams)), brought_node_bin_(std::move(brought_node_bin)) {}

std::vector<fs::path> Lookup::search_dirs() const {
    // Built anew from the environment and the disk at each call, so a Node.js version installed
    // meanwhile is found without a restart.
    auto dirs = macos_search_dirs(seams_.search_base, home_folder());
    std::lock_guard lock(brought_mutex_);
    if (brought_node_bin_ && brought_node_bin_->is_absolute()) dirs.push_back(*brought_node_bin_);
    return dirs;
}

void Lookup::set_brought_node_bin(fs::path bin) const {
    {
        // This lock ends before clear_cache takes the other mutex, so the two are not nested.
        // Clearing comes after the new folder is set, or the cache could fill again from the old
        // list in between.
        std::lock_guard lock(brought_mutex_);
        if (brought_node_bin_ == bin) return;
        brought_node_bin_ = std::move(bin);
    }
    clear_cache();
}

std::string Lookup::launch_path() const {
    const auto inherited = env_value("PATH");
    // Relative entries would let a child find programs relative to its working folder.
    std::vector<fs::path> entries;
    if (inherited)
        for (auto piece : text::split(*inherited, ':'))
            if (!piece.empty() && piece.front() == '/') entries.emplace_back(std::string(piece));
    auto join = [](const std::vector<fs::path>& list) {
        std::string out;
        for (const auto& entry : list) {
            if (!out.empty()) out += ':';
            out += entry.native();
        }
        return out;
    };
    // Marks the end of the inherited entries. They come from a split at ":" and cannot hold one,
    // so they are the part that can be fallen back to.
    const std::size_t inherited_count = entries.size();
    for (auto& dir : search_dirs()) {
        bool present = std::any_of(entries.begin(), entries.end(), [&](const fs::path& e) { return same_path(e, dir); });
        if (!present) entries.push_back(std::move(dir));
    }
    bool joinable = std::none_of(entries.begin(), entries.end(),
                                 [](const fs::path& e) { return e.native().find(':') != std::string::npos; });
    // PATH has no way to escape a ":", so a folder with one in its name would be read as two
    // entries. All the added folders are given up then, not just that one.
    if (!joinable) entries.resize(inherited_count);
    return join(entries);
}

std::vector<std::string> Lookup::launch_environment(std::span<const std::pair<std::string, std::string>> extra) const {
    auto replaced = [&](std::string_view entry) {
        auto name = entry.substr(0, entry.find('='));
        if (name == "PATH") return true;
        return std::any_of(extra.begin(), extra.end(), [&](const auto& e) { return e.first == name; });
    };
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (!replaced(*entry)) env.emplace_back(*entry);
    // The extra entries are appended after this one, so a caller leaves PATH out of them;
    // otherwise the list would hold it twice.
    env.push_back("PATH=" + launch_path());
    for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
    return env;
}

// The person's login shell knows folders their profile adds to PATH. `name` has been held
// to letters, digits, ".", "_" and "-", so it cannot change what the command line does.
std::optional<fs::path> Lookup::ask_login_shell(const std::string& name) const {
    auto shell = env_value("SHELL").value_or("/bin/sh");
    proc::Command command{.program = shell, .args = {"-lc", "command -v " + name}};
    command.env = launch_environment();
    command.capture_stderr = false;
    command.timeout = seams_.timings.shell_limit;
    command.kill_at_timeout = true;
    auto ran = proc::run(command);
    if (!ran || !ran->success()) return std::nullopt;
    if (!text::valid_utf8(ran->out)) return std::nullopt;
    // The trimmed output as a whole is the answer. The text of an alias, or a greeting printed by
    // the profile ahead of the path, names no executable file and gives none.
    fs::path answer(text::trim(ran->out));
    if (answer.empty() || !is_executable(answer)) return std::nullopt;
    return answer;
}

std::optional<fs::path> Lookup::search(const std::string& name, CodingTool tool) const {
    auto dirs = search_dirs();
    if (auto found = resolve_in_dirs(dirs, name)) return found;
    if (auto bundle = bundle_fallback(tool, seams_.search_base); bundle && !bundle->empty() && is_executable(*bundle))
        return bundle;
    return ask_login_shell(name);
}

std::optional<fs::path> Lookup::resolve_program(std::string_view raw_name, CodingTool tool) const {
    const std::string name = text::trim(raw_name);
    if (name.empty()) return std::nullopt;
    if (name.find_first_of("/\\") != std::string::npos) {
        // Answers for paths are not kept, so a file that appears later is found at once.
        if (is_executable(name)) return fs::path(name);
        return std::nullopt;
    }
    if (!acceptable_name(name)) return std::nullopt;

    // The name holds no "/", so it cannot run together with the tool kind. The kind belongs in the
    // key because it chooses the bundle: one name may be found for one tool and not for another.
    std::string key = std::string(tool.wire_name()) + "/" + name;
    {
        std::lock_guard lock(answers_mutex_);
        auto it = answers_.find(key);
        if (it != answers_.end() && now() - it->second.stored < seams_.timings.lookup_cache_life)
            return it->second.path;
    }
    // Runs without the lock, so that a slow login shell does not hold up callers asking for other
    // names. Two callers that miss together both search, and the later store wins.
    auto found = search(name, tool);
    std::lock_guard lock(answers_mutex_);
    // The age counts from the end of the search, so a slow one does not use up the answer's life.
    answers_[key] = Answer{now(), found};
    return found;
}

void Lookup::clear_cache() const {
    std::lock_guard lock(answers_mutex_);
    answers_.clear();
}

}  // namespace vesparol_agent_host::programs
