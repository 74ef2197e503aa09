// Runs the helper server alone, the way helper-only mode does, for the
// end-to-end tests: vvtool_helper_serve [--port N]. Prints "listening <port>"
// once the listener is bound and serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "helper/server.h"
#include "testlib/helper_services.h"

namespace asio = boost::asio;

int main(int argc, char** argv) {
    std::uint16_t port = 57321;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--port") port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));

    asio::io_context io;
    asio::thread_pool blocking(2);
    vv::helper::ServeOptions opts;
    opts.port = port;
    opts.executor = io.get_executor();
    opts.blocking = blocking.get_executor();
    int exit_code = 0;
    std::shared_ptr<vv::helper::HelperServer> server;
    asio::signal_set signals(io, SIGTERM, SIGINT);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto started = co_await vv::helper::serve(vv::testlib::with_absent_services({}), opts);
            if (!started) {
                fmt::print(stderr, "{}\n", started.error().chain_text());
                exit_code = 1;
                signals.cancel();
                co_return;
            }
            server = *started;
            fmt::print("listening {}\n", server->port());
            std::fflush(stdout);
        },
        asio::detached);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        if (server) server->stop();
        io.stop();
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    blocking.join();
    return exit_code;
}
