#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "src/apps.hpp"
#include "src/folders.hpp"
#include "src/run.hpp"
#include "src/scripts.hpp"

// What a workspace job can ask this computer to do: the built-in actions as the manifest
// announces them, the running of one job's action, and the environment every program
// started for a job receives. Coding-tool jobs ("agents.*") and "code.open" never come
// here: the job thread sends them to their own modules first.
namespace vesparol_helper::actions {

using vesparol_common::json::Json;

// Variable name to value, ordered by name; a started program gets exactly this map and
// nothing of the helper's own environment.
using Env = scripts::Env;

// The fixed search path of every started program.
inline constexpr std::string_view kPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// ---- the manifest ----

// The manifest's "actions": the built-in entries this helper offers, then the script
// entries (of a shared helper only those that are not interactive). "folders.pick" is
// offered when a folder picker is installed in this process, "launch" when `apps` is not
// empty.
Json manifest_actions(const run::AppList& apps, bool shared, const std::vector<Json>& scripts);
// The same with the facts given rather than read from this process.
Json manifest_actions_for(bool any_apps, bool shared, bool picker, const std::vector<Json>& scripts);

// ---- running one job ----

// How long a started executable is watched for a quick failure, and how often it is looked at.
struct Timings {
    std::chrono::milliseconds watch{2000};
    std::chrono::milliseconds look_every{100};
};

// Runs the job's action and blocks until it has answered. An action that this helper does
// not announce in its manifest right now is refused as unknown. The answer is what the job
// is finished with: a JSON value, or a failure text for the person. `picker` is where the
// folder dialog comes from: the process's own unless a test hands in another.
api::Outcome run(const Json& job, const run::ActionContext& context, const Timings& timings = {},
                 const folders::PickerCell& picker = folders::picker_cell());

// The action "launch": starts the offered application the input "app" names, with the
// input "path" as its file when given. `job` is the job as run (its folder resolved).
api::Outcome launch(const Json& job, const Json& inputs, const run::ActionContext& context,
                    const Timings& timings = {});

// ---- the listing of a place's script actions ----

struct ListedAction {
    std::string id;
    std::string name;
    std::string applies_to;   // "any" when the action names nothing
    std::string interpreter;  // "python" when the action names none
    std::string file;         // its file inside the actions folder
};

// A file discovery passed over; `file` is empty when the folder as a whole failed.
struct SkippedFile {
    std::string file;
    std::string error;
};

struct Listing {
    std::filesystem::path folder;  // the place's actions folder
    std::vector<ListedAction> actions;
    std::vector<SkippedFile> skipped;
};

// The place's script actions as discovery finds them, preparing the folder and the package
// first; the error is why they could not be prepared.
std::expected<Listing, std::string> listing(const config::Place& place, const config::Config& config,
                                            const config::Computer& computer);

// ---- the environment of started programs ----

// The pass-through variables of the helper's own environment (a fixed list and every
// "LC_" variable), then PATH fixed to kPath. Script discovery runs with it.
Env base_env();

// base_env, then the computer-wide `env` settings, then `extra`, then the VESPAROL_
// variables of the job (NUL characters removed from their values); later entries replace
// earlier ones of the same name.
Env job_env(const Json& job, const run::ActionContext& context, const Env& extra);

// "{what} {path}: {error output}", or "{what} {path}" when the output is empty after
// trimming. The output is read as UTF-8, invalid bytes replaced.
std::string failure(std::string_view what, std::string_view path, std::string_view error_output);

}  // namespace vesparol_helper::actions
