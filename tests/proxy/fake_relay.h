#pragma once
// A loopback HTTP/1.1 server for the proxy's tests: each connection's request
// is read whole (head and Content-Length body) and handed to a script that
// writes the answer as it likes (delays, partial frames, a dropped
// connection). Requests are recorded in order.
//
// By default every connection gets a thread of its own and ends with its
// answer. With `Serving::kept_alive` (what the benchmarks use, as a relay
// behind a load balancer behaves) a fixed pool of threads, all started with
// the server, serves the requests: idle connections wait in one epoll set,
// answers carry their length or are chunked, and a connection serves request
// after request until its client closes it or asks to.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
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
    explicit Conn(int fd, bool kept_alive = false) : fd_(fd), kept_alive_(kept_alive) {}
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
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        head += kept_alive_ ? "\r\n" : "Connection: close\r\n\r\n";
        framed_ = true;
        write(head);
        write(body);
    }
    // The head of a streamed answer that ends with the connection.
    // On a kept-alive connection the stream is chunked and `chunk` frames
    // each piece; the server ends the stream when the script returns.
    void stream_head(int status = 200, std::string_view content_type = "text/event-stream") {
        write("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(content_type) +
              (kept_alive_ ? "\r\nTransfer-Encoding: chunked\r\n\r\n" : "\r\nConnection: close\r\n\r\n"));
        chunked_ = kept_alive_;
        framed_ = kept_alive_;
    }
    // One piece of a streamed answer, sent with one system call.
    bool chunk(std::string_view bytes) {
        if (!chunked_) return write(bytes);
        if (bytes.empty()) return true;
        char size[24];
        int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        iovec parts[3] = {{size, static_cast<std::size_t>(n)},
                          {const_cast<char*>(bytes.data()), bytes.size()},
                          {const_cast<char*>("\r\n"), 2}};
        std::size_t left = static_cast<std::size_t>(n) + bytes.size() + 2;
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = 3;
        ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        if (static_cast<std::size_t>(sent) == left) return true;
        // A short send (a full socket buffer): the rest goes out in order.
        std::string rest = std::string(size, static_cast<std::size_t>(n)) + std::string(bytes) + "\r\n";
        return write(std::string_view(rest).substr(static_cast<std::size_t>(sent)));
    }
    // Ends a chunked stream (the server does it if the script has not).
    bool end_stream() {
        if (!chunked_) return true;
        chunked_ = false;
        return write("0\r\n\r\n");
    }
    // Drops the connection with a reset.
    void reset() {
        struct linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        framed_ = false;
    }
    // Waits until the client closes the connection (true), or for `limit` at
    // most (false): what a relay sees of a request its client gave up.
    bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char scratch[512];
        for (;;) {
            ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }
    // Whether the connection can serve another request after this answer.
    bool reusable() const { return kept_alive_ && framed_ && !chunked_; }

private:
    int fd_;
    bool kept_alive_ = false;
    bool chunked_ = false;
    bool framed_ = false;
};

// How the relay serves its connections.
struct Serving {
    bool kept_alive = false;
    int threads = 0;  // the pool's size when kept alive
    static Serving pool(int threads) { return {true, threads}; }
};

class FakeRelay {
public:
    using Script = std::function<void(Conn&, const SeenRequest&)>;

    explicit FakeRelay(Script script, Serving serving = {}) : script_(std::move(script)), serving_(serving) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, kBacklog);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (serving_.kept_alive) {
            start_pool();
            return;
        }
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FakeRelay() {
        stop_ = true;
        if (serving_.kept_alive) {
            stop_pool();
            return;
        }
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
    // Stops recording requests (a benchmark's thousands of large bodies).
    void forget_requests() {
        std::lock_guard lock(mutex_);
        recording_ = false;
        seen_.clear();
    }

private:
    // Connections waiting to be accepted; a benchmark opens many at once.
    static constexpr int kBacklog = 512;

    void accept_loop() {
        while (!stop_) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd] {
                serve_one(fd);
                ::shutdown(fd, SHUT_WR);
                ::close(fd);
            });
        }
    }

    // Reads one request; false when the connection ended (or broke) first.
    bool read_request(int fd, SeenRequest& req) {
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
                    data.reserve(need);
                }
            }
            if (head_end != std::string::npos && data.size() >= need) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            data.append(buf, static_cast<std::size_t>(n));
        }
        req.head = data.substr(0, head_end + 2);
        req.body = data.substr(head_end + 4, need - head_end - 4);
        std::size_t sp1 = req.head.find(' ');
        std::size_t sp2 = req.head.find(' ', sp1 + 1);
        req.method = req.head.substr(0, sp1);
        req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
        return true;
    }

    // Serves one request; true when the connection can take another.
    bool serve_one(int fd) {
        SeenRequest req;
        if (!read_request(fd, req)) return false;
        {
            std::lock_guard lock(mutex_);
            if (recording_) seen_.push_back(req);
        }
        // As relays do: each write of a script goes out when it is made.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn conn(fd, serving_.kept_alive);
        script_(conn, req);
        conn.end_stream();
        std::string connection = req.header("connection");
        for (auto& c : connection) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return conn.reusable() && connection.find("close") == std::string::npos;
    }

    // The kept-alive pool: one thread waits on the listening socket and the
    // idle connections (each armed once, so one worker has it at a time); the
    // workers take the connections that have a request.
    void start_pool() {
        // The poller takes every waiting connection and then returns to its wait.
        ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
        epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listen_fd_;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
        ev.data.fd = wake_fd_;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
        for (int i = 0; i < std::max(1, serving_.threads); ++i) workers_.emplace_back([this] { pool_worker(); });
        acceptor_ = std::thread([this] { pool_poller(); });
    }
    void stop_pool() {
        std::uint64_t one = 1;
        (void)::write(wake_fd_, &one, sizeof one);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        ready_cv_.notify_all();
        for (auto& t : workers_) t.join();
        for (int fd : open_) ::close(fd);
        ::close(listen_fd_);
        ::close(wake_fd_);
        ::close(epoll_fd_);
    }
    void arm(int fd, int op) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_fd_, op, fd, &ev);
    }
    void pool_poller() {
        epoll_event events[64];
        while (!stop_) {
            int n = ::epoll_wait(epoll_fd_, events, 64, -1);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == wake_fd_) return;
                if (fd == listen_fd_) {
                    while (true) {
                        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                        if (c < 0) break;
                        {
                            std::lock_guard lock(mutex_);
                            open_.insert(c);
                        }
                        arm(c, EPOLL_CTL_ADD);
                    }
                    continue;
                }
                {
                    std::lock_guard lock(mutex_);
                    ready_.push_back(fd);
                }
                ready_cv_.notify_one();
            }
        }
    }
    void pool_worker() {
        while (true) {
            int fd = -1;
            {
                std::unique_lock lock(mutex_);
                ready_cv_.wait(lock, [this] { return stop_ || !ready_.empty(); });
                if (ready_.empty()) return;
                fd = ready_.front();
                ready_.pop_front();
            }
            if (serve_one(fd)) {
                arm(fd, EPOLL_CTL_MOD);
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                open_.erase(fd);
            }
            ::close(fd);
        }
    }

    Script script_;
    Serving serving_;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable ready_cv_;
    std::deque<int> ready_;
    std::set<int> open_;
    std::vector<std::thread> workers_;
    std::vector<SeenRequest> seen_;
    bool recording_ = true;
};

}  // namespace vv::proxy::testing
