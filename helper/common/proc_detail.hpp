#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/proc_stream.hpp"

// Private to the two process modules: the blocking runner (proc) and the streaming child
// (proc_stream) start their children the same way, so that way lives here once. Nothing
// outside those two modules includes this header.
namespace vesparol_common::proc::detail {

using proc_stream::UniqueFd;

// What to start. The references must outlive the call to `spawn`.
struct SpawnRequest {
    // A path, or a bare name looked up in the child's PATH (ours when `env` is absent).
    const std::string& program;
    const std::vector<std::string>& args;
    // The child's whole environment as NAME=value entries; absent inherits ours.
    const std::optional<std::vector<std::string>>& env;
    const std::optional<std::filesystem::path>& cwd;
    // Each standard stream is a pipe to us when asked for, /dev/null otherwise.
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
};

// A started child and our ends of the pipes that were asked for (the child's ends are
// already closed here).
struct Spawned {
    pid_t pid = -1;
    UniqueFd in;   // writes to the child's standard input
    UniqueFd out;  // reads its standard output
    UniqueFd err;  // reads its standard error
};

// Starts the program in a process group of its own (its pid is the group's id), with a
// clean signal state, and pipes that no other child inherits. The error is the system's
// error number: why the program could not be found, a pipe not made, or the exec failed.
std::expected<Spawned, int> spawn(const SpawnRequest& request);

// Where `spawn` would find the program: as given when it holds a "/", else searched in the
// PATH of `env` (ours when there is none). The error is ENOENT or EACCES.
std::expected<std::string, int> find_program(const std::string& program,
                                             const std::optional<std::vector<std::string>>& env);

// Writes to a pipe whose reader may be gone without letting SIGPIPE end this process,
// whatever the process's own disposition. Answers as write(2) does, errno included.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size);

}  // namespace vesparol_common::proc::detail
