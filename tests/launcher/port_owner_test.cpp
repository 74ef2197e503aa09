#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/port_owner.h"

namespace vv::platform {
namespace {

TEST(NetstatTest, ListenerLineTable) {
    const char* header =
        "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n";
    struct Case {
        std::string lines;
        std::uint16_t port;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {"  TCP    0.0.0.0:57321          0.0.0.0:0              LISTENING       4242\r\n", 57321, 4242},
        {"  TCP    0.0.0.0:57321          0.0.0.0:0              ESTABLISHED     4242\r\n", 57321, std::nullopt},
        {"  TCP    0.0.0.0:57321          0.0.0.0:0              LISTENING       4242  extra\r\n", 57321, std::nullopt},
        {"  TCP    127.0.0.1:5732         0.0.0.0:0              LISTENING       1\r\n", 57321, std::nullopt},
        {"  TCP    [::]:57321             [::]:0                 LISTENING       77\r\n", 57321, 77},
        {"  TCP    192.168.1.5:+57321     0.0.0.0:0              LISTENING       +9\r\n", 57321, 9},
        {"  tcp    0.0.0.0:57321          0.0.0.0:0              LISTENING       4\r\n", 57321, std::nullopt},
        {"  TCP    0.0.0.0:57321          0.0.0.0:0              ABHÖREN         4\r\n", 57321, std::nullopt},
        {"  TCP    0.0.0.0:57321          0.0.0.0:0              LISTENING       x\r\n"
         "  TCP    0.0.0.0:57321          0.0.0.0:0              LISTENING       8\r\n",
         57321, 8},  // an unparsable id skips the line
        {"  TCP    0.0.0.0:57321          0.0.0.0:0              LISTENING       4294967296\r\n", 57321, std::nullopt},
        {"  TCP    0.0.0.0:1              0.0.0.0:0              LISTENING       5\n"
         "  TCP    0.0.0.0:2              0.0.0.0:0              LISTENING       6",
         2, 6},
    };
    for (const auto& c : cases) EXPECT_EQ(netstat_listener_pid(header + c.lines, c.port), c.pid) << c.lines;
}

TEST(NetstatTest, Decimal) {
    EXPECT_EQ(netstat_decimal("+65535", 65535), 65535u);
    EXPECT_FALSE(netstat_decimal("65536", 65535));
    EXPECT_FALSE(netstat_decimal("+", 65535));
    EXPECT_FALSE(netstat_decimal("-1", 65535));
    EXPECT_FALSE(netstat_decimal(" 1", 65535));
}

TEST(ProcNetTcpTest, ListenRowsOfThePort) {
    const char* table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:DFE9 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
        "   1: 0100007F:DFE9 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 222 1 0 20 4 30 10 -1\n"
        "   2: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 333 1 0 100 0 0 10 0\n";
    EXPECT_EQ(proc_net_tcp_listen_inodes(table, 57321), (std::vector<std::uint64_t>{111}));
    EXPECT_EQ(proc_net_tcp_listen_inodes(table, 8080), (std::vector<std::uint64_t>{333}));
    const char* table6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:DFE9 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  1000        0 444 1 0 100 0 0 10 0\n";
    EXPECT_EQ(proc_net_tcp_listen_inodes(table6, 57321), (std::vector<std::uint64_t>{444}));
}

TEST(PortOwnerTest, FindsThisProcessListeningOnIpv4AndIpv6) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor v4(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto p4 = v4.local_endpoint().port();
    EXPECT_EQ(tcp_listener_pid(p4), static_cast<std::uint32_t>(::getpid()));

    boost::system::error_code ec;
    asio::ip::tcp::acceptor v6(io);
    v6.open(asio::ip::tcp::v6(), ec);
    if (!ec) v6.bind({asio::ip::make_address("::1"), 0}, ec);
    if (!ec) v6.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
        EXPECT_EQ(tcp_listener_pid(v6.local_endpoint().port()), static_cast<std::uint32_t>(::getpid()));
    }

    v4.close();
    EXPECT_FALSE(tcp_listener_pid(p4));
}

TEST(PortOwnerTest, ProcessesById) {
    EXPECT_TRUE(process_running(static_cast<std::uint32_t>(::getpid())));
    EXPECT_EQ(process_user_id(static_cast<std::uint32_t>(::getpid())), current_user_id());
    EXPECT_FALSE(process_running(0));
    EXPECT_FALSE(process_terminate_by_id(0));
    auto exe = current_executable();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->filename(), "test_launcher");
}

}  // namespace
}  // namespace vv::platform
