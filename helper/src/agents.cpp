/*
 * Reads and writes the JSON records kept for agent hosting, and answers the job that opens a link
 * in a coding tool. The settings records are parsed through tables that pair a member name with a
 * reader bound to a field, so objects and arrays share one path. The from_json functions report
 * what is wrong, while the file loaders turn any failure into defaults. Token changes hold a
 * process-wide lock from the read to the rewrite. The code-open job combines the workspace's
 * settings with this computer's programs, launches, and turns the outcome into JSON.
 */
#include "src/agents.hpp"

#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "src/apps.hpp"
#include "common/system.hpp"

namespace vesparol_helper::agents {


namespace fs = std::filesystem;
namespace json = vesparol_common::json;

namespace {

constexpr const char* kTokensFile = "agent-tokens.json";
// The file names also serve as labels in error texts: an array of three in this file fails with
// "agents.json has more than 2 elements".
constexpr const char* kAgentsFile = "agents.json";
constexpr const char* kSettingsFile = "agent-settings.json";

namespace launch = vesparol_agent_host::launch;
namespace text = vesparol_common::text;
using launch::CodingTool;

// ---- reading the records ----

using Read = std::function<std::expected<void, std::string>(const Json&)>;
// A reader usually holds a reference to the field it fills, so a Member must not outlive the
// record its table was built for.
struct Member {
    std::string_view name;
    Read read;
};

// Array elements are matched by position, so the order of a member table is part of the file
// format: inserting a member in the middle shifts the meaning of existing arrays, while adding one
// at the end does not. Reading stops at the first bad value with earlier fields already written,
// so callers must discard the record on an error, as the ones here do.
std::expected<void, std::string> read_members(const Json& value, std::string_view what,
                                              std::span<const Member> members) {
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            auto known = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.name == name; });
            if (known == members.end()) continue;
            if (auto read = known->read(member); !read) return read;
        }
        return {};
    }
    if (value.is_array()) {
        // Checked before any element is read, which keeps members[i] in range below. A shorter
        // array is accepted and leaves the remaining fields as they were.
        if (value.size() > members.size())
            return std::unexpected(fmt::format("{} has more than {} elements", what, members.size()));
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto read = members[i].read(value[i]); !read) return read;
        return {};
    }
    return std::unexpected(fmt::format("{} must be an object or an array", what));
}

// The name is used twice, to match the object key and to label the read error. The target is
// assigned only after the read has succeeded.
Member text_member(std::string_view name, std::string& into) {
    return {name, [name, &into](const Json& value) -> std::expected<void, std::string> {
                auto read = json::read_string(value, name);
                if (!read) return std::unexpected(read.error());
                into = std::move(*read);
                return {};
            }};
}

Member flag_member(std::string_view name, bool& into) {
    return {name, [name, &into](const Json& value) -> std::expected<void, std::string> {
                auto read = json::read_bool(value, name);
                if (!read) return std::unexpected(read.error());
                into = *read;
                return {};
            }};
}

// Reads a nested record into a fresh one and moves it over the target only when every member was
// read, so a failure leaves the target untouched. A member absent from the nested value takes the
// type's default, not what the target held before.
template <typename Record, typename Members>
Member record_member(std::string_view name, Record& into, Members members_of) {
    return {name, [name, &into, members_of](const Json& value) -> std::expected<void, std::string> {
                Record read{};
                // The table is built inside the call because its readers refer to the local record
                // above.
                auto members = members_of(read);
                if (auto done = read_members(value, name, members); !done) return done;
                into = std::move(read);
                return {};
            }};
}

std::vector<Member> linked_members(vesparol_agent_host::env::LinkedTools& l) {
    return {flag_member("claude", l.claude), flag_member("codex", l.codex), flag_member("cursor", l.cursor),
            flag_member("grok", l.grok), flag_member("antigravity", l.antigravity)};
}

std::vector<Member> programs_members(vesparol_agent_host::env::ToolBins& p) {
    return {text_member("claude_code", p.claude_code), text_member("codex_cli", p.codex_cli),
            text_member("cursor_cli", p.cursor_cli),   text_member("grok_cli", p.grok_cli),
            text_member("claude_acp", p.claude_acp),   text_member("codex_acp", p.codex_acp),
            text_member("antigravity_acp", p.antigravity_acp)};
}

std::vector<Member> tool_paths_members(ToolPaths& t) {
    return {text_member("claude_code", t.claude_code), text_member("codex_cli", t.codex_cli),
            text_member("cursor_cli", t.cursor_cli),   text_member("grok_cli", t.grok_cli),
            text_member("cursor", t.cursor),           text_member("vscode", t.vscode),
            text_member("zed", t.zed)};
}

// A file's record, or the defaults when it is missing, unreadable or not the record.
template <typename Record>
Record read_file_or_default(const fs::path& file,
                            std::expected<Record, std::string> (*from_json)(const Json&)) {
    // Every failing step ends in a default record, so the caller cannot tell a missing file from a
    // damaged one. One member of the wrong type therefore discards the whole file's settings,
    // including members that read well.
    auto content = vesparol_common::files::read(file);
    if (!content) return Record{};
    auto value = json::parse_strict(*content);
    if (!value) return Record{};
    auto record = from_json(*value);
    if (!record) return Record{};
    return std::move(*record);
}

// ---- the code-open job ----

// A program named by the workspace's settings runs only as a bare name that program lookup
// finds: the workspace never chooses a file of this computer by its path. A path is taken
// only from this computer's own "agents.json".
std::string choose_program(std::string_view from_workspace, std::string_view from_computer,
                           std::string_view fallback, CodingTool tool, const launch::ProgramLookup& programs) {
    // Trimming serves only the tests for blank text and slashes; the lookup and the result use the
    // text as written. A workspace value "claude" wins if it resolves, whereas "/opt/bin/claude"
    // is passed over for this computer's entry, or for the fallback when that entry is blank. The
    // computer's entry is returned without a lookup.
    std::string workspace_name = text::trim(from_workspace);
    if (!workspace_name.empty() && workspace_name.find_first_of("/\\") == std::string::npos &&
        programs.resolve_program(from_workspace, tool))
        return std::string(from_workspace);
    if (!text::trim(from_computer).empty()) return std::string(from_computer);
    return std::string(fallback);
}

launch::LaunchConfig launch_config(const WorkspaceSettings& settings, const AgentsConfig& agents,
                                   const launch::ProgramLookup& programs) {
    const ToolPaths& paths = settings.tool_paths;
    launch::LaunchConfig config;
    config.claude_program =
        choose_program(paths.claude_code, agents.programs.claude_code, "claude", CodingTool::claude_code, programs);
    config.codex_program =
        choose_program(paths.codex_cli, agents.programs.codex_cli, "codex", CodingTool::codex_cli, programs);
    // The three editors get an empty computer entry, so nothing in "agents.json" affects them: the
    // choice is the workspace's bare name when it resolves, else the fixed default. The editor
    // comes from `cursor`; `cursor_cli` is a separate setting that is not used here.
    config.cursor_program = choose_program(paths.cursor, "", "cursor", CodingTool::cursor, programs);
    config.vscode_program = choose_program(paths.vscode, "", "code", CodingTool::vscode, programs);
    config.zed_program = choose_program(paths.zed, "", "zed", CodingTool::zed, programs);
    return config;
}

Json outcome_json(const launch::Outcome& outcome) {
    Json out = Json::object();
    if (std::holds_alternative<launch::Opened>(outcome)) {
        out["status"] = "ok";
    } else if (auto* clone = std::get_if<launch::CloneRequired>(&outcome)) {
        out["status"] = "clone_required";
        out["remote"] = clone->remote;
        out["target"] = clone->target;
    } else {
        // This branch takes whatever is neither opened nor awaiting a clone. A new alternative in
        // the outcome needs a branch of its own before it, since std::get throws on any other
        // type.
        const auto& failed = std::get<launch::Failure>(outcome);
        out["status"] = "failed";
        out["message"] = failed.message;
        // The key is present even without a command, as null, so a reader of the answer can rely
        // on it.
        out["command"] = failed.command ? Json(*failed.command) : Json(nullptr);
    }
    return out;
}

// Every change of the token file in this process is one read-change-write under this
// lock, so two threads' changes never drop each other's members.
std::mutex& tokens_lock() {
    static std::mutex lock;
    return lock;
}

fs::path tokens_path(const fs::path& folder) { return folder / kTokensFile; }

}  // namespace

Tokens read_tokens(const fs::path& folder) {
    auto text = vesparol_common::files::read(tokens_path(folder));
    if (!text) return {};
    auto value = json::parse(*text);
    if (!value) return {};
    auto members = json::read_string_map(*value, kTokensFile);
    if (!members) return {};
    return std::move(*members);
}

// Takes no lock itself and replaces the whole file. Tokens read earlier without the lock could
// overwrite another thread's change, so a change to existing members belongs in change_tokens.
std::expected<void, std::string> write_tokens(const fs::path& folder, const Tokens& tokens) {
    json::Json object = json::Json::object();
    for (const auto& [name, value] : tokens) object[name] = value;
    auto written = vesparol_common::files::write_private(tokens_path(folder), json::compact(object));
    if (!written) return std::unexpected(written.error().text());
    return {};
}

std::expected<void, std::string> change_tokens(const fs::path& folder, const std::function<bool(Tokens&)>& change) {
    // The mutex is not recursive and stays held while `change` runs, so the callback must not call
    // change_tokens or forget_tokens.
    std::lock_guard lock(tokens_lock());
    Tokens tokens = read_tokens(folder);
    // Declining to write counts as success and leaves the file untouched.
    if (!change(tokens)) return {};
    return write_tokens(folder, tokens);
}

void forget_tokens(const fs::path& folder, std::string_view workspace) {
    std::lock_guard lock(tokens_lock());
    Tokens tokens = read_tokens(folder);
    // The trailing blank stops one workspace from matching a longer name: forgetting "ws1" removes
    // "ws1 a" and "ws1 :gemini" but keeps "ws10 a".
    std::string prefix = std::string(workspace) + " ";
    std::erase_if(tokens, [&](const auto& member) { return member.first.starts_with(prefix); });
    if (!tokens.empty()) {
        (void)write_tokens(folder, tokens);
    } else {
        // The overload with an error code does not throw on a file system error, and a file that
        // is already gone is no error to it.
        std::error_code ignored;
        fs::remove(tokens_path(folder), ignored);
    }
}

std::expected<AgentsConfig, std::string> agents_config_from_json(const Json& value) {
    AgentsConfig config;
    const std::vector<Member> members{record_member("linked", config.linked, linked_members),
                                      record_member("programs", config.programs, programs_members)};
    if (auto read = read_members(value, kAgentsFile, members); !read) return std::unexpected(read.error());
    return config;
}

std::expected<WorkspaceSettings, std::string> workspace_settings_from_json(const Json& value) {
    WorkspaceSettings settings;
    // In the array form, [["/src"], true, 4] sets the clone roots, clone on demand and the task
    // limit, and leaves keep_awake true and the tool paths empty.
    const std::vector<Member> members{
        {"clone_roots",
         [&](const Json& v) -> std::expected<void, std::string> {
             auto read = json::read_string_list(v, "clone_roots");
             if (!read) return std::unexpected(read.error());
             settings.clone_roots = std::move(*read);
             return {};
         }},
        flag_member("clone_on_demand", settings.clone_on_demand),
        {"task_limit",
         [&](const Json& v) -> std::expected<void, std::string> {
             // The range asked for is exactly that of the field's type, which is what lets the
             // cast below keep the value.
             auto read = json::read_int(v, "task_limit", 0, std::numeric_limits<std::uint32_t>::max());
             if (!read) return std::unexpected(read.error());
             settings.task_limit = static_cast<std::uint32_t>(*read);
             return {};
         }},
        flag_member("keep_awake", settings.keep_awake),
        record_member("tool_paths", settings.tool_paths, tool_paths_members),
    };
    if (auto read = read_members(value, kSettingsFile, members); !read) return std::unexpected(read.error());
    return settings;
}

AgentsConfig load(const fs::path& home) {
    return read_file_or_default<AgentsConfig>(home / kAgentsFile, agents_config_from_json);
}

WorkspaceSettings workspace_settings(const fs::path& home, std::string_view workspace) {
    return read_file_or_default<WorkspaceSettings>(config::Place::of(home, workspace).dir / kSettingsFile,
                                                   workspace_settings_from_json);
}

Json code_job(const fs::path& home, const config::Config& config, const Json& job,
              const launch::ProgramLookup& programs, const launch::System& system) {
    // Both settings files are read again for each job, so an edit takes effect with the next one.
    WorkspaceSettings settings = workspace_settings(home, config.workspace);
    launch::LaunchConfig launch_settings = launch_config(settings, load(home), programs);
    launch::RepoResolverConfig resolver;
    for (const std::string& root : settings.clone_roots) resolver.clone_roots.emplace_back(root);
    resolver.clone_on_demand = settings.clone_on_demand;

    // A named static object gives the reference below something lasting to bind to when the job
    // has no usable inputs. The contains test must come before the index, because indexing a const
    // Json requires the key to exist.
    static const Json kNoInputs = Json::object();
    const Json& inputs = job.is_object() && job.contains("inputs") && job["inputs"].is_object() ? job["inputs"]
                                                                                                : kNoInputs;
    // A missing, non-text or blank prompt stays unset rather than becoming an empty text; any
    // other prompt is passed on untrimmed.
    std::optional<std::string> prompt;
    if (auto it = inputs.find("prompt"); it != inputs.end() && it->is_string() &&
                                         !text::trim(it->get_ref<const std::string&>()).empty())
        prompt = it->get<std::string>();
    std::string url = json::text_or_empty(inputs, "url");
    bool clone = false;
    // Only a real boolean counts: the text "true" leaves cloning off.
    if (auto it = inputs.find("clone"); it != inputs.end() && it->is_boolean()) clone = it->get<bool>();

    vesparol_launch_core::repo::CommandGitProbe probe;
    return outcome_json(launch::open_in_tool(url, prompt, clone, resolver, launch_settings, {programs, system, probe}));
}

Json code_job(const fs::path& home, const config::Config& config, const Json& job) {
    launch::System system;
    // Supplies the helper's own way of finding the executable inside an application bundle. The
    // overload above takes the lookup and the system as parameters, so it can run with
    // substitutes.
    system.bundle_program = [](const fs::path& bundle) { return apps::bundle_executable(bundle); };
    return code_job(home, config, job, launch::standard_programs(), system);
}

status::AgentsStatus waiting_status(std::string_view reason, std::string_view device) {
    std::string message;
    if (reason == "no_tools")
        message = "Link a coding tool to run your agents here.";
    else if (reason == "held")
        message = "Another Vesparol Helper runs your agents on this computer.";
    else if (reason == "off")
        message = "Run my agents here is off.";
    // Only "off" gives the state "off". An unlisted reason still reaches the status as given, with
    // the state "waiting" and an empty message.
    return status::AgentsStatus{reason == "off" ? "off" : "waiting", std::string(reason), std::move(message), 0,
                                std::string(device)};
}

}  // namespace vesparol_helper::agents
