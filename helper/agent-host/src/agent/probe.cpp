/*
 * Looks at a working folder from outside and reports its git state, container stacks, listening
 * servers and whether any of their ports answers HTTP. probe asks the cache first, then has
 * Tools::here find the programs and probe_with run them side by side. Their text output goes
 * through the parsers, and the ports found are asked last, because they are not known earlier.
 * Each command has its own limit, and the later steps get what is left of one overall budget;
 * whatever runs out of time sets "partial" and the rest is still reported.
 */
#include "agent-host/src/agent/probe.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "agent-host/src/rt/http.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/rt/task.hpp"
#include "agent-host/src/rt/timeout.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace vesparol_agent_host::agent::probe {

namespace asio = rt::asio;
namespace text = vesparol_common::text;
namespace files = vesparol_common::files;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A probe's git never takes the index lock, so it never stands in the way of the agent's own
// git, nor rewrites the index behind it.
const std::pair<std::string, std::string> kNoOptionalLocks[] = {{"GIT_OPTIONAL_LOCKS", "0"}};

// The lines of a text, a carriage return before each line end dropped.
std::vector<std::string_view> lines_of(std::string_view s) {
    // The lines are views into the given text, which must outlive them. A final line end leaves an
    // empty last line, which callers have to skip.
    auto lines = text::split(s, '\n');
    for (auto& line : lines)
        if (line.ends_with('\r')) line.remove_suffix(1);
    return lines;
}

std::vector<std::string> words_of(std::string_view s) {
    std::vector<std::string> words;
    std::string current;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        auto c = text::decode_at(s, next);
        // A byte that does not decode is kept as part of the word and passed singly, so malformed
        // text neither stops the loop nor splits a word.
        if (!c) next = pos + 1;
        if (c && text::is_white_space(*c)) {
            if (!current.empty()) words.push_back(std::move(current));
            // A moved-from string has no promised content, so it is emptied before the next word
            // starts.
            current.clear();
        } else {
            current.append(s.substr(pos, next - pos));
        }
        pos = next;
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::optional<std::uint64_t> read_unsigned(std::string_view digits, bool plus_allowed) {
    if (plus_allowed && digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Refuses before the next step could overflow, whichever digit follows. The highest value
        // taken is therefore 18446744073709551609, slightly under the type's maximum.
        if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::optional<int> read_port(std::string_view digits) {
    auto value = read_unsigned(digits, false);
    if (!value || *value > 65535) return std::nullopt;
    return static_cast<int>(*value);
}

std::string_view without_trailing_slashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

template <class T>
void sort_unique(std::vector<T>& values) {
    // std::unique drops only neighbouring equals, so the sort has to come first.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

// Runners whose script or tool, not themselves, names a server.
bool is_runner(std::string_view name) {
    static constexpr std::array<std::string_view, 10> kRunners = {"bun",  "npm",  "npx",  "node",   "deno",
                                                                  "pnpm", "yarn", "ruby", "python", "python3"};
    return std::find(kRunners.begin(), kRunners.end(), name) != kRunners.end();
}

// Editors, coding agents and the helper: their own listeners are no server of the folder.
bool is_left_out(std::string_view name) {
    static constexpr std::array<std::string_view, 11> kLeftOut = {
        "zed", "grok", "code", "codex", "claude", "cursor", "gemini", "codex-acp", "cursor-agent", "vesparol-helper",
        "claude-agent-acp"};
    // Lower-cased because an editor may be listed as "Code" while the list holds "code".
    std::string lower = text::to_lower_ascii(name);
    return std::find(kLeftOut.begin(), kLeftOut.end(), lower) != kLeftOut.end();
}

// Names a server by what it runs: "node --inspect /app/server.js" skips the option and gives
// "server", while "/usr/bin/nginx -g x" gives "nginx" at once. The name from lsof serves when the
// command line is empty or yields no name.
std::string server_name(const std::vector<std::string>& words, const std::string& lsof_name) {
    if (words.empty()) return lsof_name;
    std::string name = short_command(words.front());
    if (name.empty()) return lsof_name;
    if (!is_runner(name)) return name;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const auto& word = words[i];
        // Options and NAME=value settings are not the script. An option's separate value is not
        // recognised as one and would be taken for it.
        if (word.starts_with('-') || word.find('=') != std::string::npos) continue;
        return short_command(word);
    }
    // A runner with nothing but options after it, such as a bare "node", goes by its own name.
    return name;
}

Json short_result(const std::string& cwd, const std::string& kind, Clock::time_point start) {
    // Carries the same keys as a full result, so readers need no second shape; null and empty
    // lists mean that nothing was looked up.
    Json result = Json::object();
    result["cwd"] = cwd;
    result["kind"] = kind;
    result["git"] = nullptr;
    result["stacks"] = Json::array();
    result["servers"] = Json::array();
    result["ready"] = false;
    result["partial"] = false;
    result["ms"] = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    return result;
}

// What is left of the budget after `reserve`, none when nothing is.
milliseconds left_of(const Timings& timings, Clock::time_point start, milliseconds reserve) {
    // With a budget of 5000 ms, 3200 ms gone and a reserve of 1000 ms, 800 ms are left. After 4500
    // ms the sum is negative and becomes 0, which callers take as "skip this step".
    auto left = timings.budget - std::chrono::duration_cast<milliseconds>(Clock::now() - start) - reserve;
    return std::max(left, milliseconds(0));
}

rt::Task<std::optional<int>> status_of(rt::http::AsyncClient client, int port) {
    rt::http::Request request;
    // Only the IPv4 loopback address is asked, whatever address the listener is bound to.
    request.url = fmt::format("http://127.0.0.1:{}/", port);
    auto opening = rt::http::stream(std::move(client), std::move(request));
    auto opened = co_await std::move(opening);
    // The status line decides; the stream, and with it the body, goes unread.
    if (!opened) co_return std::nullopt;
    co_return static_cast<int>(opened->head().status);
}

rt::Task<std::optional<int>> check_port(rt::http::AsyncClient client, int port, milliseconds limit) {
    auto asking = status_of(std::move(client), port);
    auto answered = co_await rt::timeout(limit, std::move(asking));
    // Running out of time and failing to connect end alike: the port has no status.
    if (!answered) co_return std::nullopt;
    co_return *answered;
}

// The status each port answered with (a port that did not answer has none); none at all
// when no client could be made.
rt::Task<std::optional<std::map<int, int>>> check_ports(std::vector<int> ports, milliseconds limit) {
    std::map<int, int> answers;
    // An empty answer, not none: with nothing to ask, no client is needed and none can fail.
    if (ports.empty()) co_return answers;
    auto executor = co_await asio::this_coro::executor;
    rt::http::Settings settings;
    settings.connect_timeout = limit;
    settings.timeout = limit;
    // Each port is asked once, so a connection kept open would have no second use.
    settings.kept_connections = 0;
    auto client = rt::http::client(executor, settings);
    if (!client) co_return std::nullopt;
    std::vector<std::pair<int, rt::JoinHandle<std::optional<int>>>> checks;
    // The checks are all started before the first is awaited, so they share the waiting time: ten
    // silent ports take about one limit, not ten.
    for (int port : ports) checks.emplace_back(port, rt::spawn(executor, check_port(*client, port, limit)));
    for (auto& [port, check] : checks) {
        auto joining = check.join();
        auto outcome = co_await std::move(joining);
        // The outer value tells whether the task itself ended well, the inner one whether the port
        // answered; both are needed for an entry.
        if (outcome && *outcome) answers[port] = **outcome;
    }
    co_return answers;
}

}  // namespace

std::vector<std::string> git_args(const std::string& folder, std::vector<std::string> rest) {
    // These options belong to git itself and must stand before the subcommand. Switching
    // core.fsmonitor off keeps a probe from starting a monitor program that the repository's
    // configuration names.
    std::vector<std::string> args = {"-c", "core.fsmonitor=false", "-C", folder};
    args.insert(args.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    return args;
}

rt::Task<Tools> Tools::here(std::shared_ptr<const programs::Lookup> programs, Timings timings,
                            std::optional<reap::Listing> ps) {
    using namespace asio::experimental::awaitable_operators;
    using programs::CodingTool;
    Tools tools;
    tools.timings = timings;
    tools.ps = ps ? std::move(*ps) : reap::Listing::of_table();
    auto* runtime = rt::Runtime::of(co_await asio::this_coro::executor);
    auto find = [programs](const char* name) {
        // The lambda holds its own shared pointer, so the lookup stays alive while another thread
        // works on it.
        return [programs, name] { return programs->resolve_program(name, CodingTool::claude_code); };
    };
    // Without a runtime there is no place to send blocking work, so the same lookups run here one
    // after the other.
    if (!runtime) {
        tools.git = find("git")();
        tools.docker = find("docker")();
        tools.lsof = find("lsof")();
        tools.env = programs->launch_environment();
        tools.git_env = programs->launch_environment(kNoOptionalLocks);
        co_return tools;
    }
    auto git = runtime->blocking(find("git"));
    auto docker = runtime->blocking(find("docker"));
    auto lsof = runtime->blocking(find("lsof"));
    // The children's PATH walks the version managers' folders: blocking work as well.
    auto environments = runtime->blocking([programs] {
        // Two environments are built: git gets the one without optional locks, the other commands
        // the plain one.
        return std::pair{programs->launch_environment(), programs->launch_environment(kNoOptionalLocks)};
    });
    auto all = std::move(git) && std::move(docker) && std::move(lsof) && std::move(environments);
    // The results arrive in the order in which the tasks were joined above, so the two lists must
    // be changed together.
    auto [found_git, found_docker, found_lsof, env] = co_await std::move(all);
    tools.git = std::move(found_git);
    tools.docker = std::move(found_docker);
    tools.lsof = std::move(found_lsof);
    tools.env = std::move(env.first);
    tools.git_env = std::move(env.second);
    co_return tools;
}

rt::Task<RunOutcome> run(std::optional<fs::path> program, std::vector<std::string> args,
                         std::vector<std::string> env, milliseconds limit, LogSink log) {
    // A program that was not found is an ordinary case: the caller gets the default outcome and
    // nothing is started.
    if (!program) co_return RunOutcome{};
    const std::string path = program->string();
    auto running = reap::run(path, args, std::move(env), limit);
    auto ran = co_await std::move(running);
    // Kept apart from other failures, because probe_with marks its result partial for a timeout
    // but not for a command that failed.
    if (ran.kind == reap::Ran::Kind::timed_out) co_return RunOutcome{RunOutcome::Kind::timed_out, {}};
    auto answer = reap::answer_of(ran, path, args, log);
    if (!answer) co_return RunOutcome{};
    co_return RunOutcome{RunOutcome::Kind::output, std::move(*answer)};
}

std::optional<std::pair<std::string, std::string>> main_worktree(std::string_view listing) {
    auto lines = lines_of(listing);
    // git lists the main worktree first, so the first record is the one wanted. The path starts
    // after the 9 characters of "worktree ".
    if (lines.empty() || lines.front().size() < 9 || !lines.front().starts_with("worktree ")) return std::nullopt;
    std::string main(lines.front().substr(9));
    std::string base;
    constexpr std::string_view kBranch = "branch refs/heads/";
    // An empty line ends the record; reading on would pick up the branch of a linked worktree.
    // With a detached main worktree there is no branch line and the base stays empty.
    for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i)
        if (lines[i].starts_with(kBranch)) base = std::string(lines[i].substr(kBranch.size()));
    return std::pair{std::move(main), std::move(base)};
}

std::pair<std::uint64_t, std::uint64_t> left_right(std::string_view counts) {
    auto words = words_of(counts);
    // A missing or unreadable count becomes 0, so "3\t5" gives 3 and 5, and empty output gives 0
    // and 0.
    auto count = [&](std::size_t i) -> std::uint64_t {
        if (i >= words.size()) return 0;
        return read_unsigned(words[i], true).value_or(0);
    };
    return {count(0), count(1)};
}

// Groups container rows of project, folder, ports and state, separated by tabs, into one entry per
// project. The map orders the entries by project name, so equal input gives equal output whatever
// the order of the rows.
Json stacks_from(std::string_view listing, const std::vector<std::string>& roots) {
    struct Stack {
        std::string dir;
        std::vector<int> ports;
        std::string state;
    };
    std::map<std::string, Stack> stacks;
    for (auto line : lines_of(listing)) {
        auto fields = text::split(line, '\t');
        // Project and folder are required; a row that ends early may still lack ports and state.
        if (fields.size() < 2) continue;
        std::string project = text::trim(fields[0]);
        std::string dir(without_trailing_slashes(text::trim(fields[1])));
        if (roots.empty() || project.empty()) continue;
        // The folder must equal a root apart from trailing slashes: "/work/app/" matches
        // "/work/app", while "/work/app/api" does not.
        if (std::none_of(roots.begin(), roots.end(),
                         [&](const std::string& root) { return without_trailing_slashes(root) == dir; }))
            continue;
        // The first row of a project creates the entry and fixes its folder; later rows add ports
        // and may change the state.
        auto& stack = stacks.try_emplace(project, Stack{dir, {}, {}}).first->second;

        std::vector<int> ports;
        if (fields.size() > 2) {
            for (auto piece : text::split(fields[2], ',')) {
                auto arrow = piece.find("->");
                if (arrow == std::string_view::npos) continue;
                auto host = piece.substr(0, arrow);
                auto colon = host.rfind(':');
                if (colon != std::string_view::npos) host = host.substr(colon + 1);
                if (auto port = read_port(text::trim(host))) ports.push_back(*port);
            }
        }
        sort_unique(ports);
        stack.ports.insert(stack.ports.end(), ports.begin(), ports.end());

        std::string state = fields.size() > 3 ? text::trim(fields[3]) : std::string();
        // One running container makes the whole stack "running": "exited" followed by "running"
        // changes to it, and a later "exited" does not undo it. Otherwise the first state that is
        // not empty stays.
        if (stack.state.empty() || state == "running") stack.state = std::move(state);
    }
    Json out = Json::array();
    for (auto& [project, stack] : stacks) {
        // Two containers of a project, or the IPv4 and IPv6 forms of one mapping, can bring the
        // same port, so the joined list is sorted and cleared of repeats again.
        sort_unique(stack.ports);
        Json entry = Json::object();
        entry["project"] = project;
        entry["dir"] = stack.dir;
        entry["ports"] = stack.ports;
        entry["state"] = stack.state;
        out.push_back(std::move(entry));
    }
    return out;
}

// Joins two listings by process id: lsof tells who listens on which port, ps gives the full
// command line. The command line then decides both the name shown and whether the listener belongs
// to one of the roots.
Json servers_from(std::string_view lsof, std::string_view ps, const std::vector<std::string>& roots) {
    std::map<std::uint32_t, std::string> commands;
    for (auto& row : reap::parse_ps(ps)) commands.emplace(row.pid, std::move(row.command));

    struct Listener {
        std::uint32_t pid;
        std::string name;
        int port;
    };
    std::vector<Listener> listeners;
    std::set<std::pair<std::uint32_t, int>> listed;
    // lsof's field output states process and name once and then lists their sockets, so both must
    // be remembered from line to line.
    std::uint32_t pid = 0;
    std::string name;
    for (auto line : lines_of(lsof)) {
        if (line.empty()) continue;
        const char field = line.front();
        const std::string_view value = line.substr(1);
        if (field == 'p') {
            auto read = read_unsigned(value, false);
            // An unreadable id becomes 0, which keeps the sockets that follow from being credited
            // to the previous process.
            pid = read && *read <= UINT32_MAX ? static_cast<std::uint32_t>(*read) : 0;
            name.clear();
        } else if (field == 'c') {
            name = std::string(value);
        } else if (field == 'n') {
            auto colon = value.rfind(':');
            auto port = read_port(colon == std::string_view::npos ? value : value.substr(colon + 1));
            if (!port) continue;
            // A process listening on both IPv4 and IPv6 shows the port twice; the set lets the
            // pair of process and port through once.
            if (pid != 0 && listed.emplace(pid, *port).second) listeners.push_back({pid, name, *port});
        }
    }

    std::vector<Json> servers;
    for (const auto& listener : listeners) {
        auto command = commands.find(listener.pid);
        // A process missing from the ps listing, perhaps because it ended or started between the
        // two commands, cannot be tied to a root.
        if (command == commands.end()) continue;
        std::string shown = server_name(words_of(command->second), listener.name);
        // Tested on the name shown, so "node /opt/claude-agent-acp" is left out by its script
        // although the program is node.
        if (is_left_out(shown)) continue;
        // The full command line is matched, not the short name, because that is where a path can
        // appear. Without roots nothing matches and the list is empty.
        if (std::none_of(roots.begin(), roots.end(),
                         [&](const std::string& root) { return reap::names(command->second, root); }))
            continue;
        Json server = Json::object();
        server["port"] = listener.port;
        server["pid"] = listener.pid;
        server["command"] = shown;
        server["http"] = nullptr;
        servers.push_back(std::move(server));
    }
    // Several processes may share a port; the stable sort keeps those in lsof's order.
    std::stable_sort(servers.begin(), servers.end(),
                     [](const Json& a, const Json& b) { return a["port"].get<int>() < b["port"].get<int>(); });
    return Json(servers);
}

std::string short_command(std::string_view word) {
    // "/app/bin/vite.js" becomes "vite.js" and then "vite". A word that ends in a slash becomes
    // empty, which server_name answers with lsof's name when it is the program's word.
    if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
    for (std::string_view suffix : {".js", ".mjs", ".cjs", ".py"})
        while (word.ends_with(suffix)) word.remove_suffix(suffix.size());
    return std::string(word);
}

rt::Task<Json> probe_with(fs::path cwd, std::string kind, Tools tools, LogSink log) {
    using namespace asio::experimental::awaitable_operators;
    const auto start = Clock::now();
    const std::string folder = files::path_text(cwd);
    std::error_code ec;
    // A scratch session or a folder that is gone has nothing to inspect, so no command is started.
    if (kind == "scratch" || !fs::is_directory(cwd, ec)) co_return short_result(folder, kind, start);

    const Timings& timings = tools.timings;
    const milliseconds limit = timings.per_command;
    // git gets the path in its native bytes, while `folder` is the text form for JSON and for
    // comparing with command lines.
    const std::string& dir = cwd.native();
    auto worktrees = run(tools.git, git_args(dir, {"worktree", "list", "--porcelain"}), tools.git_env, limit, log);
    auto status = run(tools.git, git_args(dir, {"status", "--porcelain"}), tools.git_env, limit, log);
    auto head = run(tools.git, git_args(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), tools.git_env, limit, log);
    auto containers =
        run(tools.docker, {"ps", "--format", std::string(kDockerTemplate)}, tools.env, limit, log);
    auto listeners = run(tools.lsof, {std::begin(kLsofListeners), std::end(kLsofListeners)}, tools.env, limit, log);
    // The listing only ever serves to name lsof's listeners: without lsof it is not taken,
    // which spares the probe the slowest of its commands on a busy machine.
    std::optional<fs::path> ps;
    if (tools.lsof) ps = fs::path(tools.ps.program);
    auto processes = run(ps, tools.ps.args, tools.env, limit, log);
    auto all = std::move(worktrees) && std::move(status) && std::move(head) && std::move(containers) &&
               std::move(listeners) && std::move(processes);
    // All six commands run at once, so this stage takes as long as the slowest of them, not their
    // sum.
    auto [list_out, status_out, head_out, docker_out, lsof_out, ps_out] = co_await std::move(all);

    using Kind = RunOutcome::Kind;
    bool partial = false;
    for (const auto* outcome : {&list_out, &status_out, &head_out, &docker_out, &lsof_out, &ps_out})
        if (outcome->kind == Kind::timed_out) partial = true;

    Json git = nullptr;
    std::vector<std::string> roots;
    if (!folder.empty()) roots.push_back(folder);
    // Both answers are needed before "git" is filled in; otherwise it stays null, as in a folder
    // outside a repository. A missing status alone leaves "dirty" at 0.
    if (head_out.kind == Kind::output && list_out.kind == Kind::output) {
        const std::string branch = text::trim(head_out.out);
        // The folder itself stands in as the main worktree when the listing cannot be read.
        std::string main = folder;
        std::string base;
        if (auto found = main_worktree(list_out.out)) {
            // A path from git may hold bytes that are not valid UTF-8, which JSON text cannot
            // carry.
            main = text::lossy_utf8(found->first);
            base = std::move(found->second);
        }
        std::uint64_t dirty = 0;
        if (status_out.kind == Kind::output)
            for (auto line : lines_of(status_out.out))
                if (!text::trim(line).empty()) ++dirty;
        std::uint64_t ahead = 0, behind = 0;
        // There is nothing to compare when the main worktree has no branch, when this folder is on
        // that same branch, or when HEAD is detached, which git reports as the branch name "HEAD".
        // Ahead and behind then stay 0.
        if (!base.empty() && base != branch && branch != "HEAD") {
            // The count may use its ordinary limit or what the budget still allows, whichever is
            // shorter, with the reserve held back for the port checks that follow.
            const milliseconds count_limit = std::min(limit, left_of(timings, start, timings.reserve));
            if (count_limit == milliseconds(0)) {
                partial = true;
            } else {
                auto counting = run(tools.git, git_args(dir, {"rev-list", "--left-right", "--count", base + "...HEAD"}),
                                    tools.git_env, count_limit, log);
                auto counted = co_await std::move(counting);
                if (counted.kind == Kind::timed_out) partial = true;
                // The base stands left of the three dots, so the first number counts commits only
                // the base has. "3\t5" therefore means 3 behind and 5 ahead.
                if (counted.kind == Kind::output) std::tie(behind, ahead) = left_right(counted.out);
            }
        }
        git = Json::object();
        git["branch"] = branch;
        git["base"] = base;
        git["main"] = main;
        git["dirty"] = dirty;
        git["ahead"] = ahead;
        git["behind"] = behind;
        // Added before stacks and servers are matched, so a linked worktree also shows what runs
        // from the main one. A repeated root does no harm, since one match is enough.
        if (!main.empty()) roots.push_back(main);
    }

    Json stacks = docker_out.kind == Kind::output ? stacks_from(docker_out.out, roots) : Json::array();
    // Neither listing is of use without the other, so a failure of either one leaves the list
    // empty.
    Json servers = lsof_out.kind == Kind::output && ps_out.kind == Kind::output
                       ? servers_from(lsof_out.out, ps_out.out, roots)
                       : Json::array();

    std::vector<int> ports;
    for (const auto& server : servers) ports.push_back(server["port"].get<int>());
    for (const auto& stack : stacks)
        for (const auto& port : stack["ports"]) ports.push_back(port.get<int>());
    // A server and a stack may name the same port; each port is asked once.
    sort_unique(ports);
    // This is the last step, so nothing is held back from the remaining budget.
    const milliseconds http_limit = std::min(timings.http, left_of(timings, start, milliseconds(0)));
    bool ready = false;
    if (http_limit == milliseconds(0)) {
        // Skipping the check makes the result partial only when there was a port to ask.
        if (!ports.empty()) partial = true;
    } else {
        auto checking = check_ports(ports, http_limit);
        auto answers = co_await std::move(checking);
        if (!answers) {
            if (!ports.empty()) partial = true;
        } else {
            // Any HTTP status counts as ready, even 404 or 500, since it shows that something
            // answers. Ports of stacks count too, though only server entries carry their status.
            ready = !answers->empty();
            for (auto& server : servers)
                if (auto answer = answers->find(server["port"].get<int>()); answer != answers->end())
                    server["http"] = answer->second;
        }
    }

    Json result = Json::object();
    result["cwd"] = folder;
    result["kind"] = kind;
    result["git"] = std::move(git);
    result["stacks"] = std::move(stacks);
    result["servers"] = std::move(servers);
    result["ready"] = ready;
    result["partial"] = partial;
    result["ms"] = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    co_return result;
}

Cache::Cache(std::function<Instant()> clock) : clock_(std::move(clock)) {}

std::shared_ptr<Cache> Cache::process() {
    // Built on first use and shared from then on; the language makes this safe when several
    // threads arrive at once.
    static const auto cache = std::make_shared<Cache>();
    return cache;
}

std::optional<Json> Cache::find(const fs::path& folder, std::string_view kind, milliseconds life) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(folder);
    // An entry exactly as old as `life` is already stale: with 2000 ms it is used at 1999 and not
    // at 2000.
    if (found == entries_.end() || clock_() - found->second.stored >= life) return std::nullopt;
    const Json& result = found->second.result;
    // There is one entry per folder, whatever the kind, and the result holds its kind, so a
    // request for another kind misses.
    if (!result.contains("kind") || result["kind"] != kind) return std::nullopt;
    // A copy is returned, so the caller can use it after the lock is released.
    return result;
}

void Cache::store(const fs::path& folder, Json result, milliseconds life) {
    std::lock_guard lock(mutex_);
    const Instant now = clock_();
    // Lookups do not delete anything, so stale entries are cleared here; otherwise folders that
    // are no longer probed would stay in the map.
    std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.stored >= life; });
    entries_.insert_or_assign(folder, Entry{now, std::move(result)});
}

rt::Task<Json> probe(fs::path cwd, std::string kind, Setup setup) {
    if (auto cached = setup.cache->find(cwd, kind, setup.timings.cache_life)) co_return std::move(*cached);
    auto finding = Tools::here(setup.programs, setup.timings, setup.ps);
    auto tools = co_await std::move(finding);
    // The folder and kind are copied because the folder is still needed afterwards as the cache
    // key.
    auto probing = probe_with(cwd, kind, std::move(tools), setup.log);
    auto result = co_await std::move(probing);
    // The age counts from the end of the probe, not its start, and partial results are kept for
    // the same time as complete ones.
    setup.cache->store(cwd, result, setup.timings.cache_life);
    co_return result;
}

}  // namespace vesparol_agent_host::agent::probe
