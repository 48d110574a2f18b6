#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launch-core/openurl.hpp"

// Where the programs the agent host runs are (the coding tools, adapters, node, npm, git,
// ...), and the PATH its children get. Neither trusts the inherited PATH alone: both walk
// the usual system, package-manager, personal and Node.js version-manager folders, and last
// the private Node.js runtime's bin folder. Lookups block (the login-shell fallback for up
// to 2 s): asynchronous callers reach them through the run time's blocking pool. Whoever
// builds the agent host makes one `Lookup` and hands it to what needs it.
namespace vesparol_agent_host::programs {

namespace fs = std::filesystem;
using vesparol_launch_core::openurl::CodingTool;

// The fixed places searched before the person's own folders.
struct SearchBase {
    // Absolute folders searched first, in order.
    std::vector<fs::path> system_dirs;
    // Each editor's command inside its application bundle, tried when the search finds nothing.
    fs::path cursor_app;
    fs::path vscode_app;
    fs::path zed_app;

    // "/usr/local/bin", "/opt/homebrew/bin", "/opt/local/bin", "/usr/bin", "/bin" and the
    // bundles under "/Applications".
    static SearchBase standard();
};

// The intervals of program lookup and of the sign-in checks built on it.
struct Timings {
    std::chrono::milliseconds lookup_cache_life{5'000};  // answers, "not found" included
    std::chrono::milliseconds shell_limit{2'000};        // the login shell's `command -v`
    std::chrono::milliseconds status_limit{10'000};      // a coding tool's status command
    std::chrono::milliseconds signed_in_life{60'000};    // a signed-in state, an authenticated Cursor status
    std::chrono::milliseconds other_state_life{3'000};   // every other sign-in state
    std::chrono::milliseconds email_life{15'000};        // the account e-mails
    std::chrono::milliseconds billing_life{600'000};     // a billing kind, the empty one included
};

using Instant = std::chrono::steady_clock::time_point;

// What tests replace: the search base, the intervals and the monotonic clock that ages every
// cache of program lookup and of the coding-tool checks.
struct Seams {
    SearchBase search_base = SearchBase::standard();
    Timings timings{};
    std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
};

// HOME when it names an absolute folder. A relative or empty HOME gives none, so that nothing
// is ever looked for relative to the working folder.
std::optional<fs::path> home_folder();

// The system folders of `base`, the person's own folders under `home`, then `node_manager_dirs`.
std::vector<fs::path> macos_search_dirs(const SearchBase& base, const std::optional<fs::path>& home);
// Claude's local folder, Volta, asdf, then the nvm and fnm version folders.
std::vector<fs::path> node_manager_dirs(const std::optional<fs::path>& home);
// The version sub-folders of `folder` (names led by any "v"s, those starting with `prefix`
// when one is given), each joined with `suffix`, newest version first.
std::vector<fs::path> version_dirs(const fs::path& folder, const std::optional<std::string>& prefix,
                                   const fs::path& suffix);
std::optional<fs::path> resolve_in_dirs(std::span<const fs::path> dirs, std::string_view name);
// A regular file (links followed) with at least one execute bit.
bool is_executable(const fs::path& path);

// Program lookup with its seams and the private Node.js runtime's bin folder, which is
// searched last. Shared by handle; safe to call from many threads at once.
class Lookup {
public:
    explicit Lookup(Seams seams = {}, std::optional<fs::path> brought_node_bin = std::nullopt);

    const Timings& timings() const { return seams_.timings; }
    // The seams' monotonic clock.
    Instant now() const { return seams_.now(); }

    // The path of an executable file for a program name or path, or none. A name is trimmed;
    // one holding "/" or "\" is a path and only tested. Other names may hold ASCII letters,
    // digits, ".", "_" and "-" only; they are searched in `search_dirs`, then (for `cursor`,
    // `vscode`, `zed`) the editor's bundle, then through the login shell's `command -v`.
    // Answers of searched names, "not found" included, are kept per tool kind and name for
    // `lookup_cache_life`.
    std::optional<fs::path> resolve_program(std::string_view name, CodingTool tool) const;
    // Forgets the kept answers.
    void clear_cache() const;
    // Searches `bin` last from now on: the private Node.js runtime brought after this lookup
    // was made. A folder other than the recorded one forgets the kept answers, "not found"
    // among them.
    void set_brought_node_bin(fs::path bin) const;

    // The PATH for every child the agent host starts: the inherited PATH's absolute entries,
    // then the search folders not already among them.
    std::string launch_path() const;
    // This process's environment with PATH set to `launch_path` and `extra` entries (name,
    // value) put in place of any of the same name: the whole environment of a child.
    std::vector<std::string> launch_environment(std::span<const std::pair<std::string, std::string>> extra = {}) const;

    // The search folders in order; only absolute ones.
    std::vector<fs::path> search_dirs() const;

private:
    struct Answer {
        Instant stored;
        std::optional<fs::path> path;
    };
    std::optional<fs::path> search(const std::string& name, CodingTool tool) const;
    std::optional<fs::path> ask_login_shell(const std::string& name) const;

    const Seams seams_;
    mutable std::mutex brought_mutex_;
    mutable std::optional<fs::path> brought_node_bin_;  // under brought_mutex_
    mutable std::mutex answers_mutex_;
    mutable std::map<std::string, Answer, std::less<>> answers_;
};

}  // namespace vesparol_agent_host::programs
