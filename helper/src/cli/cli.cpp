// The command line's body: the start-up every command shares, the workspace selection,
// and the commands that pair, show, list and rename (update, service and agents live in
// update.cpp, the run loop in run.cpp).

#include "src/cli.hpp"

#include <cstdlib>
#include <future>
#include <iostream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "launch-core/roots.hpp"
#include "src/api.hpp"
#include "src/actions.hpp"
#include "src/apps.hpp"
#include "src/overview.hpp"
#include "src/cli/commands.hpp"
#include "src/constants.hpp"
#include "src/lib.hpp"
#include "src/pairing.hpp"
#include "src/run/offering.hpp"
#include "src/scripts.hpp"
#include "common/system.hpp"

namespace vesparol_helper::cli {

namespace system = vesparol_common::system;

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;
namespace roots = vesparol_launch_core::roots;
using json::Json;
using config::kNotPaired;
using detail::say;

// ---- context ----

std::ostream& Context::output() const { return out != nullptr ? *out : std::cout; }
std::ostream& Context::errors() const { return err != nullptr ? *err : std::cerr; }

// A program set in the context wins. Otherwise the path comes from /proc/self/exe, which Linux
// links to the running executable. One error code serves both steps: canonical() runs only when
// the link was read, so the final check reports whichever step failed.
std::expected<fs::path, std::string> Context::running_program() const {
    if (program) return program();
    std::error_code ec;
    fs::path link = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) link = fs::canonical(link, ec);
    if (ec) return std::unexpected(vesparol_common::files::error_text(ec));
    return link;
}

service::Host Context::system_host() const { return host ? host() : service::Host::current(); }

void detail::say(std::ostream& stream, std::string_view line) {
    stream << line << '\n';
    stream.flush();
}

// Brings a result into 0 to 255, the range an exit status can carry. Cutting to eight bits instead
// would turn 256 into 0, which reads as success; here 256 becomes 255. Negative values become 0.
int clamp_code(long long code) {
    if (code < 0) return 0;
    if (code > 255) return 255;
    return static_cast<int>(code);
}

// ---- choosing workspaces ----

std::expected<std::vector<Placed>, int> listed(const fs::path& home, const std::optional<std::string>& workspace,
                                               const Context& context) {
    // A named workspace gives a list of exactly one, and failing to find it is exit code 2.
    // Without a name the result is each readable place, so callers can rely on at least one entry
    // whenever this succeeds.
    if (workspace) {
        auto found = config::find(home, workspace);
        if (!found) {
            say(context.errors(), found.error());
            return std::unexpected(2);
        }
        return std::vector<Placed>{std::move(*found)};
    }
    auto [all, damaged] = config::read_places(config::places(home));
    // A damaged configuration is named, never taken for a place that is not paired.
    for (const auto& [place, failure] : damaged) say(context.errors(), failure);
    // Damaged places beside readable ones are only reported, and the command goes on with the
    // rest. When nothing readable is left, damage gives 1 and a computer that is simply not paired
    // gives 2.
    if (all.empty()) {
        if (!damaged.empty()) return std::unexpected(1);
        say(context.errors(), kNotPaired);
        return std::unexpected(2);
    }
    // The name comes from a structured binding, which a plain return would copy; the move hands
    // the vector over instead.
    return std::move(all);
}

// For commands that act on a single workspace and need its secret. Failing to settle on a
// workspace gives 2, and a secret that can't be read gives 1; in both cases the reason has already
// been printed, so callers just return the code.
std::expected<Chosen, int> one(const fs::path& home, const std::optional<std::string>& workspace,
                               const Context& context) {
    auto found = config::find(home, workspace);
    if (!found) {
        say(context.errors(), found.error());
        return std::unexpected(2);
    }
    auto secret = config::read_secret(found->first, found->second);
    if (!secret) {
        say(context.errors(), secret.error());
        return std::unexpected(1);
    }
    // The place and configuration are moved out only now, after read_secret has used them.
    return Chosen{std::move(found->first), std::move(found->second), std::move(*secret)};
}

namespace {

// Drops the load error and carries on with an empty configuration, so a command that only looks
// things up still works. apps_remove loads the configuration itself because it must stop on that
// error.
config::Computer computer_or_empty(const fs::path& home) {
    auto computer = config::load_computer(home);
    return computer ? std::move(*computer) : config::Computer{};
}

std::vector<apps::App> detected(const fs::path& home, const config::Computer& computer) {
    return apps::detect(home, computer.apps, Json());
}

}  // namespace

// Turns an app's id into its path by running the whole detection, not just by looking through the
// configured apps. The first app with the id wins, and an unknown id gives nullopt, which lets the
// callers try the text as a path.
std::optional<std::string> listed_app_path(const fs::path& home, const config::Computer& computer,
                                           std::string_view id) {
    for (const auto& app : detected(home, computer))
        if (app.id == id) return app.path;
    return std::nullopt;
}

namespace {

// ---- pair ----

// The approval page opens in the background; nothing waits for the opener or hears of it.
// A thread of the command reaps the opener when it ends, and lets go of it (unreaped, to
// be taken over when this process ends) when the command ends first: an opener may run as
// long as the browser it started.
class Opener {
public:
    // Each step that fails returns early and leaves thread_ unstarted, which the destructor takes
    // to mean that there is nothing to stop. A page that can't be opened is no error for the
    // command, since the address has already been printed.
    explicit Opener(const std::string& address) {
        auto spawned = vesparol_common::proc::spawn({.program = system::opener(system::programs()), .args = {address}});
        if (!spawned) return;
        pid_t pid = spawned->pid;
        // A pidfd becomes readable when its process ends, so one poll can wait for the opener and
        // for the quit pipe together. The process id can't be given to another process in the
        // meantime, because the child has not been reaped yet.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) return;
        // Close-on-exec keeps both pipe ends out of programs started later.
        if (::pipe2(quit_, O_CLOEXEC) != 0) {
            ::close(pidfd);
            return;
        }
        // The thread owns the pidfd and closes it when done. It only borrows the pipe's read end,
        // which the destructor closes after the join.
        thread_ = spawn([pid, pidfd, quit = quit_[0]] {
            pollfd fds[2] = {{pidfd, POLLIN, 0}, {quit, POLLIN, 0}};
            // No timeout: the poll ends when the opener exits or the destructor writes its byte. A
            // signal only restarts it.
            while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
            }
            // Reap only when the pidfd is what woke the poll. The process has then ended, so
            // waitpid returns at once; after a bare quit it could block for as long as the browser
            // stays open.
            if (fds[0].revents != 0) {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
            ::close(pidfd);
        });
    }
    // Writes a byte to wake the thread, joins it, then closes the pipe. The order matters: closing
    // first would take the descriptor away from a poll that is still using it. When the opener
    // ended earlier the thread is already done, and the byte goes unread.
    ~Opener() {
        if (!thread_.joinable()) return;
        char byte = 1;
        (void)!::write(quit_[1], &byte, 1);
        thread_.join();
        ::close(quit_[0]);
        ::close(quit_[1]);
    }
    // A copy would close the same pipe ends a second time.
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;

private:
    int quit_[2] = {-1, -1};
    std::thread thread_;
};

// Exits with 2 for an unusable address, 1 when pairing fails or runs out of time, and 0 once
// paired with --no-run. Otherwise it goes straight on to the run loop, and the code is whatever
// that returns.
int pair_command(const fs::path& home, const cmd::Pair& pair, const Context& context) {
    std::ostream& out = context.output();
    std::ostream& err = context.errors();
    // An address that is no workspace's is a usage error; anything after it is a failure.
    if (auto usable = config::normalise_workspace(pair.workspace); !usable) {
        say(err, usable.error());
        return 2;
    }
    // The check above only settles the exit code; the address is passed on as it was typed, not in
    // its normalised form.
    auto started = pairing::start(home, pair.workspace, pair.name, "personal");
    if (!started) {
        say(err, started.error());
        return 1;
    }

    if (started->note) say(out, *started->note);
    say(out, "");
    say(out, fmt::format("Pair this computer with {}", started->workspace));
    say(out, "");
    say(out, fmt::format("    {}", started->code));
    say(out, "");
    say(out, "Enter the code in Vesparol under Integrations > Vesparol Helper, or open:");
    say(out, fmt::format("    {}", started->approve_url));
    say(out, "The code lasts 10 minutes.");
    say(out, "");
    // Declared at function level so that it outlives the wait and the run loop below: an opener
    // that ends during either is still reaped. With --no-browser it stays empty.
    std::optional<Opener> opener;
    if (!pair.no_browser) opener.emplace(started->approve_url);

    const std::string expired = "The code expired before anyone entered it. Run pair again for a new one.";
    // A workspace that stays out of reach is reported once, not at every look.
    bool failing = false;
    // Both callbacks share `failing` by reference, so the watcher must not outlive this call. Two
    // failed looks in a row print one line; after a recovery the next failure prints again.
    pairing::Watcher watcher{
        .poll_failed =
            [&](const std::string& failure) {
                if (!failing) context.wiring->say(fmt::format("{}. Still waiting.", failure));
                failing = true;
            },
        .poll_recovered = [&] { failing = false; },
    };
    // Blocks until the pairing is decided or the deadline from the context passes. Only Approved
    // leaves the switch; the other outcomes print their reason and return 1, so the code below can
    // rely on a finished pairing.
    auto waited = pairing::wait(*started, {context.timings.pair_poll, context.timings.pair_deadline}, watcher);
    switch (waited.kind) {
        case pairing::Waited::Kind::Approved:
            break;
        case pairing::Waited::Kind::FinishFailed:
            say(err, waited.text);
            return 1;
        case pairing::Waited::Kind::Expired:
        case pairing::Waited::Kind::Cancelled:
            say(err, expired);
            return 1;
    }
    // Refers into `waited`, which lives to the end of the function.
    const config::Config& config = waited.config;
    std::string owner = json::text_or_empty(waited.helper, "owner_name");
    if (owner.empty()) owner = "its owner";
    say(out, fmt::format("Paired with {} as {}, a {} helper of {}.", config.workspace, text::quoted(config.name),
                         config.mode, owner));
    say(out, fmt::format("Its actions go in {}", config::actions_folder(started->place, config).string()));
    if (pair.no_run) {
        say(out, "Start taking jobs with: vesparol-helper run");
        return 0;
    }
    // No workspace is named, so the loop serves all the pairings on this computer and not just the
    // new one.
    return run_all(home, std::nullopt, context);
}

// ---- status ----

void storage_lines(std::ostream& out, const Json& workspace_roots, const config::Config& config) {
    // Anything but an array prints no Storage lines at all, not even the label.
    if (!workspace_roots.is_array()) return;
    // `local` holds the roots that have a path on this system, with the configuration's own roots
    // taken into account, and `seen` the names among them that were found. A name missing from the
    // first has no path here; one missing only from the second has a path that is not there.
    auto local = roots::local_roots(workspace_roots, constants::kOs, config.roots);
    auto seen = roots::seen(local);
    bool first = true;
    for (const auto& item : workspace_roots) {
        // Entries without a text name are passed over, since the name is what ties an entry to the
        // local roots.
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
        std::string name = item["name"].get<std::string>();
        std::string line;
        auto root = std::find_if(local.begin(), local.end(), [&](const roots::Root& r) { return r.name == name; });
        if (root == local.end()) line = fmt::format("{}: no path for this system", name);
        else if (std::find(seen.begin(), seen.end(), name) != seen.end()) line = fmt::format("{} at {}", name, root->path);
        else line = fmt::format("{}: {} is not there", name, root->path);
        // The eleven spaces are as wide as the label "Storage    ", so further roots line up under
        // the first. `first` changes only after a printed line, so an entry passed over above
        // doesn't use up the label.
        say(out, fmt::format("{}{}", first ? "Storage    " : std::string(11, ' '), line));
        first = false;
    }
}

// What each workspace says of this helper, asked of every workspace at once before any
// block is printed, so ten workspaces take about as long as the slowest of them.
struct Paired {
    // Two layers: an empty optional means the workspace was never asked and `unknown` says why; a
    // filled one holds either the answer or the error the request ended with.
    std::optional<std::expected<api::Defined, api::ApiError>> answer;
    std::string unknown;  // why nothing was asked: the secret or the client failed
};

// `secrets` holds each place's secret as read, or why it could not be read.
std::vector<Paired> ask_paired(const std::vector<Placed>& places,
                               std::vector<std::expected<std::string, std::string>> secrets) {
    // The result has one entry for each place, in the same order, which status_command relies on
    // to index it beside its rows. `secrets` must be just as long, and its values are moved out
    // here.
    std::vector<Paired> paired(places.size());
    std::vector<api::Api> clients;
    // Maps each client back to its place. With three places of which the second has no secret,
    // this holds 0 and 2, so the answer at index 1 belongs to place 2.
    std::vector<std::size_t> asking;
    for (std::size_t i = 0; i < places.size(); ++i) {
        auto& secret = secrets[i];
        if (!secret) {
            paired[i].unknown = std::move(secret.error());
            continue;
        }
        auto client = api::Api::create(places[i].second.workspace, std::move(*secret));
        if (!client) {
            paired[i].unknown = client.error();
            continue;
        }
        clients.push_back(std::move(*client));
        asking.push_back(i);
    }
    // One call covers all clients, and its answers are matched to them by position.
    auto answers = api::Api::me_and_defined_all(clients);
    for (std::size_t k = 0; k < asking.size(); ++k) paired[asking[k]].answer = std::move(answers[k]);
    return paired;
}

// Storage and Online lines appear only when the workspace answered, because both are drawn from
// that answer.
void paired_lines(std::ostream& out, const Paired& paired, const config::Config& config) {
    if (!paired.answer) {
        say(out, fmt::format("Paired     unknown: {}", paired.unknown));
        return;
    }
    const auto& defined = *paired.answer;
    if (!defined) {
        // Only Unauthorized is taken as proof that the pairing is gone. Other errors, such as an
        // unreachable workspace, say nothing about it and are shown as unknown.
        if (defined.error().kind == api::ApiError::Kind::Unauthorized)
            say(out, "Paired     no: the workspace removed this helper");
        else
            say(out, fmt::format("Paired     unknown: {}", defined.error().text()));
        return;
    }
    const Json& helper = defined->helper;
    say(out, fmt::format("Paired     yes, a {} helper of {}", json::text_or_empty(helper, "mode"),
                         json::text_or_empty(helper, "owner_name")));
    // A missing field or one that isn't a true boolean counts as offline.
    bool online = helper.is_object() && helper.contains("online") && helper["online"] == true;
    say(out, fmt::format("Online     {}", online ? "yes" : "no (run `vesparol-helper run`)"));
    storage_lines(out, defined->roots, config);
}

// Reads everything local first, then asks the workspaces, then prints. An unreachable or revoked
// workspace is part of the report, so the code is still 0.
int status_command(const fs::path& home, const std::optional<std::string>& workspace, const Context& context) {
    auto places = listed(home, workspace, context);
    if (!places) return places.error();
    std::vector<std::expected<std::string, std::string>> secrets;
    std::vector<overview::Workspace> rows;
    std::vector<std::string> names;
    std::string service_status;
    // Fills the four variables above by reference, from another thread. This thread must leave
    // them alone until the join. Secrets and rows are pushed in the order of the places, so one
    // index fits them all.
    auto read_computer = [&] {
        auto now = status::now_seconds();
        for (const auto& [place, config] : *places) {
            secrets.push_back(config::read_secret(place, config));
            rows.push_back(overview::describe(place, config, now));
        }
        for (const auto& app : detected(home, computer_or_empty(home))) names.push_back(app.name);
        service_status = service::platform::status(context.system_host());
    };
    {
        // Loading the HTTP library takes longer than all the rest status reads from this
        // computer: another thread reads that meanwhile. The loading stays on this thread,
        // which so goes on to the requests without waiting to be woken.
        std::packaged_task<void()> reading(read_computer);
        // The task stores an exception thrown while reading, and get() rethrows it on this thread.
        // The join comes first because destroying a thread that is still joinable would end the
        // program.
        auto read = reading.get_future();
        std::thread reader = vesparol_common::thread::spawn(std::move(reading));
        (void)vesparol_common::http::prepare();
        reader.join();
        read.get();
    }
    auto paired = ask_paired(*places, std::move(secrets));

    // One write of the whole report rather than one for each of its lines.
    std::ostringstream out;
    // The same index picks the row and what its workspace answered.
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const auto& row = rows[index];
        const auto& config = row.config;
        if (index > 0) say(out, "");
        say(out, fmt::format("Workspace  {}", config.workspace));
        say(out, fmt::format("Helper     {} ({})", config.name, config.helper_id));
        say(out, fmt::format("Secret     kept in the {}", config.secret_store == "file" ? "workspace's folder" : "keychain"));
        paired_lines(out, paired[index], config);
        say(out, fmt::format("Actions    {}", row.actions_folder.string()));
    }
    say(out, "");
    say(out, fmt::format("Apps       {}", names.empty() ? std::string("none found") : fmt::format("{}", fmt::join(names, ", "))));
    say(out, fmt::format("Service    {}", service_status));
    context.output() << out.str() << std::flush;
    return 0;
}

// ---- apps ----

int apps_list(const fs::path& home, const Context& context) {
    std::ostream& out = context.output();
    config::Computer computer = computer_or_empty(home);
    // Apps taken off the list are added back for display, marked "removed", so that their ids can
    // be found and given to `apps restore`.
    auto found = run::with_hidden(detected(home, computer), computer.hidden_apps);
    for (const auto& app : found)
        say(out, fmt::format("{:<24} {:<28} {:<10} {}", app.id, app.name, app.hidden ? "removed" : app.source,
                             app.path));
    if (found.empty())
        say(out, fmt::format("No apps found. Add your own under \"apps\" in {}", (home / "config.json").string()));
    return 0;
}

int apps_add(const fs::path& home, const apps_cmd::Add& add, const Context& context) {
    // Without --name the file name loses its extension: /Applications/Unreal.app is called Unreal.
    // A path may hold bytes that aren't UTF-8, hence the conversion.
    std::string name = add.name ? *add.name : text::lossy_utf8(fs::path(add.path).stem().string());
    auto added = apps::add(home, name, add.path);
    if (!added) {
        say(context.errors(), added.error());
        return 1;
    }
    say(context.output(), fmt::format("Added {} as {}.", added->name, added->id));
    return 0;
}

int apps_remove(const fs::path& home, const std::string& id, const Context& context) {
    // A configuration that can't be read stops the command. Taken as empty, it would make an app
    // that was added here look like one that was merely detected.
    auto computer = config::load_computer(home);
    if (!computer) {
        say(context.errors(), computer.error());
        return 1;
    }
    std::expected<void, std::string> removed;
    // Decides between three cases in order. An app from the configuration is deleted from it; a
    // detected app is hidden by its path; text that matches no id but exists on disk is hidden as
    // a path. Anything else is refused.
    bool added_here = std::any_of(computer->apps.begin(), computer->apps.end(),
                                  [&](const config::ConfiguredApp& app) { return app.id == id; });
    std::error_code ec;
    if (added_here) {
        removed = apps::remove(home, id);
    } else if (auto path = listed_app_path(home, *computer, id)) {
        removed = apps::hide(home, *path);
    } else if (fs::exists(fs::symlink_status(id, ec))) {
        // Reached when the text names something on disk. symlink_status doesn't follow links, so a
        // link whose target is gone can still be hidden.
        removed = apps::hide(home, id);
    } else {
        removed = std::unexpected(
            fmt::format("This computer has no app called {}. See vesparol-helper apps list.", text::quoted(id)));
    }
    if (!removed) {
        say(context.errors(), removed.error());
        return 1;
    }
    say(context.output(), fmt::format("Removed {}.", id));
    return 0;
}

int apps_restore(const fs::path& home, const std::string& id, const Context& context) {
    // An id that detection doesn't list is passed on as it was typed, which is how a path works
    // here.
    std::string path = listed_app_path(home, computer_or_empty(home), id).value_or(id);
    auto restored = apps::restore(home, path);
    if (!restored) {
        say(context.errors(), restored.error());
        return 1;
    }
    say(context.output(), fmt::format("Put {} back.", id));
    return 0;
}

int apps_command(const fs::path& home, const cmd::Apps& command, const Context& context) {
    if (!command.command) return apps_list(home, context);
    return std::visit(
        [&](const auto& sub) -> int {
            using T = std::decay_t<decltype(sub)>;
            // The last branch takes whatever type is left, so a new subcommand needs its own
            // branch before it.
            if constexpr (std::is_same_v<T, apps_cmd::List>) return apps_list(home, context);
            else if constexpr (std::is_same_v<T, apps_cmd::Add>) return apps_add(home, sub, context);
            else if constexpr (std::is_same_v<T, apps_cmd::Remove>) return apps_remove(home, sub.id, context);
            else return apps_restore(home, sub.id, context);
        },
        *command.command);
}

// ---- actions ----

int actions_command(const fs::path& home, const std::optional<std::string>& workspace, const Context& context) {
    // A failure in one workspace doesn't stop the others: it sets the code to 1 and the loop goes
    // on. Actions go to the output and problems to the error stream, so the list can be piped
    // without them.
    auto places = listed(home, workspace, context);
    if (!places) return places.error();
    std::ostream& out = context.output();
    std::ostream& err = context.errors();
    config::Computer computer = computer_or_empty(home);
    int code = 0;
    bool several = places->size() > 1;
    bool first = true;
    for (const auto& [place, config] : *places) {
        if (several) {
            if (!first) say(out, "");
            say(out, config.workspace);
        }
        // Cleared before the listing can fail, so the blank line between workspaces stays in place
        // after a failed one.
        first = false;
        auto listed_actions = actions::listing(place, config, computer);
        if (!listed_actions) {
            say(err, listed_actions.error());
            code = 1;
            continue;
        }
        for (const auto& action : listed_actions->actions)
            say(out, fmt::format("{:<24} {:<32} {:<6} {:<10} {}", action.id, action.name, action.applies_to,
                                 action.interpreter, action.file));
        // The hint is for an empty folder only. When files were skipped, the lines below explain
        // the missing actions better.
        if (listed_actions->actions.empty() && listed_actions->skipped.empty())
            say(out, fmt::format("No actions yet. Put Python files that use `import vesparol` in {}",
                                 listed_actions->folder.string()));
        for (const auto& skipped : listed_actions->skipped) {
            say(err, fmt::format("Skipped {}: {}", skipped.file.empty() ? "the actions folder" : skipped.file,
                                 skipped.error));
            code = 1;
        }
    }
    return code;
}

// ---- rename and unpair ----

int rename_command(const fs::path& home, const std::optional<std::string>& workspace, const cmd::Rename& command,
                   const Context& context) {
    // one() has printed the reason for any failure, so only its code is passed on.
    auto chosen = one(home, workspace, context);
    if (!chosen) return chosen.error();
    auto renamed = vesparol_helper::rename(chosen->place, command.name);
    if (!renamed) {
        say(context.errors(), renamed.error());
        return 1;
    }
    say(context.output(), fmt::format("This computer is now {}.", *renamed));
    return 0;
}

int unpair_command(const fs::path& home, const std::optional<std::string>& workspace, const Context& context) {
    // Nothing paired means nothing to undo.
    if (config::paired(home).empty()) {
        say(context.output(), kNotPaired);
        return 0;
    }
    // Uses find rather than one(), so a secret that can't be read doesn't end the command at this
    // point.
    auto found = config::find(home, workspace);
    if (!found) {
        say(context.errors(), found.error());
        return 2;
    }
    auto unpaired = pairing::unpair(found->first);
    if (!unpaired) {
        say(context.errors(), unpaired.error());
        return 1;
    }
    // A successful unpair may still carry a remark. It goes to the error stream and leaves the
    // code at 0.
    if (*unpaired) say(context.errors(), **unpaired);
    say(context.output(), fmt::format("This computer is no longer paired with {}.", found->second.workspace));
    return 0;
}

// Pairs each command type with its function. The last branch takes the type left over, so a new
// command needs a branch before it. Only `service` is told whether the home folder was chosen
// explicitly.
int dispatch(const Cli& cli, const fs::path& home, bool home_explicit, const Context& context) {
    return std::visit(
        [&](const auto& command) -> int {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, cmd::Pair>) return pair_command(home, command, context);
            else if constexpr (std::is_same_v<T, cmd::Run>) return run_all(home, cli.workspace, context);
            else if constexpr (std::is_same_v<T, cmd::Status>) return status_command(home, cli.workspace, context);
            else if constexpr (std::is_same_v<T, cmd::Apps>) return apps_command(home, command, context);
            else if constexpr (std::is_same_v<T, cmd::Actions>) return actions_command(home, cli.workspace, context);
            else if constexpr (std::is_same_v<T, cmd::Rename>) return rename_command(home, cli.workspace, command, context);
            else if constexpr (std::is_same_v<T, cmd::Unpair>) return unpair_command(home, cli.workspace, context);
            else if constexpr (std::is_same_v<T, cmd::Update>) return detail::update_command(home, command, context);
            else if constexpr (std::is_same_v<T, cmd::Service>)
                return detail::service_command(command, home_explicit, context);
            else return detail::agents_command(home, cli.workspace, command, context);
        },
        cli.command);
}

}  // namespace

// ---- start-up ----

int execute(const Cli& cli, const Context& context) {
    bool home_explicit = cli.home.has_value() || std::getenv(constants::kHomeEnv) != nullptr;
    if (cli.managed) set_managed();
    // Set before config::home() is called and before the command starts threads or programs.
    // Overwriting makes the option win over a value already in the environment, and child
    // processes inherit it.
    if (cli.home) ::setenv(constants::kHomeEnv, cli.home->c_str(), 1);
    fs::path home = config::home();
    // A failed move is reported, but the command still runs.
    if (auto moved = config::migrate(home); !moved)
        say(context.errors(),
            fmt::format("Could not move this helper's pairing to its workspace's folder: {}", moved.error()));
    return clamp_code(dispatch(cli, home, home_explicit, context));
}

// Parsing ends either in a command or in a finished text with its exit code, as for help, version
// and refusals. In the second case nothing is set up: the home folder is not looked at and no
// pairing is moved.
int main(std::span<const std::string> args, const Context& context) {
    auto parsed = parse(args);
    if (auto* stop = std::get_if<Stop>(&parsed)) {
        std::ostream& stream = stop->to_stderr() ? context.errors() : context.output();
        stream << stop->text;
        stream.flush();
        return stop->code;
    }
    return execute(std::get<Cli>(parsed), context);
}

}  // namespace vesparol_helper::cli
