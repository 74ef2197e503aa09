#pragma once
// Whose is a loopback peer: every account of the machine shares loopback, so a
// connection from 127.0.0.1 tells nothing of the user behind it.
//
// On this platform the kernel's socket diagnostics (a netlink socket of
// NETLINK_SOCK_DIAG) are asked for the one socket whose own end is the peer's
// address and port and whose far end is the helper's; the answer carries the
// user owning it. One question costs what one socket lookup costs, where the
// text tables /proc/net/tcp and /proc/net/tcp6 are generated whole, from every
// bucket of the kernel's socket hash, for each read (about 12 ms a connection
// on a machine with a large hash). Those tables, as the row whose own port is
// the peer's port and whose far end is the helper's port, with its "uid"
// column, remain the answer where the diagnostics cannot be asked (a kernel or
// sandbox without them). On Windows the stand-in is the
// owning process of the peer's row in the extended TCP table
// (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_CONNECTIONS) and that process's
// user, compared with this process's user.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vv::platform {

// The "uid" column of every row of /proc/net/tcp or tcp6 text whose local port
// is `local_port` and whose remote port is `remote_port`, in row order.
std::vector<std::uint32_t> proc_net_tcp_socket_uids(std::string_view table_text, std::uint16_t local_port,
                                                    std::uint16_t remote_port);

// A loopback TCP connection as the server sees it: addresses in network
// order (the first 4 bytes for IPv4).
struct LoopbackConnection {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> peer_address{};
    std::uint16_t peer_port = 0;
    std::array<std::uint8_t, 16> server_address{};
    std::uint16_t server_port = 0;
};

// The socket diagnostics and the socket tables, opened once and asked afresh
// for each question, so that telling a peer needs no new descriptor (a helper
// out of descriptors still knows this user's own clients). Usable from any
// thread.
class LoopbackPeerUsers {
public:
    // Opens the tables; one that cannot be opened is left out (its peers' user cannot be told).
    LoopbackPeerUsers();
    ~LoopbackPeerUsers();
    LoopbackPeerUsers(const LoopbackPeerUsers&) = delete;
    LoopbackPeerUsers& operator=(const LoopbackPeerUsers&) = delete;

    // The user owning the local socket at `peer_port` connected to this
    // machine's `server_port`; none when it cannot be told (no such row, or
    // rows that disagree).
    std::optional<std::uint32_t> user_of(std::uint16_t peer_port, std::uint16_t server_port) const;
    // The user owning the peer's socket of the connection, asked of the
    // socket diagnostics, else (as above) of the tables.
    std::optional<std::uint32_t> user_of(const LoopbackConnection& c) const;
    // Whether the peer's socket belongs to the user running this process. A
    // peer whose user cannot be told is not this user's.
    bool is_this_user(std::uint16_t peer_port, std::uint16_t server_port) const;
    bool is_this_user(const LoopbackConnection& c) const;

private:
    struct Tables;
    std::unique_ptr<Tables> tables_;
};

}  // namespace vv::platform
