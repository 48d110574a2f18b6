/*
 * Gives a test a Node.js agent it can start like any program, by laying out a shell wrapper, a
 * JSON script and a folder of release files in a temporary home. The test side steers the agent
 * through those files and learns what it did from a record file, which each query reads afresh.
 * `starts`, `received_lines` and `held` filter that one record by the key an entry carries. The
 * constructor has everything in place before it returns, so the wrapper can be started at once.
 */
#include "testkit/fake_agent.hpp"

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "common/proc.hpp"

namespace vesparol_testkit {

namespace fs = std::filesystem;
namespace proc = vesparol_common::proc;

namespace {

// The source tree's root: this file's own folder when the compiler saw its absolute path,
// else the one CMake recorded in the cache of the build tree that holds the running test.
fs::path source_root() {
    // Three steps up from helper/testkit/fake_agent.cpp: testkit, then helper, then the root.
    fs::path self(__FILE__);
    if (self.is_absolute()) return self.parent_path().parent_path().parent_path();
    std::error_code ec;
    // If the link cannot be read, `ec` is set, the loop is skipped and the throw below is reached.
    // Otherwise the walk climbs from the executable's folder and stops before looking in the
    // filesystem root.
    for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path(); !ec && dir != dir.root_path();
         dir = dir.parent_path()) {
        // In a folder without a cache file the stream fails to open, the first `getline` fails too
        // and the walk moves one folder up.
        std::ifstream cache(dir / "CMakeCache.txt");
        constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        for (std::string line; std::getline(cache, line);)
            if (line.starts_with(kKey)) return line.substr(kKey.size());
    }
    throw std::runtime_error("the fake agent cannot find the source tree");
}

// Single quotes for /bin/sh, with each quote inside closed, escaped and reopened.
std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    // For example, `it's` becomes `'it'\''s'`.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void write_file(const fs::path& path, const std::string& content) {
    // Truncating matters when `set_script` writes a shorter script: no tail of the longer one
    // stays behind to spoil the JSON.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("could not write " + path.string());
}

}  // namespace

fs::path FakeAgent::source_dir() { return source_root() / "helper" / "testkit" / "fake_agent"; }

std::string FakeAgent::missing_sdk() {
    // Only the presence of the SDK's package.json counts; its version is not looked at.
    if (fs::exists(source_dir() / "node_modules" / "@agentclientprotocol" / "sdk" / "package.json")) return {};
    return fmt::format("the fake agent's SDK is not installed: run scripts/test.sh, or npm ci --ignore-scripts in {}",
                       source_dir().string());
}

// Members are initialised in the order the class declares them, so `home_` exists before the paths
// are built from it, and `bin_dir_` before `program_`.
FakeAgent::FakeAgent(Json script, std::string name)
    : bin_dir_(home_.path() / "bin"),
      program_(bin_dir_ / name),
      script_path_(home_.path() / "script.json"),
      record_path_(home_.path() / "record.jsonl"),
      release_dir_(home_.path() / "released"),
      script_(std::move(script)) {
    auto node = proc::locate("node");
    if (!node) throw std::runtime_error("the fake agent needs node on PATH");
    fs::create_directories(bin_dir_);
    fs::create_directories(release_dir_);
    write_script();
    // `exec` puts node in the shell's place, so a signal sent to the started process reaches the
    // agent itself. Its arguments are agent.mjs, the script's path, the wrapper's path from `$0`
    // and then whatever the caller passed.
    write_file(program_, fmt::format("#!/bin/sh\nexec {} {} {} \"$0\" \"$@\"\n", shell_quoted(*node),
                                     shell_quoted((source_dir() / "agent.mjs").string()),
                                     shell_quoted(script_path_.string())));
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

FakeAgent::~FakeAgent() {
    for (const auto& start : starts()) {
        if (!start.contains("children")) continue;
        // Only positive ids are signalled: `kill` takes 0 as the caller's own process group, which
        // would end the test too, and negative numbers as whole groups.
        for (const auto& [kind, pid] : start["children"].items())
            if (pid.is_number_integer() && pid.get<int>() > 0) ::kill(pid.get<int>(), SIGKILL);
    }
}

FakeAgent::Json FakeAgent::initialize_with_http_tools() {
    return Json{{"result",
                 {{"protocolVersion", 1},
                  {"agentCapabilities", {{"mcpCapabilities", {{"http", true}}}}},
                  {"authMethods", Json::array()}}}};
}

void FakeAgent::set_script(Json script) {
    script_ = std::move(script);
    write_script();
}

void FakeAgent::write_script() {
    // The two paths go into a copy, so `script_` stays as the test gave it. They replace members
    // of the same names in the test's script.
    Json script = script_;
    script["record"] = record_path_.string();
    script["release_dir"] = release_dir_.string();
    write_file(script_path_, script.dump());
}

std::vector<FakeAgent::Json> FakeAgent::record() const {
    std::vector<Json> entries;
    std::ifstream in(record_path_);
    for (std::string line; std::getline(in, line);) {
        // The agent may be writing the last line right now; a partial one is read next time.
        Json entry = Json::parse(line, nullptr, false);
        // With exceptions turned off, a line that does not parse comes back as a discarded value
        // and is left out.
        if (!entry.is_discarded()) entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<FakeAgent::Json> FakeAgent::starts() const {
    std::vector<Json> out;
    for (auto& entry : record())
        if (entry.contains("pid")) out.push_back(std::move(entry));
    return out;
}

std::vector<std::string> FakeAgent::received_lines() const {
    std::vector<std::string> out;
    for (const auto& entry : record())
        if (entry.contains("line")) out.push_back(entry["line"].get<std::string>());
    return out;
}

std::vector<std::string> FakeAgent::held() const {
    std::vector<std::string> out;
    for (const auto& entry : record())
        if (entry.contains("held") && entry["held"].is_string()) out.push_back(entry["held"].get<std::string>());
    return out;
}

void FakeAgent::release(const std::string& name) {
    fs::path file(name);
    // A name with a folder in it would put the file outside `release_dir_`: "../script.json" would
    // empty the script, and is refused because it has a parent path.
    if (name.empty() || file.has_parent_path() || name == "." || name == "..")
        throw std::invalid_argument("a hold's name is a plain file name: " + name);
    // Only its being there counts, so an empty file is whole the moment the agent sees it.
    write_file(release_dir_ / file, "");
}

bool FakeAgent::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) const {
    // `ready` is asked before the clock is read, so even a limit of zero gives it one chance.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace vesparol_testkit
