#pragma once
// Loopback peers that send what Chromium never would: an HTTP endpoint with a
// fixed answer (or none at all) and a websocket endpoint that runs a script of
// frames against the one client that connects.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vv::testlib {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Answers every connection with `answer` (raw HTTP text); an empty answer
// keeps the connection open and silent until the peer ends.
class ScriptedHttp {
public:
    explicit ScriptedHttp(std::string answer, std::string address = "127.0.0.1")
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)), answer_(std::move(answer)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedHttp() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return port_; }
    int requests() const { return requests_; }

private:
    void serve() {
        acceptor_.non_blocking(true);
        while (!stopping_) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (ec) return;
            socket.non_blocking(false);
            ++requests_;
            std::string head;
            char buf[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                std::size_t n = socket.read_some(asio::buffer(buf), ec);
                if (ec) break;
                head.append(buf, n);
            }
            if (answer_.empty()) {
                while (!stopping_ && !ec) {
                    socket.non_blocking(true);
                    socket.read_some(asio::buffer(buf), ec);
                    if (ec == asio::error::would_block) {
                        ec = {};
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                }
                continue;
            }
            asio::write(socket, asio::buffer(answer_), ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::string answer_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

inline std::string http_answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

using WsScript = std::function<void(beast::websocket::stream<tcp::socket>&)>;

// Accepts one websocket client and runs the script on it; the script reads
// commands and writes frames with the blocking Beast calls.
class ScriptedWebSocket {
public:
    explicit ScriptedWebSocket(WsScript script) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, script = std::move(script)] {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.non_blocking(true);
            while (true) {
                acceptor_.accept(socket, ec);
                if (ec != asio::error::would_block && ec != asio::error::try_again) break;
                if (stopping_) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (ec) return;
            socket.non_blocking(false);
            beast::websocket::stream<tcp::socket> ws(std::move(socket));
            ws.read_message_max(64u << 20);
            ws.accept(ec);
            if (ec) return;
            try {
                script(ws);
            } catch (...) {
            }
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws).close(ignored);
        });
    }
    ~ScriptedWebSocket() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/X"; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The next text message the client sent.
inline std::string ws_read(beast::websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
}
inline void ws_send(beast::websocket::stream<tcp::socket>& ws, const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
}

}  // namespace vv::testlib
