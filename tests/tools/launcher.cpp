// Drives the launcher's Codex start and process control for the end-to-end
// tests, the way full mode does, with a small host of its own in place of the
// application's (the helper server is played by a bare listener on the helper
// port, the injection by a wait for a page on the DevTools target list).
//
//   vvtool_launcher write-settings --app-path P [--enhancements on|off] [--relay aggregate]
//   vvtool_launcher full [--app-path P] [--debug-port N] [--helper-port N] [--recheck-ms N]
//                        [--manager FILE] [--answer-timeout-ms N]
//   vvtool_launcher resolve-port PORT [--manager FILE] [--answer-timeout-ms N]
//   vvtool_launcher sanitize-expression
//
// Progress goes to stdout as one JSON object per line.
#include <cerrno>
#include <array>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "async/blocking.h"
#include "async/runtime.h"
#include "async/timer.h"
#include "launcher/codex_launch.h"
#include "launcher/host_process.h"
#include "launcher/launch_sequence.h"
#include "launcher/launch_status.h"
#include "launcher/port_conflict.h"
#include "launcher/process_state.h"
#include "desktop/computer_use.h"
#include "platform/app_activation.h"
#include "platform/env.h"
#include "platform/process.h"
#include "support/codex_home.h"
#include "support/paths.h"
#include "testlib/settings_store.h"

namespace asio = boost::asio;
using namespace vv;
using namespace vv::launcher;

namespace {

std::map<std::string, std::string> g_opts;

std::string opt(const std::string& name, std::string fallback = "") {
    auto it = g_opts.find(name);
    return it == g_opts.end() ? fallback : it->second;
}

void say(Json line) {
    std::cout << line.dump() << std::endl;
}

PortConflictOptions conflict_options() {
    PortConflictOptions o;
    o.answer_timeout = std::chrono::milliseconds(std::stoll(opt("answer-timeout-ms", "120000")));
    if (auto manager = opt("manager"); !manager.empty()) {
        o.start_manager = [manager] {
            platform::SpawnOptions so;
            so.own_process_group = true;
            (void)platform::ChildProcess::start("/bin/sh", {manager}, so);
        };
    }
    return o;
}

// Whether a whole answer is in: the head and Content-Length bytes of body.
bool answer_complete(const std::string& response) {
    auto end = response.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = response.substr(0, end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = head.find("content-length:");
    if (at == std::string::npos) return false;
    std::size_t length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
    return response.size() >= end + 4 + length;
}

// GET /json from 127.0.0.1 with a time limit; the body, or none.
std::optional<std::string> http_get_json(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::string response;
    bool done = false;
    std::array<char, 4096> chunk{};
    std::function<void()> read_more = [&] {
        socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
            response.append(chunk.data(), n);
            if (answer_complete(response) || ec) {
                done = answer_complete(response);
                return;
            }
            if (response.size() < (1u << 20)) read_more();
        });
    };
    socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, [&](boost::system::error_code ec) {
        if (ec) return;
        static const std::string req = "GET /json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        asio::async_write(socket, asio::buffer(req), [&](boost::system::error_code wec, std::size_t) {
            if (!wec) read_more();
        });
    });
    io.run_for(std::chrono::seconds(3));
    if (!done) return std::nullopt;
    return response.substr(response.find("\r\n\r\n") + 4);
}

class ToolHost : public LaunchSteps, public LaunchServices {
public:
    explicit ToolHost(std::shared_ptr<LauncherProcessState> state) : state_(std::move(state)) {}

    Task<Status> apply_relay_config(settings::BackendSettings, std::uint16_t) override { co_return Status{}; }
    Task<Status> patch_computer_use(settings::BackendSettings s) override {
        auto op = launcher::patch_computer_use(state_, std::move(s));
        co_return co_await std::move(op);
    }
    Task<Status> start_helper(std::uint16_t port) override {
        auto bound = bind(port);
        if (!bound) {
            say(Json{{"event", "helper_port_busy"}, {"port", port}});
            auto options = conflict_options();
            auto job = [port, options] { return port_conflict_resolve(port, options); };
            auto resolved = co_await async::run_blocking(std::move(job));
            if (!resolved) co_return fail(resolved.error());
            if (!*resolved) co_return fail(resolved->error());
            // The ended holder's socket can outlive the wait for it a moment on
            // a busy machine: bind again for a short while, as the helper does.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            bound = bind(port);
            while (!bound && bound.error().first_os_code() == EADDRINUSE && std::chrono::steady_clock::now() < deadline) {
                co_await async::sleep_for(std::chrono::milliseconds(100));
                bound = bind(port);
            }
            if (!bound) co_return fail(bound.error());
        }
        auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(std::move(*bound));
        auto task = async::spawn_stoppable("helper_standin", [acceptor](async::StopToken stop) -> Task<void> {
            co_await stop.wait();
            boost::system::error_code ec;
            acceptor->close(ec);
        });
        auto slot = co_await state_->helper_server_task.lock();
        *slot = std::move(task);
        say(Json{{"event", "helper_listening"}, {"port", port}});
        co_return Status{};
    }
    Task<Result<CodexLaunchOutcome>> launch_codex(fs::path app_dir, std::uint16_t debug_port,
                                                  settings::BackendSettings s) override {
        auto op = codex_launch_or_takeover(state_, std::move(app_dir), debug_port, std::move(s));
        co_return co_await std::move(op);
    }
    Task<Status> request_session_repair() override { co_return fail("the launcher tool does not repair sessions"); }
    Task<Status> restart_computer_use_guard(settings::BackendSettings) override { co_return Status{}; }
    Task<bool> ensure_injection(std::uint16_t debug_port, std::uint16_t, fs::path) override {
        int gone = 0;
        for (int attempt = 0; attempt < 60; ++attempt) {
            auto probe = [debug_port] { return http_get_json(debug_port); };
            auto body = co_await async::run_blocking(std::move(probe));
            if (body && *body && (*body)->find("\"page\"") != std::string::npos) co_return true;
            auto alive = launcher_codex_child_exited_check(*state_);
            gone = alive.value_or(true) ? 0 : gone + 1;
            if (gone >= 3) co_return false;
            co_await async::sleep_for(std::chrono::seconds(1));
        }
        co_return false;
    }
    Task<Status> restart_bridge_watchdog(std::uint16_t debug_port, std::uint16_t helper_port, fs::path) override {
        state_->set_reinject_hook([](std::uint16_t, std::uint16_t) -> Task<bool> { co_return true; });
        co_await launcher_restart_background_task(state_, debug_port, helper_port);
        co_return Status{};
    }
    Task<std::optional<bool>> check_codex_child() override { co_return co_await launcher_codex_child_check(state_); }
    Task<void> report_status(std::string status) override {
        say(Json{{"event", "status"}, {"status", status}});
        co_return;
    }
    Status models_cache_touch(const fs::path&) override { return {}; }
    Result<Json> codex_sqlite_sanitize_model_suffixes(const fs::path&) override {
        return Json{{"scanned", 0}, {"updated", 0}};
    }
    fs::path codex_home_default() override {
        if (auto v = platform::env_text("CODEX_HOME"); v && !v->empty()) return fs::path(*v);
        if (auto home = platform::env_text("HOME"); home && !home->empty()) return fs::path(*home) / ".codex";
        return fs::path(".codex");
    }
    // The tool has no DevTools client: the local-storage clean-up is logged as failed.
    Task<Result<std::vector<CdpTarget>>> cdp_list_targets(std::uint16_t) override {
        co_return fail("the launcher tool has no DevTools client");
    }
    Result<CdpTarget> pick_injectable_target(const std::vector<CdpTarget>&) override {
        return fail("the launcher tool has no DevTools client");
    }
    Task<Result<Json>> cdp_evaluate_once(std::string, std::string) override {
        co_return fail("the launcher tool has no DevTools client");
    }

private:
    static Result<asio::ip::tcp::acceptor> bind(std::uint16_t port) {
        auto& io = async::Runtime::current()->io();
        asio::ip::tcp::acceptor a(io);
        boost::system::error_code ec;
        a.open(asio::ip::tcp::v4(), ec);
        if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) a.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail(Error::os(ec.value()));
        return a;
    }

    std::shared_ptr<LauncherProcessState> state_;
};

// The services of the tool's launches: the real probes and computer-use
// artefacts; no inspector work and, with no DevTools client here, a watchdog
// that only waits for its stop signal.
LauncherServices tool_services() {
    return LauncherServices{
        .computer_use_artifacts_resolve = desktop::computer_use_artifacts_resolve,
        .computer_use_sky_exports_patch = [](const fs::path&,
                                             const support::ComputerUseArtifacts&) -> Result<std::optional<std::string>> {
            return std::optional<std::string>();
        },
        .work_browser_compat_startup = [](std::uint16_t, bool, bool) -> Task<void> { co_return; },
        .bridge_watchdog = [](BridgeWatchdogStart start) -> Task<void> { co_await start.stop.wait(); },
        .loopback_free_port_near = loopback_free_port_near,
        .cdp_port_listening = cdp_port_listening,
        .packaged_app_activate = platform::packaged_app_activate,
    };
}

Task<int> full_mode() {
    auto state = std::make_shared<LauncherProcessState>(std::nullopt, tool_services());
    auto host = std::make_shared<ToolHost>(state);
    const auto store = testlib::relay_rules_store();
    settings::BackendSettings s = launcher_resolve_profile(*store, *state);
    std::optional<fs::path> given;
    if (auto p = opt("app-path"); !p.empty()) given = fs::path(p);
    auto status_path = launch_status_path(std::nullopt);
    if (!status_path) {
        say(Json{{"event", "fatal"}, {"message", status_path.error().message()}});
        co_return 2;
    }
    std::uint16_t debug_port =
        *launcher_effective_debug_port(*state, static_cast<std::uint16_t>(std::stoi(opt("debug-port", "9229"))),
                                       PortOrigin::Chosen);
    // The helper port is taken as given (the test instance's first), the way
    // a client profile's is: a busy one leads to the port-conflict exchange.
    std::uint16_t helper_port =
        support::test_instance_helper_port(static_cast<std::uint16_t>(std::stoi(opt("helper-port", "57321"))));
    auto app_dir = codex_app_dir_resolve(*state, given, s);
    if (!app_dir) {
        auto op = launcher_launch_failed_status(app_dir.error(), *status_path, debug_port, helper_port, host);
        Error e = co_await std::move(op);
        say(Json{{"event", "failed"}, {"message", e.message()}});
        co_return 1;
    }

    auto ctx = std::make_shared<LaunchContext>();
    ctx->settings = s;
    ctx->settings_store = store;
    ctx->status_path = *status_path;
    ctx->helper_port = helper_port;
    ctx->host = host;
    ctx->services = host;
    ctx->app_dir = *app_dir;
    ctx->debug_port = debug_port;
    auto launched = co_await launcher_launch_codex(ctx);
    if (!launched) {
        if (ctx->helper_started) co_await launcher_stop_background_task(state);
        if (ctx->launched && !ctx->keep_codex_on_failure) {
            auto stop = launcher_terminate_codex(state, *ctx->launched);
            co_await std::move(stop);
        }
        (void)launch_status_write(*status_path, launch_status_new("failed", launched.error().message(), debug_port,
                                                                  ctx->helper_port, *app_dir));
        co_await host->report_status("failed");
        say(Json{{"event", "failed"}, {"stage", ctx->stage}, {"message", launched.error().message()}});
        co_return 1;
    }
    Json line{{"event", "launched"}, {"debug_port", launched->debug_port}, {"helper_port", launched->helper_port}};
    if (auto* spawned = std::get_if<Spawned>(&launched->launch)) line["command"] = spawned->command;
    say(line);
    auto interval = std::chrono::milliseconds(std::stoll(opt("recheck-ms", "2000")));
    auto wait = launcher_wait_codex_exit(state, launched->launch, interval);
    auto waited = co_await std::move(wait);
    if (launched->helper_started) co_await launcher_stop_background_task(state);
    say(Json{{"event", "exited"}, {"ok", waited.has_value()}});
    co_return 0;
}

int write_settings() {
    auto path = support::settings_file_path();
    if (!path) return 2;
    auto s = settings::settings_default();
    s.codexAppPath = opt("app-path");
    s.vandrelOnboardingCompleted = true;
    bool on = opt("enhancements", "off") == "on";
    s.enhancementsEnabled = on;
    s.codexAppSessionDelete = on;
    s.codexAppMarkdownExport = on;
    s.codexAppNativeMenuLocalization = false;
    s.providerSyncEnabled = false;
    settings::RelayProfile direct;
    direct.id = "direct";
    direct.name = "direct";
    direct.relayMode = settings::RelayMode::Official;
    s.relayProfiles.push_back(direct);
    std::string chosen = "direct";
    if (opt("relay") == "aggregate") {
        // An aggregate always goes through the helper.
        settings::RelayProfile agg;
        agg.id = "agg";
        agg.name = "agg";
        agg.relayMode = settings::RelayMode::Aggregate;
        s.relayProfiles.push_back(agg);
        settings::AggregateRelayProfile members;
        members.id = "agg";
        members.name = "agg";
        members.members = {settings::AggregateRelayMember{"direct", 1}};
        s.aggregateRelayProfiles = {members};
        chosen = "agg";
    }
    settings::settings_set_active_selection(s, settings::ActiveSelection::relay(chosen));
    auto st = testlib::relay_rules_store()->save(*path, s);
    if (!st) {
        std::cerr << st.error().chain_text() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: vvtool_launcher write-settings|full|resolve-port|sanitize-expression ...\n";
        return 2;
    }
    std::string command = argv[1];
    std::vector<std::string> positional;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) == 0 && i + 1 < argc) {
            g_opts[a.substr(2)] = argv[++i];
        } else {
            positional.push_back(a);
        }
    }
    if (command == "sanitize-expression") {
        std::cout << codex_local_storage_sanitize_expression();
        return 0;
    }
    if (command == "write-settings") return write_settings();
    if (command == "resolve-port") {
        if (positional.empty()) return 2;
        auto r = port_conflict_resolve(static_cast<std::uint16_t>(std::stoi(positional[0])), conflict_options());
        say(r ? Json{{"ok", true}} : Json{{"ok", false}, {"message", r.error().message()}});
        return r ? 0 : 1;
    }
    if (command == "full") {
        async::Runtime rt;
        return rt.block_on_for_tests(full_mode());
    }
    std::cerr << "unknown command " << command << "\n";
    return 2;
}
