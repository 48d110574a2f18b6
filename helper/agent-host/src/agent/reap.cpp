/*
 * Turns a list of removed folders into signals for leftover processes and `docker compose down`
 * runs. `reap_under` filters the folders and builds one environment, then awaits `stop_processes`
 * and `stop_stacks` in that order. Both start their children through `read`, which applies a time
 * limit and yields output only after a successful exit, so a failed or late listing leads to no
 * action. What to stop is decided by functions that work on the listing text alone; the coroutines
 * act on their answers. Pids from a listing are not signalled directly: `hold` first ties each one
 * to a pidfd and checks it again.
 */
#include "agent-host/src/agent/reap.hpp"

#include <poll.h>
// glibc 2.36 declares pidfd_open without C linkage markers.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "agent-host/src/rt/child.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "common/files.hpp"
#include "common/system.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::agent::reap {

namespace asio = rt::asio;
namespace proc = vesparol_common::proc;
namespace text = vesparol_common::text;
namespace files = vesparol_common::files;

namespace {

// The byte length of the white-space character at `pos`, 0 when there is none there.
std::size_t space_at(std::string_view s, std::size_t pos) {
    // `decode_at` moves `next` past the character it decodes, so the difference is that
    // character's width in bytes, which can be more than 1 for non-ASCII spaces.
    std::size_t next = pos;
    auto c = text::decode_at(s, next);
    return c && text::is_white_space(*c) ? next - pos : 0;
}

// The position of the next white-space character at or after `pos` (the end when none).
std::size_t find_space(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        if (space_at(s, pos) > 0) return pos;
        std::size_t next = pos;
        // Bytes that do not decode are stepped over one at a time, so a command line with invalid
        // UTF-8 still gets scanned to its end.
        if (!text::decode_at(s, next)) next = pos + 1;
        pos = next;
    }
    return s.size();
}

std::size_t skip_spaces(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        std::size_t width = space_at(s, pos);
        if (width == 0) break;
        pos += width;
    }
    return pos;
}

// Decimal, unsigned 32-bit, with an optional leading "+".
std::optional<std::uint32_t> read_id(std::string_view digits) {
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // The range check after each digit keeps `value` within 32 bits before the next
        // multiplication, so the 64-bit sum cannot wrap however long the input is. 4294967295 is
        // accepted and 4294967296 gives none.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Splits off two ids and leaves the rest untouched: "  12 1 sh -c x" gives pid 12, ppid 1 and the
// command "sh -c x". A line that ends right after its first word gives none, while one that ends
// after the second id gives an empty command.
std::optional<Proc> parse_line(std::string_view line) {
    std::size_t start = skip_spaces(line, 0);
    std::size_t end = find_space(line, start);
    if (end == line.size()) return std::nullopt;
    auto pid = read_id(line.substr(start, end - start));
    std::size_t ppid_start = skip_spaces(line, end);
    std::size_t ppid_end = find_space(line, ppid_start);
    auto ppid = read_id(line.substr(ppid_start, ppid_end - ppid_start));
    if (!pid || !ppid) return std::nullopt;
    std::string command;
    // Just one white-space character is dropped after the ppid; further ones stay in the command.
    // `ppid_end` being short of the end means `find_space` stopped at such a character, so the
    // width is at least 1.
    if (ppid_end < line.size()) command = std::string(line.substr(ppid_end + space_at(line, ppid_end)));
    return Proc{*pid, *ppid, std::move(command)};
}

// Compares whole words, so the marker with anything attached, such as "VESPAROL_AGENT_HOST=10",
// does not count.
bool carries_marker(std::string_view command) {
    std::size_t pos = 0;
    while (pos < command.size()) {
        pos = skip_spaces(command, pos);
        std::size_t end = find_space(command, pos);
        if (command.substr(pos, end - pos) == kMarkerWord) return true;
        pos = end;
    }
    return false;
}

std::string_view without_trailing_slashes(std::string_view folder) {
    while (folder.ends_with('/')) folder.remove_suffix(1);
    return folder;
}

// Whether `path` is `folder` or lies inside it, by whole components.
bool at_or_inside(std::string_view path, std::string_view folder) {
    path = without_trailing_slashes(path);
    folder = without_trailing_slashes(folder);
    // A folder of slashes alone is empty by now and contains nothing. Without that check, the
    // empty text would be a prefix of every path.
    if (folder.empty() || !path.starts_with(folder)) return false;
    // The prefix must end at a component boundary: "/w/a/b" is inside "/w/a", but "/w/ab" is not,
    // because its next character is "b".
    return path.size() == folder.size() || path[folder.size()] == '/';
}

// For log lines: arguments are separated by single spaces and not quoted.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
        if (!out.empty()) out += ' ';
        out += arg;
    }
    return out;
}

// Reads a stream to its end; a read error ends it as well.
rt::Task<std::string> read_to_end(rt::Descriptor stream) {
    std::string collected;
    std::array<char, 16 * 1024> chunk;
    for (;;) {
        // `as_tuple` hands an error back as a value instead of throwing it, so the end of the
        // stream, which asio reports as an error, can finish the loop normally.
        auto reading = stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        auto [error, got] = co_await std::move(reading);
        // Appended before the error is looked at, so bytes that arrive together with an error are
        // kept.
        collected.append(chunk.data(), got);
        // A read given up ends the whole drain: it must not go on to wait for the exit.
        if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
        if (error) co_return collected;
    }
}

struct Drained {
    std::string out;
    std::string err;
    vesparol_common::proc_stream::ExitStatus status;
};

// Both outputs to their ends, then the exit.
rt::Task<Drained> drain(std::shared_ptr<rt::Child> child, rt::Descriptor out, rt::Descriptor err) {
    using namespace asio::experimental::awaitable_operators;
    // The `&&` reads both pipes at the same time. Read one after the other, a child that filled
    // the second pipe would block on writing and never close the first.
    auto both = read_to_end(std::move(out)) && read_to_end(std::move(err));
    auto [stdout_text, stderr_text] = co_await std::move(both);
    // The exit is awaited after both pipes have closed, so a descendant that keeps an inherited
    // output open holds this up as well, until the limit in `run` ends it.
    auto waiting = child->wait();
    auto status = co_await std::move(waiting);
    co_return Drained{std::move(stdout_text), std::move(stderr_text), status};
}

// ---- Victims, held by pidfd ----

// What /proc tells of a process: its parent and the real user it runs as.
struct Facts {
    std::uint32_t ppid = 0;
    uid_t uid = 0;
};

// Gives none when the file cannot be opened, as when the process is gone, or when either line is
// missing or unreadable. `hold` then leaves that process alone.
std::optional<Facts> facts_of(std::uint32_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    if (!status) return std::nullopt;
    std::optional<std::uint32_t> ppid;
    std::optional<uid_t> uid;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("PPid:")) {
            ppid = read_id(text::trim(std::string_view(line).substr(5)));
        } else if (line.starts_with("Uid:")) {
            std::string rest = text::trim(std::string_view(line).substr(4));
            // The "Uid:" line lists several ids separated by tabs, the real one first; for
            // "1000\t0\t0\t0" this reads 1000.
            auto real = read_id(std::string_view(rest).substr(0, find_space(rest, 0)));
            if (real) uid = static_cast<uid_t>(*real);
        }
    }
    if (!ppid || !uid) return std::nullopt;
    return Facts{*ppid, *uid};
}

// A pidfd becomes readable once its process has ended, even if its parent has not collected it
// yet. The zero timeout makes this a look without waiting. A poll that fails for a reason other
// than an interruption counts as exited too.
bool has_exited(const proc::UniqueFd& pidfd) {
    pollfd watched{pidfd.get(), POLLIN, 0};
    int ready;
    do ready = ::poll(&watched, 1, 0);
    while (ready < 0 && errno == EINTR);
    return ready != 0;
}

// Owns the pidfd, so the handle stays tied to this one process for as long as the victim is held;
// `pid` is kept beside it.
struct Held {
    std::uint32_t pid = 0;
    proc::UniqueFd pidfd;
};

// Each victim pinned by a pidfd, kept only while it is still the process that was listed:
// this user's, under the listed parent. The facts are read after the pidfd is open and
// trusted only when the process had not ended by then, so a pid reused meanwhile is never hit.
std::vector<Held> hold(const std::vector<Proc>& rows, const std::vector<std::uint32_t>& chosen) {
    std::map<std::uint32_t, std::uint32_t> listed_parent;
    for (const auto& row : rows) listed_parent[row.pid] = row.ppid;
    const uid_t me = ::getuid();
    std::vector<Held> held;
    for (std::uint32_t pid : chosen) {
        proc::UniqueFd pidfd(static_cast<int>(::pidfd_open(static_cast<pid_t>(pid), 0)));
        // A process that ended since the listing has no pidfd to open and is passed over.
        if (!pidfd.valid()) continue;
        auto facts = facts_of(pid);
        // `has_exited` has to stay the last operand: a process still running after its facts were
        // read cannot have given up its pid, so the facts are its own. A changed parent also rules
        // a process out, including one handed to a new parent after its old one ended.
        if (!facts || facts->uid != me || facts->ppid != listed_parent[pid] || has_exited(pidfd)) continue;
        held.push_back(Held{pid, std::move(pidfd)});
    }
    return held;
}

// The result is ignored: a victim may end between the look at it and the signal, and the call then
// simply fails.
void send(const Held& victim, int signal) { ::pidfd_send_signal(victim.pidfd.get(), signal, nullptr, 0); }

// On the blocking pool of the caller's run time when there is one.
template <class F>
rt::Task<std::invoke_result_t<F&>> off_the_workers(F fn) {
    auto* runtime = rt::Runtime::of(co_await asio::this_coro::executor);
    if (!runtime) co_return fn();
    auto job = runtime->blocking(std::move(fn));
    co_return co_await std::move(job);
}

std::vector<std::string> child_environment(const std::shared_ptr<const programs::Lookup>& programs) {
    return programs->launch_environment();
}

std::vector<std::string> compose_listing(std::string filter, std::string field) {
    // Doubled braces are fmt's escape for one literal brace, so the field "a.b" becomes the
    // template {{.Label "a.b"}}. The `-a` lists stopped containers too, so a stack that is no
    // longer running is still found.
    return {"ps", "-a", "--filter", std::move(filter), "--format", fmt::format("{{{{.Label \"{}\"}}}}", field)};
}

}  // namespace

Listing Listing::of_table() {
    auto table = vesparol_common::system::programs();
    return Listing{table.ps, vesparol_common::system::ps_listing_args(table)};
}

std::vector<Proc> parse_ps(std::string_view listing) {
    std::vector<Proc> rows;
    for (auto line : text::split(listing, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto row = parse_line(line)) rows.push_back(std::move(*row));
    }
    return rows;
}

bool names(std::string_view command, std::string_view folder) {
    folder = without_trailing_slashes(folder);
    if (folder.empty()) return false;
    // Looks at each occurrence in turn, since an early one may belong to a longer name: in "ls
    // /w/ab /w/a" the first hit for "/w/a" is followed by "b", and the second ends the command.
    // Each pass moves past the hit, which is not empty, so the loop ends.
    for (std::size_t at = command.find(folder); at != std::string_view::npos; at = command.find(folder, at)) {
        at += folder.size();
        if (at == command.size()) return true;
        char next = command[at];
        if (next == ' ' || next == '"' || next == '\'' || next == '/') return true;
    }
    return false;
}

// Builds a parent map to find what must be kept and a child map to walk down from the marked
// processes. With rows 20 under 10 and 30 under 20, where 20 alone matches, the answer is 20 and
// 30; with 20 as an adapter it is empty.
std::vector<std::uint32_t> victims(const std::vector<Proc>& rows, const std::vector<std::string>& folders,
                                   std::uint32_t self, const std::vector<std::uint32_t>& adapters) {
    std::map<std::uint32_t, std::uint32_t> parent;
    std::map<std::uint32_t, std::vector<std::uint32_t>> children;
    for (const auto& row : rows) {
        parent[row.pid] = row.ppid;
        children[row.ppid].push_back(row.pid);
    }
    std::set<std::uint32_t> kept(adapters.begin(), adapters.end());
    kept.insert(self);
    for (std::uint32_t current = self;;) {
        auto found = parent.find(current);
        // The climb ends at a process that is not listed, at parent 0, or at a parent already in
        // the set, so a cycle in the listing cannot keep it going.
        if (found == parent.end() || found->second == 0 || !kept.insert(found->second).second) break;
        current = found->second;
    }

    std::vector<std::uint32_t> stack;
    // Starting points need both the marker and a folder. Their descendants are added below without
    // either test, which catches children whose command lines do not mention the folder.
    for (const auto& row : rows) {
        if (!carries_marker(row.command)) continue;
        if (std::any_of(folders.begin(), folders.end(),
                        [&](const std::string& folder) { return names(row.command, folder); }))
            stack.push_back(row.pid);
    }
    std::set<std::uint32_t> seen;
    std::vector<std::uint32_t> chosen;
    while (!stack.empty()) {
        std::uint32_t id = stack.back();
        stack.pop_back();
        // A kept process is dropped before its children are pushed, so nothing is reached through
        // it. `seen` stops duplicates and cycles: a process may be both a starting point and
        // another's descendant.
        if (kept.contains(id) || !seen.insert(id).second) continue;
        chosen.push_back(id);
        if (auto below = children.find(id); below != children.end())
            stack.insert(stack.end(), below->second.begin(), below->second.end());
    }
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

std::vector<std::string> reapable_folders(const std::vector<fs::path>& folders, const std::optional<fs::path>& home) {
    std::string home_text;
    if (home) home_text = std::string(without_trailing_slashes(files::path_text(home->lexically_normal())));
    std::vector<std::string> kept;
    for (const auto& folder : folders) {
        if (!folder.is_absolute()) continue;
        // Normalising works on the text alone and does not touch the disk, so it also works for
        // folders that are already gone. "/home/u/x/.." is recognised as the home folder
        // "/home/u", and "/" becomes empty.
        std::string normal(without_trailing_slashes(files::path_text(folder.lexically_normal())));
        if (normal.empty() || (!home_text.empty() && normal == home_text)) continue;
        // The text goes on as it was given, not normalised; the normal form serves the comparison
        // alone.
        kept.push_back(files::path_text(folder));
    }
    return kept;
}

std::vector<std::string> project_names(std::string_view listing) {
    // A listing has one line per container, so a project with three containers shows up three
    // times; the set keeps one.
    std::set<std::string> found;
    for (auto line : text::split(listing, '\n')) {
        std::string name = text::trim(line);
        if (!name.empty()) found.insert(std::move(name));
    }
    return {found.begin(), found.end()};
}

// The name becomes an argument of `docker compose` and part of a label filter. "-x" fails on its
// first character and "App" on its capital letter.
bool valid_project_name(std::string_view name) {
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (name.empty() || !lower_or_digit(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

bool all_within(std::string_view working_dirs, const std::vector<std::string>& folders) {
    // Stays false when no line has text, so a project without any reported folder is not taken
    // down.
    bool any = false;
    for (auto line : text::split(working_dirs, '\n')) {
        std::string dir = text::trim(line);
        if (dir.empty()) continue;
        any = true;
        if (std::none_of(folders.begin(), folders.end(),
                         [&](const std::string& folder) { return at_or_inside(dir, folder); }))
            return false;
    }
    return any;
}

// The strings and vectors are taken by value because a coroutine outlives the expression that
// calls it: the copies live in its frame, while references to a caller's temporaries would dangle
// at the first suspension.
rt::Task<Ran> run(std::string program, std::vector<std::string> args, std::vector<std::string> env,
                  std::chrono::milliseconds limit) {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/";
    proc::SpawnRequest request{.program = std::move(program), .args = std::move(args), .env = std::move(env),
                               .cwd = std::move(temp)};
    request.pipe_stdout = request.pipe_stderr = true;
    auto started = rt::Child::spawn(co_await asio::this_coro::executor, request);
    if (!started) co_return Ran{};
    // Shared with `drain`, so the child can still be signalled and waited for here after the drain
    // has been given up.
    auto child = std::make_shared<rt::Child>(std::move(*started));
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    if (!out || !err) co_return Ran{};

    auto draining = drain(child, std::move(*out), std::move(*err));
    // The limit covers the drain and the exit together. An empty result means that it passed
    // first.
    auto drained = co_await rt::timeout(limit, std::move(draining));
    if (!drained) {
        // The whole group is killed, so processes the child started in it go too. The wait that
        // follows collects the child and has no limit of its own.
        child->signal_group(SIGKILL);
        auto reaping = child->wait();
        co_await std::move(reaping);
        Ran late;
        late.kind = Ran::Kind::timed_out;
        co_return late;
    }
    co_return Ran{Ran::Kind::exited, drained->status, std::move(drained->out), std::move(drained->err)};
}

std::optional<std::string> answer_of(const Ran& ran, const std::string& program, const std::vector<std::string>& args,
                                     const LogSink& log) {
    if (ran.kind != Ran::Kind::exited) return std::nullopt;
    if (ran.status.success()) return text::lossy_utf8(ran.out);
    log(fmt::format("[vesparol agent] {} {}: {}", program, joined(args), text::trim(text::lossy_utf8(ran.err))));
    return std::nullopt;
}

namespace {

rt::Task<std::optional<std::string>> read(std::string program, std::vector<std::string> args,
                                          std::chrono::milliseconds limit, std::vector<std::string> env, LogSink log) {
    // `program` and `args` are copied rather than moved because `answer_of` needs them afterwards
    // for its log line.
    auto running = run(program, args, std::move(env), limit);
    auto ran = co_await std::move(running);
    co_return answer_of(ran, program, args, log);
}

}  // namespace

rt::Task<void> stop_processes(std::vector<std::string> folders, Setup setup, std::vector<std::string> env) {
    const Listing ps = setup.ps ? *setup.ps : Listing::of_table();
    auto listing = read(ps.program, ps.args, setup.timings.listing, std::move(env), setup.log);
    auto answer = co_await std::move(listing);
    // Without a listing there is nothing to judge by, so no process is signalled.
    if (!answer) co_return;
    auto rows = parse_ps(*answer);
    auto chosen = victims(rows, folders, setup.self, setup.adapters);
    if (chosen.empty()) co_return;
    auto held = hold(rows, chosen);
    if (held.empty()) co_return;

    setup.log(fmt::format("[vesparol agent] stopping {} process(es) a task left running in its removed worktree",
                          held.size()));
    for (const auto& victim : held) send(victim, SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    for (;;) {
        // Checked before looking at the victims, so the stop time bounds the loop even if one of
        // them ignores SIGTERM. With the defaults of 3000 ms and 100 ms, that is about thirty
        // looks. SIGKILL goes to those still running, and their end is not awaited.
        if (std::chrono::steady_clock::now() - signalled >= setup.timings.stop) {
            for (const auto& victim : held)
                if (!has_exited(victim.pidfd)) send(victim, SIGKILL);
            co_return;
        }
        if (std::all_of(held.begin(), held.end(), [](const Held& victim) { return has_exited(victim.pidfd); }))
            co_return;
        co_await rt::sleep_for(setup.timings.poll);
    }
}

rt::Task<void> stop_stacks(std::vector<std::string> folders, Setup setup, std::vector<std::string> env) {
    auto programs = setup.programs;
    // The lookup goes through `off_the_workers`, and its closure holds its own reference to
    // `programs`. With no `docker` found, this step ends without a log line.
    auto looking = off_the_workers(
        [programs] { return programs->resolve_program("docker", programs::CodingTool::claude_code); });
    auto docker = co_await std::move(looking);
    if (!docker) co_return;
    const std::string program = docker->string();

    for (const auto& folder : folders) {
        auto listing = read(program, compose_listing("label=com.docker.compose.project.working_dir=" + folder,
                                                     "com.docker.compose.project"),
                            setup.timings.listing, env, setup.log);
        auto projects = co_await std::move(listing);
        // A failed listing costs this folder its turn; the remaining folders are still tried.
        if (!projects) continue;
        for (const auto& name : project_names(*projects)) {
            // A project is taken down only when it is wholly ours: a name shared with a
            // checkout that was not removed would otherwise cost that checkout its volumes.
            if (!valid_project_name(name)) continue;
            // Asks the reverse question: which working folders do all containers of this project
            // name report? If "app" was started from both "/w/a" and "/src/app" and only "/w/a"
            // was removed, `all_within` is false and the stack stays.
            auto owners = read(program,
                               compose_listing("label=com.docker.compose.project=" + name,
                                               "com.docker.compose.project.working_dir"),
                               setup.timings.listing, env, setup.log);
            auto dirs = co_await std::move(owners);
            if (!dirs || !all_within(*dirs, folders)) continue;
            setup.log(fmt::format("[vesparol agent] taking down the {} stack of a removed task worktree", name));
            auto down = read(program, {"compose", "-p", name, "down", "--volumes", "--remove-orphans"},
                             setup.timings.take_down, env, setup.log);
            // The output is not used. A non-zero exit is logged by `answer_of`, and the loop goes
            // on to the next project.
            co_await std::move(down);
        }
    }
}

rt::Task<void> reap_under(std::vector<fs::path> folders, Setup setup) {
    auto texts = reapable_folders(folders, programs::home_folder());
    // Left before the environment is built or a child is started, as when the list held nothing
    // but relative paths or the home folder.
    if (texts.empty()) co_return;
    auto programs = setup.programs;
    auto preparing = off_the_workers([programs] { return child_environment(programs); });
    auto env = co_await std::move(preparing);
    // Copies are passed here because the second step still needs all three; that step takes them
    // by move. It starts once the processes have ended or been sent SIGKILL.
    auto stopping = stop_processes(texts, setup, env);
    co_await std::move(stopping);
    auto taking_down = stop_stacks(std::move(texts), std::move(setup), std::move(env));
    co_await std::move(taking_down);
}

}  // namespace vesparol_agent_host::agent::reap
