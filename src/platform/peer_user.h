#pragma once
// Whose is a loopback peer: every account of the machine shares loopback, so a
// connection from 127.0.0.1 tells nothing of the user behind it.
//
// On this platform the peer's socket is found in /proc/net/tcp and
// /proc/net/tcp6 (the tables the listener lookup reads) as the row whose own
// port is the peer's port and whose far end is the helper's port; its "uid"
// column is the user owning that socket. On Windows the stand-in is the
// owning process of the peer's row in the extended TCP table
// (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_CONNECTIONS) and that process's
// user, compared with this process's user.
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

// The socket tables, opened once and read afresh for each question, so that
// telling a peer needs no new descriptor (a helper out of descriptors still
// knows this user's own clients). Usable from any thread.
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
    // Whether that socket belongs to the user running this process. A peer
    // whose user cannot be told is not this user's.
    bool is_this_user(std::uint16_t peer_port, std::uint16_t server_port) const;

private:
    struct Tables;
    std::unique_ptr<Tables> tables_;
};

}  // namespace vv::platform
