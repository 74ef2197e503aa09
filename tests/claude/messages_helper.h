#pragma once
// The real Messages route behind a helper server on an ephemeral loopback
// port, in the home a Claude setup was written to, with the setup's relay at
// the address the test gives. Requests go in as raw bytes, as Claude sends them.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "claude/service.h"
#include "claude/setup_fixture.h"
#include "helper/server_fixture.h"

namespace vv::claude::testing {

class MessagesHelper {
public:
    // `relay_base_url` becomes the configured baseUrl; the files are written
    // once the helper listens (the runtime record names its address).
    explicit MessagesHelper(const std::string& relay_base_url) {
        setup.config["baseUrl"] = relay_base_url;
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        helper::HelperContext ctx;
        ctx.services.claude =
            make_claude_service(std::make_shared<ClaudeRuntimeState>(), std::make_shared<service::ApiClients>());
        helper::ServeOptions opts;
        opts.port = 0;
        opts.executor = io_.get_executor();
        auto started = helper::testing::run_on(
            io_, [&]() -> boost::asio::awaitable<Result<std::shared_ptr<helper::HelperServer>>> {
                co_return co_await helper::helper_server_start(testlib::with_absent_services(ctx), opts);
            });
        if (!started) {
            ADD_FAILURE() << started.error().chain_text();
            return;
        }
        server_ = *started;
        port = server_->port();
        setup.helper_url = fmt::format("http://127.0.0.1:{}", port);
        setup.write();
    }
    ~MessagesHelper() {
        if (server_) {
            server_->stop();
            helper::testing::run_on(io_, [this]() -> boost::asio::awaitable<void> { co_await server_->stopped(); });
        }
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    MessagesHelper(const MessagesHelper&) = delete;
    MessagesHelper& operator=(const MessagesHelper&) = delete;

    // A Messages request as Claude Code sends it, for `target`.
    std::string request(const std::string& body, const std::string& target = "/v1/messages?beta=true") const {
        return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                           "anthropic-version: 2023-06-01\r\nContent-Length: {}\r\n\r\n{}",
                           target, port, body.size(), body);
    }

    ClaudeSetup setup;
    std::uint16_t port = 0;

private:
    // The helper resolves the Claude files in the home the setup writes.
    testlib::ScopedEnv home_{"HOME", setup.dir.path().string()};
    testlib::ScopedEnv xdg_config_{"XDG_CONFIG_HOME", std::nullopt}, xdg_data_{"XDG_DATA_HOME", std::nullopt};
    // The process's runtime, whose blocking pool checks a large body.
    async::Runtime runtime_{async::RuntimeOptions{.workers = 1, .blocking_threads = 2}};
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::shared_ptr<helper::HelperServer> server_;
};

}  // namespace vv::claude::testing
