#include "launcher/process_state.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vv::launcher {

namespace asio = boost::asio;

LauncherProcessState::LauncherProcessState(std::optional<settings::CodexClientProfile> client_profile,
                                           LauncherServices services)
    : codex_client_profile(std::move(client_profile)), services(std::move(services)) {}

std::optional<fs::path> LauncherProcessState::current_app_dir() const {
    std::lock_guard lock(app_dir_m_);
    return codex_app_dir_;
}

void LauncherProcessState::set_app_dir(fs::path dir) {
    std::lock_guard lock(app_dir_m_);
    codex_app_dir_ = std::move(dir);
}

std::shared_ptr<const ReinjectHook> LauncherProcessState::current_reinject_hook() const {
    std::lock_guard lock(hook_m_);
    return reinject_hook_;
}

void LauncherProcessState::set_reinject_hook(ReinjectHook hook) {
    auto next = std::make_shared<const ReinjectHook>(std::move(hook));
    std::lock_guard lock(hook_m_);
    reinject_hook_ = std::move(next);
}

void LauncherProcessState::release_child(platform::ChildProcess child) {
    std::lock_guard lock(released_m_);
    released_.push_back(std::move(child));
}

void LauncherProcessState::reap_released_children() {
    std::lock_guard lock(released_m_);
    std::erase_if(released_, [](platform::ChildProcess& c) {
        auto st = c.try_wait();
        return !st || st->has_value();
    });
}

// ---- loopback probes ---------------------------------------------------------------------

std::uint16_t loopback_free_port_near(std::uint16_t preferred) {
    if (preferred == 0) return 0;
    asio::io_context io;
    auto loopback = asio::ip::make_address_v4("127.0.0.1");
    boost::system::error_code ec;
    {
        // Bound the way a listener binds it: connections of an earlier run
        // still closing on the port (TIME_WAIT) do not make it busy, a socket
        // listening there does.
        asio::ip::tcp::acceptor a(io);
        a.open(asio::ip::tcp::v4(), ec);
        if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) a.bind({loopback, preferred}, ec);
        if (!ec) return preferred;
    }
    asio::ip::tcp::acceptor any(io);
    ec.clear();
    any.open(asio::ip::tcp::v4(), ec);
    if (!ec) any.bind({loopback, 0}, ec);
    if (ec) return 0;
    return any.local_endpoint(ec).port();
}

bool loopback_connects(const std::string& address, std::uint16_t port, std::chrono::milliseconds limit) {
    asio::io_context io;
    boost::system::error_code parse_ec;
    auto addr = asio::ip::make_address(address, parse_ec);
    if (parse_ec) return false;
    asio::ip::tcp::socket socket(io);
    bool connected = false;
    socket.async_connect({addr, port}, [&](boost::system::error_code ec) { connected = !ec; });
    io.run_for(limit);
    boost::system::error_code ignored;
    socket.close(ignored);
    return connected;
}

bool cdp_port_listening(std::uint16_t port) {
    constexpr std::chrono::milliseconds kProbe{500};
    return loopback_connects("127.0.0.1", port, kProbe) || loopback_connects("::1", port, kProbe);
}

}  // namespace vv::launcher
