#include "app/entry.h"
#include "platform/memory.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "app/options.h"
#include "app/ports.h"
#include "app/run.h"
#include "async/panic.h"
#include "async/runtime.h"
#include "common/json.h"
#include "platform/env.h"
#include "support/event_log.h"

namespace vv::app {


std::string mask_home_dir(std::string_view text) {
    std::string home;
    if (auto h = platform::env_text("HOME"))
        home = *h;
    else if (auto u = platform::env_text("USERPROFILE"))
        home = *u;
    else
        return std::string(text);
    if (home.size() <= 1) return std::string(text);
    std::string out;
    std::size_t at = 0;
    for (;;) {
        auto hit = text.find(home, at);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(at, hit - at));
        out += "~";
        at = hit + home.size();
    }
    out.append(text.substr(at));
    return out;
}

void launcher_panic_hook(std::string_view message, std::string_view location) {
    (void)support::log_event("launcher.panic", Json{{"message", mask_home_dir(message)}, {"location", location}});
}

std::string error_diagnostic(const Error& e) {
    std::string out = e.message();
    std::vector<const Error*> causes;
    for (const Error* c = e.cause(); c; c = c->cause()) causes.push_back(c);
    if (causes.empty()) return out;
    out += "\n\nCaused by:";
    if (causes.size() == 1) return out + "\n    " + causes[0]->message();
    for (std::size_t i = 0; i < causes.size(); ++i) out += fmt::format("\n    {}: {}", i, causes[i]->message());
    return out;
}

async::Task<Status> app_async_main(std::vector<std::string> args, Ports ports) {
    async::set_panic_hook(&launcher_panic_hook);
    bool helper_only = args_have_flag(args, "--helper-only");
    LauncherOptions options = launcher_options_parse(*ports.settings_store, args);
    std::uint16_t debug_port = options.debug_port;
    std::uint16_t helper_port = options.helper_port;
    Status result = co_await launcher_run(std::move(args), std::move(options), RunEnv(std::move(ports)));
    if (!result) {
        (void)support::log_event("launcher.fatal", Json{{"mode", helper_only ? "helper_only" : "full"},
                                                        {"debug_port", debug_port},
                                                        {"helper_port", helper_port},
                                                        {"message", mask_home_dir(result.error().chain_text())}});
    }
    co_return result;
}

namespace {

[[noreturn]] void on_terminate() {
    // An exception that nothing caught, on a thread outside the runtime.
    std::string message = "unknown panic payload";
    if (auto e = std::current_exception()) message = async::panic_message(e);
    launcher_panic_hook(message, "unknown:0");
    std::_Exit(kExitPanic);
}

constexpr auto kShutdownGrace = std::chrono::seconds(10);

}  // namespace

Status app_fn_main(std::vector<std::string> args) {
    std::optional<async::Runtime> rt;
    try {
        rt.emplace();
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("Failed building the Runtime: {}", e.what()));
    }
    // SIGTERM, SIGINT and SIGHUP (the session that started it ended) end the
    // launcher cleanly: the run stops its tasks, releases the guard and
    // returns success.
    std::optional<boost::asio::signal_set> signals(std::in_place, rt->io(), SIGTERM, SIGINT, SIGHUP);
    // The process's shutdown request: the signal handler sets it, the ports and the run wait on it.
    auto shutdown = std::make_shared<async::Event>();
    signals->async_wait([shutdown](const boost::system::error_code& ec, int signo) {
        if (ec) return;
        (void)support::log_event("launcher.signal", Json{{"signal", signo}});
        shutdown->set();
    });
    auto fut = boost::asio::co_spawn(rt->make_strand(), app_async_main(std::move(args), app_ports(shutdown)),
                                     boost::asio::use_future);
    // A run that does not end within the grace period after the request is
    // left behind: the process ends anyway and the system releases the guard.
    while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        if (shutdown->is_set()) {
            if (fut.wait_for(kShutdownGrace) != std::future_status::ready) {
                (void)support::log_event("launcher.shutdown_forced", Json::object());
                std::_Exit(0);
            }
            break;
        }
    }
    Status result = fut.get();
    signals.reset();  // before the io_context it belongs to
    rt.reset();
    return result;
}

int app_main_shim(int argc, char** argv) {
    std::set_terminate(&on_terminate);
    platform::allocator_bound_footprint();
    std::vector<std::string> args(argv, argv + argc);
    try {
        Status r = app_fn_main(std::move(args));
        if (!r) {
            std::fprintf(stderr, "Error: %s\n", error_diagnostic(r.error()).c_str());
            return 1;
        }
        return 0;
    } catch (...) {
        auto e = std::current_exception();
        std::string message = async::panic_message(e);
        if (message.starts_with("Failed building the Runtime"))
            std::fprintf(stderr, "%s\n", message.c_str());  // no hook yet: the report goes to stderr
        else
            async::report_panic(e, std::source_location::current());
        return kExitPanic;
    }
}

}  // namespace vv::app
