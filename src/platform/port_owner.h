#pragma once
// Which process listens on a TCP port, and the few things the launcher does to
// a process it did not start itself: tell whose it is, end it, wait for its end.
//
// On this platform the listener table comes from /proc/net/tcp and
// /proc/net/tcp6 (rows in the LISTEN state), and a socket is tied to its
// process through the /proc/<pid>/fd links "socket:[inode]"; only processes of
// this user can be seen that way, so another user's listener reads as unknown.
// On Windows the table is the output of `netstat -ano -p TCP`, read by
// netstat_listener_pid below (kept here and tested as text on every platform).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vv::platform {

namespace fs = std::filesystem;

// The id of a process listening on the TCP port on any local address (IPv4 or
// IPv6), or none. When several processes share the socket, the lowest id.
std::optional<std::uint32_t> tcp_listener_pid(std::uint16_t port);

// The inodes of the sockets that /proc/net/tcp or tcp6 text lists in the LISTEN
// state ("0A") with this local port, in row order.
std::vector<std::uint64_t> proc_net_tcp_listen_inodes(std::string_view table_text, std::uint16_t port);

// The process id of the first line of `netstat -ano -p TCP` output that has
// exactly five columns, "TCP" first and "LISTENING" fourth, and a local
// address whose text after its last ":" is the port. none when no line passes
// or the first passing line's id column is not a 32-bit decimal number.
std::optional<std::uint32_t> netstat_listener_pid(std::string_view netstat_output, std::uint16_t port);

// A decimal number as netstat writes ports and ids: an optional "+", then digits only.
std::optional<std::uint64_t> netstat_decimal(std::string_view text, std::uint64_t max);

// ---- processes by id ----------------------------------------------------------------

// The user that owns the process, or none when it is gone.
std::optional<std::uint32_t> process_user_id(std::uint32_t pid);
std::uint32_t current_user_id();
// The user id owning a running process, none when it cannot be read.
std::optional<std::uint32_t> process_owner_uid(std::uint32_t pid);
// True while the process runs; one that has ended but was not reaped yet counts as gone.
bool process_running(std::uint32_t pid);
// Asks the process to end (SIGTERM: an Electron app, Chromium and the Codex
// stand-in close their windows and helpers on it). Fails when the process is
// gone or may not be signalled.
Status process_terminate_by_id(std::uint32_t pid);
// Waits until the process is gone, at most `limit`; true when it is gone.
bool process_wait_gone(std::uint32_t pid, std::chrono::milliseconds limit);
// The executable of this process.
Result<fs::path> current_executable();

}  // namespace vv::platform
