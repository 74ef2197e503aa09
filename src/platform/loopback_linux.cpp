#include "platform/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace vv::platform {

TcpListener::TcpListener(TcpListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
        port_ = o.port_;
    }
    return *this;
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

socklen_t loopback_address(int family, std::uint16_t port, sockaddr_storage& ss) {
    ss = {};
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof(sockaddr_in);
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    return sizeof(sockaddr_in6);
}

bool connect_probe(int family, std::uint16_t port, std::chrono::milliseconds limit) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_storage ss;
    socklen_t len = loopback_address(family, port, ss);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
            int err = 0;
            socklen_t elen = sizeof(err);
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

Result<TcpListener> TcpListener::bind_loopback(int family, std::uint16_t port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error::last_os());
    if (family == AF_INET6) {
        int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
    }
    sockaddr_storage ss;
    socklen_t len = loopback_address(family, port, ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        Error e = Error::last_os();
        ::close(fd);
        return fail(std::move(e));
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof(bound);
    std::uint16_t actual = port;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
        actual = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    return TcpListener(fd, actual);
}

Result<TcpListener> TcpListener::bind_ipv4_loopback(std::uint16_t port) { return bind_loopback(AF_INET, port); }
Result<TcpListener> TcpListener::bind_ipv6_loopback_for_tests(std::uint16_t port) { return bind_loopback(AF_INET6, port); }

bool tcp_connect_probe_ipv4(std::uint16_t port, std::chrono::milliseconds limit) {
    return connect_probe(AF_INET, port, limit);
}

Status make_non_inheritable(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return fail(Error::last_os());
    return {};
}

}  // namespace vv::platform
