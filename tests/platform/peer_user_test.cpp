#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "platform/loopback.h"
#include "platform/peer_user.h"

namespace vv::platform {
namespace {

// /proc/net/tcp as the kernel writes it: the helper listening on 57321
// (0xDFE9), a peer at 40000 (0x9C40) of user 1000 connected to it, the
// helper's own end of that connection (user 0), and an unrelated socket.
constexpr std::string_view kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:DFE9 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1 0000 100 0 0 10 0\n"
    "   1: 0100007F:9C40 0100007F:DFE9 01 00000000:00000000 00:00000000 00000000  1000        0 1002 1 0000 20 4 30 10 -1\n"
    "   2: 0100007F:DFE9 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 1003 1 0000 20 4 30 10 -1\n"
    "   3: 0100007F:9C41 0100007F:0050 01 00000000:00000000 00:00000000 00000000    33        0 1004 1 0000 20 4 30 10 -1\n";

TEST(PeerUser, TableRowsAreMatchedByBothPorts) {
    struct Case {
        std::uint16_t local, remote;
        std::vector<std::uint32_t> uids;
    } cases[] = {
        {40000, 57321, {1000}},  // the peer's socket
        {57321, 40000, {0}},     // the helper's own end
        {40001, 57321, {}},      // another peer port: not this row
        {40001, 80, {33}},
        {57321, 0, {0}},         // the listener
    };
    for (const auto& c : cases)
        EXPECT_EQ(proc_net_tcp_socket_uids(kTable, c.local, c.remote), c.uids) << c.local << "->" << c.remote;
    // Short or broken rows are skipped.
    EXPECT_TRUE(proc_net_tcp_socket_uids("header\n  1: 0100007F:9C40 0100007F:DFE9 01\n", 40000, 57321).empty());
    EXPECT_TRUE(proc_net_tcp_socket_uids("", 40000, 57321).empty());
}

TEST(PeerUser, ALoopbackConnectionOfThisProcessIsThisUsers) {
    auto listener = TcpListener::bind_ipv4_loopback(0);
    ASSERT_TRUE(listener) << listener.error().chain_text();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_in own{};
    socklen_t len = sizeof own;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len), 0);
    const std::uint16_t peer_port = ntohs(own.sin_port);
    const LoopbackPeerUsers users;
    for (int twice = 0; twice < 2; ++twice) {  // the tables are read afresh each time
        EXPECT_EQ(users.user_of(peer_port, listener->port()), static_cast<std::uint32_t>(::getuid()));
        EXPECT_TRUE(users.is_this_user(peer_port, listener->port()));
    }
    // A port no socket has is no one's.
    EXPECT_FALSE(users.is_this_user(peer_port, static_cast<std::uint16_t>(listener->port() ^ 1)));

    // The connection's two ends, asked of the socket diagnostics: as IPv4 and
    // as the IPv4-mapped IPv6 form a dual-stack listener reports.
    LoopbackConnection v4;
    const std::array<std::uint8_t, 4> loopback = {127, 0, 0, 1};
    std::copy(loopback.begin(), loopback.end(), v4.peer_address.begin());
    std::copy(loopback.begin(), loopback.end(), v4.server_address.begin());
    v4.peer_port = peer_port;
    v4.server_port = listener->port();
    LoopbackConnection mapped = v4;
    mapped.ipv6 = true;
    for (auto* a : {&mapped.peer_address, &mapped.server_address}) {
        *a = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    }
    for (const auto& c : {v4, mapped}) {
        EXPECT_EQ(users.user_of(c), static_cast<std::uint32_t>(::getuid()));
        EXPECT_TRUE(users.is_this_user(c));
    }
    LoopbackConnection gone = v4;
    gone.server_port = static_cast<std::uint16_t>(listener->port() ^ 1);
    EXPECT_FALSE(users.is_this_user(gone));
    ::close(fd);
}

}  // namespace
}  // namespace vv::platform
