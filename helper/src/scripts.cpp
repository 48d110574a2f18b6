/*
 * Turns a folder of Python files into actions that jobs can call, by starting an interpreter as a
 * child process. `discover` asks the package which actions exist and answers a `Found`; `run`
 * looks the job's action up in that `Found`, so discovery has to come first, with the package
 * installed and put on the import path by `install_sdk` and `with_sdk`. During a run two reader
 * threads drain the child's output streams, while the calling thread interprets the messages,
 * reports progress and watches for cancellation. Running children are entered in a process-wide
 * registry guarded by one mutex, from which `stop_all` takes the groups it signals.
 */
#include "src/scripts.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/proc_stream.hpp"
#include "common/text.hpp"
#include "src/lib.hpp"
#include "src/config.hpp"

namespace vesparol_helper::scripts {

namespace text = vesparol_common::text;
namespace json = vesparol_common::json;
namespace files = vesparol_common::files;
namespace proc = vesparol_common::proc;
namespace ps = vesparol_common::proc_stream;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPythonFolder = "python";
// Both the folder name under "python" and the module name given to `-m`; the interpreter finds the
// package only while the two agree.
constexpr const char* kPackageName = "vesparol";
// The error of a run that was cancelled or whose progress callback answered false; both ways out
// share it.
constexpr const char* kStopped = "Stopped: the job ended in the workspace";
// Where a bare interpreter name is looked for after the helper's own PATH.
constexpr std::array<const char*, 2> kMoreProgramFolders = {"/opt/homebrew/bin", "/usr/local/bin"};
constexpr std::size_t kKeptErrorLines = 6;
constexpr std::size_t kReadBuffer = 8 * 1024;
// The package folder is on every script's import path: nobody but its owner may change it.
constexpr mode_t kFolderMode = files::kFolderMode;
constexpr mode_t kFileMode = files::kFileMode;

// The process's running script groups. Held only to add, remove or copy ids.
std::mutex RUNNING_LOCK;
// Process group ids, in the order the runs registered.
std::vector<std::int32_t> RUNNING;

// The child's whole environment: the given map, and no compiled files beside the package
// or the actions.
std::vector<std::string> child_env(const Env& env) {
    // A copy, so the caller's map stays as it is; a PYTHONDONTWRITEBYTECODE already in it is
    // overridden.
    Env all = env;
    all["PYTHONDONTWRITEBYTECODE"] = "1";
    return env_lines(all);
}

// Rounds up so that a short limit never reads as "0s" in a message: 1500 ms gives 2, 60000 ms
// gives 60.
std::int64_t whole_seconds_up(std::chrono::milliseconds d) {
    return std::chrono::ceil<std::chrono::seconds>(d).count();
}

ps::ExitStatus status_of(const proc::Output& output) {
    ps::ExitStatus status;
    // The signal takes precedence: the exit code is copied only when no signal ended the program.
    if (output.signal) status.signal = output.signal;
    else status.code = output.exit_code;
    return status;
}

// The last line of `err` that is not blank, trimmed; lines end at "\n", a "\r" before it dropped.
std::optional<std::string> last_error_line(std::string_view err) {
    // Overwritten by each later line with text, so the last one stays. For "Traceback\nValueError:
    // x\r\n\n" it becomes "Traceback", then "ValueError: x"; the blank rest changes nothing.
    std::optional<std::string> last;
    std::size_t start = 0;
    // `start` may equal the size after a final newline: `substr` then gives an empty view, no
    // newline is found and the loop breaks.
    while (start <= err.size()) {
        std::size_t end = err.find('\n', start);
        std::string_view line = err.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string trimmed = text::trim(text::lossy_utf8(line));
        if (!trimmed.empty()) last = std::move(trimmed);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return last;
}

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
    // An empty pattern would match at every position. A job without a run token masks with an
    // empty string, and its lines must come through unchanged.
    if (what.empty()) return s;
    std::size_t at = 0;
    while ((at = s.find(what, at)) != std::string::npos) {
        s.replace(at, what.size(), with);
        // Continues behind the inserted text; otherwise a replacement that contains the pattern,
        // such as "***" for "*", would be replaced again without end.
        at += with.size();
    }
    return s;
}

// A job that is no object and a job without the key give the same null, so the script's input
// keeps a fixed set of members.
Json member_or_null(const Json& job, std::string_view key) {
    if (!job.is_object()) return nullptr;
    auto it = job.find(key);
    return it == job.end() ? Json(nullptr) : *it;
}

// Standard output's lines on their way from the reader thread to the calling thread.
class Lines {
public:
    // `kNothingYet` means the wait ran out while the stream is still open; the caller uses it to
    // look at the cancel flag and its pending progress.
    enum class Got { kLine, kNothingYet, kEnded };

    // False once the receiving side is gone.
    bool push(std::string line) {
        std::lock_guard lock(mutex_);
        // After `leave` nobody pops any more: refusing the line tells the reader thread to stop
        // instead of filling the queue.
        if (left_) return false;
        queue_.push_back(std::move(line));
        ready_.notify_one();
        return true;
    }
    // Called by the reader thread after its last push; wakes a caller waiting in `pop_for`, so it
    // need not sit out its wait.
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        ready_.notify_all();
    }
    // Called by the receiving side. Lines not yet popped are thrown away, and later pushes are
    // refused.
    void leave() {
        std::lock_guard lock(mutex_);
        left_ = true;
        queue_.clear();
    }
    // Lines pushed before the end still come first.
    Got pop_for(std::chrono::milliseconds wait, std::string& line) {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and returns at once when a line is already queued
        // or the end was announced before the wait began.
        ready_.wait_for(lock, wait, [&] { return !queue_.empty() || ended_; });
        if (!queue_.empty()) {
            line = std::move(queue_.front());
            queue_.pop_front();
            return Got::kLine;
        }
        // Reached only with an empty queue, so `kEnded` is answered once and for all after the
        // last line.
        return ended_ ? Got::kEnded : Got::kNothingYet;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    bool ended_ = false;
    bool left_ = false;
};

// Lets a run's reader threads go and waits for them, on every way out of the run.
class Readers {
public:
    // Keeps references only: the flag and the lines must outlive this object, so they are declared
    // before it.
    Readers(std::atomic<bool>& quit, Lines& lines) : quit_(quit), lines_(lines) {}
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;
    ~Readers() {
        // Both signals come before the join. Joining first would wait for readers that have not
        // been told to stop, for as long as a stream stays open.
        quit_.store(true);
        lines_.leave();
        join();
    }
    void add(std::thread thread) { threads_.push_back(std::move(thread)); }
    void join() {
        // A thread joined earlier is no longer joinable and is skipped, so a run can join one
        // reader itself and leave the rest to the destructor.
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    // Indexed in the order of `add`; `run` relies on the error reader being number 0.
    std::thread& at(std::size_t i) { return threads_.at(i); }

private:
    std::atomic<bool>& quit_;
    Lines& lines_;
    std::vector<std::thread> threads_;
};

// The newest progress message not yet handed to the callback. `fraction` stays empty when the
// script sent no number.
struct PendingProgress {
    std::optional<double> fraction;
    std::string message;
};

}  // namespace

std::vector<std::string> env_lines(const Env& env) {
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [name, value] : env) out.push_back(fmt::format("{}={}", name, value));
    return out;
}

// ---- Found ----

Found Found::failed(std::string_view message) {
    Found found;
    Json error = Json::object();
    error["file"] = "";
    error["error"] = std::string(message);
    found.errors.push_back(std::move(error));
    return found;
}

Found found_from(const Json& answer) {
    Found found;
    // An answer of the wrong shape gives an empty `Found`, not an error; the same tolerance holds
    // for the two members below.
    if (!answer.is_object()) return found;
    if (auto actions = answer.find("actions"); actions != answer.end() && actions->is_array()) {
        for (const Json& element : *actions) {
            std::string id = json::text_or_empty(element, "id");
            // The check against `files` is what makes the first declaration win. The map is filled
            // only after the file check, so an entry without a file does not block a later,
            // complete one with the same id.
            if (id.empty() || id == "open" || id == "launch" || found.files.contains(id)) continue;
            auto file = element.find("file");
            if (file == element.end() || !file->is_string() || file->get_ref<const std::string&>().empty()) continue;
            found.files.emplace(id, std::make_pair(file->get<std::string>(), json::text_or_empty(element, "interpreter")));
            Json entry = element;
            // The file name stays in `files` for `run` to use and is kept out of the entry that
            // goes into the manifest.
            entry.erase("file");
            found.actions.push_back(std::move(entry));
        }
    }
    if (auto errors = answer.find("errors"); errors != answer.end() && errors->is_array())
        found.errors.assign(errors->begin(), errors->end());
    return found;
}

// ---- the package ----

std::expected<fs::path, std::string> install_sdk(const fs::path& home) {
    const fs::path package = home / kPythonFolder;
    const fs::path target = package / kPackageName;
    auto could_not_create = [&](int err) {
        return std::unexpected(fmt::format("could not create {}: {}", target.string(), files::error_text(err)));
    };

    if (auto made = files::create_dirs(home); !made) return std::unexpected(made.error());
    for (const fs::path& dir : {package, target}) {
        // An existing entry is accepted here and examined by the `stat` below, since EEXIST also
        // comes for something that is no folder.
        if (::mkdir(dir.c_str(), kFolderMode) != 0 && errno != EEXIST) return could_not_create(errno);
        struct stat info {};
        if (::stat(dir.c_str(), &info) != 0) return could_not_create(errno);
        if (!S_ISDIR(info.st_mode)) return could_not_create(ENOTDIR);
        // mkdir's mode passes through the creation mask, and an older folder may be laxer.
        if ((info.st_mode & 07777) != kFolderMode && ::chmod(dir.c_str(), kFolderMode) != 0)
            return could_not_create(errno);
    }

    for (const PackageFile& file : package_files()) {
        const fs::path path = target / file.name;
        struct stat info {};
        // `lstat` does not follow links: a symbolic link counts as not regular and is never taken
        // for an up-to-date file.
        bool regular = ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
        if (regular) {
            auto existing = files::read(path);
            if (existing && *existing == file.contents) {
                // Same contents need no write. With the wrong mode a `chmod` is tried, and only
                // when that fails does the file go on to be written anew.
                if ((info.st_mode & 07777) == kFileMode) continue;
                if (::chmod(path.c_str(), kFileMode) == 0) continue;
            }
        }
        // Written owner-only first and opened up afterwards, so the file is never
        // writable by others, not even for a moment.
        if (auto written = files::write_private(path, file.contents); !written)
            return std::unexpected(written.error().text());
        if (::chmod(path.c_str(), kFileMode) != 0)
            return std::unexpected(files::WriteError::from_errno(path, errno).text());
    }
    // The parent of the package folder, since the import path has to name the folder in which the
    // package is found.
    return package;
}

void with_sdk(Env& env, const fs::path& package) {
    // A folder holding the separator cannot be written into the list at all.
    if (package.native().find(':') != std::string::npos) return;
    // With package "/h/python" and a PYTHONPATH of "/a" the result is "/h/python:/a"; an unset or
    // empty variable adds no trailing separator. Being first, the installed package wins over
    // another of the same name later in the list.
    std::string joined = package.native();
    if (auto it = env.find("PYTHONPATH"); it != env.end() && !it->second.empty()) joined += ":" + it->second;
    env["PYTHONPATH"] = text::lossy_utf8(joined);
}

fs::path expand_home(std::string_view path) {
    // "~/work" becomes the home folder joined with "work". A form such as "~name/work" is not
    // expanded, and without a known home folder the text is returned as given.
    if (path == "~" || path.starts_with("~/")) {
        if (auto home = config::user_home()) return path == "~" ? *home : *home / std::string(path.substr(2));
    }
    return fs::path(std::string(path));
}

std::vector<std::string> default_python() { return {"python3"}; }

// ---- the registry of running scripts ----

Running::Running(std::int32_t group) : group_(group) {
    std::lock_guard lock(RUNNING_LOCK);
    RUNNING.push_back(group_);
}

Running::~Running() {
    std::lock_guard lock(RUNNING_LOCK);
    // Erases by value, so every entry with this id goes.
    std::erase(RUNNING, group_);
}

// Hands out a copy so that callers can signal or sleep without holding the lock.
std::vector<std::int32_t> running() {
    std::lock_guard lock(RUNNING_LOCK);
    return RUNNING;
}

void stop_all(const Timings& timings) {
    // The lock is released again before the signals and the sleep; runs that end meanwhile can
    // therefore take their entries out.
    std::vector<std::int32_t> groups = running();
    if (groups.empty()) return;
    // A negative id addresses the whole process group, so programs a script started in its group
    // get the signal too.
    for (std::int32_t group : groups) ::kill(-group, SIGTERM);
    std::this_thread::sleep_for(timings.kill_after);
    // Each run takes its own entry out once its child has ended.
    for (std::int32_t group : groups) ::kill(-group, SIGKILL);
}

// ---- Scripts ----

Fingerprint Scripts::fingerprint() const {
    Fingerprint print;
    std::error_code ec;
    fs::directory_iterator it(actions, ec);
    // A missing or unreadable folder looks like an empty one.
    if (ec) return print;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = files::path_text(it->path().filename());
        if (!name.ends_with(".py")) continue;
        struct stat info {};
        // `stat` follows links, so a change to a link's target shows up. An entry that cannot be
        // examined, for example one deleted since the listing, is left out.
        if (::stat(it->path().c_str(), &info) != 0) continue;
        print.push_back(FileStamp{
            .name = std::move(name),
            .size = static_cast<std::uint64_t>(info.st_size),
            .seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec),
            .nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec),
        });
    }
    // Directory order is unspecified and vectors compare element by element: without the sort an
    // unchanged folder could look changed.
    std::sort(print.begin(), print.end(), [](const FileStamp& a, const FileStamp& b) { return a.name < b.name; });
    return print;
}

std::expected<std::vector<std::string>, std::string> Scripts::command(std::string_view name) const {
    auto missing = [&] {
        return std::unexpected(fmt::format(
            "This helper has no interpreter called {}: add it under \"interpreters\" in its config.json",
            text::quoted(name)));
    };
    std::vector<std::string> line;
    if (!name.empty()) {
        auto it = interpreters.find(std::string(name));
        if (it == interpreters.end() || it->second.empty()) return missing();
        // Each branch leaves at least one element in `line`, which the uses of `front` below rely
        // on.
        line = it->second;
    } else {
        line = python.empty() ? default_python() : python;
    }
    if (text::trim(line.front()).empty()) return missing();

    const std::string& program = line.front();
    // A path (absolute, or of two components or more) is taken as it is.
    if (program.find('/') != std::string::npos) return line;

    std::vector<std::string> folders;
    if (const char* path = std::getenv("PATH")) {
        std::string_view all(path);
        std::size_t start = 0;
        while (true) {
            std::size_t end = all.find(':', start);
            std::string_view dir = all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            // Empty entries are skipped: "/a::/b" gives the two folders "/a" and "/b".
            if (!dir.empty()) folders.emplace_back(dir);
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    folders.insert(folders.end(), kMoreProgramFolders.begin(), kMoreProgramFolders.end());
    for (const auto& folder : folders) {
        // Folder order decides first: both spellings are tried in one folder before the next. The
        // error code overload makes an unreadable folder count as no match instead of throwing.
        for (const std::string& candidate : {program, program + ".exe"}) {
            fs::path full = fs::path(folder) / candidate;
            std::error_code ec;
            if (fs::is_regular_file(full, ec)) {
                line.front() = full.string();
                return line;
            }
        }
    }
    // Found nowhere: the bare name is returned, and starting it is what reports the failure.
    return line;
}

Found Scripts::discover(const Env& env) const {
    Fingerprint print = fingerprint();
    bool candidates = std::any_of(print.begin(), print.end(), [](const FileStamp& file) {
        return !file.name.starts_with('_') && !file.name.starts_with('.');
    });
    // A folder of shared modules alone declares nothing: no interpreter for it.
    if (!candidates) return {};

    auto line = command("");
    if (!line) return Found::failed(line.error());
    const std::string& program = line->front();

    proc::Command command{.program = program};
    // An interpreter's own arguments come before `-m`: {"python3", "-X", "dev"} runs as `python3
    // -X dev -m vesparol manifest <folder>`.
    command.args.assign(line->begin() + 1, line->end());
    for (const char* arg : {"-m", kPackageName, "manifest"}) command.args.emplace_back(arg);
    command.args.push_back(actions.string());
    command.env = child_env(env);
    command.cwd = actions;
    // A discovery that hangs is of no use any more: its group goes at once.
    command.timeout = timings.discovery_limit;
    command.kill_grace = std::chrono::milliseconds(0);

    auto ran = proc::run(command);
    if (!ran) return Found::failed(fmt::format("Could not start {}: {}", program, ran.error().reason));
    if (ran->timed_out)
        return Found::failed(
            fmt::format("Reading the actions took longer than {}s", whole_seconds_up(timings.discovery_limit)));

    auto answer = json::parse(text::trim(text::lossy_utf8(ran->out)));
    // Both are required: readable JSON from a program that failed is still reported as a failure.
    if (answer && ran->success()) return found_from(*answer);
    // A Python traceback ends with the exception's message, so the last line with text says the
    // most; the exit status serves only when there is none.
    if (auto last = last_error_line(ran->err))
        return Found::failed(fmt::format("{} could not read the actions: {}", program, *last));
    return Found::failed(fmt::format("{} could not read the actions ({})", program, status_of(*ran).text()));
}

std::expected<Json, std::string> Scripts::run(const Found& found, const Json& job, const Env& env,
                                              const Progress& progress,
                                              const std::shared_ptr<const std::atomic<bool>>& cancel) const {
    // Static, so the reference below stays valid for the whole run when no flag was given.
    static const std::atomic<bool> never{false};
    const std::atomic<bool>& cancelled = cancel ? *cancel : never;

    const std::string id = json::text_or_empty(job, "action");
    // Only an id from the discovery can be run; its file name comes from there as well, not from
    // the job.
    auto declared = found.files.find(id);
    if (declared == found.files.end())
        return std::unexpected(fmt::format("This helper does not know the action {}", text::quoted(id)));
    const auto& [file, interpreter] = declared->second;

    auto line = command(interpreter);
    if (!line) return std::unexpected(line.error());
    const std::string& program = line->front();

    // The actions folder is the working directory unless the job names an existing folder. In the
    // first case the script's input carries an empty `folder`.
    fs::path cwd = actions;
    std::string folder;
    if (job.is_object()) {
        if (auto it = job.find("folder"); it != job.end() && it->is_string()) {
            std::string asked = text::trim(it->get_ref<const std::string&>());
            if (!asked.empty()) {
                fs::path dir = expand_home(asked);
                std::error_code ec;
                if (!fs::is_directory(dir, ec))
                    return std::unexpected(fmt::format("The folder {} is not on this computer", asked));
                cwd = dir;
                folder = files::path_text(dir);
            }
        }
    }

    // The script's input is built member by member, so other members of the job, such as
    // "run_token", are not in this object.
    Json input = Json::object();
    input["id"] = member_or_null(job, "id");
    input["action"] = id;
    input["inputs"] = member_or_null(job, "inputs");
    input["context"] = member_or_null(job, "context");
    input["roots"] = member_or_null(job, "roots");
    input["folder"] = folder;

    ps::Options options{.program = program};
    options.args.assign(line->begin() + 1, line->end());
    for (const char* arg : {"-m", kPackageName, "run"}) options.args.emplace_back(arg);
    options.args.push_back((actions / file).string());
    options.args.push_back(id);
    options.env = child_env(env);
    options.cwd = cwd;
    options.input = json::compact(input);

    auto child = ps::Child::start(options);
    if (!child) return std::unexpected(fmt::format("Could not start {}: {}", program, child.error()));
    // Optional so that it can be dropped as soon as the child has been waited for: the system may
    // reuse the id afterwards, and `stop_all` must not signal a stranger. An early return drops it
    // too.
    std::optional<Running> registration(std::in_place, static_cast<std::int32_t>(child->pid()));

    // The job's run token is the asking person's credential: it never reaches the log.
    const std::string token = json::text_or_empty(job, "run_token");
    auto mask = [&token](std::string line_text) { return replace_all(std::move(line_text), token, "***"); };
    // Called from the calling thread and from the error reader, possibly at the same time, so a
    // custom sink has to bear that.
    const LogSink sink = log ? log : LogSink(log_line);
    auto script_line = [&](std::string_view message) {
        sink(log_entry(fmt::format("  {}", mask(std::string(message)))));
    };

    // All that the reader threads touch is declared before `readers`. Destruction runs in reverse,
    // so the threads are joined before any of it goes away; keep new shared state above that line.
    std::mutex tail_lock;
    std::deque<std::string> tail;  // the last lines of standard error, masked
    std::atomic<bool> quit_readers{false};
    std::promise<void> error_read;  // kept once the error reader is done
    std::future<void> error_ended = error_read.get_future();
    Lines lines;
    Readers readers(quit_readers, lines);

    // Added first, hence number 0. The inner block destroys the line reader before the promise is
    // kept.
    readers.add(spawn([&, fd = child->take_stderr()]() mutable {
        {
            ps::LineReader reader(std::move(fd), kReadBuffer, timings.reader_poll);
            while (auto raw = reader.next(quit_readers)) {
                std::string err_line = text::lossy_utf8(*raw);
                script_line(err_line);
                // The log call above stays outside the lock, which protects only the kept lines.
                std::lock_guard lock(tail_lock);
                tail.push_back(mask(std::move(err_line)));
                if (tail.size() > kKeptErrorLines) tail.pop_front();
            }
        }
        error_read.set_value();
    }));
    readers.add(spawn([&, fd = child->take_stdout()]() mutable {
        {
            ps::LineReader reader(std::move(fd), kReadBuffer, timings.reader_poll);
            // Stops at the end of the stream, on the quit flag or when the receiver has left; the
            // end is announced in all three cases.
            while (auto raw = reader.next(quit_readers))
                if (!lines.push(std::move(*raw))) break;
        }
        lines.end();
    }));

    std::optional<PendingProgress> pending;
    std::optional<Json> result;
    // An empty optional means that no such message came; a repeated message replaces the earlier
    // one.
    std::optional<std::string> error;
    std::optional<Clock::time_point> last_report;

    auto handle = [&](const std::string& raw) {
        // Bytes that are not UTF-8 are replaced: one bad line never ends the conversation.
        std::string decoded = text::lossy_utf8(raw);
        auto message = json::parse(decoded);
        // Not JSON, so most likely a plain print by the script: it goes to the log as text.
        if (!message) {
            script_line(decoded);
            return;
        }
        // JSON that is no object, such as a printed 42, is ignored, as are objects without a
        // textual "type" or with an unknown one.
        if (!message->is_object()) return;
        auto type = message->find("type");
        if (type == message->end() || !type->is_string()) return;
        const auto& kind = type->get_ref<const std::string&>();
        if (kind == "progress") {
            PendingProgress next;
            if (auto fraction = message->find("progress"); fraction != message->end() && fraction->is_number())
                next.fraction = fraction->get<double>();
            next.message = json::text_or_empty(*message, "message");
            pending = std::move(next);
        } else if (kind == "log") {
            script_line(json::text_or_empty(*message, "message"));
        } else if (kind == "result") {
            auto outputs = message->find("outputs");
            // A result without "outputs" still counts as an answer, with null as its value.
            result = outputs == message->end() ? Json(nullptr) : *outputs;
        } else if (kind == "error") {
            error = mask(json::text_or_empty(*message, "message"));
        }
    };

    bool output_ended = false;
    // The flag is looked at once per turn, and a silent script makes a turn last about
    // `line_wait`.
    while (!cancelled.load()) {
        std::string raw;
        auto got = lines.pop_for(timings.line_wait, raw);
        if (got == Lines::Got::kEnded) {
            output_ended = true;
            break;
        }
        if (got == Lines::Got::kLine) handle(raw);
        // With the default timings, messages at 0, 300 and 600 ms give two reports: the first at
        // once, the second overwritten by the third, which goes out on the first turn at least
        // 1000 ms after the first report. Turns without a line matter here: they deliver progress
        // from a script that has gone quiet.
        if (pending && (!last_report || Clock::now() - *last_report >= timings.progress_every)) {
            bool go_on = !progress || progress(pending->fraction, pending->message);
            // Taken after the callback returns, so a slow callback still gets the full interval
            // before the next report.
            last_report = Clock::now();
            pending.reset();
            if (!go_on) break;
        }
    }

    // Here the loop ended without the end of the output: the job was cancelled, or the
    // progress callback said no.
    if (!output_ended) {
        bool ended_by_itself = false;
        child->signal_group(SIGTERM);
        const auto asked = Clock::now();
        while (true) {
            auto state = child->try_wait();
            // A failed query counts as ended, since there is nothing left to wait for.
            if (!state || *state) {
                ended_by_itself = true;
                break;
            }
            if (Clock::now() - asked >= timings.kill_after) break;
            std::this_thread::sleep_for(timings.stop_poll);
        }
        if (!ended_by_itself) {
            // The group gets the signal, and the wait then collects the child itself.
            child->signal_group(SIGKILL);
            (void)child->wait();
        }
        registration.reset();
        // Any result received before the stop is discarded. Leaving the scope makes `readers` tell
        // both threads to quit and joins them.
        return std::unexpected(kStopped);
    }

    // The end of output came first, so each message has been handled and `result` and `error` are
    // final.
    auto status = child->wait();
    registration.reset();
    if (!status) return std::unexpected(fmt::format("Lost the action: {}", status.error()));
    // A program the script started (its output goes to the error stream) may keep the stream
    // open for as long as it runs: what the script wrote is read, then the reader lets go.
    (void)error_ended.wait_for(timings.error_drain);
    // Set only after the drain wait, so the reader gets its chance to finish. Joining it before
    // `tail` is read below ensures that the last line is really the last one kept.
    quit_readers.store(true);
    readers.at(0).join();

    // An error message from the script outranks a result, whatever the exit status. A result
    // counts only with a successful exit; otherwise the last error line or the bare status
    // explains the failure.
    if (error) return std::unexpected(*error);
    if (result && status->success()) return *std::move(result);
    std::lock_guard lock(tail_lock);
    if (!tail.empty())
        return std::unexpected(
            fmt::format("The action ended without an answer ({}): {}", status->text(), tail.back()));
    return std::unexpected(fmt::format("The action ended without an answer ({})", status->text()));
}

}  // namespace vesparol_helper::scripts
