#include <gtest/gtest.h>

#include <thread>

#include "launcher/watcher.h"
#include "platform/port_owner.h"
#include "platform/process.h"
#include "testlib/fixtures.h"

namespace vv::launcher {
namespace {

using testlib::TempDir;

ProcessSnapshotEntry entry(std::uint32_t pid, std::uint32_t parent, std::string name,
                           std::optional<std::string> path = std::nullopt) {
    ProcessSnapshotEntry e;
    e.pid = pid;
    e.parent_pid = parent;
    e.image_name = std::move(name);
    e.image_path = std::move(path);
    e.user_id = 1000;
    return e;
}

TEST(WatcherTest, CodexProcessesOfASnapshot) {
    std::vector<ProcessSnapshotEntry> snap = {
        entry(30, 1, "Codex.exe", "C:\\Tools\\Codex.exe"),
        entry(10, 1, "codex.exe", "C:\\Other\\codex.exe"),  // wrong case, outside a package: not Codex
        entry(20, 1, "Codex.exe",
              "c:/Program Files/WINDOWSAPPS/OpenAI.ChatGPT-Desktop_1.2.3.0_x64__abc/app/Codex.exe"),  // both rules
        entry(40, 1, "chatgpt.exe", "C:\\Program Files\\WindowsApps\\OpenAI.Codex_2.0.0.0_x64__pub\\app\\ChatGPT.exe"),
        entry(50, 1, "Codex.exe2", "C:\\Program Files\\WindowsApps\\OpenAI.Codex_2.0.0.0_x64__pub\\app\\resources\\codex.exe"),
        // This platform's names of the app's program, wherever it lies.
        entry(60, 1, "ChatGPT", "/opt/Codex/ChatGPT"),
        entry(61, 1, "codex-launcher", "/home/u/Codex/codex-launcher"),
        entry(62, 1, "codex", "/usr/bin/codex"),  // the command-line client is not the app
    };
    EXPECT_EQ(codex_process_ids_filter(snap), (std::vector<std::uint32_t>{20, 30, 40, 60, 61}));
}

TEST(WatcherTest, PackagedPathTable) {
    struct Case {
        const char* path;
        bool match;
    } cases[] = {
        {"C:/Program Files/WindowsApps/OpenAI.ChatGPT-Desktop_1.0_x64__x/app/Codex.exe", true},
        {"C:\\Program Files\\WindowsApps\\OpenAI.ChatGPT-Desktop_1.0_x64__x\\app\\resources\\Codex.exe", false},
        {"C:\\Program Files\\WindowsApps\\openai.codexbeta_3.1.0.0_arm64__p\\app\\sub\\codex-launcher", true},
        {"C:\\Program Files\\WindowsApps\\OpenAI.ChatGPT-Desktop_\\app\\Codex.exe", true},  // 23 characters will do
        {"C:\\Program Files\\WindowsApps\\OpenAI.ChatGPT-Deskto_\\app\\Codex.exe", false},
        {"C:\\Program Files\\WindowsApps\\Other.App_1.0_x64__p\\app\\Codex.exe", false},
        {"C:\\Program Files\\WindowsApps\\OpenAI.Codex_1.0_x64__p\\Codex.exe", false},       // not in app
        {"C:\\Program Files\\WindowsApps\\OpenAI.Codex_1.0_x64__p\\app\\Codex.dll", false},
        {"C:\\WindowsApps", false},
    };
    for (const auto& c : cases) EXPECT_EQ(codex_packaged_path_match(c.path), c.match) << c.path;
}

TEST(WatcherTest, AppDirectoryMatchWalksUpToALauncher) {
    const std::string dir = "C:\\Users\\u\\AppData\\Local\\Programs\\Codex";
    std::vector<ProcessSnapshotEntry> snap = {
        entry(2, 0, platform::executable_file_name("Vandrel-VIVAZE"), "C:\\x\\vandrel-vivaze"),
        entry(3, 2, "Codex.exe", dir + "\\Codex.exe"),                 // started by the launcher
        entry(4, 3, "Codex.exe", "c:/users/U/appdata/local/programs/CODEX/Codex.exe"),  // its child
        entry(5, 1, "Codex.exe", dir + "\\Codex.exe"),                 // started from the desktop
        entry(6, 7, "Codex.exe", dir + "\\Codex.exe"),                 // parent is a Codex elsewhere
        entry(7, 2, "Codex.exe", "D:\\Elsewhere\\Codex.exe"),
        entry(8, 9, "Codex.exe", dir + "\\Codex.exe"),                 // a loop without a launcher
        entry(9, 8, "helper", "D:\\helper"),
        entry(10, 99, "Codex.exe", dir + "\\Codex.exe"),               // parent not in the snapshot
        entry(11, 2, "Codex.exe", dir + "-beta\\Codex.exe"),           // a sibling folder
        entry(12, 13, "renderer", dir + "\\resources\\renderer"),      // through a plain process
        entry(13, 2, "shell", std::nullopt),
    };
    EXPECT_EQ(codex_app_dir_path_match(snap, "c:/USERS/u/AppData/Local/Programs/Codex\\\\"),
              (std::vector<std::uint32_t>{3, 4, 12}));
    EXPECT_TRUE(codex_app_dir_path_match(snap, "").empty());
}

TEST(WatcherTest, LauncherImagesAreThisPlatformsNamesOfTheProgram) {
    const std::string suffix(platform::kExecutableSuffix);
    struct {
        std::string name;
        bool launcher;
    } cases[] = {
        {"vandrel-vivaze" + suffix, true},
        {"Vandrel-Vivaze-Runtime" + suffix, true},
        {"vandrel-vivaze-manager" + suffix, false},
        {"vandrel-vivaze" + suffix + ".bak", false},
        {"vandrel-vivaz" + suffix, false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::is_launcher_image_name(c.name), c.launcher) << c.name;
    // Another platform's file name of the program is not this one's image.
    EXPECT_EQ(platform::is_launcher_image_name("vandrel-vivaze.exe"), suffix == ".exe");
}

// Real processes: copies of the shell under the names the rules look for.
class WatcherProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "app");
        fs::copy_file("/bin/sh", launcher_exe());
        fs::copy_file("/bin/sh", codex_exe());
    }
    void TearDown() override {
        for (auto& c : started_) (void)c.kill();
        for (auto& c : started_) (void)c.wait_for(std::chrono::milliseconds(2000));
    }
    // The launcher under its own name, as it is built here.
    fs::path launcher_exe() const { return dir_ / "bin" / platform::executable_file_name("vandrel-vivaze"); }
    fs::path codex_exe() const { return dir_ / "app" / "Codex.exe"; }
    fs::path app_dir() const { return dir_ / "app"; }

    platform::ChildProcess& start(const fs::path& program, std::string script) {
        platform::SpawnOptions o;
        o.own_process_group = true;
        auto c = platform::ChildProcess::start(program.string(), {"-c", std::move(script)}, o);
        EXPECT_TRUE(c) << (c ? "" : c.error().chain_text());
        started_.push_back(std::move(*c));
        return started_.back();
    }

    // Polls until the app directory lists `count` processes: the shells started
    // come up in their own time on a busy machine.
    std::vector<std::uint32_t> wait_for_count(size_t count) {
        while (true) {
            auto ids = codex_process_ids_in_app_dir(app_dir());
            if (ids.size() == count) return ids;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    testlib::ScopedHome home_;
    TempDir dir_;
    std::vector<platform::ChildProcess> started_;
};

TEST_F(WatcherProcessTest, LauncherStartedCodexAndItsChildAreFoundAndStopped) {
    // launcher -> Codex.exe -> Codex.exe -> sleep; the trailing ":" keeps each shell from exec'ing its last command.
    std::string inner = "'" + codex_exe().string() + "' -c 'sleep 30; :'; :";
    start(launcher_exe(), "'" + codex_exe().string() + "' -c \"" + inner + "\"; :");
    auto ids = wait_for_count(2);
    ASSERT_EQ(ids.size(), 2u);
    auto desktop = start(codex_exe(), "sleep 30; :").pid();  // not under a launcher
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(codex_process_ids_in_app_dir(app_dir()), ids);

    EXPECT_TRUE(codex_processes_stop(app_dir()));
    for (auto pid : ids) EXPECT_FALSE(platform::process_running(pid));
    EXPECT_TRUE(platform::process_running(desktop));
    EXPECT_TRUE(codex_processes_stop(app_dir()));  // nothing left to stop
}

TEST_F(WatcherProcessTest, AProcessThatIgnoresTheRequestIsLoggedAfterFiveSeconds) {
    start(launcher_exe(), "'" + codex_exe().string() + "' -c \"trap '' TERM; sleep 30; :\"; :");
    auto ids = wait_for_count(1);
    ASSERT_EQ(ids.size(), 1u);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(codex_processes_stop(app_dir()));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    // The five-second limit ended the wait, not the end of the process: had the
    // wait lasted until the process was gone, nothing would remain to log.
    auto log = testlib::read_text(home_.data_dir() / "vandrel-vivaze.log");
    EXPECT_NE(log.find("watcher.stop_wait_timeout"), std::string::npos) << log;
    EXPECT_NE(log.find("timeout_ms=5000"), std::string::npos) << log;
    EXPECT_NE(log.find(std::to_string(ids[0])), std::string::npos);
}

TEST(WatcherStopTest, AnEmptyListReturnsAtOnce) {
    testlib::ScopedHome home;
    watcher_stop_and_wait({});
    // Nothing to wait for: the wait never ran into its limit.
    EXPECT_EQ(testlib::read_text(home.data_dir() / "vandrel-vivaze.log").find("watcher.stop_wait_timeout"),
              std::string::npos);
}

}  // namespace
}  // namespace vv::launcher
