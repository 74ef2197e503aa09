#include "app/entry.h"
#include "platform/memory.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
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


namespace {

// The folder mask_home_dir hides, read without a copy.
std::optional<std::string_view> home_to_mask() {
    auto home = platform::env_text_view("HOME");
    if (!home) home = platform::env_text_view("USERPROFILE");
    if (!home || home->size() <= 1) return std::nullopt;
    return home;
}

// Hands `put` the pieces of the text with every occurrence of `home` replaced by "~".
template <class Put>
void put_masked(std::string_view text, std::string_view home, Put put) {
    std::size_t at = 0;
    for (;;) {
        auto hit = text.find(home, at);
        if (hit == std::string_view::npos) break;
        put(text.substr(at, hit - at));
        put("~");
        at = hit + home.size();
    }
    put(text.substr(at));
}

}  // namespace

std::string mask_home_dir(std::string_view text) {
    auto home = home_to_mask();
    if (!home) return std::string(text);
    std::string out;
    put_masked(text, *home, [&](std::string_view piece) { out.append(piece); });
    return out;
}

void launcher_panic_hook(std::string_view message, std::string_view location) {
    const std::source_location where = std::source_location::current();
    try {
        (void)support::log_event("launcher.panic", Json{{"message", mask_home_dir(message)}, {"location", location}},
                                 where);
        return;
    } catch (...) {
        // Memory has run out, most likely: the same line without allocating.
    }
    std::array<char, 2 * support::kUnallocatedValueLimit> masked;
    std::size_t size = 0;
    auto put = [&](std::string_view piece) {
        const std::size_t n = std::min(piece.size(), masked.size() - size);
        std::memcpy(masked.data() + size, piece.data(), n);
        size += n;
    };
    if (auto home = home_to_mask())
        put_masked(message, *home, put);
    else
        put(message);
    support::log_text_event_unallocated(
        "launcher.panic", {{"message", std::string_view(masked.data(), size)}, {"location", location}}, where);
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

[[noreturn]] void launcher_terminate_handler() {
    // The message is not copied: the exception may be that memory ran out.
    const std::exception_ptr e = std::current_exception();
    launcher_panic_hook(async::panic_message_view(e), "unknown:0");
    std::_Exit(kExitPanic);
}

namespace {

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
    std::set_terminate(&launcher_terminate_handler);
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
        std::string_view message = async::panic_message_view(e);
        if (message.starts_with("Failed building the Runtime"))  // no hook yet: the report goes to stderr
            std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
        else
            async::report_panic(e, std::source_location::current());
        return kExitPanic;
    }
}

}  // namespace vv::app
