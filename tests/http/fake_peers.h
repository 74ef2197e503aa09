#pragma once
// Starts the Node stand-ins of the vendor's peers (tests/e2e/fakes/service-peers.mjs)
// and talks to their programming endpoints with the HTTP client itself.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "http/client.h"

extern char** environ;

namespace vv::testlib {

class FakePeers {
public:
    FakePeers() {
        int out[2], in[2];
        if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        std::string script = std::string(VV_SOURCE_DIR) + "/tests/e2e/fakes/service-peers.mjs";
        char* argv[] = {const_cast<char*>("node"), script.data(), nullptr};
        if (posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ) != 0) throw std::runtime_error("spawn node");
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(in[0]);
        stdin_ = in[1];
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (line.find('\n') == std::string::npos) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            pollfd p{out[0], POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0) throw std::runtime_error("fake peers did not start");
            char buf[512];
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("fake peers ended");
            line.append(buf, size_t(n));
        }
        ::close(out[0]);
        info_ = nlohmann::json::parse(line.substr(0, line.find('\n')));
    }
    ~FakePeers() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(stdin_);
    }
    FakePeers(const FakePeers&) = delete;
    FakePeers& operator=(const FakePeers&) = delete;

    int http_port() const { return info_["http"]; }
    int https_port() const { return info_["https"]; }
    int proxy_port() const { return info_["proxy"]; }
    std::string ca_path() const { return info_["caPath"]; }
    std::string proxy_user() const { return info_["proxyUser"]; }
    std::string proxy_pass() const { return info_["proxyPass"]; }
    std::string http_base() const { return "http://127.0.0.1:" + std::to_string(http_port()); }
    std::string https_base() const { return "https://localhost:" + std::to_string(https_port()); }
    std::string proxy_url() const { return "https://localhost:" + std::to_string(proxy_port()); }

    void script(const nlohmann::json& s) { admin("/__script", s); }
    void config(const nlohmann::json& c) { admin("/__config", c); }
    void reset() { admin("/__reset", nlohmann::json::object()); }
    nlohmann::json recorded() {
        auto ex = admin_.send(http::Request("GET", http_base() + "/__requests"));
        auto head = http::wait_head(ex, std::chrono::seconds(10));
        auto body = http::wait_body_for_tests(ex, 64 << 20, std::chrono::seconds(10));
        if (!head || !body) throw std::runtime_error("fake peers: no request record");
        return nlohmann::json::parse(*body);
    }
    nlohmann::json requests() { return recorded()["requests"]; }
    nlohmann::json connects() { return recorded()["connects"]; }

private:
    void admin(const std::string& path, const nlohmann::json& body) {
        http::Request r("POST", http_base() + path);
        r.body = body.dump();
        r.set_header("Content-Type", "application/json");
        auto ex = admin_.send(std::move(r));
        auto head = http::wait_head(ex, std::chrono::seconds(10));
        if (!head || head->status != 200) throw std::runtime_error("fake peers: admin call failed");
        (void)http::wait_body_for_tests(ex, 1 << 20, std::chrono::seconds(10));
    }

    pid_t pid_ = 0;
    int stdin_ = -1;
    nlohmann::json info_;
    http::Client admin_ = *http::Client::build(http::ClientConfig());
};

}  // namespace vv::testlib
