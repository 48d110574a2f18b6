#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/proc.hpp"

// Private to the process modules: the program search that `proc::spawn` does and the
// SIGPIPE-safe write of the two runners that feed a child's input. Nothing outside
// helper/common/proc* includes this header.
namespace vesparol_common::proc::detail {

// Where `spawn` would find the program: as given when it holds a "/", else searched in the
// PATH of `env` (ours when there is none). The error is ENOENT or EACCES.
std::expected<std::string, int> find_program(const std::string& program,
                                             const std::optional<std::vector<std::string>>& env);

// Writes to a pipe whose reader may be gone without letting SIGPIPE end this process,
// whatever the process's own disposition. Answers as write(2) does, errno included.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size);

}  // namespace vesparol_common::proc::detail
