#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Programs that stand in for the tools a module runs: shell scripts that write down how they
// were called and then do what the test tells them.
namespace vesparol_testkit {

// Writes an executable "#!/bin/sh" script with `body` at `path`, creating parent folders.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body);

// A script that appends its arguments to `log`, one per line, then a line "--", and then runs
// `then` (shell text; empty does nothing more and exits 0).
std::filesystem::path write_recorder(const std::filesystem::path& path, const std::filesystem::path& log,
                                     const std::string& then = "");

// The argument lists a recorder wrote, one list per run; none when the log is missing.
std::vector<std::vector<std::string>> recorded_runs(const std::filesystem::path& log);

}  // namespace vesparol_testkit
