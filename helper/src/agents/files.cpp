// The files agent hosting keeps between runs: "agents.json", "agent-tokens.json", each
// workspace's "agent-settings.json" and the computer's "device".

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <sodium.h>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "src/agents.hpp"
#include "src/agents/internal.hpp"
#include "src/lib.hpp"

namespace vesparol_helper::agents {

namespace fs = std::filesystem;
namespace json = vesparol_common::json;
namespace files = vesparol_common::files;

namespace {

constexpr const char* kAgentsJson = "agents.json";
constexpr const char* kTokensJson = "agent-tokens.json";
constexpr const char* kPlaceSettingsJson = "agent-settings.json";
constexpr const char* kDeviceFile = "device";

// Each of these mutexes keeps the threads of this process apart, also when FolderLock could not
// get its lock. They are function statics, so they exist by the time anything first asks for them.
std::mutex& agents_file_mutex() {
    static std::mutex lock;
    return lock;
}

std::mutex& tokens_file_mutex() {
    static std::mutex lock;
    return lock;
}

std::mutex& device_file_mutex() {
    static std::mutex lock;
    return lock;
}

// What a file that should hold a record holds. A file that cannot be read at all (a folder in
// its place, no permission) is left where it is: the write that follows fails on it.
enum class FileState { Missing, Unreadable, Reads, Damaged };

// Damaged covers both text that does not parse and JSON that agents_config_from_json turns down.
// Only that state makes save put the old file aside.
FileState agents_file_state(const fs::path& file) {
    auto content = files::read(file);
    if (!content) return content.error() == std::errc::no_such_file_or_directory ? FileState::Missing
                                                                                   : FileState::Unreadable;
    auto value = json::parse_strict(*content);
    if (!value || !agents_config_from_json(*value)) return FileState::Damaged;
    return FileState::Reads;
}

// Applies the same parsing steps as read_tokens, so Damaged means exactly a file whose content
// could be read but from which read_tokens returns an empty map.
FileState tokens_file_state(const fs::path& file) {
    auto content = files::read(file);
    if (!content) return content.error() == std::errc::no_such_file_or_directory ? FileState::Missing
                                                                                   : FileState::Unreadable;
    auto value = json::parse(*content);
    if (!value || !json::read_string_map(*value, kTokensJson)) return FileState::Damaged;
    return FileState::Reads;
}

// Keeps a damaged file beside its replacement, so that one wrong value does not make the next
// write throw away every link, program path or token it held.
void keep_damaged(const fs::path& file, bool private_copy) {
    // "agents.json" becomes "agents.json.damaged". The rename replaces an earlier copy of that
    // name, so only the latest damaged file is kept. A private copy is cut to owner access, since
    // the damaged file may have had a wider mode.
    fs::path copy = file;
    copy += ".damaged";
    if (::rename(file.c_str(), copy.c_str()) == 0 && private_copy) ::chmod(copy.c_str(), 0600);
}

// The reason part of the house writer's "could not write {path}: {reason}".
std::string write_reason(const fs::path& file, const std::string& error) {
    // Avoids naming the path twice: save puts its own "could not save {path}: " in front, so only
    // the reason, such as "disk full", should be left. An error without the expected prefix passes
    // through whole.
    std::string prefix = fmt::format("could not write {}: ", files::path_text(file));
    return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

std::string new_device_id() {
    // libsodium has to be set up before its random bytes are drawn.
    vesparol_common::encoding::sodium_ready();
    unsigned char bytes[8];
    randombytes_buf(bytes, sizeof bytes);
    std::string id = "c";
    // Two hex digits for each of the 8 bytes, zero-padded, so an id always has 17 characters: "c"
    // and 16 digits.
    for (unsigned char byte : bytes) id += fmt::format("{:02x}", byte);
    return id;
}

std::optional<std::string> stored_device_id(const fs::path& file) {
    auto content = files::read(file);
    if (!content) return std::nullopt;
    std::string id = vesparol_common::text::trim(*content);
    // A blank file counts as holding no id, so device_id goes on to make one.
    if (id.empty()) return std::nullopt;
    return id;
}

}  // namespace

FolderLock::FolderLock(const fs::path& folder) {
    // The folder itself is locked, so no lock file is needed. O_CLOEXEC keeps a program started
    // meanwhile from inheriting the descriptor, which would hold the lock after this object is
    // gone.
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
        // A signal can interrupt the wait, which is then taken up again. After any other error fd_
        // is -1, the object holds no lock and the destructor has nothing to close.
        if (errno == EINTR) continue;
        ::close(fd_);
        fd_ = -1;
        return;
    }
}

FolderLock::~FolderLock() {
    // Closing the descriptor also releases the lock. A second FolderLock on the same folder opens
    // its own descriptor and would wait for this one, even in the same thread, so they must not be
    // nested.
    if (fd_ >= 0) ::close(fd_);
}

// ---- agents.json ----

std::expected<void, std::string> save(const fs::path& folder, const AgentsConfig& config) {
    std::string text = agents_config_text(config);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(files::error_text(ec));
    fs::path file = folder / kAgentsJson;
    // Has to come before the write, which would replace the damaged content.
    if (agents_file_state(file) == FileState::Damaged) keep_damaged(file, false);
    auto written = files::write_atomic(file, text);
    if (!written)
        return std::unexpected(
            fmt::format("could not save {}: {}", files::path_text(file), write_reason(file, written.error())));
    return {};
}

std::expected<void, std::string> change_agents(const fs::path& folder,
                                               const std::function<void(AgentsConfig&)>& change) {
    // Load, change and save run under both locks, so two changes made at once cannot overwrite
    // each other. The callback must not call change_agents itself, as this mutex cannot be taken
    // twice by one thread.
    std::lock_guard lock(agents_file_mutex());
    std::error_code ec;
    // Created before FolderLock, which can only open a folder that exists.
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(files::error_text(ec));
    FolderLock others(folder);
    AgentsConfig config = load(folder);
    change(config);
    return save(folder, config);
}

// An unknown id reads as not linked, and linked_set ignores it. Both functions must know the same
// ids.
bool linked_get(const vesparol_agent_host::env::LinkedTools& linked, std::string_view id) {
    if (id == "claude") return linked.claude;
    if (id == "codex") return linked.codex;
    if (id == "cursor") return linked.cursor;
    if (id == "grok") return linked.grok;
    if (id == "antigravity") return linked.antigravity;
    return false;
}

void linked_set(vesparol_agent_host::env::LinkedTools& linked, std::string_view id, bool on) {
    if (id == "claude") linked.claude = on;
    else if (id == "codex") linked.codex = on;
    else if (id == "cursor") linked.cursor = on;
    else if (id == "grok") linked.grok = on;
    else if (id == "antigravity") linked.antigravity = on;
}

// ---- agent-tokens.json ----

Tokens read_tokens(const fs::path& folder) {
    // A missing, unreadable or damaged file all give an empty map. Callers cannot tell these
    // apart, which is why write_tokens looks at the file's state again before replacing it.
    auto text = files::read(folder / kTokensJson);
    if (!text) return {};
    auto value = json::parse(*text);
    if (!value) return {};
    auto members = json::read_string_map(*value, kTokensJson);
    if (!members) return {};
    return std::move(*members);
}

std::expected<void, std::string> write_tokens(const fs::path& folder, const Tokens& tokens) {
    Json object = Json::object();
    for (const auto& [name, value] : tokens) object[name] = value;
    fs::path file = folder / kTokensJson;
    if (tokens_file_state(file) == FileState::Damaged) keep_damaged(file, true);
    auto written = files::write_private(file, json::compact(object));
    if (!written) return std::unexpected(written.error().text());
    return {};
}

// The callback returns whether it changed anything; on false the file is left alone and the call
// still succeeds. It runs with the mutex held, so it must not call change_tokens or forget_tokens.
std::expected<void, std::string> change_tokens(const fs::path& folder, const std::function<bool(Tokens&)>& change) {
    std::lock_guard lock(tokens_file_mutex());
    FolderLock others(folder);
    Tokens tokens = read_tokens(folder);
    if (!change(tokens)) return {};
    return write_tokens(folder, tokens);
}

void forget_tokens(const fs::path& folder, std::string_view workspace) {
    std::lock_guard lock(tokens_file_mutex());
    FolderLock others(folder);
    Tokens tokens = read_tokens(folder);
    // The space ends the workspace name, so forgetting "north" does not touch the tokens of
    // "north2".
    std::string prefix = std::string(workspace) + " ";
    std::erase_if(tokens, [&](const auto& member) { return member.first.starts_with(prefix); });
    if (!tokens.empty()) {
        (void)write_tokens(folder, tokens);
    } else if (tokens_file_state(folder / kTokensJson) == FileState::Damaged) {
        // Another workspace's tokens may be in there: kept, not deleted.
        keep_damaged(folder / kTokensJson, true);
    } else {
        // No tokens are left, so the file goes away instead of staying behind as an empty object.
        // A file that was never there is no problem either.
        std::error_code ignored;
        fs::remove(folder / kTokensJson, ignored);
    }
}

void keep_gemini_key(const fs::path& home, std::string_view workspace, std::string_view key) {
    std::string name = fmt::format("{} :gemini", workspace);
    auto kept = change_tokens(home, [&](Tokens& tokens) {
        auto it = tokens.find(name);
        // An empty key means forget the stored one. Returning false when there is nothing to
        // erase, or when the same key is already stored, saves a write.
        if (key.empty()) {
            if (it == tokens.end()) return false;
            tokens.erase(it);
            return true;
        }
        if (it != tokens.end() && it->second == key) return false;
        tokens[name] = std::string(key);
        return true;
    });
    if (!kept) log_line(log_entry(fmt::format("Agents: could not keep the Gemini key: {}", kept.error())));
}

// ---- agent-settings.json ----

void keep_workspace_settings(const fs::path& home, std::string_view workspace, const WorkspaceSettings& settings) {
    fs::path dir = config::Place::of(home, workspace).dir;
    fs::path file = dir / kPlaceSettingsJson;
    std::error_code ec;
    // Equal settings alone do not skip the write; a regular file must also be in place.
    // symlink_status looks at the link itself, so a symbolic link there does not count as one.
    if (workspace_settings(home, workspace) == settings && fs::is_regular_file(fs::symlink_status(file, ec)))
        return;
    auto made = files::create_dirs(dir);
    // A folder that could not be made is turned into the same kind of error as a failed write, so
    // the one log line below covers both.
    auto written = made ? files::write_atomic(file, workspace_settings_text(settings))
                        : std::expected<void, std::string>(std::unexpected(made.error()));
    if (!written)
        log_line(log_entry(fmt::format("Agents: could not keep this workspace's settings: {}", written.error())));
}

// ---- device ----

std::string device_id(const fs::path& folder) {
    // Returns the stored id, or makes one and stores it. The mutex covers this process's threads;
    // between processes the link below decides, as no FolderLock is taken here.
    std::lock_guard lock(device_file_mutex());
    fs::path file = folder / kDeviceFile;
    if (auto stored = stored_device_id(file)) return *stored;
    std::string id = new_device_id();
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    // Made under a name of its own and linked into place: a link never replaces a "device"
    // another process made meanwhile, so every process ends up with the first one's id.
    fs::path temp = files::staged_name(file);
    bool made = false;
    if (files::write_atomic(temp, id)) {
        // link fails when "device" already exists, so made is true only for the process whose id
        // was put in place. The staged name is removed either way.
        made = ::link(temp.c_str(), file.c_str()) == 0;
        ::unlink(temp.c_str());
    }
    if (made) return id;
    // Not linked: another process's id is used if one can be read now. Otherwise, as with a blank
    // "device" file, the new id is written straight over it.
    if (auto stored = stored_device_id(file)) return *stored;
    (void)files::write_atomic(file, id);
    // Returned even if it could not be stored; the next call then finds no id and makes a
    // different one.
    return id;
}

}  // namespace vesparol_helper::agents
