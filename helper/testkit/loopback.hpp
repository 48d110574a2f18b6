#pragma once

#include <optional>

namespace vesparol_testkit {

// Binds `fd`, an IPv4 stream socket, to a port of 127.0.0.1 that the system picks, and
// answers that port; nothing when the socket could not be bound.
std::optional<int> bind_loopback(int fd);

// A port of 127.0.0.1 that was free a moment ago and that nothing listens on, for tests of
// a refused connection; nothing when no socket could be had.
std::optional<int> unused_loopback_port();

}  // namespace vesparol_testkit
