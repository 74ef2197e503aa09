// Sibling programs, the manager stand-in, the background runtime copy and the
// process checks of start-up.
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/names.h"
#include "app/process_checks.h"
#include "app/runtime_copy.h"
#include "app/siblings.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "platform/loopback.h"
#include "platform/port_owner.h"
#include "testlib/fixtures.h"

namespace vv::app {
namespace {

using namespace std::chrono_literals;
using testlib::read_text;
using testlib::TempDir;
using testlib::write_text;

void touch(const fs::path& p) { write_text(p, "x"); }

TEST(SiblingPrograms, ManagerPathResolution) {
    TempDir d;
    fs::path exe = d / "vandrel-vivaze";
    touch(exe);
    // Neither present: the name with the suffix in the launcher's folder.
    EXPECT_EQ(sibling_program_path_resolve(exe, kManagerProgram), d / exe_file_name(kManagerProgram));
    touch(d / exe_file_name(kManagerAltProgram));
    EXPECT_EQ(sibling_program_path_resolve(exe, kManagerProgram), d / exe_file_name(kManagerAltProgram));
    touch(d / "vandrel-vivaze-manager");
    EXPECT_EQ(sibling_program_path_resolve(exe, kManagerProgram), d / "vandrel-vivaze-manager");
}

TEST(SiblingPrograms, BundleLayout) {
    TempDir d;
    fs::path macos = d / "VerorirOveruz.app" / "Contents" / "MacOS";
    touch(macos / "VerorirOveruz");
    EXPECT_EQ(manager_app_path_macos(macos / "vandrel-vivaze", kManagerProgram), macos / "VerorirOveruz");
    fs::path manager_bundle = d / "VerorirOveruz 管理工具.app" / "Contents" / "MacOS";
    EXPECT_EQ(manager_app_path_macos(d / "Other.app" / "Contents" / "MacOS" / "x", kManagerProgram),
              manager_bundle / "VerorirOveruzManager");
    EXPECT_FALSE(manager_app_path_macos(d / "plain" / "vandrel-vivaze", kManagerProgram));
    EXPECT_FALSE(manager_app_path_macos(macos / "x", "something-else"));
}

TEST(SiblingPrograms, RuntimeCopyResolvesBesideItsOrigin) {
    TempDir d;
    fs::path install = d / "install";
    touch(install / "vandrel-vivaze");
    touch(install / "vandrel-vivaze-manager");
    fs::path copy_dir = d / "runtimes" / std::string(64, 'a');
    touch(copy_dir / exe_file_name(kRuntimeProgram));
    write_text(copy_dir / "origin.json", nlohmann::json((install / "vandrel-vivaze").string()).dump());
    EXPECT_EQ(sibling_program_path_resolve(copy_dir / exe_file_name(kRuntimeProgram), kManagerProgram),
              install / "vandrel-vivaze-manager");
    // Letter case of the runtime name does not matter.
    fs::path upper = copy_dir / "VANDREL-VIVAZE-RUNTIME";
    touch(upper);
    EXPECT_EQ(runtime_origin_path(upper), install / "vandrel-vivaze");
    // A relative origin, or one with another file name, gives none: the copy's own folder is used.
    write_text(copy_dir / "origin.json", nlohmann::json("rel/vandrel-vivaze").dump());
    EXPECT_FALSE(runtime_origin_path(upper));
    write_text(copy_dir / "origin.json", nlohmann::json((install / "other").string()).dump());
    EXPECT_FALSE(runtime_origin_path(upper));
    EXPECT_EQ(sibling_program_path_resolve(upper, kManagerProgram), copy_dir / exe_file_name(kManagerProgram));
}

TEST(RuntimeCopy, ContentAddressedAndVerified) {
    TempDir d;
    fs::path origin = d / "bin" / "vandrel-vivaze";
    write_text(origin, "program bytes v1");
    auto first = runtime_copy_ensure(d / "data", origin);
    ASSERT_TRUE(first) << first.error().chain_text();
    EXPECT_EQ(read_text(*first), "program bytes v1");
    EXPECT_EQ(first->filename(), exe_file_name(kRuntimeProgram));
    EXPECT_EQ(first->parent_path().filename().string().size(), 64u);
    EXPECT_EQ(runtime_origin_path(*first), *platform::canonical_path(origin));
    auto again = runtime_copy_ensure(d / "data", origin);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(::access(first->c_str(), X_OK), 0);
    // The user's alone, as everything in the data folder: only its owner runs the copy.
    EXPECT_EQ(static_cast<unsigned>(fs::status(*first).permissions()) & 0777u, 0700u);

    write_text(origin, "program bytes v2");
    auto second = runtime_copy_ensure(d / "data", origin);
    ASSERT_TRUE(second);
    EXPECT_NE(second->parent_path(), first->parent_path());
    EXPECT_TRUE(platform::exists(*first));  // old copies stay

    write_text(*second, "tampered");
    auto damaged = runtime_copy_ensure(d / "data", origin);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(), "后台版本缓存校验失败");

    auto missing = runtime_copy_ensure(d / "data", d / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "无法定位后台程序");
}

TEST(RuntimeCopy, ConcurrentWritersOfTheSameBytesAllSucceed) {
    TempDir d;
    std::string bytes(200000, 'z');
    std::vector<std::thread> writers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&] { ok += runtime_file_write_verified(d / "f", bytes).has_value() ? 1 : 0; });
    for (auto& t : writers) t.join();
    EXPECT_EQ(ok.load(), 8);
    EXPECT_EQ(read_text(d / "f"), bytes);
    EXPECT_EQ(runtime_file_write_verified(fs::path("f-without-folder"), "x").error().message(), "后台版本目录无效");
}

TEST(ProcessChecks, CdpProbeFallsBackToIpv6) {
    testlib::ScopedHome home;
    auto v6 = platform::TcpListener::bind_ipv6_loopback_for_tests(0);
    if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_TRUE(cdp_port_listening(v6->port()));
    std::uint16_t silent = v6->port();
    v6->close();
    EXPECT_FALSE(cdp_port_listening(silent));
}

TEST(ProcessChecks, StaleInstancesAreOnlyThisProgramsOwn) {
    OwnPrograms own{"/opt/vv/vandrel-vivaze", "/home/u/.veroriroveruz/runtimes"};
    std::uint32_t uid = platform::current_user_id();
    std::uint32_t self = static_cast<std::uint32_t>(::getpid());  // a live process of this user
    struct Case {
        platform::ProcessEntry e;
        bool own;
    } cases[] = {
        {{self, 1, "vandrel-vivaze", "/opt/vv/vandrel-vivaze"}, true},
        {{self, 1, "VANDREL-VIVAZE", "/opt/vv/VANDREL-VIVAZE"}, false},  // another file with the name
        {{self, 1, "vandrel-vivaze", "/tmp/evil/vandrel-vivaze"}, false},
        {{self, 1, "vandrel-vivaze-runtime", "/home/u/.veroriroveruz/runtimes/abc/vandrel-vivaze-runtime"}, true},
        {{self, 1, "vandrel-vivaze-runtime", "/home/u/elsewhere/abc/vandrel-vivaze-runtime"}, false},
        {{self, 1, "bash", "/opt/vv/vandrel-vivaze"}, false},
        {{self, 1, "vandrel-vivaze", ""}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_own_stale_instance(c.e, own, uid), c.own) << c.e.image_path;
    // Another user's process is never ours.
    EXPECT_FALSE(is_own_stale_instance(cases[0].e, own, uid + 1));
}

}  // namespace
}  // namespace vv::app
