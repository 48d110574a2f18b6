/*
 * Holds the update module's rules and its process-wide state: which offered release is acceptable,
 * which version counts as newer, whether the running bundle can be updated, and what the window is
 * told. An offer is first parsed and filtered, then its version is compared with the running,
 * placed and on-disk ones. What must outlast the process goes into a small JSON note, changed
 * under one lock; the rest lives in a single state object whose parts have their own mutexes. The
 * start version and the update capability are looked up once and then remembered, so the first
 * call fixes the answer.
 */
#include "src/update.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <unistd.h>

#include "common/files.hpp"
#include "common/proc.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "src/config.hpp"
#include "src/constants.hpp"
#include "common/system.hpp"
#include "src/update/internal.hpp"

#ifndef VESPAROL_RELEASE_PUBLIC_KEY
#error "VESPAROL_RELEASE_PUBLIC_KEY must name the minisign public key that signs the releases"
#endif

namespace vesparol_helper::update {

namespace system = vesparol_common::system;

namespace json = vesparol_common::json;
namespace text = vesparol_common::text;
namespace files = vesparol_common::files;

namespace {

// ---- process-wide state ----

struct PersonsCheck {
    // Empty when there is no failure to show; a new check clears it.
    std::string failed;
    bool checking = false;
    // Once set, it stays set for the life of the process; a new check does not clear it.
    bool restart_asked = false;
};

// Each group of fields has its own mutex, so a slow first lookup of one, such as a codesign run,
// does not hold up readers of another. No code here holds two of these at once, which rules out a
// deadlock between them; keep it so.
struct State {
    std::mutex started_mutex;
    // Tells "looked and found no version" from "not looked yet"; the empty optional alone could
    // mean either.
    bool started_known = false;
    std::optional<std::string> started_as;

    std::mutex placed_mutex;
    // Empty until a swap has placed a version.
    std::string placed;

    std::mutex check_mutex;
    PersonsCheck check;

    std::mutex here_mutex;
    std::optional<bool> updates_here;
};

State& state() {
    static State instance;
    return instance;
}

// ---- versions ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view first_word(std::string_view s) {
    auto all = detail::words(s);
    return all.empty() ? std::string_view{} : all.front();
}

// A version in comparable form. The identifiers are views into the text it was made from, so a key
// must not outlive that text.
struct VersionKey {
    std::vector<std::uint64_t> numbers;
    bool prerelease = false;
    std::vector<std::string_view> identifiers;
};

// Reads the first word only and drops build metadata after "+": "v1.2.3-beta.4+x" gives the
// numbers 1, 2, 3 and the identifiers "beta" and "4".
VersionKey key_of(std::string_view version) {
    std::string_view word = first_word(version);
    word = word.substr(0, word.find('+'));

    VersionKey key;
    // A pre-release begins at the first "-" that follows a digit ("1.2.3-beta.4").
    std::string_view core = word;
    // Starts at 1 because it looks one character back. In "helper-1.2" the "-" follows a letter,
    // so this is no pre-release and the numbers are 1 and 2.
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (word[i] == '-' && is_digit(word[i - 1])) {
            core = word.substr(0, i);
            key.prerelease = true;
            std::string_view rest = word.substr(i + 1);
            while (true) {
                auto dot = rest.find('.');
                key.identifiers.push_back(rest.substr(0, dot));
                if (dot == std::string_view::npos) break;
                rest.remove_prefix(dot + 1);
            }
            break;
        }
    }

    std::size_t pieces = 0;
    // Collects up to four runs of digits and skips whatever stands between them, so a leading "v"
    // does no harm.
    for (std::size_t i = 0; i < core.size() && pieces < 4;) {
        if (!is_digit(core[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < core.size() && is_digit(core[end])) ++end;
        ++pieces;
        std::uint64_t value = 0;
        bool fits = true;
        for (std::size_t j = i; j < end && fits; ++j) {
            auto digit = static_cast<std::uint64_t>(core[j] - '0');
            // Tests before multiplying whether value * 10 + digit would still fit in 64 bits; a
            // run that does not fit adds no number.
            if (value > (UINT64_MAX - digit) / 10) fits = false;
            else value = value * 10 + digit;
        }
        if (fits) key.numbers.push_back(value);
        i = end;
    }
    return key;
}

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Pre-release identifiers in the order of semantic versioning: numbers numerically and
// below words, words by their bytes, and a shorter list below a longer one it begins.
int compare_identifiers(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool an = all_digits(a[i]), bn = all_digits(b[i]);
        if (an && bn) {
            // Numbers are compared as text, so their length has no limit: without leading zeros
            // the longer one is larger ("9" is below "10"), and equal lengths compare by bytes.
            // The min covers a text of zeros only, which becomes empty and so sorts below "1".
            std::string_view x = a[i].substr(std::min(a[i].find_first_not_of('0'), a[i].size()));
            std::string_view y = b[i].substr(std::min(b[i].find_first_not_of('0'), b[i].size()));
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
        } else if (an != bn) {
            return an ? -1 : 1;
        } else if (int c = a[i].compare(b[i]); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool loopback_http(const std::string& address) {
    if (!address.starts_with("http://")) return false;
    auto parsed = vesparol_common::url::parse(address);
    if (!parsed || parsed->scheme() != "http") return false;
    // The host comes from the parsed address and is compared whole, so a longer name that merely
    // begins with "localhost" does not match.
    std::string host = parsed->hostname();
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// ---- the note ----

fs::path note_path(const fs::path& home) { return home / NOTE_FILE; }

// Every change of the note in this process is one read-change-write under this lock, so
// the watchers of several places never drop each other's members.
std::mutex& note_lock() {
    static std::mutex lock;
    return lock;
}

void save_note(const fs::path& home, const Json& note) {
    fs::path path = note_path(home);
    // An empty note is stored as no file at all; reading a missing file gives an empty object
    // again, so both mean the same.
    if (note.is_object() && note.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
        return;
    }
    // The note only informs the window; a note that cannot be written is left as it was.
    (void)files::write_atomic(path, json::compact(note));
}

template <typename Change>
void change_note(const fs::path& home, Change change) {
    // Held over reading, changing and saving. The mutex is not recursive, so `change` must not
    // change the note itself through this function.
    std::lock_guard lock(note_lock());
    Json note = read_note(home);
    // Valid JSON of another type, such as a list, is left untouched, while a missing or unreadable
    // note arrives here as an empty object and is written anew.
    if (!note.is_object()) return;
    change(note);
    save_note(home, note);
}

// Finding the target may run codesign, so the answer is kept for the process. The lock is held
// during the first lookup, and other callers wait for it instead of starting their own. Later
// calls ignore their path.
bool updates_here(const fs::path& executable) {
    State& s = state();
    std::lock_guard lock(s.here_mutex);
    if (!s.updates_here) s.updates_here = Target::of(executable).has_value();
    return *s.updates_here;
}

}  // namespace

// ---- trust and releases ----

const Trust& Trust::built_in() {
    static const Trust trust{VESPAROL_RELEASE_PUBLIC_KEY, false};
    return trust;
}

// Gives a release only if every field passes; a missing, mistyped or unsuitable one gives nothing,
// without saying which it was.
std::optional<Release> Release::from(const Json& answer, std::string_view kind, const Trust& trust) {
    if (!answer.is_object()) return std::nullopt;
    auto offer = answer.find("update");
    if (offer == answer.end() || !offer->is_object()) return std::nullopt;

    auto version = offer->find("version");
    if (version == offer->end() || !version->is_string()) return std::nullopt;

    // Only TLS downloads are trusted; plain http reaches a loopback test server only.
    std::string url = json::text_or_empty(*offer, "url");
    bool secure = url.starts_with("https://") && url.size() > std::string_view("https://").size();
    if (!secure && !(trust.loopback_http && loopback_http(url))) return std::nullopt;

    // Lower-cased before the test, so upper-case digits are accepted and a stored digest always
    // has 64 lower-case hex digits, the 32 bytes of a SHA-256.
    std::string sha256 = text::to_lower_ascii(json::text_or_empty(*offer, "sha256"));
    bool hex = std::all_of(sha256.begin(), sha256.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (sha256.size() != 64 || !hex) return std::nullopt;

    // A release that names no kind is a bare program, never an application bundle.
    auto offered_kind = offer->find("kind");
    if (offered_kind != offer->end() && offered_kind->is_string()) {
        if (offered_kind->get_ref<const std::string&>() != kind) return std::nullopt;
    } else if (kind != "binary") {
        return std::nullopt;
    }

    return Release{version->get<std::string>(), std::string(kind), std::move(url), std::move(sha256)};
}

// ---- versions ----

bool newer(std::string_view current, std::string_view candidate) {
    VersionKey a = key_of(current), b = key_of(candidate);
    // The lists compare number by number, so 1.10 is newer than 1.9. A text without digits has an
    // empty list and is older than anything with a number.
    if (a.numbers != b.numbers) return a.numbers < b.numbers;
    // With equal numbers a pre-release comes before its release: from "1.2.3-beta.4" to "1.2.3" is
    // newer, the other way round is not.
    if (a.prerelease != b.prerelease) return a.prerelease;
    if (!a.prerelease) return false;
    return compare_identifiers(a.identifiers, b.identifiers) < 0;
}

bool wanted(const fs::path& executable, std::string_view version) {
    // The version must beat the running build, the one already placed and the one on disk. With
    // 1.2 running and 1.3 placed, an offer of 1.3 is refused. A missing version is compared as
    // empty text and so does not stand in the way of a numbered one. The check that reads a file
    // comes last.
    if (!newer(constants::kVersion, version)) return false;
    if (!newer(placed(), version)) return false;
    return newer(detail::bundle_version_of(executable).value_or(""), version);
}

// ---- bundles and signatures ----

std::optional<fs::path> app_of(const fs::path& path) {
    // Works on the path's text alone and does not touch the disk: /A/X.app/Contents/MacOS/helper
    // gives /A/X.app.
    fs::path macos = path.parent_path();
    if (macos.filename() != "MacOS") return std::nullopt;
    fs::path contents = macos.parent_path();
    if (contents.filename() != "Contents") return std::nullopt;
    fs::path app = contents.parent_path();
    if (app.extension() != ".app") return std::nullopt;
    return app;
}

std::optional<std::string> app_version(const fs::path& bundle) {
    auto content = files::read(bundle / "Contents" / "Info.plist");
    // The search below works on the XML form as plain text; a binary plist has no such tags and
    // gives no version.
    if (!content || !text::valid_utf8(*content)) return std::nullopt;
    std::string_view plist = *content;

    constexpr std::string_view kKey = "<key>CFBundleShortVersionString</key>";
    auto key = plist.find(kKey);
    if (key == std::string_view::npos) return std::nullopt;
    std::string_view after = plist.substr(key + kKey.size());
    // Each cut keeps the search from running on into later entries: first at a repeat of the key,
    // then at the next opening tag, then at the closing one. From "<string> 1.4.0 </string>" the
    // trimmed result is "1.4.0".
    after = after.substr(0, after.find(kKey));

    constexpr std::string_view kOpen = "<string>";
    auto open = after.find(kOpen);
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view value = after.substr(open + kOpen.size());
    value = value.substr(0, value.find(kOpen));
    value = value.substr(0, value.find("</string>"));

    std::string version = text::trim(value);
    if (version.empty()) return std::nullopt;
    return version;
}

std::optional<std::string> signature_line(const fs::path& path, std::string_view prefix) {
    vesparol_common::proc::Command command;
    command.program = system::programs().codesign;
    command.args = {"-dv", "--verbose=2", path.string()};
    // codesign writes these details to standard error, so that is the stream read below.
    command.capture_stdout = false;
    auto output = vesparol_common::proc::run(command);
    if (!output) return std::nullopt;

    std::string err = text::lossy_utf8(output->err);
    for (std::string_view line : detail::lines_of(err)) {
        if (!line.starts_with(prefix)) continue;
        std::string value = text::trim(line.substr(prefix.size()));
        // codesign prints "not set" for a signature without a team, as with ad hoc signing; this
        // counts as having no value. The first line with the prefix decides.
        if (value.empty() || value == "not set") return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::optional<Target> Target::of(const fs::path& executable) {
    auto app = app_of(executable);
    if (!app) return std::nullopt;
    // A disk image or another volume: what runs there is not the installed copy.
    auto part = app->begin();
    // A path's first element is its root, so the second is compared: /Volumes/Disk/X.app is
    // refused. The order of the conditions keeps the iterator from being read at the end.
    if (part != app->end() && *part == "/" && ++part != app->end() && *part == "Volumes") return std::nullopt;
    // macOS may run a quarantined application from a temporary read-only copy under this folder,
    // which is not the place the person installed it to.
    if (app->string().find("/AppTranslocation/") != std::string::npos) return std::nullopt;
    // Comes after the path tests because it starts a process. A bundle signed without a team is no
    // target.
    if (!signature_line(*app, "TeamIdentifier=")) return std::nullopt;
    return Target{*app};
}

std::optional<fs::path> Target::blocked_in() const {
    // Replacing a bundle needs write access to the folder that holds it, so both are tested. The
    // folder is reported even when only the bundle is closed to writing; nothing means not
    // blocked.
    fs::path folder = app.parent_path();
    if (folder.empty()) return std::nullopt;
    if (::access(folder.c_str(), W_OK) != 0 || ::access(app.c_str(), W_OK) != 0) return folder;
    return std::nullopt;
}

// ---- process-wide state ----

void remember_start(const fs::path& executable) { (void)detail::started_as(executable); }

std::string placed() {
    State& s = state();
    std::lock_guard lock(s.placed_mutex);
    return s.placed;
}

namespace detail {

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < s.size()) {
        // Decoding moves `pos` past the character, so its beginning is kept: a word ends where the
        // white space starts. The views returned point into `s`.
        std::size_t at = pos;
        auto c = text::decode_at(s, pos);
        if (!c) ++pos;  // a byte that is not UTF-8 belongs to a word
        bool space = c && text::is_white_space(*c);
        if (space && start != std::string_view::npos) {
            out.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

// "a\r\n\nb\n" gives "a", an empty line and "b". The views point into the given text, which must
// outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::string> bundle_version_of(const fs::path& executable) {
    auto app = app_of(executable);
    if (!app) return std::nullopt;
    return app_version(*app);
}

void set_placed(std::string version) {
    State& s = state();
    std::lock_guard lock(s.placed_mutex);
    s.placed = std::move(version);
}

std::optional<std::string> started_as(const fs::path& executable) {
    State& s = state();
    std::lock_guard lock(s.started_mutex);
    if (!s.started_known) {
        // Read under the lock, so callers racing for the first look get the same answer. Finding
        // no version is remembered too, and later calls do not look at their path.
        s.started_as = bundle_version_of(executable);
        s.started_known = true;
    }
    return s.started_as;
}

}  // namespace detail

void reset_for_tests() {
    State& s = state();
    {
        std::lock_guard lock(s.started_mutex);
        s.started_known = false;
        s.started_as.reset();
    }
    {
        std::lock_guard lock(s.placed_mutex);
        s.placed.clear();
    }
    {
        std::lock_guard lock(s.check_mutex);
        s.check = PersonsCheck{};
    }
    {
        std::lock_guard lock(s.here_mutex);
        s.updates_here.reset();
    }
}

// ---- the note ----

Json read_note(const fs::path& home) {
    auto content = files::read(note_path(home));
    // A missing or unparsable note reads as an empty object, but valid JSON of another type is
    // returned as it is, so callers test for an object before using members.
    if (!content) return Json::object();
    auto parsed = json::parse(*content);
    if (!parsed) return Json::object();
    return std::move(*parsed);
}

void say_blocked(const fs::path& home, std::string_view version, const fs::path& folder) {
    change_note(home, [&](Json& note) {
        note["version"] = std::string(version);
        // A folder name that is not UTF-8 is stored with its bad bytes replaced.
        note["folder"] = files::path_text(folder);
    });
}

void say_checked(const fs::path& home) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 would give a negative time; it is stored as 0.
    change_note(home, [&](Json& note) { note["checked"] = std::max<std::int64_t>(seconds, 0); });
}

void clear_blocked(const fs::path& home) {
    // Erasing a member that is absent does nothing. If these two were all the note held, it is now
    // empty and its file is removed.
    change_note(home, [](Json& note) {
        note.erase("version");
        note.erase("folder");
    });
}

// ---- the person's check ----

bool begin_check() {
    State& s = state();
    std::lock_guard lock(s.check_mutex);
    // Testing and setting under one lock lets a single caller through. Whoever gets true must call
    // end_check on every way out, or later checks are refused.
    if (s.check.checking) return false;
    s.check.checking = true;
    s.check.failed.clear();
    return true;
}

void end_check(std::string_view shown) {
    State& s = state();
    std::lock_guard lock(s.check_mutex);
    s.check.checking = false;
    // An empty text means the check ended without a failure.
    s.check.failed = std::string(shown);
}

// Records a failure without ending a check that may be running.
void say_failed(std::string_view failure) {
    State& s = state();
    std::lock_guard lock(s.check_mutex);
    s.check.failed = std::string(failure);
}

void say_restart_asked() {
    State& s = state();
    std::lock_guard lock(s.check_mutex);
    s.check.restart_asked = true;
}

Json for_window(const fs::path& home, const fs::path& executable, bool work_running) {
    Json note = read_note(home);
    bool blocked = false;
    if (note.is_object()) {
        auto version = note.find("version");
        // A noted block counts only while its version is still wanted: once 1.3 is on disk, a note
        // about 1.3 is no longer shown, even if nobody has cleared it.
        blocked = version != note.end() && version->is_string() &&
                  wanted(executable, version->get_ref<const std::string&>());
    }

    // Files and codesign are read before the check's state is copied: the lock that guards
    // it is never held across slow work.
    auto computer = config::load_computer(home);
    // Updates count as switched on unless the configuration loads and says otherwise.
    bool setting = !computer || computer->updates.value_or(true);
    auto ready = replaced(executable);
    bool can_check = setting && updates_here(executable);
    PersonsCheck check;
    {
        State& s = state();
        std::lock_guard lock(s.check_mutex);
        check = s.check;
    }

    Json out = Json::object();
    out["ready"] = ready ? Json(*ready) : Json(nullptr);
    if (blocked) {
        auto folder = note.find("folder");
        // `blocked` is true only if the note is an object with a text version, so this lookup
        // finds one; the folder may be absent and is then null.
        out["blocked"] = Json{{"version", note["version"]}, {"folder", folder != note.end() ? *folder : Json(nullptr)}};
    } else {
        out["blocked"] = nullptr;
    }
    out["can_check"] = can_check;
    out["checking"] = check.checking;
    out["failed"] = check.failed;
    // A restart was asked for but waits while work is running.
    out["held"] = check.restart_asked && work_running;
    Json checked = nullptr;
    if (note.is_object()) {
        auto found = note.find("checked");
        if (found != note.end() && found->is_number()) checked = *found;
    }
    out["checked"] = checked;
    return out;
}

}  // namespace vesparol_helper::update
