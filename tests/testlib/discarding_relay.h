#pragma once
// A relay for the memory tests: it takes each request into a buffer of its
// own stack (so every byte the test's heap counts is the program's), counts
// the body's bytes and answers with the bytes its chooser gives for the
// request's head (or with the same bytes for every request).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vv::testlib {

class DiscardingRelay {
public:
    using Chooser = std::function<std::string(std::string_view head)>;
    explicit DiscardingRelay(std::string answer)
        : DiscardingRelay(Chooser([answer = std::move(answer)](std::string_view) { return answer; })) {}
    explicit DiscardingRelay(Chooser choose) : choose_(std::move(choose)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~DiscardingRelay() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    std::size_t last_body() const { return body_.load(); }

private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[65536];
            char head[8192];
            std::size_t head_len = 0, total = 0, need = SIZE_MAX, body_start = 0;
            while (total < need) {
                auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                if (head_len < sizeof head) {
                    std::size_t take = std::min(sizeof head - head_len, static_cast<std::size_t>(n));
                    std::memcpy(head + head_len, buf, take);
                    head_len += take;
                    std::string_view h(head, head_len);
                    auto end = h.find("\r\n\r\n");
                    auto cl = h.find("Content-Length: ");
                    if (cl == std::string_view::npos) cl = h.find("content-length: ");
                    if (need == SIZE_MAX && end != std::string_view::npos && cl != std::string_view::npos)
                        need = end + 4 + std::strtoull(head + cl + 16, nullptr, 10);
                    if (end != std::string_view::npos) body_start = end + 4;
                }
                total += static_cast<std::size_t>(n);
            }
            body_ = total - body_start;
            const std::string answer = choose_(std::string_view(head, head_len));
            (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    const Chooser choose_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<std::size_t> body_{0};
    std::thread thread_;
};

}  // namespace vv::testlib
