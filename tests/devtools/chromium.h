#pragma once
// Headless Chromium as the DevTools peer: started with a fresh profile and an
// ephemeral DevTools port (read back from DevToolsActivePort), stopped with
// the fixture. Pages besides the start page are opened over DevTools.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testlib/fixtures.h"

extern char** environ;

namespace vv::testlib {

class Chromium {
public:
    explicit Chromium(std::string start_url = "about:blank", std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"/usr/bin/chromium",
                                      "--headless",
                                      "--disable-gpu",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--remote-debugging-port=0",
                                      "--user-data-dir=" + profile_.path().string()};
        if (::geteuid() == 0) args.push_back("--no-sandbox");
        for (auto& e : extra) args.push_back(e);
        args.push_back(start_url);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start chromium");
        auto file = profile_.path() / "DevToolsActivePort";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(file);
            std::string line;
            if (in && std::getline(in, line) && !line.empty()) {
                port_ = static_cast<std::uint16_t>(std::stoi(line));
                std::string path;
                std::getline(in, path);
                browser_path_ = path;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
        throw std::runtime_error("chromium did not publish its DevTools port");
    }
    ~Chromium() { stop(); }
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    std::uint16_t port() const { return port_; }
    // Waits until /json/list names a page titled `title` (a fresh page shows its URL as title first).
    bool wait_for_title(const std::string& title, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (get("/json/list").find("\"title\": \"" + title + "\"") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // A plain blocking GET on the DevTools port: the whole answer, head included.
    std::string get(const std::string& path) const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return "";
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string out;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            (void)::write(fd, req.data(), req.size());
            timeval tv{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                out.append(buf, std::size_t(n));
                auto head_end = out.find("\r\n\r\n");
                auto cl = out.find("Content-Length:");
                if (head_end != std::string::npos && cl != std::string::npos && cl < head_end &&
                    out.size() >= head_end + 4 + std::stoul(out.substr(cl + 15)))
                    break;
            }
        }
        ::close(fd);
        return out;
    }
    std::string browser_ws() const { return "ws://127.0.0.1:" + std::to_string(port_) + browser_path_; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    TempDir profile_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string browser_path_;
};

}  // namespace vv::testlib
