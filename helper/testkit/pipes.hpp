#pragma once

#include <utility>

#include "agent-host/src/rt/asio.hpp"
#include "common/proc.hpp"

// In-process pipes for tests of code that reads or writes a child's streams.
namespace vesparol_testkit {

struct Pipe {
    vesparol_common::proc::UniqueFd read;
    vesparol_common::proc::UniqueFd write;
};

// A close-on-exec pipe; aborts the test (ADD_FAILURE and empty ends) when none can be made.
Pipe make_pipe();

// A descriptor for the run time's I/O, owning `fd`.
vesparol_agent_host::rt::asio::posix::stream_descriptor to_stream(vesparol_agent_host::rt::asio::any_io_executor executor,
                                                                vesparol_common::proc::UniqueFd fd);

}  // namespace vesparol_testkit
