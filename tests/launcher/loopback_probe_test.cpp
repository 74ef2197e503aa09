// The loopback probes of the launch: a port whose last listener is gone while
// its connections are still closing is free for the next listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launcher/process_state.h"

namespace vv::launcher {
namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

TEST(LoopbackProbe, AClosingConnectionDoesNotMakeThePortBusy) {
    // A server as Chromium's DevTools endpoint is one: its listener reuses the
    // address, and it closes its side of a connection first (that side stays
    // in TIME_WAIT on the port after the listener is gone).
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    int on = 1;
    ASSERT_EQ(::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in any = loopback(0);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    socklen_t len = sizeof any;
    ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&any), &len), 0);
    const std::uint16_t port = ntohs(any.sin_port);

    Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to = loopback(port);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    Fd served(::accept(listener.fd, nullptr, nullptr));
    ASSERT_GE(served.fd, 0);
    served.close();
    client.close();
    listener.close();

    EXPECT_EQ(loopback_free_port_near(port), port);

    // A listener on the port does make it busy.
    Fd holder(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::setsockopt(holder.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    ASSERT_EQ(::bind(holder.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::listen(holder.fd, 4), 0);
    std::uint16_t moved = loopback_free_port_near(port);
    EXPECT_NE(moved, port);
    EXPECT_NE(moved, 0);
}

}  // namespace
}  // namespace vv::launcher
