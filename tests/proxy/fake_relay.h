#pragma once
// A loopback HTTP/1.1 server for the proxy's tests: each connection's request
// is read whole (head and Content-Length body) and handed to a script that
// writes the answer as it likes (delays, partial frames, a dropped
// connection). Requests are recorded in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vv::proxy::testing {

struct SeenRequest {
    std::string method;
    std::string target;
    std::string head;  // the raw head, request line included
    std::string body;

    std::string header(std::string_view name) const {
        std::string lower_name(name);
        for (auto& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t pos = head.find("\r\n");
        while (pos != std::string::npos && pos + 2 < head.size()) {
            std::size_t end = head.find("\r\n", pos + 2);
            std::string line = head.substr(pos + 2, end - pos - 2);
            std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string n = line.substr(0, colon);
                for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (n == lower_name) {
                    std::string v = line.substr(colon + 1);
                    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                    return v;
                }
            }
            pos = end;
        }
        return {};
    }
};

class Conn {
public:
    explicit Conn(int fd) : fd_(fd) {}
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    // A complete answer with a length.
    void answer(int status, std::string_view content_type, std::string_view body) {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
        if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        write(head);
        write(body);
    }
    // The head of a streamed answer that ends with the connection.
    void stream_head(int status = 200, std::string_view content_type = "text/event-stream") {
        write("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(content_type) +
              "\r\nConnection: close\r\n\r\n");
    }
    // Drops the connection with a reset.
    void reset() {
        struct linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }

private:
    int fd_;
};

class FakeRelay {
public:
    using Script = std::function<void(Conn&, const SeenRequest&)>;

    explicit FakeRelay(Script script) : script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FakeRelay() {
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        acceptor_.join();
        for (auto& t : workers_) t.join();
    }
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    int port() const { return port_; }
    std::string base_url(std::string_view path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t request_count() const {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

private:
    void accept_loop() {
        while (!stop_) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        std::string data;
        char buf[65536];
        std::size_t head_end = std::string::npos;
        std::size_t need = 0;
        while (true) {
            if (head_end == std::string::npos) {
                head_end = data.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    SeenRequest probe;
                    probe.head = data.substr(0, head_end + 2);
                    std::string cl = probe.header("content-length");
                    need = head_end + 4 + (cl.empty() ? 0 : std::stoul(cl));
                }
            }
            if (head_end != std::string::npos && data.size() >= need) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            data.append(buf, static_cast<std::size_t>(n));
        }
        SeenRequest req;
        req.head = data.substr(0, head_end + 2);
        req.body = data.substr(head_end + 4, need - head_end - 4);
        std::size_t sp1 = req.head.find(' ');
        std::size_t sp2 = req.head.find(' ', sp1 + 1);
        req.method = req.head.substr(0, sp1);
        req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(req);
        }
        // As relays do: each write of a script goes out when it is made.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn conn(fd);
        script_(conn, req);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<SeenRequest> seen_;
};

}  // namespace vv::proxy::testing
