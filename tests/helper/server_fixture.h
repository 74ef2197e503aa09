#pragma once
// A helper server on an ephemeral loopback port in a home of its own, and a
// raw-socket client that sends exact bytes and reads the answer to its end.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "helper/answers.h"
#include "helper/server.h"
#include "support/paths.h"
#include "testlib/fixtures.h"
#include "testlib/helper_services.h"

namespace vv::helper::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A blocking client socket with a receive time limit.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, const char* ip = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &addr.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void close_write() { ::shutdown(fd_, SHUT_WR); }
    // Everything until the server closes, or what came before the time limit.
    std::string read_all(std::chrono::milliseconds limit = 5000ms) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

inline std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
inline std::string body_of(const std::string& answer) {
    auto p = answer.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : answer.substr(p + 4);
}
inline std::string head_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 4); }

// Runs a coroutine on the context and waits for its result.
template <class F>
auto run_on(asio::io_context& io, F f) {
    auto fut = asio::co_spawn(io, f(), asio::use_future);
    return fut.get();
}

class ServerFixture : public ::testing::Test {
protected:
    template <class F>
    auto run(F f) {
        return run_on(io_, std::move(f));
    }

    void SetUp() override {
        work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        if (server_) {
            server_->stop();
            run([this]() -> asio::awaitable<void> { co_await server_->stopped(); });
        }
        server_.reset();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Starts a server on an ephemeral port with the given context (the
    // required services it leaves out answer that they are absent) and limits.
    void start(HelperContext ctx = {}, ServerLimits limits = {}) {
        ctx = testlib::with_absent_services(std::move(ctx));
        ServeOptions opts;
        opts.port = 0;
        opts.executor = io_.get_executor();
        opts.limits = limits;
        opts.on_intake = [this](IntakeStep step) {
            std::lock_guard lock(intake_mutex_);
            ++intake_steps_[static_cast<int>(step)];
            intake_cv_.notify_all();
        };
        auto result = run([&]() -> asio::awaitable<Result<std::shared_ptr<HelperServer>>> {
            co_return co_await helper_server_start(std::move(ctx), opts);
        });
        ASSERT_TRUE(result) << result.error().chain_text();
        server_ = *result;
        port_ = server_->port();
    }


    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string get(const std::string& path, const std::string& extra = "") {
        RawClient c(port_);
        c.send("GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n");
        return c.read_all();
    }
    std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
        RawClient c(port_);
        c.send("POST " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return c.read_all();
    }
    // The event log's lines that name the event.
    std::vector<std::string> events(const std::string& name) {
        std::vector<std::string> out;
        auto path = support::event_log_path();
        if (!path) return out;
        std::istringstream in(testlib::read_text(*path));
        for (std::string line; std::getline(in, line);)
            if (line.find(" " + name + " ") != std::string::npos) out.push_back(line);
        return out;
    }
    // Waits until the event has been logged (the server logs after writing).
    std::vector<std::string> wait_events(const std::string& name, std::size_t count = 1,
                                         std::chrono::milliseconds limit = 5s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto found = events(name);
        while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            found = events(name);
        }
        return found;
    }

    // Waits until the server has taken `count` intake steps of that kind in all.
    void wait_intake(IntakeStep step, int count) {
        std::unique_lock lock(intake_mutex_);
        intake_cv_.wait(lock, [&] { return intake_steps_[static_cast<int>(step)] >= count; });
    }

    testlib::ScopedHome home_;
    asio::io_context io_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::shared_ptr<HelperServer> server_;
    std::uint16_t port_ = 0;
    std::mutex intake_mutex_;
    std::condition_variable intake_cv_;
    int intake_steps_[2] = {0, 0};
};

}  // namespace vv::helper::testing
