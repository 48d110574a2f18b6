/*
 * Makes pipes whose ends close themselves, and hands an end over to the run time's asynchronous
 * I/O.
 */
#include "testkit/pipes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vesparol_testkit {

Pipe make_pipe() {
    int fds[2];
    // Close-on-exec keeps the ends out of programs started meanwhile; an inherited write end would
    // hold back end-of-file.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return {};
    }
    return {vesparol_common::proc::UniqueFd(fds[0]), vesparol_common::proc::UniqueFd(fds[1])};
}

vesparol_agent_host::rt::asio::posix::stream_descriptor to_stream(vesparol_agent_host::rt::asio::any_io_executor executor,
                                                                vesparol_common::proc::UniqueFd fd) {
    // Ownership passes to the stream, so the descriptor is closed once.
    return vesparol_agent_host::rt::asio::posix::stream_descriptor(std::move(executor), fd.release());
}

}  // namespace vesparol_testkit
