// The helper server with the protocol proxy wired in, on the process's async
// runtime, for the proxy's end-to-end tests: vvtool_proxy_serve [--port N].
// Reads settings.json and the credential store from the data directory of
// $HOME. Prints "listening <port>" once bound and serves until SIGTERM/SIGINT.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "async/runtime.h"
#include "catalog/relay_services.h"
#include "helper/server.h"
#include "platform/memory.h"
#include "proxy/protocol_proxy.h"
#include "testlib/helper_services.h"
#include "testlib/settings_store.h"

namespace asio = boost::asio;

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--port") port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Blocked before any thread starts, so only the sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // As the shipped program does before its workers start.
    vv::platform::allocator_bound_footprint();

    vv::async::Runtime rt;
    auto started = rt.block_on_for_tests([port, &rt]() -> vv::async::Task<vv::Result<std::shared_ptr<vv::helper::HelperServer>>> {
        vv::helper::HelperContext ctx;
        // The model routes read the catalogue's entries, as in the program.
        ctx.services.proxy = std::make_shared<vv::proxy::ProtocolProxy>(
            vv::testlib::relay_rules_store(), vv::catalog::model_catalog_relay_services(),
            std::make_shared<vv::proxy::ForwardingState>(std::make_shared<vv::service::ApiClients>()));
        vv::helper::ServeOptions opts;
        opts.port = port;
        opts.executor = rt.executor();
        auto serving = vv::helper::serve(vv::testlib::with_absent_services(ctx), opts);
        co_return co_await std::move(serving);
    }());
    if (!started) {
        fmt::print(stderr, "{}\n", started.error().chain_text());
        return 1;
    }
    std::shared_ptr<vv::helper::HelperServer> server = *started;
    fmt::print("listening {}\n", server->port());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    server->stop();
    rt.block_on_for_tests([server]() -> vv::async::Task<int> {
        co_await server->stopped();
        co_return 0;
    }());
    return 0;
}
