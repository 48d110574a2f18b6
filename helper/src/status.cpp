/*
 * Keeps a JSON record of the helper's state in each place folder, and a lock file that shows which
 * process has the place. A Reporter owns the record in memory: each operation edits it under a
 * lock, then writes a copy to disk unless another live process holds the folder. Reading is
 * strict, and a record counts as live only while its time stamp is fresh, so a quiet Reporter has
 * to be touched regularly. The change functions build edits for Reporter::update to apply.
 * mark_stopped works on the file directly, and once the stop flag is set a Reporter writes nothing
 * but a stopped record.
 */
#include "src/status.hpp"

#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "src/agents.hpp"
#include "src/config.hpp"
#include "src/constants.hpp"

namespace vesparol_helper::status {

namespace json = vesparol_common::json;
namespace files = vesparol_common::files;

namespace {

// The limit is exclusive: a record 45 seconds old is live, one of 46 is not. The interval at which
// a Reporter is touched and writes has to stay below it.
constexpr std::uint64_t kLiveForSeconds = 46;
constexpr std::size_t kMaxJobs = 20;
constexpr const char* kFileName = "status.json";

std::uint32_t this_pid() { return static_cast<std::uint32_t>(::getpid()); }

// ---- strict reading ----
// Each reader leaves `out` alone when an optional key is missing (the record's default
// stands) and answers false when a key is wrong in any way.

bool read_text(const Json& object, const char* key, std::string& out, bool required) {
    auto it = object.find(key);
    if (it == object.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Accepts whole numbers that fit the field's own type, so one reader serves fields of different
// widths.
template <class Unsigned>
bool read_unsigned(const Json& object, const char* key, Unsigned& out, bool required) {
    auto it = object.find(key);
    if (it == object.end()) return !required;
    constexpr std::uint64_t max = std::numeric_limits<Unsigned>::max();
    std::uint64_t value = 0;
    if (it->is_number_unsigned()) {
        value = it->get<std::uint64_t>();
    } else if (it->is_number_integer()) {
        // The parser keeps non-negative numbers unsigned; a signed one here is "-0" at best.
        std::int64_t signed_value = it->get<std::int64_t>();
        if (signed_value < 0) return false;
        value = static_cast<std::uint64_t>(signed_value);
    } else {
        return false;  // texts, fractions and numbers beyond 64 bits alike
    }
    // Without this check the cast would wrap: 4294967296 in a 32-bit field would become 0.
    if (value > max) return false;
    out = static_cast<Unsigned>(value);
    return true;
}

// The key is required here. A wrong item leaves out partly filled, which does no harm because
// from_json then drops the whole record.
bool read_text_list(const Json& object, const char* key, std::vector<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return false;
    out.clear();
    for (const auto& item : *it) {
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

// One bad row refuses the whole list. Each row starts as a fresh Row, so an optional key missing
// from one item cannot pick up the value of the item before.
template <class Row, class ReadRow>
bool read_rows(const Json& object, const char* key, std::vector<Row>& out, bool required, ReadRow read_row) {
    auto it = object.find(key);
    if (it == object.end()) return !required;
    if (!it->is_array()) return false;
    out.clear();
    for (const auto& item : *it) {
        if (!item.is_object()) return false;
        Row row;
        if (!read_row(item, row)) return false;
        out.push_back(std::move(row));
    }
    return true;
}

// The error is optional because to_json leaves it out when it is empty. The icon of an app works
// the same way.
bool read_job(const Json& o, Job& job) {
    return read_text(o, "id", job.id, true) && read_text(o, "title", job.title, true) &&
           read_text(o, "status", job.status, true) && read_text(o, "asked_by", job.asked_by, true) &&
           read_unsigned(o, "at", job.at, true) && read_text(o, "error", job.error, false);
}

bool read_app(const Json& o, StatusApp& app) {
    return read_text(o, "id", app.id, true) && read_text(o, "name", app.name, true) &&
           read_text(o, "path", app.path, true) && read_text(o, "source", app.source, true) &&
           read_text(o, "icon", app.icon, false);
}

// A missing key and null both mean no agents block and are accepted; any other value that is not
// an object fails the record. The block is filled in a local and moved out only when complete.
bool read_agents(const Json& object, std::optional<AgentsStatus>& out) {
    auto it = object.find("agents");
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_object()) return false;
    AgentsStatus agents;
    const Json& o = *it;
    if (!(read_text(o, "state", agents.state, true) && read_text(o, "reason", agents.reason, false) &&
          read_text(o, "message", agents.message, false) && read_unsigned(o, "tasks", agents.tasks, false) &&
          read_text(o, "device", agents.device, false)))
        return false;
    out = std::move(agents);
    return true;
}

}  // namespace

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t now_seconds() {
    auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

bool Status::live(std::uint64_t now) const {
    // A stopped record, or one with an unknown state, is not live however fresh it is.
    if (state != "online" && state != "offline" && state != "starting") return false;
    // A time stamp ahead of now counts as age 0, since the unsigned subtraction would wrap: with
    // now 100 and updated 105 the record is live.
    std::uint64_t age = now > updated ? now - updated : 0;
    return age < kLiveForSeconds;
}

bool Status::live() const { return live(now_seconds()); }

// Has to stay in step with from_json: a key that is required there must be written here even when
// its value is empty. Only icon, error and agents are left out when there is nothing to say.
Json to_json(const Status& status) {
    Json app_list = Json::array();
    for (const auto& app : status.app_list) {
        Json row = {{"id", app.id}, {"name", app.name}, {"path", app.path}, {"source", app.source}};
        if (!app.icon.empty()) row["icon"] = app.icon;
        app_list.push_back(std::move(row));
    }
    Json jobs = Json::array();
    for (const auto& job : status.jobs) {
        Json row = {{"id", job.id}, {"title", job.title}, {"status", job.status}, {"asked_by", job.asked_by},
                    {"at", job.at}};
        if (!job.error.empty()) row["error"] = job.error;
        jobs.push_back(std::move(row));
    }
    Json out = Json::object();
    out["state"] = status.state;
    out["name"] = status.name;
    out["mode"] = status.mode;
    out["workspace"] = status.workspace;
    out["version"] = status.version;
    out["apps"] = status.apps;
    out["app_list"] = std::move(app_list);
    out["actions"] = status.actions;
    out["roots"] = status.roots;
    out["jobs"] = std::move(jobs);
    out["message"] = status.message;
    if (status.agents) {
        const AgentsStatus& a = *status.agents;
        out["agents"] = {{"state", a.state},
                         {"reason", a.reason},
                         {"message", a.message},
                         {"tasks", a.tasks},
                         {"device", a.device}};
    }
    out["pid"] = status.pid;
    out["updated"] = status.updated;
    return out;
}

std::optional<Status> from_json(const Json& value) {
    // The positional (array) form of the record is refused: nothing ever writes it.
    if (!value.is_object()) return std::nullopt;
    Status s;
    // The chain stops at the first wrong key. Keys that are not asked for are ignored, so a record
    // with additional ones still reads.
    bool ok = read_text(value, "state", s.state, true) && read_text(value, "name", s.name, true) &&
              read_text(value, "mode", s.mode, true) && read_text(value, "workspace", s.workspace, true) &&
              read_text(value, "version", s.version, true) && read_text_list(value, "apps", s.apps) &&
              read_rows(value, "app_list", s.app_list, false, read_app) &&
              read_text_list(value, "actions", s.actions) && read_text_list(value, "roots", s.roots) &&
              read_rows(value, "jobs", s.jobs, true, read_job) && read_text(value, "message", s.message, true) &&
              read_agents(value, s.agents) && read_unsigned(value, "pid", s.pid, true) &&
              read_unsigned(value, "updated", s.updated, true);
    if (!ok) return std::nullopt;
    return s;
}

// A missing file, bytes that are not UTF-8, broken JSON and a wrong shape all give none, and the
// caller cannot tell them apart.
std::optional<Status> read(const fs::path& folder) {
    auto text = files::read(folder / kFileName);
    if (!text || !vesparol_common::text::valid_utf8(*text)) return std::nullopt;
    auto value = json::parse_strict(*text);
    if (!value) return std::nullopt;
    return from_json(*value);
}

bool save(const fs::path& folder, const Status& status, bool make_folder) {
    std::string text;
    // An exception from building the text becomes false here. Reporter::write is noexcept, so
    // letting it through would end the process.
    try {
        text = json::pretty(to_json(status));
    } catch (const std::exception&) {
        return false;
    }
    // The result is dropped because the write below decides the answer.
    if (make_folder) (void)files::create_dirs(folder);
    // write_atomic stages under a name of its own (pid and counter), so saves from
    // several threads or processes never write into one another's temporary file.
    return files::write_atomic(folder / kFileName, text).has_value();
}

// Answers the record of another process that still seems to hold the folder. Both tests are
// needed: a crash leaves a fresh record whose process is gone, and an old record may carry a pid
// that the system has since given to another program.
std::optional<Status> held_elsewhere(const fs::path& folder, std::uint64_t now) {
    auto status = read(folder);
    if (!status || status->pid == this_pid() || !status->live(now)) return std::nullopt;
    if (!files::process_alive(status->pid)) return std::nullopt;
    return status;
}

// ---- the place's lock ----

namespace {

// Answers 0 when no pid can be told: an empty file, as when the holder has locked it but not yet
// written, text without leading digits, or a number beyond 32 bits. Reading one byte less than the
// zeroed buffer keeps the text terminated for strtoul.
std::uint32_t pid_in(int fd) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(buf, &end, 10);
    return value <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(value) : 0;
}

int open_lock_file(const fs::path& folder, int flags) {
    int fd;
    // O_CLOEXEC matters for the lock: a program started by the helper would otherwise inherit the
    // descriptor and could keep the lock after the helper has ended. O_NOFOLLOW refuses a symbolic
    // link under the lock's name. The mode applies only when O_CREAT is passed.
    do fd = ::open((folder / kLockFileName).c_str(), flags | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0644);
    while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

// The kernel's flock is the lock, not the existence of the file. It ends with the process even
// after a crash, so a file left behind does not block the next start. LOCK_NB makes a taken lock
// an immediate refusal instead of a wait.
std::expected<PlaceLock, LockRefusal> PlaceLock::take(const fs::path& folder) {
    int fd = open_lock_file(folder, O_CREAT);
    if (fd < 0)
        return std::unexpected(LockRefusal{false, 0,
                                           fmt::format("could not open {}: {}", (folder / kLockFileName).string(),
                                                       files::error_text(errno))});
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because reading the pid and closing the file may change errno.
        int err = errno;
        // The first field is true only when someone else holds the lock; any other failure of
        // flock sets it to false.
        LockRefusal refusal{err == EWOULDBLOCK, pid_in(fd),
                            fmt::format("could not lock {}: {}", (folder / kLockFileName).string(),
                                        files::error_text(err))};
        ::close(fd);
        return std::unexpected(std::move(refusal));
    }
    std::string pid = std::to_string(this_pid());
    // The pid only tells others who holds the lock, so failing to write it does not undo the lock.
    // The file is emptied first because a shorter pid would leave old digits: 678 written over
    // 12345 would read as 67845.
    if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, pid.data(), pid.size(), 0);
    return PlaceLock(fd);
}

PlaceLock::~PlaceLock() {
    // Closing the descriptor releases the lock. The file itself stays in the folder.
    if (fd_ >= 0) ::close(fd_);
}

// Opens without O_CREAT, so asking does not create a lock file, and a folder without one counts as
// free. If the lock can be taken it is given back by the close. A PlaceLock held by this same
// process also answers true, since flock treats each open of the file separately.
bool locked_elsewhere(const fs::path& folder) {
    int fd = open_lock_file(folder, 0);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Changes the record only if this process wrote it, so another helper's state is left alone. A
// stopped record is no longer live at once, without waiting for its time stamp to age.
void mark_stopped(const fs::path& folder) {
    auto status = read(folder);
    if (!status || status->pid != this_pid()) return;
    status->state = "stopped";
    status->updated = now_seconds();
    (void)save(folder, *status, false);
}

// Safe to run over every place in the home, as places recorded by other processes are passed over
// by the pid check.
void mark_all_stopped(const fs::path& home) {
    for (const auto& place : config::places(home)) mark_stopped(place.dir);
}

// ---- changes ----

namespace change {

namespace {
// The returned change owns its lists and copies them into the record, so it does not depend on the
// caller's offer and can be applied more than once. Unless online is set, the state and message
// stay as they are.
Change offer_lists(Offered offer, bool online) {
    return [online, lists = std::move(offer)](Status& s) {
        if (online) {
            s.state = "online";
            s.message.clear();
        }
        s.apps = lists.apps;
        s.app_list = lists.app_list;
        s.actions = lists.actions;
        s.roots = lists.roots;
    };
}
}  // namespace

Change online_with_offer(Offered offer) { return offer_lists(std::move(offer), true); }

Change offer(Offered offer) { return offer_lists(std::move(offer), false); }

// Both texts are taken out now, so the change holds no reference to the JSON object it was made
// from.
Change name_and_mode(const Json& helper) {
    return [name = json::text_or_empty(helper, "name"), mode = json::text_or_empty(helper, "mode")](Status& s) {
        s.name = name;
        s.mode = mode;
    };
}

Change name(std::string name) {
    return [name = std::move(name)](Status& s) { s.name = name; };
}

// The agents block is built once, when the change is made, and replaces the former block as a
// whole, so nothing from an earlier state remains.
Change agents_waiting(std::string reason, std::string device) {
    return [agents = agents::waiting_status(reason, device)](Status& s) { s.agents = agents; };
}

Change agents_without_tools(std::string device) { return agents_waiting("no_tools", std::move(device)); }

Change agents_running(std::uint32_t tasks, std::string device) {
    return [agents = AgentsStatus{"running", "", "", tasks, std::move(device)}](Status& s) { s.agents = agents; };
}

// An error is shown as the state "waiting" with the reason "error"; the failure goes into the
// message and the task count is 0.
Change agents_error(std::string failure, std::string device) {
    return [agents = AgentsStatus{"waiting", "error", std::move(failure), 0, std::move(device)}](Status& s) {
        s.agents = agents;
    };
}

}  // namespace change

// ---- reporter ----

Reporter::Reporter(fs::path folder, Status initial, std::shared_ptr<const std::atomic<bool>> stop, Timings timings,
                   Clocks clocks)
    : folder_(std::move(folder)),
      stop_(std::move(stop)),
      timings_(timings),
      clocks_(std::move(clocks)),
      pid_(this_pid()),
      status_(std::move(initial)) {
    // Whatever the initial record says, pid and version are those of this process. The pid matters
    // most, because held_elsewhere and mark_stopped use it to tell whose record it is.
    status_.pid = pid_;
    status_.version = constants::kVersion;
    // Set before the first write because that write may be skipped, and touch needs a starting
    // point to measure from.
    last_write_ = clocks_.monotonic();
    write();
}

// Every public operation is noexcept: a failure inside a locked section ends the process
// rather than leave a half-edited record behind.

void Reporter::write() noexcept {
    // Held from the copy to the rename: a copy taken later is always saved later.
    std::lock_guard writing(write_lock_);
    // The snapshot takes record_lock_ for the copy alone, so a slow disk does not hold up edits.
    // Callers must have released record_lock_ before they come here, or this would deadlock.
    Status copy = snapshot();
    // After the stop flag is set, a late job or state change must not replace a stopped record
    // with a live one.
    if (stop_ && stop_->load() && copy.state != "stopped") return;
    if (held_elsewhere(folder_, clocks_.wall())) return;
    // Only the copy gets the new time; the record in memory keeps its old one.
    copy.updated = clocks_.wall();
    // A loop never brings back a place folder that an unpairing removed.
    if (!save(folder_, copy, false)) return;
    // Reached only after a successful save. A skipped or failed write leaves the old time, so the
    // next touch that is due tries again.
    std::lock_guard lock(last_write_lock_);
    last_write_ = clocks_.monotonic();
}

// Refreshes the time stamp of a record that has had no recent change. The monotonic clock is used
// so that setting the computer's clock does not disturb the interval. The lock ends before write,
// which takes the same one.
void Reporter::touch() noexcept {
    std::chrono::steady_clock::duration elapsed;
    {
        std::lock_guard lock(last_write_lock_);
        elapsed = clocks_.monotonic() - last_write_;
    }
    if (elapsed >= timings_.touch_every) write();
}

// The change runs with record_lock_ held, so it must not call back into this Reporter. Edits from
// several threads follow one another, and each is written after the lock is released.
void Reporter::update(const Change& change) noexcept {
    {
        std::lock_guard lock(record_lock_);
        change(status_);
    }
    write();
}

Status Reporter::snapshot() const noexcept {
    std::lock_guard lock(record_lock_);
    return status_;
}

void Reporter::job_started(std::string_view id, std::string_view title, std::string_view asked_by) noexcept {
    Job row{std::string(id), std::string(title), "running", std::string(asked_by), clocks_.wall(), ""};
    {
        std::lock_guard lock(record_lock_);
        // The newest job goes first, so cutting the list at its end drops the oldest: a
        // twenty-first job pushes out the first.
        status_.jobs.insert(status_.jobs.begin(), std::move(row));
        if (status_.jobs.size() > kMaxJobs) status_.jobs.resize(kMaxJobs);
    }
    write();
}

void Reporter::job_ended(std::string_view id, std::optional<std::string_view> error) noexcept {
    std::uint64_t now = clocks_.wall();
    {
        std::lock_guard lock(record_lock_);
        for (auto& row : status_.jobs) {
            // With the newest first, a repeated id matches its latest job. A job that has already
            // dropped off the list matches nothing, and the record is just written again.
            if (row.id != id) continue;
            row.status = error ? "failed" : "done";
            row.error = error ? std::string(*error) : std::string();
            // The time of the start is replaced by the time of the end.
            row.at = now;
            break;
        }
    }
    write();
}

// State and message change under one lock, so no snapshot shows a new state with the old message.
// An empty message clears the former one.
void Reporter::set_state(std::string_view state, std::string_view message) noexcept {
    {
        std::lock_guard lock(record_lock_);
        status_.state = state;
        status_.message = message;
    }
    write();
}

}  // namespace vesparol_helper::status
