// The helper starts as the shipped program wires them. Full mode: the start
// lock is waited for while another starter holds it, and a busy helper port
// goes to the port-conflict resolution, which ends an older copy of this
// program at once and a foreign program once the manager agreed. Both starts:
// a Responses request logs the title of the Codex thread it belongs to, and
// the service status reads the last launch's status file.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "app/ports.h"
#include "launcher/host_process.h"
#include "app/state.h"
#include "async/runtime.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/time.h"
#include "helper/start_lock.h"
#include "http/client.h"
#include "launcher/port_conflict.h"
#include "platform/port_owner.h"
#include "platform/process.h"
#include "sqlite/sqlite.h"
#include "testlib/fixtures.h"

namespace vv::app {
namespace {

std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// A program that is not this launcher listening on the port until it is ended.
Result<platform::ChildProcess> listener_on(const std::string& program, std::uint16_t port) {
    auto holder = platform::ChildProcess::start(
        program,
        {"-MIO::Socket::INET", "-e",
         "my $s = IO::Socket::INET->new(LocalAddr=>'127.0.0.1',LocalPort=>$ARGV[0],Listen=>5,ReuseAddr=>1) or die; sleep 60",
         std::to_string(port)});
    for (int i = 0; holder && i < 200 && !launcher::port_occupier_find(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return holder;
}

std::string log_text(const testlib::ScopedHome& home) {
    return testlib::read_text(home.data_dir() / "vandrel-vivaze.log");
}

class HelperWiring : public ::testing::Test {
protected:
    void SetUp() override {
        // OpenSSL keeps what its first use sets up with the thread that made
        // it: the test's own thread, which outlives the runtime's threads.
        (void)crypto::uuid_v4();
    }
    void TearDown() override {
        if (state_) rt_.block_on_for_tests(launcher::supervised_task_slot_stop(&state_->core->process->helper_server_task));
    }
    Status start_full_mode(std::uint16_t port) {
        state_ = launcher_state_new(ports_, std::nullopt);
        return rt_.block_on_for_tests(ports_.helper->helper_runtime_start(state_->core, port));
    }
    Status start_helper_only(std::uint16_t port) {
        state_ = launcher_state_new(ports_, std::nullopt);
        return rt_.block_on_for_tests(ports_.helper->helper_only_bind_and_serve(*state_, port));
    }

    testlib::ScopedHome home_;
    Ports ports_ = app_ports();
    async::Runtime rt_{async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
    std::optional<LauncherState> state_;
};

TEST_F(HelperWiring, FullModeWaitsForTheStartLockAndGivesUpAfterItsWindow) {
    const std::uint16_t port = free_port();
    {
        // Another starter holds the lock for a moment: the start waits and serves.
        auto held = helper::gateway_start_lock_acquire(port);
        ASSERT_TRUE(held) << held.error().chain_text();
        auto release = std::async(std::launch::async, [lock = std::move(*held)]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            lock = helper::StartLock();
        });
        auto started = start_full_mode(port);
        ASSERT_TRUE(started) << started.error().chain_text();
        EXPECT_NE(log_text(home_).find("helper.listening"), std::string::npos);
        rt_.block_on_for_tests(launcher::supervised_task_slot_stop(&state_->core->process->helper_server_task));
    }
    // Held for longer than the start waits: it fails and says why.
    auto held = helper::gateway_start_lock_acquire(port);
    ASSERT_TRUE(held) << held.error().chain_text();
    const auto asked = std::chrono::steady_clock::now();
    auto refused = start_full_mode(port);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), fmt::format("failed to acquire gateway start guard for {}", port));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(4500));
}

// The manager answers with the three keys of its answer file (no request id):
// the answer counts for the request with that start time, and the foreign
// listener is ended.
TEST_F(HelperWiring, FullModeEndsAForeignListenerOnceTheManagerAgrees) {
    const std::uint16_t port = free_port();
    auto holder = listener_on("/usr/bin/perl", port);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(launcher::port_occupier_find(port));
    auto manager = std::async(std::launch::async, [&]() -> std::string {
        const fs::path request = home_.data_dir() / launcher::kConflictRequestFileName;
        for (int i = 0; i < 400 && !fs::exists(request); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        Json asked = json::parse_or_null(testlib::read_text(request));
        if (!asked.is_object() || !asked.contains("started_at_ms")) return "no conflict request";
        if (!asked.contains("request_id")) return "the request carries no id";
        Json answer = {{"request_started_at_ms", asked["started_at_ms"]},
                       {"decision", "kill"},
                       {"answered_at_ms", timefmt::now_unix_ms()}};
        const fs::path file = home_.data_dir() / launcher::kConflictAnswerFileName;
        testlib::write_text(fs::path(file.string() + ".tmp"), answer.dump());
        fs::rename(fs::path(file.string() + ".tmp"), file);
        return "";
    });
    auto started = start_full_mode(port);
    EXPECT_EQ(manager.get(), "");
    ASSERT_TRUE(started) << started.error().chain_text();
    EXPECT_FALSE(platform::process_running(holder->pid()));
    const std::string log = log_text(home_);
    EXPECT_NE(log.find("helper.bind_conflict_thirdparty"), std::string::npos) << log;
    EXPECT_NE(log.find("helper.bind_user_approved_kill"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(home_.data_dir() / launcher::kConflictRequestFileName));
}

// The Responses route names the Codex thread the request belongs to by its
// title in the Codex home's state database.
TEST_F(HelperWiring, ResponsesRequestLogsTheThreadTitle) {
    {
        fs::create_directories(home_.path() / ".codex");
        auto db = sqlite::Database::open(home_.path() / ".codex" / "state_5.sqlite", sqlite::OpenMode::ReadWriteCreate);
        ASSERT_TRUE(db) << db.error().chain_text();
        ASSERT_TRUE(db->execute("CREATE TABLE threads (id TEXT PRIMARY KEY, title TEXT)"));
        ASSERT_TRUE(db->execute("INSERT INTO threads VALUES (?1, ?2)",
                                {sqlite::Value(std::string("019b-thread-7")), sqlite::Value(std::string("Fix the \"login\" page"))}));
    }
    const std::uint16_t port = free_port();
    auto started = start_helper_only(port);
    ASSERT_TRUE(started) << started.error().chain_text();
    auto client = http::Client::build(http::ClientConfig());
    ASSERT_TRUE(client);
    http::Request req("POST", fmt::format("http://127.0.0.1:{}/v1/responses", port));
    req.set_header("Content-Type", "application/json");
    req.set_header("session_id", "019b-thread-7");
    req.body = R"({"model":"gpt-5","input":"hi"})";
    auto ex = client->send(std::move(req));
    auto head = http::wait_head(ex, std::chrono::seconds(20));
    ASSERT_TRUE(head);
    (void)http::wait_body_for_tests(ex, 1 << 20, std::chrono::seconds(20));
    const std::string log = log_text(home_);
    EXPECT_NE(log.find(R"(session_id=019b-thread-7 session_title="Fix the \"login\" page")"), std::string::npos) << log;
}

// The last launch's status file gives the service status its launch failure
// only when it is a whole record: the array form needs all six values.
TEST_F(HelperWiring, ServiceStatusReadsTheLaunchStatusFile) {
    struct Case {
        const char* file;
        bool failure_shown;
    } cases[] = {
        {R"(["failed","启动失败：boom",5,9222,57321,"/apps/Codex"])", true},
        {R"(["failed","启动失败：boom",5,9222,57321])", false},
        {R"({"status":"failed","message":"启动失败：boom","started_at_ms":5})", true},
        {R"({"status":"running","message":"ok","started_at_ms":5})", false},
    };
    // A relay reached through the helper, whose port nobody listens on.
    testlib::write_text(home_.data_dir() / "settings.json", R"({
        "relayProfiles": [{"id": "chat", "name": "Chat", "upstreamBaseUrl": "http://127.0.0.1:9/v1",
                           "apiKey": "sk-chat-12345678", "protocol": "chatCompletions", "relayMode": "pureApi"}],
        "activeRelayId": "chat", "relayProfilesEnabled": true,
        "activeSelection": {"kind": "relay", "profileId": "chat"}})");
    const std::uint16_t idle_port = free_port();
    for (const auto& c : cases) {
        testlib::write_text(home_.data_dir() / "latest-status.json", c.file);
        Json doc = ports_.helper->local_service_status_snapshot(std::nullopt, idle_port);
        std::string text = doc.dump();
        EXPECT_EQ(text.find("启动失败：boom") != std::string::npos, c.failure_shown) << c.file << "\n" << text;
    }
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

    Ports ports = app_ports();
    {
        async::Runtime rt{async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
        LauncherState state = launcher_state_new(ports, std::nullopt);
        auto started = rt.block_on_for_tests(ports.helper->helper_runtime_start(state.core, port));
        ASSERT_TRUE(started) << started.error().chain_text();
        EXPECT_FALSE(platform::process_running(holder->pid()));
        const std::string log = testlib::read_text(home.data_dir() / "vandrel-vivaze.log");
        EXPECT_NE(log.find("helper.bind_failed"), std::string::npos) << log;
        EXPECT_NE(log.find("helper.bind_occupier_own_kill"), std::string::npos) << log;
        EXPECT_NE(log.find("helper.listening"), std::string::npos) << log;
        rt.block_on_for_tests(launcher::supervised_task_slot_stop(&state.core->process->helper_server_task));
    }
}

}  // namespace
}  // namespace vv::app
