// Acting on agent hosting from outside the hosting loop: the switch at the service, the coding
// tools of this computer, linking and unlinking them, and the jobs that do so.

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "agent-host/src/agent/manager.hpp"
#include "agent-host/src/install/agy_acp.hpp"
#include "agent-host/src/install/install.hpp"
#include "agent-host/src/rt/channel.hpp"
#include "agent-host/src/rt/runtime.hpp"
#include "agent-host/src/setup/linking.hpp"
#include "agent-host/src/setup/refusals.hpp"
#include "agent-host/src/tools/tools.hpp"
#include "common/download.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "src/agents.hpp"
#include "src/agents/internal.hpp"
#include "src/lib.hpp"

namespace vesparol_helper::agents {

namespace fs = std::filesystem;
namespace json = vesparol_common::json;
namespace http = vesparol_common::http;
namespace host = vesparol_agent_host;
namespace rt = vesparol_agent_host::rt;
using host::setup::Refusal;

namespace {

// Callers append a path that begins with a slash, so the slashes at the end go first: "w//"
// becomes "w" and the joined address has one slash at the seam. An address made only of slashes
// ends up empty.
std::string address_without_slashes(std::string_view address) {
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    return std::string(address);
}

// The match is exact, including case. tool_job relies on this check before it passes a tool on,
// because link and unlink do not test the id themselves.
bool is_tool_id(std::string_view id) {
    for (std::string_view known : kToolIds)
        if (known == id) return true;
    return false;
}

// An id without a known name is returned as it is, so messages can be built even for a tool nobody
// has checked.
std::string display_name(std::string_view id) {
    auto name = host::setup::tool_name(id);
    return std::string(name ? *name : id);
}

void log_agents_line(std::string_view text) { log_line(log_entry(fmt::format("Agents: {}", text))); }

// A non-negative whole `size_mb` of a stage's details.
std::optional<std::uint64_t> size_mb_of(const Json& details) {
    if (!details.is_object()) return std::nullopt;
    auto it = details.find("size_mb");
    if (it == details.end()) return std::nullopt;
    // Unsigned values are read first, so a number above the signed range is not squeezed through
    // int64. A signed value is converted only once it is known not to be negative. A fraction such
    // as 12.5, or the string "12", gives no size.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// The texts a linking thread hands the job's thread, with the end of the link.
struct LinkMessages {
    // Guards both texts and ended; the linking thread writes them while the job's thread waits on
    // changed.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> texts;
    bool ended = false;
};

// The arguments are taken by value so that they live in the coroutine's frame across its
// suspensions. The runtime is only pointed to, so the caller must keep it alive until the task has
// finished; link does so by waiting for the result.
rt::Task<std::expected<void, Refusal>> link_on_runtime(rt::Runtime* runtime, fs::path data_dir,
                                                       std::shared_ptr<HelperEnv> env, std::string tool,
                                                       LinkProgress progress, ManagerSetup setup) {
    // The manager needs somewhere to send its events. The channel stays in this frame until the
    // link is over, and nothing here reads from it.
    auto channel = rt::channel<host::agent::AgentEvent>();
    auto options = setup(data_dir, env);
    auto manager = host::agent::AgentManager::create(*runtime, channel.first, data_dir, std::move(options));
    auto linking = host::setup::link_tool(manager, env, tool, std::move(progress));
    // A refusal comes back as a value, so the manager is shut down after a refused link as well as
    // after a successful one. The outcome is held until that shutdown has finished.
    auto outcome = co_await std::move(linking);
    auto stopping = manager->shutdown();
    co_await std::move(stopping);
    co_return outcome;
}

}  // namespace

// ---- the switch ----

std::expected<void, std::string> set_switch(const config::Config& config, const std::string& secret, bool on,
                                            const Timings& timings) {
    http::Settings settings;
    settings.timeout = timings.request;
    auto client = http::Client::create(settings);
    if (!client) return std::unexpected(fmt::format("could not reach the workspace: {}", client.error()));
    http::Request request;
    request.method = "PUT";
    request.url = address_without_slashes(config.workspace) + "/v1/helpers/self/agents";
    request.headers.push_back({"Authorization", "Helper " + secret, true});
    request.headers.push_back({"Content-Type", "application/json", false});
    Json body = Json::object();
    body["on"] = on;
    request.body = json::compact(body);
    auto answer = client->send(request);
    if (!answer) return std::unexpected(fmt::format("could not reach the workspace: {}", answer.error().message));
    if (!answer->success()) {
        // A body that is not JSON becomes null, fails the object test and falls through to the
        // status text. With {"detail": {"message": "Not allowed"}} the caller gets just "Not
        // allowed".
        Json read = json::parse(answer->body).value_or(Json(nullptr));
        if (read.is_object() && read.contains("detail") && read["detail"].is_object()) {
            auto message = read["detail"].find("message");
            if (message != read["detail"].end() && message->is_string())
                return std::unexpected(message->get<std::string>());
        }
        return std::unexpected(
            fmt::format("the workspace answered {}", vesparol_common::download::status_text(answer->status, "")));
    }
    // Reached only after the workspace accepted the change; the error returns above leave without
    // a recheck.
    recheck(config.workspace);
    return {};
}

// ---- the coding tools ----

std::vector<Tool> tools(const fs::path& home, const host::tools::ToolChecks& checks,
                        const host::agent::install::InstallSources& sources) {
    // The saved configuration supplies the program settings and the linked marks, while readiness
    // is asked afresh for each tool. Rows come out in the order of kToolIds, including tools that
    // were not found.
    AgentsConfig agents = load(home);
    bool gemini = false;
    // A token counts by the end of its name alone, as in "work :gemini"; its value is not looked
    // at. One match is enough, and the result is passed to the readiness check of every tool.
    for (const auto& [name, value] : read_tokens(home))
        if (name.size() > 7 && name.ends_with(" :gemini")) gemini = true;
    std::vector<Tool> rows;
    for (std::string_view id : kToolIds) {
        auto ready = host::setup::tool_readiness(checks, sources, agents.programs, id, gemini);
        Tool row;
        row.brand = std::string(id);
        row.name = display_name(id);
        row.installed = ready.found;
        // When the sign-in state is unknown the field keeps its default, so that "cannot tell" is
        // not reported as signed out.
        if (ready.auth != host::tools::VendorAuth::unknown) row.signed_in = ready.auth == host::tools::VendorAuth::signed_in;
        row.linked = linked_get(agents.linked, id);
        auto signin = host::setup::signin_command(id);
        row.signin = signin ? std::string(*signin) : std::string();
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<Tool> tools(const fs::path& home) {
    auto options = host::agent::ManagerOptions::standard(home / "agents");
    auto sources = options.sources;
    // The callback captures its own copy of the sources pointer, so it does not refer back to a
    // local variable of this function.
    host::tools::ToolChecks checks(options.programs,
                                   [sources] { return host::agent::agy_acp::archive_url(*sources).has_value(); });
    return tools(home, checks, *sources);
}

// ---- linking ----

host::agent::ManagerOptions manager_options(const fs::path& data_dir, std::shared_ptr<HelperEnv> env) {
    // Starts from the standard options and replaces two of them: the platform becomes the helper's
    // environment, and log lines go to the helper's log with the "Agents: " prefix. The parameters
    // match the way link_on_runtime calls its setup.
    auto options = host::agent::ManagerOptions::standard(data_dir);
    options.platform = std::move(env);
    options.log = [](std::string_view line) { log_agents_line(line); };
    return options;
}

// Blocks the calling thread until the link is over. The work runs on a runtime made for this call,
// and the tool is marked as linked only after success, so a refused link leaves the saved
// configuration as it was.
std::expected<void, Refusal> link(const fs::path& home, const config::Config& config, std::string_view tool,
                                  const LinkProgress& progress, const ManagerSetup& setup) {
    // An optional lets the construction fail inside the try while the runtime still lives to the
    // end of the function. Being declared first, it is destroyed after the task and the future
    // that depend on it.
    std::optional<rt::Runtime> runtime;
    try {
        runtime.emplace(rt::RuntimeSizes{2, 16});
    } catch (const std::system_error& error) {
        return std::unexpected(host::setup::refusal("tool_failed", error.what()));
    }
    auto env = std::make_shared<HelperEnv>(home, config);
    auto task = link_on_runtime(&*runtime, home / "agents", env, std::string(tool), progress, setup);
    // The strand keeps the coroutine's steps from overlapping when several threads serve the
    // context. use_future carries its result, or an exception it throws, back to this thread.
    std::future<std::expected<void, Refusal>> done = rt::asio::co_spawn(
        rt::asio::make_strand(runtime->context()), std::move(task), rt::asio::use_future);
    // A default-built expected<void> would mean success, so the outcome starts as a refusal until
    // the real one arrives.
    std::expected<void, Refusal> outcome = std::unexpected(Refusal{});
    try {
        // Rethrows here whatever escaped the coroutine, and the handler below turns it into an
        // ordinary refusal.
        outcome = done.get();
    } catch (...) {
        return std::unexpected(host::setup::refusal(
            "tool_failed", fmt::format("Linking {} stopped unexpectedly.", display_name(tool))));
    }
    if (!outcome) return outcome;
    // link_tool has already succeeded by now, but a failed write is still reported as a refusal
    // because the mark was not saved.
    auto saved = change_agents(home, [&](AgentsConfig& agents) { linked_set(agents.linked, tool, true); });
    if (!saved) return std::unexpected(host::setup::refusal("config_write_failed", saved.error()));
    return {};
}

// Clears only the saved mark; no runtime is started and the tool itself is not contacted.
std::expected<void, std::string> unlink(const fs::path& home, std::string_view tool) {
    return change_agents(home, [&](AgentsConfig& agents) { linked_set(agents.linked, tool, false); });
}

// ---- tool jobs ----

std::expected<Json, std::string> tool_job(const fs::path& home, const config::Config& config, const Json& job,
                                          const JobProgress& progress, const ManagerSetup& setup,
                                          const Timings& timings) {
    // Static, so that the reference below can bind to it when the job has no usable inputs,
    // without copying the inputs when it has.
    static const Json kNoInputs = Json::object();
    const Json& inputs = job.is_object() && job.contains("inputs") && job["inputs"].is_object() ? job["inputs"] : kNoInputs;
    auto tool_input = inputs.find("tool");
    std::string tool = tool_input != inputs.end() && tool_input->is_string() ? tool_input->get<std::string>() : "";
    if (!is_tool_id(tool))
        return std::unexpected(fmt::format("{} is not a coding tool Vesparol Helper runs agents with",
                                           vesparol_common::text::quoted(tool)));
    std::string name = display_name(tool);
    std::string action = json::text_or_empty(job, "action");
    // Kept apart from the text so that an action of another JSON type can neither match a known
    // action nor be quoted as if it had been sent as text.
    bool action_is_text = job.is_object() && job.contains("action") && job["action"].is_string();

    std::expected<Json, std::string> result;
    if (action_is_text && action == "agents.unlink") {
        if (auto unlinked = unlink(home, tool); unlinked) {
            log_agents_line(fmt::format("{} unlinked from Vesparol.", name));
            result = Json{{"tool", tool}, {"linked", false}};
        } else {
            result = std::unexpected(unlinked.error());
        }
    } else if (action_is_text && action == "agents.link") {
        // Shared because the relay holds its own reference: a copy of the callback kept by the
        // linking code still has a valid queue to write to.
        auto messages = std::make_shared<LinkMessages>();
        LinkProgress relay = [messages](const std::string& stage, const Json& details) {
            // The text is built before the lock is taken, so the lock covers only the push and the
            // wake-up.
            std::string text = link_progress_text(stage, details);
            std::lock_guard lock(messages->mutex);
            messages->texts.push_back(std::move(text));
            messages->changed.notify_all();
        };
        std::expected<void, Refusal> linked = std::unexpected(Refusal{});
        // Linking blocks, so it gets its own thread and this one stays free to report progress.
        // The lambda captures locals by reference, which is why the thread must be joined before
        // they go out of scope.
        std::thread linking = vesparol_helper::spawn([&] {
            try {
                // An exception leaving a thread's function would end the whole process, so it
                // becomes a refusal here.
                linked = link(home, config, tool, relay, setup);
            } catch (...) {
                linked = std::unexpected(host::setup::refusal("tool_failed", fmt::format("Linking {} stopped unexpectedly.", name)));
            }
            std::lock_guard lock(messages->mutex);
            // Set after linked has been written, so the waiting loop cannot see the end before the
            // outcome exists.
            messages->ended = true;
            messages->changed.notify_all();
        });
        for (;;) {
            std::deque<std::string> ready;
            bool ended = false;
            {
                std::unique_lock lock(messages->mutex);
                // The condition is also tested before sleeping, so a text queued earlier is not
                // missed. If the time runs out with nothing new, the batch is empty and the loop
                // simply waits again.
                messages->changed.wait_for(lock, timings.progress_wait,
                                           [&] { return !messages->texts.empty() || messages->ended; });
                // The texts and the end mark are read under one lock, so texts queued before the
                // end are delivered before the loop stops.
                ready.swap(messages->texts);
                ended = messages->ended;
            }
            // Progress is sent from the job's thread with the lock released, so a slow call does
            // not hold up the linking thread.
            for (const std::string& text : ready) (void)progress(std::nullopt, text);
            if (ended) break;
        }
        // The outcome is read only after the join, when the other thread can no longer write it.
        linking.join();
        {
            // Delivers texts that a copy of the relay may have queued after the last swap.
            std::lock_guard lock(messages->mutex);
            for (const std::string& text : messages->texts) (void)progress(std::nullopt, text);
            messages->texts.clear();
        }
        // A refusal reaches the job twice: its code as a progress text such as
        // "refused:tool_failed", and its message as the job's error.
        if (linked) {
            log_agents_line(fmt::format("{} linked from Vesparol.", name));
            result = Json{{"tool", tool}, {"linked", true}};
        } else {
            (void)progress(std::nullopt, fmt::format("refused:{}", linked.error().code));
            result = std::unexpected(linked.error().message);
        }
    } else {
        result = std::unexpected(fmt::format("{} is not something Vesparol Helper does",
                                             vesparol_common::text::quoted(action_is_text ? action : "")));
    }
    // Runs for refused links, failed unlinks and unknown actions too; only an unknown tool returns
    // before it.
    recheck(config.workspace);
    return result;
}

// A compact form for job progress: "installing_runtime" with a size_mb of 50 becomes
// "installing_runtime:50". Without a usable size, or for another stage, the stage name goes out
// alone.
std::string link_progress_text(const std::string& stage, const Json& details) {
    if (stage == "installing_runtime" || stage == "installing_adapter")
        if (auto size = size_mb_of(details)) return fmt::format("{}:{}", stage, *size);
    return stage;
}

// The same stages in words for people to read. An absent or unusable size counts as 0, and a stage
// not named here is returned unchanged.
std::string stage_words(std::string_view stage, const Json& details) {
    std::uint64_t size = size_mb_of(details).value_or(0);
    if (stage == "installing_runtime") return fmt::format("Getting the Node.js it runs on (about {} MB, once)", size);
    if (stage == "checking_auth") return "Checking it is signed in";
    if (stage == "installing_adapter") return fmt::format("Installing its agent adapter (about {} MB, once)", size);
    if (stage == "starting_adapter") return "Starting its agent adapter";
    return std::string(stage);
}

}  // namespace vesparol_helper::agents
