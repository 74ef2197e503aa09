#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "launcher/port_conflict.h"
#include "platform/fs.h"
#include "platform/port_owner.h"
#include "platform/process.h"
#include "testlib/fixtures.h"

namespace vv::launcher {
namespace {

using testlib::read_text;
using testlib::TempDir;
using testlib::write_text;

const fs::path kManagerScript = fs::path(VV_SOURCE_DIR) / "tests/support/standins/launcher-manager.sh";

std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

class PortConflictTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& c : children_) (void)c.kill();
        for (auto& c : children_) (void)c.wait_for(std::chrono::milliseconds(2000));
    }

    // A real listener: a copy of perl under the given name, holding the port.
    std::uint32_t start_listener(const fs::path& program) {
        fs::create_directories(program.parent_path());
        fs::copy_file("/usr/bin/perl", program, fs::copy_options::overwrite_existing);
        port_ = free_port();
        auto c = platform::ChildProcess::start(
            program.string(),
            {"-MIO::Socket::INET", "-e",
             "my $s = IO::Socket::INET->new(LocalAddr=>'127.0.0.1',LocalPort=>$ARGV[0],Listen=>5,ReuseAddr=>1) or die; sleep 60",
             std::to_string(port_)});
        EXPECT_TRUE(c);
        std::uint32_t pid = c->pid();
        children_.push_back(std::move(*c));
        for (int i = 0; i < 200 && !port_occupier_find(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        auto found = port_occupier_find(port_);
        EXPECT_TRUE(found);
        if (found) {
            EXPECT_EQ(found->pid, pid);
            EXPECT_EQ(found->image_name, program.filename().string());
        }
        return pid;
    }

    // The manager stand-in, started the way the resolution starts the manager.
    std::function<void()> manager(std::string decision) {
        return [this, decision] {
            ++manager_starts_;
            platform::SpawnOptions o;
            o.set_env = {{"VV_MANAGER_DECISION", decision}};
            auto c = platform::ChildProcess::start("/bin/sh", {kManagerScript.string()}, o);
            ASSERT_TRUE(c);
            children_.push_back(std::move(*c));
        };
    }

    PortConflictOptions options(std::string decision) {
        PortConflictOptions o;
        o.start_manager = manager(std::move(decision));
        o.answer_timeout = std::chrono::milliseconds(10000);
        o.own_dirs = std::vector<fs::path>{dir_ / "own"};
        return o;
    }

    std::string log() const { return read_text(home_.data_dir() / "vandrel-vivaze.log"); }
    bool exchange_files_gone() const {
        return !fs::exists(home_.data_dir() / kConflictRequestFileName) &&
               !fs::exists(home_.data_dir() / kConflictAnswerFileName);
    }

    testlib::ScopedHome home_;
    TempDir dir_;
    std::vector<platform::ChildProcess> children_;
    std::uint16_t port_ = 0;
    int manager_starts_ = 0;
};

TEST_F(PortConflictTest, NobodyListening) {
    auto r = port_conflict_resolve(free_port(), options("kill"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("端口 "));
    EXPECT_NE(r.error().message().find("被未知进程占用，无法自动解除"), std::string::npos);
    EXPECT_EQ(manager_starts_, 0);
}

TEST_F(PortConflictTest, ThirdPartyEndedAfterTheManagerApproves) {
    auto pid = start_listener(dir_ / "bin" / "other-server");
    auto r = port_conflict_resolve(port_, options("kill"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(platform::process_running(pid));
    EXPECT_FALSE(port_occupier_find(port_));
    EXPECT_EQ(manager_starts_, 1);
    EXPECT_TRUE(exchange_files_gone());
    auto text = log();
    EXPECT_NE(text.find("helper.bind_conflict_thirdparty"), std::string::npos);
    EXPECT_NE(text.find("helper.bind_user_approved_kill"), std::string::npos);
    EXPECT_NE(text.find("process=other-server"), std::string::npos);
}

TEST_F(PortConflictTest, ThirdPartyKeptWhenTheManagerRefuses) {
    auto pid = start_listener(dir_ / "bin" / "other-server");
    auto r = port_conflict_resolve(port_, options("deny"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("端口 {} 被第三方进程「other-server」(pid {}) 占用；你选择保留该进程，本地服务无法启动。"
                          "可在结束该进程后重试，或调整其端口配置",
                          port_, pid));
    EXPECT_TRUE(platform::process_running(pid));
    EXPECT_TRUE(exchange_files_gone());
    EXPECT_NE(log().find("helper.bind_user_denied"), std::string::npos);
}

TEST_F(PortConflictTest, AnAnswerForAnotherRequestIsIgnoredUntilTheTimeout) {
    auto pid = start_listener(dir_ / "bin" / "other-server");
    auto o = options("stale");
    o.answer_timeout = std::chrono::milliseconds(2000);
    auto r = port_conflict_resolve(port_, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("等待确认超时（2 秒）：端口 {} 仍被「other-server」(pid {}) 占用，本地服务无法启动", port_, pid));
    EXPECT_TRUE(platform::process_running(pid));
    EXPECT_TRUE(exchange_files_gone());
    EXPECT_NE(log().find("helper.bind_conflict_timeout"), std::string::npos);
}

TEST_F(PortConflictTest, AProgramThatEndsStopsWaitingForTheAnswer) {
    auto pid = start_listener(dir_ / "bin" / "other-server");
    auto o = options("none");
    o.answer_timeout = std::chrono::minutes(10);
    std::atomic<bool> ending{false};
    o.stopped = [&ending] { return ending.load(); };
    // The end is asked for once the request is out, as a signal would arrive mid-wait.
    std::thread signal([this, &ending] {
        while (!fs::exists(home_.data_dir() / kConflictRequestFileName))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ending = true;
    });
    auto r = port_conflict_resolve(port_, o);
    signal.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("启动器正在退出，已停止等待端口 {} 的处理确认", port_));
    EXPECT_TRUE(platform::process_running(pid));
    EXPECT_TRUE(exchange_files_gone());
    EXPECT_NE(log().find("helper.bind_conflict_abandoned"), std::string::npos);
    EXPECT_EQ(log().find("helper.bind_conflict_timeout"), std::string::npos);
}

// A manager that answers with the three keys of the exchange (no request id)
// is answered by the request time; an answer that names another request id
// ends nothing.
TEST_F(PortConflictTest, AnswersAreTiedToTheRequestByTimeAndByAnEchoedId) {
    for (const char* id_member : {"", R"(,"request_id":"not-this-request")"}) {
        auto pid = start_listener(dir_ / "bin" / "other-server");
        auto o = options("none");
        o.answer_timeout = std::chrono::milliseconds(3000);
        std::thread manager([&] {
            for (int i = 0; i < 100; ++i) {
                auto req = platform::read_file(home_.data_dir() / kConflictRequestFileName);
                if (req) {
                    auto started = nlohmann::json::parse(*req)["started_at_ms"].get<std::uint64_t>();
                    write_text(home_.data_dir() / kConflictAnswerFileName,
                               fmt::format(R"({{"request_started_at_ms":{},"decision":"kill","answered_at_ms":1{}}})",
                                           started, id_member));
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        auto r = port_conflict_resolve(port_, o);
        manager.join();
        if (*id_member == '\0') {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_FALSE(platform::process_running(pid));
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(platform::process_running(pid));
        }
    }
}

TEST_F(PortConflictTest, ApprovedButAlreadyGoneSucceedsWithoutEndingAnything) {
    auto pid = start_listener(dir_ / "bin" / "other-server");
    auto o = options("kill");
    auto inner = o.start_manager;
    o.start_manager = [&, inner] {
        (void)children_.front().kill();  // the occupier goes away by itself before the user answers
        (void)children_.front().wait_for(std::chrono::milliseconds(2000));
        inner();
    };
    auto r = port_conflict_resolve(port_, o);
    ASSERT_TRUE(r);
    EXPECT_FALSE(platform::process_running(pid));
    EXPECT_EQ(log().find("helper.bind_user_approved_kill"), std::string::npos);
}

TEST_F(PortConflictTest, AnOlderCopyOfThisProgramIsEndedWithoutAsking) {
    auto pid = start_listener(dir_ / "own" / "vandrel-vivaze-runtime.exe");
    auto r = port_conflict_resolve(port_, options("deny"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(manager_starts_, 0);
    EXPECT_FALSE(platform::process_running(pid));
    EXPECT_NE(log().find("helper.bind_occupier_own_kill"), std::string::npos);
}

TEST_F(PortConflictTest, TheOwnNameAloneIsNotEnough) {
    // Named like this program but run from somewhere else: the user is asked.
    auto pid = start_listener(dir_ / "elsewhere" / "vandrel-vivaze-manager");
    auto r = port_conflict_resolve(port_, options("deny"));
    ASSERT_FALSE(r);
    EXPECT_EQ(manager_starts_, 1);
    EXPECT_TRUE(platform::process_running(pid));
}

TEST(PortConflictNamesTest, OwnNamesAndFileNames) {
    EXPECT_TRUE(process_name_is_own("vandrel-vivaze.exe"));
    EXPECT_TRUE(process_name_is_own("/opt/x/vandrel-vivaze-manager"));
    EXPECT_FALSE(process_name_is_own("Vandrel-Vivaze.exe"));
    EXPECT_FALSE(process_name_is_own("/vandrel-vivaze/other"));
    EXPECT_EQ(path_file_name_text("/a/b/c.exe"), "c.exe");
    EXPECT_EQ(path_file_name_text("/"), "/");
    EXPECT_FALSE(process_terminate_wait(0));
    EXPECT_FALSE(process_terminate_wait(platform::process_id()));
}

TEST(PortConflictFilesTest, RequestFormatAndAnswerReading) {
    TempDir dir;
    ConflictRequest req{57321, 4242, "node.exe", 1700000000000, "id-1"};
    ASSERT_TRUE(port_conflict_request_write_at(dir / "sub" / "req.json", req));
    EXPECT_EQ(read_text(dir / "sub" / "req.json"),
              "{\n  \"port\": 57321,\n  \"pid\": 4242,\n  \"command\": \"node.exe\",\n  \"started_at_ms\": 1700000000000,\n"
              "  \"request_id\": \"id-1\"\n}");

    struct Case {
        const char* text;
        bool readable;
    } cases[] = {
        {R"({"request_started_at_ms":1,"decision":"kill","answered_at_ms":2,"request_id":"x","other":true})", true},
        {R"({"request_started_at_ms":1,"decision":"deny","answered_at_ms":2})", true},
        {R"({"request_started_at_ms":1,"decision":"Kill","answered_at_ms":2})", false},
        {R"({"request_started_at_ms":1,"decision":"kill"})", false},
        {R"({"request_started_at_ms":1,"request_started_at_ms":1,"decision":"kill","answered_at_ms":2})", false},
        {R"({"request_started_at_ms":"1","decision":"kill","answered_at_ms":2})", false},
        {R"({"request_started_at_ms":1,"decision":"kill","answered_at_ms":2,"request_id":7})", false},
        {R"({"request_started_at_ms":1,"decision":"ki)", false},
    };
    for (const auto& c : cases) {
        write_text(dir / "a.json", c.text);
        EXPECT_EQ(port_conflict_answer_read(dir / "a.json").has_value(), c.readable) << c.text;
    }
    EXPECT_FALSE(port_conflict_answer_read(dir / "missing.json"));
}

}  // namespace
}  // namespace vv::launcher
