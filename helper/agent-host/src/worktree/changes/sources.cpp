/*
 * Finds the changes that belong to a task key by running git and passing its diff through a
 * Shaper. task_changes tries a live worktree, then a landing record, then a local branch;
 * commit_changes searches the base branch's history for subjects naming the key. Both resolve the
 * repository, match whole keys through names, and return a result, nothing, or an error text. Git
 * runs started here go through run_git, which fixes the settings that the parsers rely on.
 * Worktree lookups use a private copy of the index, so the person's staging is not changed.
 */
#include "agent-host/src/worktree/changes.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent-host/src/worktree/worktree.hpp"
#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::agent::changes {

namespace fs = std::filesystem;
namespace proc = vesparol_common::proc;
namespace files = vesparol_common::files;
namespace text = vesparol_common::text;
namespace worktree = vesparol_agent_host::agent::worktree;
using worktree::valid_branch;

namespace {

constexpr std::size_t kLogDepth = 2000;
// What a landing records, inside the repository's git common folder.
constexpr std::string_view kHistoryFolder = "vesparol/history";

// Invalid UTF-8 in git's output becomes U+FFFD exactly as if the whole output had been
// converted at once: a piece ending inside a character keeps that character's start for
// the next piece.
class LossyStream {
public:
    explicit LossyStream(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}
    void feed(std::string_view bytes) {
        pending_.append(bytes);
        // A complete two- or three-byte character at the end is held back as well, because the
        // test looks for a lead byte and not for the length. The pair C3 A9 waits for the next
        // piece or for finish, so without the call to finish the last character would be lost.
        std::size_t keep = incomplete_tail(pending_);
        std::size_t ready = pending_.size() - keep;
        if (ready == 0) return;
        sink_(text::lossy_utf8(std::string_view(pending_).substr(0, ready)));
        pending_.erase(0, ready);
    }
    void finish() {
        if (!pending_.empty()) sink_(text::lossy_utf8(pending_));
        pending_.clear();
    }

private:
    // The bytes from the last lead byte of a multi-byte character on, when that lead is
    // among the last three bytes: a character boundary, whatever follows.
    static std::size_t incomplete_tail(std::string_view bytes) {
        for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
            auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
            if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
            return byte >= 0xC0 ? back : 0;
        }
        return 0;
    }
    std::function<void(std::string_view)> sink_;
    std::string pending_;
};

// One git run of the change sources; standard output goes to `on_out` as it arrives.
std::expected<void, std::string> run_git(const fs::path& folder, const std::optional<fs::path>& index,
                                         const std::vector<std::string>& args,
                                         const std::function<void(std::string_view)>& on_out) {
    // Output may already have reached on_out when the run turns out to have failed, so callers
    // must drop what they gathered if an error comes back.
    proc::Command command{.program = "git"};
    // The prefix settings keep a/ and b/ in front of paths even if the person's configuration
    // drops them, since the Shaper looks for exactly those. With quotepath off, non-ASCII names
    // arrive as they are and not as octal escapes.
    command.args = {"-C",
                    folder.native(),
                    "-c",
                    "core.quotepath=off",
                    "-c",
                    "diff.noprefix=false",
                    "-c",
                    "diff.mnemonicPrefix=false",
                    // A file-system monitor would start a daemon in the person's repository.
                    "-c",
                    "core.fsmonitor=false"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    // The C locale keeps text that is parsed later, such as the --shortstat summary, from varying
    // with the person's language.
    std::vector<std::pair<std::string, std::string>> env{{"LC_ALL", "C"}};
    if (index) env.emplace_back("GIT_INDEX_FILE", index->native());
    command.env = proc::environment_with(env);
    LossyStream stream(on_out);
    command.on_stdout = [&](std::string_view bytes) { stream.feed(bytes); };
    auto ran = proc::run_or_errno(command);
    if (!ran) return std::unexpected(fmt::format("git is not available: {}", files::error_text(ran.error())));
    stream.finish();
    if (!ran->success())
        return std::unexpected(
            fmt::format("git {} failed: {}", fmt::join(args, " "), text::trim(text::lossy_utf8(ran->err))));
    return {};
}

// An empty to leaves one revision, which makes git compare it with the working tree and not with a
// second commit. External diff and textconv programs are switched off so the output keeps the
// plain form that the Shaper reads; rename detection supplies the "rename to" lines.
std::vector<std::string> diff_args(std::string_view from, std::string_view to) {
    std::vector<std::string> args{"diff",         "--no-color",         "--no-ext-diff",
                                  "--no-textconv", "--find-renames",    "--src-prefix=a/",
                                  "--dst-prefix=b/"};
    args.emplace_back(from);
    if (!to.empty()) args.emplace_back(to);
    return args;
}

// A commit without a parent is compared with the empty tree, so a task named by the
// repository's first commit still shows what it added.
std::expected<std::string, std::string> diff_start(const fs::path& folder, std::string_view parent) {
    if (!parent.empty()) return std::string(parent);
    auto empty_tree = git(folder, std::nullopt, {"hash-object", "-t", "tree", "/dev/null"});
    if (!empty_tree) return std::unexpected(empty_tree.error());
    return text::trim(*empty_tree);
}

// Runs a diff and shapes its output as it arrives.
std::expected<TaskChanges, std::string> shaped_diff(const fs::path& folder, const std::optional<fs::path>& index,
                                                     const std::vector<std::string>& args, std::string source,
                                                     std::string branch, std::string base, std::string base_sha,
                                                     std::string head_sha) {
    Shaper shaper;
    auto ran = run_git(folder, index, args, [&](std::string_view bytes) { shaper.feed(bytes); });
    if (!ran) return std::unexpected(ran.error());
    return shaper.finish(std::move(source), std::move(branch), std::move(base), std::move(base_sha),
                         std::move(head_sha));
}

std::expected<TaskChanges, std::string> shaped_commit_diff(const fs::path& folder, std::string_view from,
                                                            std::string_view to, std::string source,
                                                            std::string branch, std::string base) {
    // The result's base_sha keeps the from given by the caller: for a commit without a parent it
    // stays empty, although the diff ran from the empty tree.
    auto start = diff_start(folder, from);
    if (!start) return std::unexpected(start.error());
    return shaped_diff(folder, std::nullopt, diff_args(*start, to), std::move(source), std::move(branch),
                       std::move(base), std::string(from), std::string(to));
}

// Lines split at "\n", each without a trailing "\r".
std::vector<std::string_view> lines_of(std::string_view output) {
    std::vector<std::string_view> lines = text::split(output, '\n');
    for (auto& line : lines)
        if (line.ends_with('\r')) line.remove_suffix(1);
    return lines;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Makes branch names and file names comparable: Feature/ABC-12 and feature-abc-12 become the same
// text, so a record whose file name has a dash in place of the slash still matches.
std::string normalised(std::string_view s) {
    std::string out = text::to_lower_ascii(s);
    std::replace(out.begin(), out.end(), '/', '-');
    return out;
}

// ---- the four sources ----

// The task worktree's index copy lives in a folder of our own, made for this lookup
// alone and removed with what it holds however the lookup ends.
class PrivateIndex {
public:
    static std::expected<PrivateIndex, std::string> make() {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        fs::path folder =
            fs::temp_directory_path() / fmt::format("vesparol-changes-{}-{}", ::getpid(), std::max<long long>(ns, 0));
        // mkdir fails if the name is taken, so the folder is new, and mode 0700 keeps other users
        // out of it.
        if (::mkdir(folder.c_str(), 0700) != 0)
            return std::unexpected(fmt::format("cannot copy the index: {}", files::error_text(errno)));
        return PrivateIndex(std::move(folder));
    }
    // The source's path is cleared so that its destructor does not delete the folder the new
    // object now owns.
    PrivateIndex(PrivateIndex&& other) noexcept : folder_(std::move(other.folder_)) { other.folder_.clear(); }
    PrivateIndex(const PrivateIndex&) = delete;
    PrivateIndex& operator=(const PrivateIndex&) = delete;
    ~PrivateIndex() {
        if (folder_.empty()) return;
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path file() const { return folder_ / "index"; }

private:
    explicit PrivateIndex(fs::path folder) : folder_(std::move(folder)) {}
    fs::path folder_;
};

// Compares the working tree with the point where the branch left the base, so committed, staged
// and unstaged work shows and later commits on the base do not. empty is set only when the
// comparison ran and found nothing; on an error it stays false, which makes the caller return that
// error.
Lookup from_worktree(const Repository& repo, const fs::path& folder, const std::string& branch, bool& empty) {
    empty = false;
    auto merge_base = git(folder, std::nullopt, {"merge-base", "HEAD", repo.base_sha});
    if (!merge_base) return std::unexpected(merge_base.error());
    std::string start = text::trim(*merge_base);
    // A linked worktree has an index of its own, so git is asked for the path instead of deriving
    // it from the folder.
    auto own_index = git(folder, std::nullopt, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
    if (!own_index) return std::unexpected(own_index.error());
    fs::path index_file = text::trim(*own_index);

    auto index = PrivateIndex::make();
    if (!index) return std::unexpected(index.error());
    std::error_code ec;
    if (fs::exists(index_file, ec)) {
        fs::copy_file(index_file, index->file(), ec);
        if (ec) return std::unexpected(fmt::format("cannot copy the index: {}", files::error_text(ec)));
    }
    // Untracked files are absent from git diff until the index knows of them. Marking them as
    // intended additions brings them in, and the marks go into the private copy.
    auto added = git(folder, index->file(), {"add", "--intent-to-add", "--all", "."});
    if (!added) return std::unexpected(added.error());
    auto changes = shaped_diff(folder, index->file(), diff_args(start, {}), "worktree", branch, repo.base, start, "");
    if (!changes) return std::unexpected(changes.error());
    if (changes->files.empty() && changes->diff.empty()) {
        empty = true;
        return std::nullopt;
    }
    return std::move(*changes);
}

struct Range {
    std::string base;
    std::string head;
};

// The newest history record that names the key, as ranges of consecutive landings.
std::optional<std::pair<std::string, std::vector<Range>>> landed_ranges(const Repository& repo,
                                                                        std::string_view key) {
    auto common = worktree::common_dir(repo.top);
    if (!common) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator listing(*common / kHistoryFolder, ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> newest;
    fs::file_time_type newest_time;
    for (auto it = listing; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().native();
        if (!names(name, key)) continue;
        std::error_code time_ec;
        auto time = fs::last_write_time(it->path(), time_ec);
        if (time_ec) continue;
        if (!newest || time > newest_time) {
            newest = it->path();
            newest_time = time;
        }
    }
    if (!newest) return std::nullopt;
    auto content = files::read(*newest);
    if (!content) return std::nullopt;

    std::vector<Range> ranges;
    for (std::string_view line : lines_of(*content)) {
        auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        auto base = sha(repo.top, text::trim(line.substr(0, space)));
        auto head = sha(repo.top, text::trim(line.substr(space + 1)));
        // One commit that cannot be resolved gives up the whole record, since a partial list would
        // misstate what landed; the lookup then moves on to branches.
        if (!base || !head) return std::nullopt;
        // A landing that starts where the previous one ended extends it: the lines "A B", "B C"
        // and "D E" become the ranges A to C and D to E.
        if (!ranges.empty() && ranges.back().head == *base) ranges.back().head = *head;
        else ranges.push_back({*base, *head});
    }
    if (ranges.empty()) return std::nullopt;
    return std::make_pair(newest->filename().native(), std::move(ranges));
}

// Shows the last range of the record and puts the number of ranges before it in earlier. passed
// means that no usable record was found and the next source may be tried; a failed diff leaves it
// false, so the error becomes the answer.
Lookup from_landed(const Repository& repo, std::string_view key, bool& passed) {
    passed = false;
    auto found = landed_ranges(repo, key);
    if (!found) {
        passed = true;
        return std::nullopt;
    }
    auto& [record, ranges] = *found;
    auto changes = shaped_commit_diff(repo.top, ranges.back().base, ranges.back().head, "landed", record, repo.base);
    if (!changes) return std::unexpected(changes.error());
    changes->earlier = ranges.size() - 1;
    return std::move(*changes);
}

Lookup from_branch(const Repository& repo, std::string_view key) {
    auto refs = git(repo.top, std::nullopt,
                    {"for-each-ref", "--sort=-committerdate", "--format=%(refname:short)", "refs/heads/"});
    if (!refs) return std::unexpected(refs.error());
    std::optional<std::string> branch;
    // The list is sorted by commit date, newest first, so the first match is the most recently
    // committed branch. The base is skipped, or a base name containing the key would be compared
    // with itself.
    for (std::string_view line : lines_of(*refs)) {
        if (line != repo.base && names(line, key)) {
            branch = std::string(line);
            break;
        }
    }
    if (!branch) return std::nullopt;
    auto commit = sha(repo.top, *branch);
    if (!commit) return std::nullopt;
    auto merge_base = git(repo.top, std::nullopt, {"merge-base", *commit, repo.base_sha});
    if (!merge_base) return std::unexpected(merge_base.error());
    auto changes = shaped_commit_diff(repo.top, text::trim(*merge_base), *commit, "branch", *branch, repo.base);
    if (!changes) return std::unexpected(changes.error());
    return std::move(*changes);
}

// Insertions plus deletions between two commits; 0 when git cannot tell.
std::uint64_t changed_lines(const fs::path& top, std::string_view parent, std::string_view head) {
    auto start = diff_start(top, parent);
    if (!start) return 0;
    auto stat = git(top, std::nullopt, {"diff", "--shortstat", *start, std::string(head)});
    if (!stat) return 0;
    std::uint64_t total = 0;
    // For " 3 files changed, 10 insertions(+), 2 deletions(-)" the first part is the file count
    // and is skipped, then 10 and 2 add up to 12. Empty output, from two equal trees, gives 0.
    std::string_view rest = *stat;
    bool first = true;
    while (true) {
        auto comma = rest.find(", ");
        std::string_view part = rest.substr(0, comma);
        if (!first) {
            std::string_view word = part.substr(0, part.find(' '));
            std::uint64_t number = 0;
            bool digits = !word.empty();
            for (char c : word) {
                if (c < '0' || c > '9') {
                    digits = false;
                    break;
                }
                number = number * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (digits) total += number;
        }
        first = false;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 2);
    }
    return total;
}

}  // namespace

std::expected<std::string, std::string> git(const fs::path& folder, const std::optional<fs::path>& index,
                                            const std::vector<std::string>& args) {
    std::string out;
    auto ran = run_git(folder, index, args, [&](std::string_view bytes) { out.append(bytes); });
    if (!ran) return std::unexpected(ran.error());
    return out;
}

// The ^{commit} suffix follows a tag to its commit and refuses a tree or blob. A failure becomes
// nullopt, so callers cannot tell an unknown revision from a git run that failed.
std::optional<std::string> sha(const fs::path& folder, std::string_view revision) {
    // Revisions come from records on disk too: never let one read as an option.
    auto out = git(folder, std::nullopt,
                   {"rev-parse", "--verify", "--quiet", "--end-of-options", fmt::format("{}^{{commit}}", revision)});
    if (!out) return std::nullopt;
    std::string id = text::trim(*out);
    if (id.empty()) return std::nullopt;
    return id;
}

// Returns the unshaped text, without section limits. from goes to git as given: unlike in
// shaped_commit_diff, an empty one is not replaced by the empty tree.
std::expected<std::string, std::string> commit_diff(const fs::path& folder, std::string_view from,
                                                    std::string_view to) {
    return git(folder, std::nullopt, diff_args(from, to));
}

std::expected<Repository, RepositoryMiss> repository(const fs::path& folder) {
    auto listed = worktree::worktrees(folder);
    if (!listed || listed->empty()) return std::unexpected(RepositoryMiss::NotRepository);
    // The first listed entry is taken as the main checkout, so a call from a linked worktree
    // yields the same top and base. If that entry has no branch, HEAD supplies the commit.
    Repository repo{listed->front().path, listed->front().branch, {}};
    auto commit = sha(repo.top, repo.base.empty() ? std::string_view("HEAD") : std::string_view(repo.base));
    if (!commit) return std::unexpected(RepositoryMiss::NoCommit);
    repo.base_sha = std::move(*commit);
    return repo;
}

// A match must not touch a letter or digit on either side. ABC-12 is found in
// feature/abc-12-login, at position 8 between two dashes, but ABC-1 is not, because a 2 follows
// it.
bool names(std::string_view text_in, std::string_view key_in) {
    std::string key = normalised(key_in);
    if (key.empty()) return false;
    std::string haystack = normalised(text_in);
    for (auto at = haystack.find(key); at != std::string::npos; at = haystack.find(key, at + 1)) {
        bool clear_before = at == 0 || !ascii_alnum(haystack[at - 1]);
        std::size_t end = at + key.size();
        bool clear_after = end == haystack.size() || !ascii_alnum(haystack[end]);
        if (clear_before && clear_after) return true;
    }
    return false;
}

Lookup task_changes(const fs::path& folder, std::string_view key) {
    if (!valid_branch(key)) return std::nullopt;
    auto repo = repository(folder);
    if (!repo) return std::nullopt;

    auto listed = worktree::worktrees(repo->top);
    if (!listed) return std::nullopt;
    // Starts at 1 because repository already took entry 0 as the main checkout. The first existing
    // match decides: an error or a non-empty diff is returned, while an empty one ends the loop
    // without trying further worktrees and leaves the answer to the landing records and branches.
    for (std::size_t i = 1; i < listed->size(); ++i) {
        const worktree::Entry& entry = (*listed)[i];
        std::error_code ec;
        if (!names(entry.branch, key) || !fs::exists(entry.path, ec)) continue;
        bool empty = false;
        auto found = from_worktree(*repo, entry.path, entry.branch, empty);
        if (!empty) return found;
        break;
    }

    bool passed = false;
    auto landed = from_landed(*repo, key, passed);
    if (!passed) return landed;
    return from_branch(*repo, key);
}

Lookup commit_changes(const fs::path& folder, std::string_view key) {
    if (!valid_branch(key)) return std::nullopt;
    auto repo = repository(folder);
    if (!repo) return std::nullopt;
    auto log = git(repo->top, std::nullopt,
                   {"log", "--first-parent", "-n", std::to_string(kLogDepth), "--format=%H %P%x09%s", repo->base_sha});
    if (!log) return std::unexpected(log.error());

    std::vector<Range> runs;  // base: the run's parent, head: its newest commit
    auto lines = lines_of(*log);
    // Git lists the newest commit first; walking backwards meets a parent before its child, which
    // the joining of runs below depends on.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        // A line holds the hash, a space, the parents, a tab and the subject. For a commit without
        // parents the space remains, so parent becomes empty text, which diff_start later turns
        // into the empty tree. Of a merge the first parent is taken, matching the --first-parent
        // walk.
        auto tab = line->find('\t');
        if (tab == std::string_view::npos) continue;
        std::string_view ids = line->substr(0, tab);
        std::string_view subject = line->substr(tab + 1);
        auto space = ids.find(' ');
        if (space == std::string_view::npos) continue;
        std::string commit(ids.substr(0, space));
        std::string_view after = ids.substr(space + 1);
        std::string parent(after.substr(0, after.find(' ')));
        if (!names(subject, key)) continue;
        // Matching commits join only while they are direct neighbours. If commits 2, 3 and 5 of a
        // line name the key, the runs are base 1 with head 3 and base 4 with head 5.
        if (!runs.empty() && runs.back().head == parent) runs.back().head = commit;
        else runs.push_back({parent, commit});
    }
    if (runs.empty()) return std::nullopt;

    // Weighed from the newest; a later weighing wins a tie, so of equal runs the oldest.
    std::size_t chosen = runs.size() - 1;
    std::uint64_t best = 0;
    // With sizes 40, 12 and 40 from oldest to newest, the newest sets best to 40, 12 loses, and
    // the oldest takes the tie and is chosen. A run that cannot be measured weighs 0.
    for (std::size_t i = runs.size(); i-- > 0;) {
        std::uint64_t size = changed_lines(repo->top, runs[i].base, runs[i].head);
        if (i == runs.size() - 1 || size >= best) {
            best = size;
            chosen = i;
        }
    }
    auto changes = shaped_commit_diff(repo->top, runs[chosen].base, runs[chosen].head, "commits", repo->base, "");
    if (!changes) return std::unexpected(changes.error());
    // Counts the runs that are not shown, which can be newer as well as older than the chosen one.
    changes->earlier = runs.size() - 1;
    return std::move(*changes);
}

}  // namespace vesparol_agent_host::agent::changes
