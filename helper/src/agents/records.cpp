/*
 * Turns the agents module's records into JSON and back, and carries out the job that opens code in
 * a tool. Reading goes through tables of Member entries, which tie a name to a function that
 * checks a value and stores it in the record; `read_members` drives them for nested records too.
 * The writers use the same names, so written text can be read again. `code_job` loads the
 * computer's and the workspace's files, picks the programs from both, passes the job's inputs to
 * `open_in_tool` and returns the outcome as JSON.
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

// Both names also serve as the subject of the error text when the record has the wrong shape.
constexpr const char* kAgentsFileName = "agents.json";
constexpr const char* kSettingsFileName = "agent-settings.json";

namespace launch = vesparol_agent_host::launch;
namespace text = vesparol_common::text;
using launch::CodingTool;

// ---- reading the records ----

using Read = std::function<std::expected<void, std::string>(const Json&)>;
// `read` stores into a variable it captured by reference, so a Member must not outlive the record
// it fills. `name` is a view; the tables here pass string literals.
struct Member {
    std::string_view name;
    Read read;
};

// Reads an object by name or an array by position in `members`. Unknown names are skipped, while
// surplus array elements are an error. Members that do not occur leave their targets as they were.
// The first error ends the reading, with earlier members already stored, so callers drop the
// record on failure.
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
        if (value.size() > members.size())
            return std::unexpected(fmt::format("{} has more than {} elements", what, members.size()));
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto read = members[i].read(value[i]); !read) return read;
        return {};
    }
    return std::unexpected(fmt::format("{} must be an object or an array", what));
}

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

// Reads into a fresh Record and moves it over `into` at the end. A failure therefore leaves `into`
// untouched, and members absent from the value come out as defaults. `members_of` is called per
// read because its entries must refer to that fresh record.
template <typename Record, typename Members>
Member record_member(std::string_view name, Record& into, Members members_of) {
    return {name, [name, &into, members_of](const Json& value) -> std::expected<void, std::string> {
                Record read{};
                auto members = members_of(read);
                if (auto done = read_members(value, name, members); !done) return done;
                into = std::move(read);
                return {};
            }};
}

// The order is part of the format, because an array is read by position: [true, false] sets
// `claude` to true and `codex` to false and leaves the other three at their defaults. The same
// holds for the two tables below.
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
    std::string workspace_name = text::trim(from_workspace);
    // Both kinds of slash are refused, so a workspace value such as "/opt/tools/codex" is passed
    // over even if the file exists. The choice then falls to a non-blank entry from this computer,
    // which is taken without a lookup, and last to the fallback.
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
    // `programs_members` has no entry for the three editors, so their programs come from the
    // workspace's settings or from the fixed name.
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
        // `std::get` throws if the outcome is something other than a Failure here, so a new
        // alternative in `launch::Outcome` needs its own branch above.
        const auto& failed = std::get<launch::Failure>(outcome);
        out["status"] = "failed";
        out["message"] = failed.message;
        out["command"] = failed.command ? Json(*failed.command) : Json(nullptr);
    }
    return out;
}


}  // namespace

std::expected<AgentsConfig, std::string> agents_config_from_json(const Json& value) {
    AgentsConfig config;
    const std::vector<Member> members{record_member("linked", config.linked, linked_members),
                                      record_member("programs", config.programs, programs_members)};
    if (auto read = read_members(value, kAgentsFileName, members); !read) return std::unexpected(read.error());
    return config;
}

// Serves both the workspace's answer in the hosting loop and the file stored for a workspace. One
// member of the wrong type fails the whole record; a missing one keeps its default.
std::expected<WorkspaceSettings, std::string> workspace_settings_from_json(const Json& value) {
    WorkspaceSettings settings;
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
             // The range check comes before the cast, so the conversion to 32 bits loses nothing.
             auto read = json::read_int(v, "task_limit", 0, std::numeric_limits<std::uint32_t>::max());
             if (!read) return std::unexpected(read.error());
             settings.task_limit = static_cast<std::uint32_t>(*read);
             return {};
         }},
        flag_member("keep_awake", settings.keep_awake),
        record_member("tool_paths", settings.tool_paths, tool_paths_members),
    };
    if (auto read = read_members(value, kSettingsFileName, members); !read) return std::unexpected(read.error());
    return settings;
}

// Stricter than the settings readers: all three members have to be there. A default process id or
// time would otherwise pass for what a holder wrote.
std::expected<Holder, std::string> holder_from_text(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return std::unexpected(value.error());
    Holder holder;
    // Indexed like `members` below, as the closing loop takes the missing member's name from the
    // same position. Reordering the table means changing the indexes.
    bool seen[3] = {false, false, false};
    const std::vector<Member> members{
        {"app",
         [&](const Json& v) -> std::expected<void, std::string> {
             auto read = json::read_string(v, "app");
             if (!read) return std::unexpected(read.error());
             holder.app = std::move(*read);
             seen[0] = true;
             return {};
         }},
        {"pid",
         [&](const Json& v) -> std::expected<void, std::string> {
             auto read = json::read_int(v, "pid", 0, std::numeric_limits<std::uint32_t>::max());
             if (!read) return std::unexpected(read.error());
             holder.pid = static_cast<std::uint32_t>(*read);
             seen[1] = true;
             return {};
         }},
        {"at",
         [&](const Json& v) -> std::expected<void, std::string> {
             // The whole unsigned 64-bit range, which the signed reader cannot give.
             if (v.is_number_unsigned()) {
                 holder.at = v.get<std::uint64_t>();
             } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
                 holder.at = static_cast<std::uint64_t>(v.get<std::int64_t>());
             } else {
                 return std::unexpected(std::string("\"at\" must be a whole number of seconds"));
             }
             seen[2] = true;
             return {};
         }},
    };
    if (auto read = read_members(*value, "the hosting lock", members); !read) return std::unexpected(read.error());
    // An object with `app` and `pid` alone fails here for "at", and so does an array of two
    // elements, which `read_members` accepts.
    for (std::size_t i = 0; i < 3; ++i)
        if (!seen[i]) return std::unexpected(fmt::format("the hosting lock has no \"{}\"", members[i].name));
    return holder;
}

namespace {

// The names must match those in `linked_members`: the reader skips a name it does not know, so a
// mismatch would lose the value without an error. The same goes for the two writers below and
// their tables.
Json linked_object(const vesparol_agent_host::env::LinkedTools& l) {
    Json out = Json::object();
    out["claude"] = l.claude;
    out["codex"] = l.codex;
    out["cursor"] = l.cursor;
    out["grok"] = l.grok;
    out["antigravity"] = l.antigravity;
    return out;
}

Json programs_object(const vesparol_agent_host::env::ToolBins& p) {
    Json out = Json::object();
    out["claude_code"] = p.claude_code;
    out["codex_cli"] = p.codex_cli;
    out["cursor_cli"] = p.cursor_cli;
    out["grok_cli"] = p.grok_cli;
    out["claude_acp"] = p.claude_acp;
    out["codex_acp"] = p.codex_acp;
    out["antigravity_acp"] = p.antigravity_acp;
    return out;
}

Json tool_paths_object(const ToolPaths& t) {
    Json out = Json::object();
    out["claude_code"] = t.claude_code;
    out["codex_cli"] = t.codex_cli;
    out["cursor_cli"] = t.cursor_cli;
    out["grok_cli"] = t.grok_cli;
    out["cursor"] = t.cursor;
    out["vscode"] = t.vscode;
    out["zed"] = t.zed;
    return out;
}

}  // namespace

std::string agents_config_text(const AgentsConfig& config) {
    Json out = Json::object();
    out["linked"] = linked_object(config.linked);
    out["programs"] = programs_object(config.programs);
    return json::pretty(out);
}

std::string workspace_settings_text(const WorkspaceSettings& settings) {
    Json out = Json::object();
    // Set before the loop so that a record without roots is written as an empty array.
    out["clone_roots"] = Json::array();
    for (const std::string& root : settings.clone_roots) out["clone_roots"].push_back(root);
    out["clone_on_demand"] = settings.clone_on_demand;
    out["task_limit"] = settings.task_limit;
    out["keep_awake"] = settings.keep_awake;
    out["tool_paths"] = tool_paths_object(settings.tool_paths);
    return json::pretty(out);
}

// `holder_from_text` requires these three names. Without one of them `take_lock` could not read
// its own lock back and would report an error.
std::string holder_text(const Holder& holder) {
    Json out = Json::object();
    out["app"] = holder.app;
    out["pid"] = holder.pid;
    out["at"] = holder.at;
    return json::compact(out);
}

Json tool_json(const Tool& tool) {
    Json out = Json::object();
    out["brand"] = tool.brand;
    out["name"] = tool.name;
    out["installed"] = tool.installed;
    out["signed_in"] = tool.signed_in ? Json(*tool.signed_in) : Json(nullptr);
    out["linked"] = tool.linked;
    out["signin"] = tool.signin;
    return out;
}

Json agent_session_json(const AgentSession& s) {
    Json out = Json::object();
    out["workspace"] = s.workspace;
    out["workspace_id"] = s.workspace_id;
    Json row = s.session.to_json();
    // The session's fields are laid flat beside the two workspace fields. They are written last,
    // so a field of the same name would replace the one set above.
    for (auto& [key, value] : row.items()) out[key] = std::move(value);
    return out;
}

AgentsConfig load(const fs::path& home) {
    return read_file_or_default<AgentsConfig>(home / kAgentsFileName, agents_config_from_json);
}

// These settings lie in the workspace's own folder, while `load` reads one file for the whole
// home. Both fall back to defaults instead of failing.
WorkspaceSettings workspace_settings(const fs::path& home, std::string_view workspace) {
    return read_file_or_default<WorkspaceSettings>(config::Place::of(home, workspace).dir / kSettingsFileName,
                                                   workspace_settings_from_json);
}

// Reads both files again for each job, so a change to them counts from the next job without a
// restart.
Json code_job(const fs::path& home, const config::Config& config, const Json& job,
              const launch::ProgramLookup& programs, const launch::System& system) {
    WorkspaceSettings settings = workspace_settings(home, config.workspace);
    launch::LaunchConfig launch_settings = launch_config(settings, load(home), programs);
    launch::RepoResolverConfig resolver;
    for (const std::string& root : settings.clone_roots) resolver.clone_roots.emplace_back(root);
    resolver.clone_on_demand = settings.clone_on_demand;

    // Static because `inputs` is a reference that may be bound to it. A job that is not an object,
    // or whose `inputs` is not one, is then handled like a job with no inputs.
    static const Json kNoInputs = Json::object();
    const Json& inputs = job.is_object() && job.contains("inputs") && job["inputs"].is_object() ? job["inputs"]
                                                                                                : kNoInputs;
    std::optional<std::string> prompt;
    // A prompt of nothing but white space counts as none; another one is passed on untrimmed.
    if (auto it = inputs.find("prompt"); it != inputs.end() && it->is_string() &&
                                         !text::trim(it->get_ref<const std::string&>()).empty())
        prompt = it->get<std::string>();
    std::string url = json::text_or_empty(inputs, "url");
    bool clone = false;
    // Only a JSON boolean is taken: the text "true" leaves `clone` false. The job's wish stays
    // separate from the `clone_on_demand` setting, and `open_in_tool` receives both.
    if (auto it = inputs.find("clone"); it != inputs.end() && it->is_boolean()) clone = it->get<bool>();

    vesparol_launch_core::repo::CommandGitProbe probe;
    return outcome_json(launch::open_in_tool(url, prompt, clone, resolver, launch_settings, {programs, system, probe}));
}

Json code_job(const fs::path& home, const config::Config& config, const Json& job) {
    launch::System system;
    system.bundle_program = [](const fs::path& bundle) { return apps::bundle_executable(bundle); };
    return code_job(home, config, job, launch::standard_programs(), system);
}

// "off" is the one reason that gives the state "off"; the others give "waiting". A reason not
// listed here gets an empty message, so a new one needs its own branch to be readable in the log
// and the status.
status::AgentsStatus waiting_status(std::string_view reason, std::string_view device) {
    std::string message;
    if (reason == "no_tools")
        message = "Link a coding tool to run your agents here.";
    else if (reason == "held")
        message = "Another Vesparol Helper runs your agents on this computer.";
    else if (reason == "off")
        message = "Run my agents here is off.";
    return status::AgentsStatus{reason == "off" ? "off" : "waiting", std::string(reason), std::move(message), 0,
                                std::string(device)};
}

}  // namespace vesparol_helper::agents
