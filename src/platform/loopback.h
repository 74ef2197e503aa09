#pragma once
// Loopback sockets: a listener that only occupies a port (the single-instance
// guard) and connection probes (is something listening there?).
#include <chrono>
#include <cstdint>

#include "common/error.h"

namespace vv::platform {

// A bound, listening TCP socket on a loopback address. It accepts nothing; it
// only occupies the port. Not inherited by child processes.
class TcpListener {
public:
    TcpListener() = default;
    TcpListener(TcpListener&& o) noexcept;
    TcpListener& operator=(TcpListener&& o) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener();

    bool valid() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    void close();

    // 127.0.0.1 at the port (0: the system chooses). The error carries the OS code
    // (EADDRINUSE when the port is taken).
    static Result<TcpListener> bind_ipv4_loopback(std::uint16_t port);
    // ::1 at the port, for tests of the IPv6 probe.
    static Result<TcpListener> bind_ipv6_loopback_for_tests(std::uint16_t port);

private:
    TcpListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    static Result<TcpListener> bind_loopback(int family, std::uint16_t port);
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Whether a TCP connection to the loopback address opens within the limit; the
// connection is closed at once.
bool tcp_connect_probe_ipv4(std::uint16_t port, std::chrono::milliseconds limit);

// Marks a socket (or any descriptor) so that programs started by this process do not inherit it.
Status make_non_inheritable(int fd);

}  // namespace vv::platform
