/*
 * Writes shell scripts that stand in for real tools and reads back how they were called. The
 * recorder script and the reader share one log format: a line per argument, then "--" to close the
 * run.
 */
#include "testkit/recorder.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>

namespace vesparol_testkit {

namespace fs = std::filesystem;

fs::path write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    {
        // The inner block closes the file before the script can be run; Linux refuses to execute a
        // file still open for writing.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n" << body << "\n";
        if (!out) throw std::runtime_error("could not write " + path.string());
    }
    if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("could not chmod " + path.string());
    return path;
}

fs::path write_recorder(const fs::path& path, const fs::path& log, const std::string& then) {
    // The path goes between single quotes in the script, where a quote would end the string early.
    if (log.native().find('\'') != std::string::npos) throw std::invalid_argument("log path holds a quote");
    return write_script(path, "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf -- '--\\n'; } >> '" +
                                  log.native() + "'\n" + then);
}

std::vector<std::vector<std::string>> recorded_runs(const fs::path& log) {
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(log, std::ios::binary);
    std::vector<std::string> current;
    for (std::string line; std::getline(in, line);) {
        if (line == "--") {
            runs.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(line);
        }
    }
    // Arguments with no closing "--" yet, as from a run still writing, are left out.
    return runs;
}

}  // namespace vesparol_testkit
