#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent-host/src/rt/reaper.hpp"
#include "common/system.hpp"
#include "launch-core/openurl.hpp"
#include "launch-core/plan.hpp"
#include "launch-core/repo.hpp"

// Opening a task's repository in an editor, or starting a terminal coding agent on it
// with the task's prompt, for the helper's code-open job. Everything here blocks.
namespace vesparol_agent_host::launch {

namespace fs = std::filesystem;
using vesparol_launch_core::openurl::CodingTool;
using vesparol_launch_core::plan::LaunchConfig;
using vesparol_launch_core::plan::LaunchPlan;
using vesparol_launch_core::repo::ClonePlan;
using vesparol_launch_core::repo::RepoResolverConfig;

struct Failure {
    std::string message;
    // A command line the person can run by hand; only when a terminal agent was not found.
    std::optional<std::string> command{};
    friend bool operator==(const Failure&, const Failure&) = default;
};
struct Opened {
    friend bool operator==(const Opened&, const Opened&) = default;
};
struct CloneRequired {
    std::string remote;
    std::string target;
    friend bool operator==(const CloneRequired&, const CloneRequired&) = default;
};
using Outcome = std::variant<Opened, CloneRequired, Failure>;

// Where programs are found: the coding tools' program lookup.
class ProgramLookup {
public:
    virtual ~ProgramLookup() = default;
    // The full path of an executable for the name and the tool's kind, or none.
    virtual std::optional<fs::path> resolve_program(std::string_view name, CodingTool tool) const = 0;
    // The PATH every started program gets.
    virtual std::string launch_path() const = 0;
};

// The coding tools' program lookup of this computer.
const ProgramLookup& standard_programs();

// The system programs this module runs, from the system programs table in force when it is
// made.
struct System {
    std::string open = vesparol_common::system::programs().open;
    std::string applications = vesparol_common::system::programs().applications;
    // Stands in for the Terminal application where the system's `open` is not there:
    // it is started with "-e" and the launcher script.
    std::string terminal = vesparol_common::system::programs().terminal;
    // Whether `open` is the system's own; elsewhere an application bundle's own program is
    // started, as `bundle_program` finds it.
    bool system_open = vesparol_common::system::programs().system_open;
    // A bundle's own program ("Contents/MacOS/" and its CFBundleExecutable), or why not.
    std::function<std::expected<fs::path, std::string>(const fs::path& bundle)> bundle_program{};
    // The folder that holds the launch folder.
    fs::path temp_folder = fs::temp_directory_path();
};

// What `open_in_tool` works with besides its arguments.
struct Tools {
    const ProgramLookup& programs;
    System system;
    const vesparol_launch_core::repo::GitProbe& probe;
    // Reaps the programs started here, which run on their own, once they end. Its end kills
    // what is still running, so it must live as long as they may; the default lives as long
    // as the process.
    vesparol_agent_host::rt::Reaper& reaper = vesparol_agent_host::rt::Reaper::detached_programs();
};

inline constexpr std::string_view kLaunchFolder = "vesparol-launch";

Outcome open_in_tool(std::string_view link, const std::optional<std::string>& prompt, bool clone,
                     const RepoResolverConfig& resolver, const LaunchConfig& launch, const Tools& tools);

// Starts the plan's tool; nothing, or why it could not.
std::optional<Failure> execute(const LaunchPlan& plan, const Tools& tools);

// Clones the plan's repository into its target; nothing, or the message.
std::optional<std::string> git_clone(const ClonePlan& plan, const ProgramLookup& programs);

std::string missing_tool_message(const LaunchPlan& plan);

// The text as one word for a POSIX shell.
std::string shell_quote(std::string_view text);
std::string shell_quote_line(std::string_view program, const std::vector<std::string>& args);

// The script a new terminal window runs: the plan's environment, the working folder, then
// the agent with the prompt file's text as its one argument.
std::string launcher_script(const LaunchPlan& plan, const fs::path& program, const fs::path& prompt_file);

}  // namespace vesparol_agent_host::launch
