/*
 * Carries out one job: run() turns the job's folder into a local path, checks the action against
 * the manifest, and hands it to the code that opens a path, starts an app, shows the folder
 * dialog, lists folders, relays a call or runs a script. The same builder makes the announced
 * manifest and the check in run(), so the two agree on which actions exist. Paths from the job go
 * through roots::resolve, which is stricter on a shared helper. Opened files, apps and scripts get
 * an environment built by job_env, and failures come back as text for the person who asked.
 */
#include "src/actions.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/proc_stream.hpp"
#include "common/text.hpp"
#include "launch-core/roots.hpp"
#include "src/config.hpp"
#include "src/folders.hpp"
#include "src/lib.hpp"
#include "src/relay.hpp"
#include "common/system.hpp"

// POSIX leaves it to the program to declare this variable; the system headers do so only under
// some feature settings.
extern char** environ;

namespace vesparol_helper::actions {

namespace system = vesparol_common::system;

namespace fs = std::filesystem;
namespace files = vesparol_common::files;
namespace json = vesparol_common::json;
namespace text = vesparol_common::text;
namespace roots = vesparol_launch_core::roots;
namespace ps = vesparol_common::proc_stream;

namespace {

using Clock = std::chrono::steady_clock;

// ---- reading the job ----

const Json* member(const Json& object, std::string_view key) {
    // A missing key and a value that is not an object both give null, so callers need one check.
    // The pointer leads into `object` and is good only while that stays alive and unchanged.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json* object_at(const Json& object, std::string_view key) {
    const Json* found = member(object, key);
    return found != nullptr && found->is_object() ? found : nullptr;
}

// A path given with a NUL character would be cut there on its way to the system and name
// another file than the one asked for.
std::expected<void, std::string> whole_path(const Json* given) {
    // An absent value or one of another type passes: only text can be cut short, and the code that
    // reads the value later decides what a wrong type means.
    if (given == nullptr || !given->is_string()) return {};
    const std::string& path = given->get_ref<const std::string&>();
    if (path.find('\0') == std::string::npos) return {};
    return std::unexpected(fmt::format("The path {} holds a NUL character", text::quoted(path)));
}

// The text at `key` inside the objects `path` leads to; empty when anything on the way is
// missing or of another type.
std::string text_in(const Json& object, std::initializer_list<std::string_view> path, std::string_view key) {
    // For the path {"context", "task"} and the key "id" this reads job.context.task.id. Each step
    // must be an object; a null, a list or a string on the way ends in the empty text, which
    // job_env then leaves unset.
    const Json* at = &object;
    for (std::string_view step : path) {
        at = object_at(*at, step);
        if (at == nullptr) return {};
    }
    return json::text_or_empty(*at, key);
}

// ---- the manifest ----

Json input(std::string_view key, std::string_view label, std::string_view type, bool required) {
    Json in = Json::object();
    in["key"] = key;
    in["label"] = label;
    in["type"] = type;
    in["required"] = required;
    return in;
}

// "hidden" is written only when true, so a reader must take its absence as false, while
// "interactive" is always written.
Json entry(std::string_view id, std::string_view name, std::string_view description, bool hidden, bool interactive,
           Json inputs) {
    Json out = Json::object();
    out["id"] = id;
    out["name"] = name;
    out["description"] = description;
    out["builtin"] = true;
    if (hidden) out["hidden"] = true;
    out["interactive"] = interactive;
    out["inputs"] = std::move(inputs);
    return out;
}

// run() compares the job's action with the same id text to choose its branch, so an id changed
// here has to change there as well.
Json folders_list_entry() {
    return entry("folders.list", "List folders", "Answers the subfolders of a folder on this computer, names only.",
                 true, false, Json::array({input("path", "Folder", "path", false)}));
}

Json relay_fetch_entry() {
    return entry("relay.fetch", "Relay a call", "Makes one HTTP call from this computer and answers what came back.",
                 true, false, Json::array({input("url", "Address", "text", true)}));
}

Json folders_pick_entry() {
    return entry("folders.pick", "Choose a folder",
                 "Opens this computer's own folder dialog and answers the folder picked.", true, true,
                 Json::array({input("path", "Start in", "path", false)}));
}

Json code_open_entry() {
    return entry("code.open", "Open in a coding tool",
                 "Opens a task's repository in a coding tool on this computer, with its prompt.", true, true,
                 Json::array({input("url", "Link", "text", true)}));
}

Json open_entry() {
    return entry("open", "Open a file or folder", "Opens a file or folder on this computer in its default app.", false,
                 true, Json::array({input("path", "Path", "path", true)}));
}

Json launch_entry() {
    return entry("launch", "Launch an app", "Starts an app on this computer with the task's context.", false, true,
                 Json::array({input("app", "App", "app", true), input("path", "File", "path", false)}));
}

// Whether the manifest this helper announces right now offers `action`.
bool announced(std::string_view action, const run::ActionContext& context, const folders::PickerCell& picker) {
    // The empty list is static so that the reference below has something lasting to bind to when
    // the context holds no scripts.
    static const std::vector<Json> none;
    const std::vector<Json>& scripts = context.actions ? context.actions->actions : none;
    // The picker counts as present when the cell given to run() holds one, so the answer follows
    // what this call could really open.
    Json listed = manifest_actions_for(context.apps && !context.apps->empty(), context.shared,
                                       picker.get() != nullptr, scripts);
    return std::any_of(listed.begin(), listed.end(),
                       [&](const Json& entry) { return json::text_or_empty(entry, "id") == action; });
}

// ---- started programs ----

struct Ended {
    ps::ExitStatus status;
    std::string err;
};

// Runs a short-lived program to its end and keeps what it wrote to standard error until
// then. A program it started and that still holds the error stream is not waited for.
std::expected<Ended, std::string> run_to_end(const std::string& program, std::vector<std::string> args,
                                             const Env& env) {
    ps::Options options{.program = program};
    options.args = std::move(args);
    options.env = scripts::env_lines(env);
    options.pipe_stdout = false;
    options.pipe_stderr = true;
    auto child = ps::Child::start(options);
    if (!child) return std::unexpected(child.error());

    Ended ended;
    ps::UniqueFd err = child->take_stderr();
    // Reads must not block: a program started by this one may keep the pipe open for long, and a
    // blocking read would then wait for it. The flags already set are kept.
    if (err.valid()) ::fcntl(err.get(), F_SETFL, ::fcntl(err.get(), F_GETFL) | O_NONBLOCK);
    char buffer[8192];
    // Reads until the pipe is empty for now, which leaves it open, or until its end or a real
    // error, which closes it. Closing it is also what ends the loop below.
    auto drain = [&] {
        while (err.valid()) {
            ssize_t n = ::read(err.get(), buffer, sizeof buffer);
            if (n > 0) {
                ended.err.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            err.reset();
        }
    };
    while (err.valid()) {
        pollfd watched{err.get(), POLLIN, 0};
        // The wait is limited to 50 milliseconds so that the program's end is noticed soon even
        // when it writes nothing and the pipe stays open.
        if (::poll(&watched, 1, 50) > 0) drain();
        auto state = child->try_wait();
        if (!state) break;
        if (*state) {
            // The program may have written its last words between the previous read and its end.
            // They are still in the pipe, so one more drain is needed before answering, or the
            // reason for a failure could be lost.
            drain();
            ended.status = **state;
            return ended;
        }
    }
    // Reached when the error stream closed before the program was seen to end, or when its state
    // could not be read. This wait has no time limit, so a program that closes its error stream
    // and lives on holds up the job.
    auto status = child->wait();
    if (status) ended.status = *status;
    return ended;
}

// Starts a program that is meant to keep running and watches it for a quick failure. The
// answer is its process id; a program still running when the watch ends is left to a
// thread that only waits for its end.
std::expected<int, std::string> start_watched(const std::string& name, const std::string& program,
                                              std::vector<std::string> args, std::optional<fs::path> cwd,
                                              const Env& env, const Timings& timings) {
    ps::Options options{.program = program};
    options.args = std::move(args);
    options.env = scripts::env_lines(env);
    options.cwd = std::move(cwd);
    // Neither stream is piped, because nothing here would go on reading them once the watch is
    // over.
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    auto child = ps::Child::start(options);
    if (!child) return std::unexpected(fmt::format("Could not start {}: {}", name, child.error()));
    // Taken now, because the child is moved into the waiting thread before the id is returned.
    const int pid = static_cast<int>(child->pid());

    const auto until = Clock::now() + timings.watch;
    while (true) {
        auto state = child->try_wait();
        if (!state) break;  // its state cannot be read: taken as still running
        if (*state) {
            // A program that ends at once with success counts as started: launchers often hand
            // over to another process and quit. The id returned then belongs to a process that is
            // already gone.
            if ((*state)->success()) return pid;
            return std::unexpected(fmt::format("{} quit right away ({})", name, (*state)->text()));
        }
        auto now = Clock::now();
        if (now >= until) break;
        // The last sleep is cut short so that the final look falls at the deadline. With a watch
        // of 1000 ms and a look every 300 ms, the looks come at about 0, 300, 600, 900 and 1000
        // ms.
        std::this_thread::sleep_for(std::min<Clock::duration>(timings.look_every, until - now));
    }
    // Someone has to wait for the child, or it would remain as a zombie process after it ends. The
    // thread owns the child and is detached, so the job can answer without waiting for the program
    // to close.
    spawn([running = std::move(*child)]() mutable { (void)running.wait(); }).detach();
    return pid;
}

// Where a started application works: the folder it was given, the folder of its file, else
// the person's home folder, else the helper's own working folder.
std::optional<fs::path> working_folder(const std::optional<fs::path>& file) {
    if (file) {
        std::error_code ec;
        // The error_code form does not throw, so a path that cannot be looked at simply counts as
        // not a folder and its parent is used: "/a/b.txt" gives "/a".
        if (fs::is_directory(*file, ec)) return *file;
        if (file->has_parent_path()) return file->parent_path();
    }
    return config::user_home();
}

// ---- the actions ----

api::Outcome open_path(const Json& job, const Json& inputs, const run::ActionContext& context) {
    auto path = roots::resolve(json::text_or_empty(inputs, "path"), context.roots, context.shared, true);
    if (!path) return std::unexpected(path.error().message);
    // Messages and the answer use this text form, while the opener below gets the path in its
    // native form.
    const std::string local = files::path_text(*path);
    Env env = job_env(job, context, {});
    const system::Programs table = system::programs();
    auto ended = run_to_end(system::opener(table), {path->native()}, env);
    // Two different failures: here the opener itself could not be started or followed, on the next
    // line it ran and reported an error, so its own output is added to the message.
    if (!ended) return std::unexpected(fmt::format("Could not open {}: {}", local, ended.error()));
    if (!ended->status.success()) return std::unexpected(failure("Could not open", local, ended->err));
    Json answer = Json::object();
    answer["path"] = local;
    return answer;
}

api::Outcome pick_folder(const Json& inputs, const run::ActionContext& context, const folders::PickerCell& picker) {
    // Asked here because run() sends "folders.pick" straight to this function, ahead of the
    // manifest check that would otherwise turn it away with a less helpful message.
    if (context.shared) return std::unexpected(std::string("A shared helper never opens windows"));
    std::string start;
    if (const Json* asked = member(inputs, "path"); asked != nullptr && asked->is_string()) {
        const std::string& given = asked->get_ref<const std::string&>();
        // The start folder is only a hint. When it is blank or does not resolve, `start` stays
        // empty and the dialog still opens.
        if (!text::trim(given).empty())
            if (auto path = roots::resolve(given, context.roots, context.shared, true)) start = files::path_text(*path);
    }
    return folders::pick(start, picker);
}

api::Outcome run_script(const Json& job, std::string_view action, const run::ActionContext& context) {
    // Borrowed from the context, which must stay alive until the script has ended.
    const scripts::Found* found = context.actions.get();
    if (found == nullptr || context.scripts == nullptr || !found->files.contains(std::string(action)))
        return std::unexpected(fmt::format("This helper does not know the action {}", text::quoted(action)));

    Env env = job_env(job, context, {});
    scripts::with_sdk(env, context.scripts->package);
    // Set after job_env and with_sdk so that the job's own token wins over a value of the same
    // name from the helper's settings. open_path and launch do not copy the token.
    if (std::string token = json::text_or_empty(job, "run_token"); !token.empty()) env["VESPAROL_API_TOKEN"] = token;

    // The script gets a changed copy: its path inputs become local paths and the roots are added,
    // while the caller's job stays as it was.
    Json copy = job;
    auto declared = std::find_if(found->actions.begin(), found->actions.end(),
                                 [&](const Json& entry) { return json::text_or_empty(entry, "id") == action; });
    const Json* declared_inputs = declared != found->actions.end() ? member(*declared, "inputs") : nullptr;
    // contains() comes before the brackets because on a JSON object that can be changed, brackets
    // would insert a missing "inputs" as null.
    Json* given = copy.is_object() && copy.contains("inputs") && copy["inputs"].is_object() ? &copy["inputs"] : nullptr;
    if (declared_inputs != nullptr && declared_inputs->is_array() && given != nullptr) {
        // Only inputs the script declares with type "path" are rewritten; other text goes through
        // untouched, even if it looks like "docs:x".
        for (const Json& in : *declared_inputs) {
            std::string key = json::text_or_empty(in, "key");
            if (key.empty() || json::text_or_empty(in, "type") != "path") continue;
            auto value = given->find(key);
            if (value == given->end() || !value->is_string()) continue;
            const std::string raw = value->get<std::string>();
            // run() has checked only the folder and the input called "path", and a script may give
            // its path inputs other keys.
            if (auto whole = whole_path(&*value); !whole) return std::unexpected(whole.error());
            if (text::trim(raw).empty()) continue;
            // The path need not exist yet, since a script may be meant to create it. It must still
            // resolve, so an unknown root or a ".." in a root path stops the job before the script
            // starts.
            auto path = roots::resolve(raw, context.roots, context.shared, false);
            if (!path) return std::unexpected(fmt::format("{}: {}", key, path.error().message));
            *value = files::path_text(*path);
        }
    }
    Json prefixes = Json::object();
    // Includes roots whose folder is not there at the moment, and the first of a repeated name
    // wins. The result replaces any "roots" the job itself carried.
    for (const auto& [name, path] : roots::prefixes(context.roots)) prefixes[name] = path;
    if (copy.is_object()) copy["roots"] = std::move(prefixes);

    return context.scripts->run(*found, copy, env, context.progress, context.cancel);
}

}  // namespace

// ---- the manifest ----

Json manifest_actions_for(bool any_apps, bool shared, bool picker, const std::vector<Json>& scripts) {
    // What both kinds of helper offer. The folder dialog joins only on a personal helper that has
    // a picker.
    Json always = Json::array({folders_list_entry(), relay_fetch_entry()});
    if (!shared && picker) always.push_back(folders_pick_entry());

    Json listed = Json::array();
    if (shared) {
        listed = std::move(always);
        for (const Json& entry : scripts) {
            const Json* interactive = member(entry, "interactive");
            // Only an explicit true keeps a script off a shared helper. When "interactive" is
            // missing or not a boolean, the script is listed.
            if (interactive != nullptr && interactive->is_boolean() && interactive->get<bool>()) continue;
            listed.push_back(entry);
        }
        return listed;
    }
    listed.push_back(code_open_entry());
    listed.push_back(open_entry());
    if (any_apps) listed.push_back(launch_entry());
    // The order is that of the announced list: built-in actions for the person first, then the
    // common ones, then scripts. With apps, a picker and two scripts this makes six built-in
    // entries and eight in all.
    for (Json& entry : always) listed.push_back(std::move(entry));
    for (const Json& entry : scripts) listed.push_back(entry);
    return listed;
}

Json manifest_actions(const run::AppList& apps, bool shared, const std::vector<Json>& scripts) {
    // Asks whether a picker is installed, whereas announced() looks into the cell passed to run().
    // The two must agree for an announced folder dialog to open.
    return manifest_actions_for(!apps.empty(), shared, folders::picker_installed(), scripts);
}

// ---- running one job ----

api::Outcome run(const Json& given, const run::ActionContext& context, const Timings& timings,
                 const folders::PickerCell& picker) {
    // Changed below, so that every later step, including the folder variable set by job_env, sees
    // the local path.
    Json job = given;

    // A folder in the stored root form becomes its local path. On a shared helper every
    // folder must lie on a storage root, so it is resolved in any form.
    if (auto whole = whole_path(member(job, "folder")); !whole) return std::unexpected(whole.error());
    if (const Json* folder = member(job, "folder"); folder != nullptr && folder->is_string()) {
        const std::string asked = text::trim(folder->get_ref<const std::string&>());
        // On a personal helper a plain path such as "/x" or "~/x" is left as written and job_env
        // expands the home part later; only the form "docs:sub" is resolved here. A blank folder
        // is left alone on both kinds of helper.
        if (!asked.empty() && (roots::parse(asked) || context.shared)) {
            auto local = roots::resolve(asked, context.roots, context.shared, true);
            if (!local)
                return std::unexpected(
                    fmt::format("The folder {} does not open on this computer: {}", asked, local.error().message));
            job["folder"] = files::path_text(*local);
        }
    }

    // Only what the manifest announces runs. The folder dialog says itself why it does
    // not open here.
    static const Json no_inputs = Json::object();
    // Points into `job`, which is not changed from here on.
    const Json* inputs = object_at(job, "inputs");
    if (inputs == nullptr) inputs = &no_inputs;
    if (auto whole = whole_path(member(*inputs, "path")); !whole) return std::unexpected(whole.error());
    const std::string action = json::text_or_empty(job, "action");
    if (action == "folders.pick") return pick_folder(*inputs, context, picker);
    // Built afresh for each job, so an action that has left the manifest since the job was made is
    // refused.
    if (!announced(action, context, picker))
        return std::unexpected(fmt::format("This helper does not know the action {}", text::quoted(action)));

    if (action == "open") return open_path(job, *inputs, context);
    if (action == "launch") return launch(job, *inputs, context, timings);
    if (action == "relay.fetch") return relay::fetch(*inputs, {}, context.cancel);
    if (action == "folders.list")
        return folders::list(json::text_or_empty(*inputs, "path"), context.roots, context.shared);
    // run_script looks the id up among the script files and refuses one it does not find.
    return run_script(job, action, context);
}

api::Outcome launch(const Json& job, const Json& inputs, const run::ActionContext& context, const Timings& timings) {
    // The application the job names, among the shown ones.
    const std::string wanted = json::text_or_empty(inputs, "app");
    const apps::App* app = nullptr;
    // With no app list, or no entry with this id, `app` stays null and the job is refused. The job
    // can only choose an offered id; the program's path and arguments come from the list.
    if (context.apps) {
        auto found = std::find_if(context.apps->begin(), context.apps->end(),
                                  [&](const run::OfferedApp& offered) { return offered.id == wanted; });
        if (found != context.apps->end()) app = &*found;
    }
    if (app == nullptr)
        return std::unexpected(fmt::format("This computer has no app called {}", text::quoted(wanted)));

    // The file to open with it, resolved on the storage roots.
    std::optional<fs::path> file;
    // No path, or an empty one, starts the app without a file. A path of blanks only is not empty
    // here, so resolve() refuses it.
    if (std::string asked = json::text_or_empty(inputs, "path"); !asked.empty()) {
        auto path = roots::resolve(asked, context.roots, context.shared, true);
        if (!path) return std::unexpected(path.error().message);
        file = std::move(*path);
    }

    // The environment it starts with.
    Env env = job_env(job, context, app->env);
    if (context.scripts) scripts::with_sdk(env, context.scripts->package);

    Json answer = Json::object();
    answer["app"] = app->id;
    const system::Programs table = system::programs();

    // A bundle.
    if (apps::is_bundle(app->path)) {
        if (table.system_open) {
            std::vector<std::string> args;
            // With -n, macOS `open` starts a new instance even if the app is already running. An
            // app marked as a document app goes without it, so a running instance can take the
            // file.
            if (!app->document) args.emplace_back("-n");
            args.emplace_back("-a");
            args.push_back(app->path);
            // `open` asks the system to launch the app, which therefore does not inherit the
            // environment of `open`. Each variable has to be passed as an argument, for example
            // "--env" followed by "LANG=en_US.UTF-8".
            for (const auto& [name, value] : env) {
                args.emplace_back("--env");
                args.push_back(fmt::format("{}={}", name, value));
            }
            // The file must come before "--args", because `open` hands everything after that word
            // to the app as its arguments.
            if (file) args.push_back(file->native());
            if (!app->args.empty()) {
                args.emplace_back("--args");
                args.insert(args.end(), app->args.begin(), app->args.end());
            }
            // `open` ends once it has passed the request on, so it is run to its end and its error
            // output can be reported. Its process id would not be the app's, so the answer has
            // none.
            auto ended = run_to_end(table.open, std::move(args), env);
            if (!ended) return std::unexpected(fmt::format("Could not start {}: {}", app->name, ended.error()));
            if (!ended->status.success())
                return std::unexpected(failure(fmt::format("Could not start {}", app->name), app->path, ended->err));
            return answer;
        }
        // Without the system's `open`, the bundle's own program starts like any other, and
        // the environment goes to it as its environment.
        auto executable = apps::bundle_executable(app->path);
        if (!executable) return std::unexpected(fmt::format("Could not start {}: {}", app->name, executable.error()));
        std::vector<std::string> args = app->args;
        if (file) args.push_back(file->native());
        // The process id is dropped, so a bundle gives the same answer whichever way it was
        // started.
        auto started = start_watched(app->name, executable->native(), std::move(args), working_folder(file), env, timings);
        if (!started) return std::unexpected(started.error());
        return answer;
    }

    // A plain executable, started with the file as its last argument and watched.
    std::vector<std::string> args = app->args;
    if (file) args.push_back(file->native());
    auto started = start_watched(app->name, app->path, std::move(args), working_folder(file), env, timings);
    if (!started) return std::unexpected(started.error());
    answer["pid"] = *started;
    return answer;
}

// ---- the environment ----

Env base_env() {
    // The size must match the number of names: a larger one would leave null pointers at the end,
    // and getenv would be called with them. Variables of the helper that are neither listed here
    // nor named "LC_..." are not copied.
    static constexpr std::array<const char*, 16> kPassed = {
        "HOME",    "USER",    "LOGNAME",         "SHELL",           "TMPDIR",
        "LANG",    "LANGUAGE", "TZ",             "DISPLAY",         "WAYLAND_DISPLAY",
        "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS",
        "__CF_USER_TEXT_ENCODING"};
    Env env;
    // A variable that is unset or not valid UTF-8 is left out, not set to an empty value.
    for (const char* name : kPassed)
        if (const char* value = std::getenv(name); value != nullptr && text::valid_utf8(value)) env[name] = value;
    // The "LC_" names form an open set, so they are found by scanning the whole environment. Only
    // the first "=" splits a line: "LC_TIME=a=b" gives the value "a=b". No other thread may change
    // the environment meanwhile.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view line(*entry);
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view name = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        if (!name.starts_with("LC_") || !text::valid_utf8(name) || !text::valid_utf8(value)) continue;
        env[std::string(name)] = std::string(value);
    }
    // The search path is a fixed one, not the one the helper was started with. Settings and app
    // variables applied later in job_env can still replace it.
    env["PATH"] = std::string(kPath);
    return env;
}

Env job_env(const Json& job, const run::ActionContext& context, const Env& extra) {
    // Each layer overwrites the one before: base, the helper's settings, `extra`, then the job's
    // values. If the settings and an app both set LANG, the app's value is used.
    Env env = base_env();
    for (const auto& [name, value] : context.env) env[name] = value;
    for (const auto& [name, value] : extra) env[name] = value;

    // An empty value is skipped and so never clears an earlier one. The order of the calls below
    // therefore matters: with a task's board_id "b1" and a board id "b2" the result is "b2", and
    // without a board it stays "b1". NUL characters are removed because the system would end the
    // variable at the first one.
    auto set = [&](const char* name, std::string value) {
        if (value.empty()) return;
        std::erase(value, '\0');
        env[name] = std::move(value);
    };
    // run() has already made a root form local, so what remains to be done here is a leading "~"
    // left by a personal helper.
    std::string folder = text::trim(json::text_or_empty(job, "folder"));
    if (!folder.empty()) folder = scripts::expand_home(folder).native();

    set("VESPAROL_URL", context.workspace);
    set("VESPAROL_HELPER_ID", context.helper_id);
    set("VESPAROL_JOB_ID", json::text_or_empty(job, "id"));
    set("VESPAROL_REQUESTED_BY", text_in(job, {"context", "requested_by"}, "name"));
    set("VESPAROL_TASK_ID", text_in(job, {"context", "task"}, "id"));
    set("VESPAROL_TASK_KEY", text_in(job, {"context", "task"}, "key"));
    set("VESPAROL_TASK_TITLE", text_in(job, {"context", "task"}, "title"));
    set("VESPAROL_BOARD_ID", text_in(job, {"context", "task"}, "board_id"));
    set("VESPAROL_BOARD_NAME", text_in(job, {"context", "task"}, "board_name"));
    set("VESPAROL_BOARD_ID", text_in(job, {"context", "board"}, "id"));
    set("VESPAROL_FOLDER", folder);
    set("VESPAROL_BOARD_NAME", text_in(job, {"context", "board"}, "name"));
    return env;
}

// Programs may write any bytes, so their output is turned into valid UTF-8 before it enters a
// message. "Could not open", "/a" and "no app\n" give "Could not open /a: no app"; with blank
// output the text ends after the path.
std::string failure(std::string_view what, std::string_view path, std::string_view error_output) {
    std::string said = text::trim(text::lossy_utf8(error_output));
    if (said.empty()) return fmt::format("{} {}", what, path);
    return fmt::format("{} {}: {}", what, path, said);
}

}  // namespace vesparol_helper::actions
