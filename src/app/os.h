#pragma once
// The few operating-system services start-up needs that the platform layer
// does not offer: loopback sockets for the guard and the port probes, ending
// a process by id, the owner of a process, and a rename that never replaces.
// Linux bodies in os_linux.cpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/error.h"

namespace vv::app {

namespace fs = std::filesystem;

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
    static Result<TcpListener> bind_ipv6_loopback(std::uint16_t port);

private:
    TcpListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    static Result<TcpListener> bind_loopback(int family, std::uint16_t port);
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Whether a TCP connection to the loopback address opens within the limit; the
// connection is closed at once.
bool tcp_connect_probe_ipv4(std::uint16_t port, std::chrono::milliseconds limit);
bool tcp_connect_probe_ipv6(std::uint16_t port, std::chrono::milliseconds limit);

// Sends SIGTERM to a process; true when the signal was delivered.
bool process_signal_terminate(std::uint32_t pid);
// The user id owning a running process, none when it cannot be read.
std::optional<std::uint32_t> process_owner_uid(std::uint32_t pid);
std::uint32_t current_uid();

// Moves `from` to `to` unless `to` exists (then fails with EEXIST and `from` stays).
Status rename_no_replace(const fs::path& from, const fs::path& to);
// Marks a file executable by its owner (and readable/executable by others as installed programs are).
Status make_executable(const fs::path& file);
// The path of the running program, none when it cannot be determined.
std::optional<fs::path> current_exe_path();

}  // namespace vv::app
