/*
 * Finds ports on the loopback address by letting the system choose one and reading the choice back
 * from the socket.
 */
#include "testkit/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesparol_testkit {

std::optional<int> bind_loopback(int fd) {
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, which asks the system to pick; getsockname then fills in the
    // real one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    return ntohs(address.sin_port);
}

std::optional<int> unused_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto port = bind_loopback(fd);
    // Closed without ever listening, so a connection to this port is refused.
    if (fd >= 0) ::close(fd);
    return port;
}

}  // namespace vesparol_testkit
