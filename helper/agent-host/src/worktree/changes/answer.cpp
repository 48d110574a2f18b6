/*
 * Decides the JSON reply to one request for a task's changes. Places and folders are resolved to a
 * checkout and then to its repository, while branch and worktree folder names add further keys to
 * those the caller gave. Task lookups run over the widened key list first, then commit lookups
 * over the caller's keys alone, and the first hit or failure ends the search. Places are added
 * before folders, so their repositories and keys are tried first.
 */
#include "agent-host/src/worktree/changes.hpp"

#include <algorithm>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::agent::changes {

namespace fs = std::filesystem;
namespace files = vesparol_common::files;
namespace text = vesparol_common::text;

namespace {

constexpr std::string_view kWorktreesSuffix = ".worktrees";

bool directory_exists(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The name stays empty when HEAD is detached, because symbolic-ref then fails; Gathered::add reads
// an empty name as having no keys to offer.
std::optional<PlaceRepo> checkout_of(const fs::path& directory) {
    auto top = git(directory, std::nullopt, {"rev-parse", "--show-toplevel"});
    if (!top) return std::nullopt;
    PlaceRepo found{fs::path(text::trim(*top)), {}};
    auto branch = git(found.folder, std::nullopt, {"symbolic-ref", "--short", "-q", "HEAD"});
    if (branch) found.name = text::trim(*branch);
    return found;
}

// Names read from a checkout's branch or worktree folder: the name itself, then each
// "word-number" pair in it, in capitals (feature/abc-12-login gives ABC-12).
std::vector<std::string> candidate_keys(std::string_view name) {
    std::vector<std::string> keys{std::string(name)};
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '-' || name[i] == '/' || name[i] == '_' || name[i] == '.') {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    // Neighbouring parts are paired whatever separator stood between them: release_v2.10 splits
    // into release, v2 and 10, and yields V2-10. The word must start with a letter, so 2024-10
    // adds no pair.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string_view word = parts[i];
        std::string_view number = parts[i + 1];
        bool word_ok = !word.empty() && ascii_letter(word.front()) &&
                       std::all_of(word.begin(), word.end(), [](char c) { return ascii_letter(c) || ascii_digit(c); });
        bool number_ok = !number.empty() && std::all_of(number.begin(), number.end(), ascii_digit);
        if (!word_ok || !number_ok) continue;
        std::string key(word);
        std::transform(key.begin(), key.end(), key.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
        keys.push_back(key + "-" + std::string(number));
    }
    return keys;
}

enum class Step { NoRepository, NoCommit, Found };

// What one request gathers while its places and folders are resolved.
struct Gathered {
    std::vector<std::string> keys;
    std::vector<fs::path> repositories;

    // The result lets answer tell a folder outside git from one whose repository has no commit
    // yet. Repositories and keys change only after both lookups have succeeded.
    Step add(const fs::path& path) {
        auto place = place_repo(path);
        if (!place) return Step::NoRepository;
        auto repo = repository(place->folder);
        if (!repo) return repo.error() == RepositoryMiss::NoCommit ? Step::NoCommit : Step::NoRepository;
        // Linked worktrees of one repository share the same top, so it is searched once.
        if (std::find(repositories.begin(), repositories.end(), repo->top) == repositories.end())
            repositories.push_back(repo->top);
        // A checkout on the base branch names no task, and its branch as a key could match
        // unrelated work.
        if (place->name.empty() || place->name == repo->base) return Step::Found;
        for (std::string& key : candidate_keys(place->name))
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
        return Step::Found;
    }
};

Json reply(std::string_view status) {
    Json out = Json::object();
    out["status"] = status;
    return out;
}

Json reply(std::string_view status, std::string_view key, Json value) {
    Json out = reply(status);
    out[std::string(key)] = std::move(value);
    return out;
}

std::string message_folder(const std::vector<fs::path>& folders, const std::vector<fs::path>& repositories) {
    for (const fs::path& folder : folders)
        if (directory_exists(folder)) return files::path_text(folder);
    if (!folders.empty()) return files::path_text(folders.front());
    if (!repositories.empty()) return files::path_text(repositories.front());
    return {};
}

// The first lookup that finds something decides; nothing found gives nullopt.
template <typename LookupFn>
std::optional<Json> first_found(const std::vector<std::string>& keys, const std::vector<fs::path>& repositories,
                                LookupFn lookup) {
    // Keys form the outer loop, so an earlier key is tried across the repositories before a later
    // one is tried anywhere. An error ends the search at once, with its text shortened for the
    // reply.
    for (const std::string& key : keys) {
        for (const fs::path& repo : repositories) {
            Lookup found = lookup(repo, key);
            if (!found) return reply("failed", "message", text::take_chars(found.error(), kMaxFailureChars));
            if (*found) return reply("ok", "changes", (*found)->to_json());
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<PlaceRepo> place_repo(const fs::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    if (directory_exists(path)) return checkout_of(path);

    // A task worktree that is gone still names its repository: NAME.worktrees/TASK lies
    // beside NAME.
    std::vector<fs::path> parts(path.begin(), path.end());
    fs::path before;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string& part = parts[i].native();
        // For /w/app.worktrees/abc-12 with /w/app on disk, before is /w, the suffix is cut off,
        // and the result is folder /w/app with name abc-12. A component that is just .worktrees
        // has no NAME and is passed over, as is one whose repository does not exist.
        if (part.size() > kWorktreesSuffix.size() && part.ends_with(kWorktreesSuffix)) {
            fs::path repo = before / part.substr(0, part.size() - kWorktreesSuffix.size());
            std::error_code ec;
            if (fs::exists(repo, ec)) return PlaceRepo{repo, parts[i + 1].native()};
        }
        before /= parts[i];
    }
    // Otherwise the nearest ancestor still on disk stands in for the lost folder. The root is its
    // own parent, so the second check is what ends the loop there.
    for (fs::path ancestor = path.parent_path(); !ancestor.empty(); ancestor = ancestor.parent_path()) {
        if (directory_exists(ancestor)) return checkout_of(ancestor);
        if (ancestor == ancestor.parent_path()) break;
    }
    return std::nullopt;
}

Json answer(const std::vector<fs::path>& folders, const std::vector<std::string>& keys,
            const std::vector<std::string>& places) {
    Gathered gathered{keys, {}};
    for (std::size_t i = 0; i < places.size() && i < kMaxPlaces; ++i) gathered.add(fs::path(places[i]));
    bool folder_outside = false;
    for (const fs::path& folder : folders)
        if (gathered.add(folder) == Step::NoRepository) folder_outside = true;

    if (folders.empty() && gathered.repositories.empty()) return reply("no_folder");
    // A folder whose repository has no commit does not count as outside; a request with such
    // folders alone ends in the none reply.
    if (gathered.repositories.empty() && folder_outside)
        return reply("not_git", "message", message_folder(folders, gathered.repositories));

    if (auto decided = first_found(gathered.keys, gathered.repositories, task_changes)) return *decided;
    // Derived keys are left out here: a commit subject has to name a key the caller gave, not a
    // word taken from a branch.
    if (auto decided = first_found(keys, gathered.repositories, commit_changes)) return *decided;
    return reply("none", "message", message_folder(folders, gathered.repositories));
}

}  // namespace vesparol_agent_host::agent::changes
