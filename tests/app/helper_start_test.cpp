// The full-mode helper start as the shipped program wires it: a busy helper
// port goes to the port-conflict resolution, which ends an older copy of this
// program, and the start binds again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/ports.h"
#include "app/state.h"
#include "async/runtime.h"
#include "launcher/port_conflict.h"
#include "platform/port_owner.h"
#include "platform/process.h"
#include "testlib/fixtures.h"

namespace vv::app {
namespace {

std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

TEST(HelperStartWiring, FullModeEndsAnOlderCopyOnTheHelperPortAndServes) {
    testlib::ScopedHome home;
    // An older copy of this program (by name and place: the data folder's runtimes) holds the port.
    const fs::path old = home.data_dir() / "runtimes" / "old" / "vandrel-vivaze-old";
    fs::create_directories(old.parent_path());
    fs::copy_file("/usr/bin/perl", old);
    const std::uint16_t port = free_port();
    auto holder = platform::ChildProcess::start(
        old.string(),
        {"-MIO::Socket::INET", "-e",
         "my $s = IO::Socket::INET->new(LocalAddr=>'127.0.0.1',LocalPort=>$ARGV[0],Listen=>5,ReuseAddr=>1) or die; sleep 60",
         std::to_string(port)});
    ASSERT_TRUE(holder);
    for (int i = 0; i < 200 && !launcher::port_occupier_find(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(launcher::port_occupier_find(port));

    Ports saved = ports();
    install_ports();
    {
        async::Runtime rt{async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
        LauncherState state = launcher_state_new(std::nullopt);
        auto started = rt.block_on(ports().helper->helper_runtime_start(state.core, port));
        ASSERT_TRUE(started) << started.error().chain_text();
        EXPECT_FALSE(platform::process_running(holder->pid()));
        const std::string log = testlib::read_text(home.data_dir() / "vandrel-vivaze.log");
        EXPECT_NE(log.find("helper.bind_failed"), std::string::npos) << log;
        EXPECT_NE(log.find("helper.bind_occupier_own_kill"), std::string::npos) << log;
        EXPECT_NE(log.find("helper.listening"), std::string::npos) << log;
        rt.block_on(stop_task_slot(&state.core->helper_task));
    }
    set_ports(saved);
}

}  // namespace
}  // namespace vv::app
