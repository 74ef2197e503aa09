// Backups of the live pair: one folder per moment (never shared), readable
// by the user only, pruned by count and by setup fingerprint.
#include "relay/backups.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>

#include <gtest/gtest.h>

#include "common/time.h"
#include "relay/codex_writer.h"
#include "testlib/fixtures.h"

using namespace vv;
using namespace vv::relay;
namespace fs = std::filesystem;
using testlib::read_text;
using testlib::write_text;

namespace {

std::vector<std::string> folders(const fs::path& backups) {
    std::vector<std::string> out;
    if (!fs::exists(backups)) return out;
    for (const auto& e : fs::directory_iterator(backups)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string provider_config(const std::string& name) {
    return "[model_providers.x]\nname = \"" + name + "\"\nbase_url = \"https://" + name + "\"\n";
}

struct FixedClock {
    explicit FixedClock(std::int64_t ms) {
        timefmt::set_clock_for_tests([ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)); });
    }
    ~FixedClock() { timefmt::set_clock_for_tests({}); }
};

}  // namespace

TEST(Backups, StampsOfFolderNames) {
    EXPECT_EQ(relay_config_backup_stamp("vandrel-vivaze-live-1700000000000"), (BackupStamp{1700000000000, 0}));
    EXPECT_EQ(relay_config_backup_stamp("vandrel-vivaze-live-17-2"), (BackupStamp{17, 2}));
    EXPECT_EQ(relay_config_backup_stamp("vandrel-vivaze-live-340282366920938463463374607431768211455"),
              (BackupStamp{~static_cast<unsigned __int128>(0), 0}));
    for (const char* bad : {"vandrel-vivaze-live-", "vandrel-vivaze-live-12a", "vandrel-vivaze-live- 12",
                            "vandrel-vivaze-live-+12", "vandrel-vivaze-live-12-", "vandrel-vivaze-live-1-2-3",
                            "vandrel-vivaze-live-340282366920938463463374607431768211456", "other-12"})
        EXPECT_FALSE(relay_config_backup_stamp(bad)) << bad;
}

TEST(Backups, MaskTable) {
    EXPECT_EQ(relay_config_mask_api_key(""), "");
    EXPECT_EQ(relay_config_mask_api_key("  abc "), "•••");
    EXPECT_EQ(relay_config_mask_api_key("0123456789"), "••••••••••");
    EXPECT_EQ(relay_config_mask_api_key("0123456789a"), "012345••••789a");
    EXPECT_EQ(relay_config_mask_api_key("密钥密钥密钥密钥密钥"), "••••••••••");
    EXPECT_EQ(relay_config_mask_api_key("密钥密钥密钥密钥密钥x"), "密钥密钥密钥••••钥密钥x");
}

TEST(Backups, FingerprintTable) {
    struct Case {
        const char* name;
        std::optional<std::string> config, auth;
        BackupFingerprint want;
    };
    const std::string login = R"({"tokens":{"id_token":"h.eyJlbWFpbCI6ImFAYi5jIn0.s"},"account_label":"ignored"})";
    const Case cases[] = {
        {"name and url of the provider table",
         "model = \"m\"\n[model_providers.a]\nbase_url = \"https://a\"\nname = \"A\"\n[model_providers.b]\nname = \"B\"\n",
         R"({"OPENAI_API_KEY":" sk-0123456789 ","account_label":" me "})",
         {"A", "https://a", "me", "sk-012••••6789"}},
        {"no name: the last provider header", "[model_providers.a]\nx = 1\n[model_providers.b ]]\n",
         std::nullopt, {"b", std::nullopt, std::nullopt, std::nullopt}},
        {"empty name is taken", "[model_providers.a]\nname = \"\"\n", std::nullopt, {"", std::nullopt, std::nullopt, std::nullopt}},
        {"keys outside provider tables", "name = \"top\"\n[other]\nbase_url = \"u\"\n", std::nullopt, {}},
        {"only auth.json: the login's account", std::nullopt, login, {std::nullopt, std::nullopt, "a@b.c", std::nullopt}},
        {"auth.json not JSON", "[model_providers.a]\n", "{", {"a", std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relay_config_backup_fingerprint(c.config, c.auth), c.want);
    }
}

TEST(Backups, FolderPerMomentUserOnly) {
    testlib::TempDir home;
    FixedClock clock(1700000000123);
    EXPECT_EQ(*relay_config_backup_live_files(home.path(), std::nullopt, std::nullopt), std::nullopt);
    EXPECT_FALSE(fs::exists(home / "backups"));

    auto first = relay_config_backup_live_files(home.path(), std::string("c1"), std::string("a1"));
    auto second = relay_config_backup_live_files(home.path(), std::nullopt, std::string("a2"));
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ(fs::path(**first).filename(), "vandrel-vivaze-live-1700000000123");
    EXPECT_EQ(fs::path(**second).filename(), "vandrel-vivaze-live-1700000000123-1");
    // Each pair stays whole: the second moment does not touch the first.
    EXPECT_EQ(read_text(fs::path(**first) / "config.toml"), "c1");
    EXPECT_EQ(read_text(fs::path(**first) / "auth.json"), "a1");
    EXPECT_FALSE(fs::exists(fs::path(**second) / "config.toml"));
    EXPECT_EQ(fs::status(**first).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(fs::path(**first) / "auth.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    timefmt::set_clock_for_tests([] { return std::chrono::system_clock::time_point(std::chrono::seconds(-5)); });
    auto early = relay_config_backup_live_files(home.path(), std::string("c"), std::nullopt);
    ASSERT_TRUE(early && *early);
    EXPECT_EQ(fs::path(**early).filename(), "vandrel-vivaze-live-0");
}

// A disk that fills up while the apply backs up the live pair: no cut copy
// passes for a backup, the live file stays, and the error names the copy
// that could not be written with the system's cause. The file-size limit of
// the process stands in for the full disk: a write past it fails as one
// past the disk's end does.
TEST(Backups, AFullDiskLeavesNoCutBackupAndSaysWhatFailed) {
    testlib::TempDir home;
    const std::string live = "model = \"gpt-5\"\n" + provider_config(std::string(200, 'a'));
    write_text(home / "config.toml", live);

    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = relay_config_write_codex_files(home.path(), "model = \"m2\"\n", std::nullopt, nullptr, false);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(written);
    const std::string& message = written.error().message();
    EXPECT_TRUE(message.starts_with("无法写入 Codex 配置备份 " + (home / "backups").string() + "/")) << message;
    EXPECT_NE(message.find("/config.toml："), std::string::npos) << message;
    EXPECT_EQ(written.error().first_os_code(), EFBIG);
    EXPECT_EQ(folders(home / "backups"), std::vector<std::string>{});
    EXPECT_EQ(read_text(home / "config.toml"), live);
}

TEST(Backups, PruneByCountAndSetup) {
    testlib::TempDir home;
    const fs::path b = home / "backups";
    // Twelve setups, then a new backup: ten remain, the three oldest go.
    for (int i = 1; i <= 12; ++i)
        write_text(b / ("vandrel-vivaze-live-" + std::to_string(100 + i)) / "config.toml", provider_config("p" + std::to_string(i)));
    // Entries that are not backup folders are never touched and never counted.
    for (const char* other : {"vandrel-vivaze-live-", "vandrel-vivaze-live-5x", "vandrel-vivaze-live- 5"})
        fs::create_directories(b / other);
    write_text(b / "vandrel-vivaze-live-1", "a file");
    {
        FixedClock clock(1000);
        ASSERT_TRUE(relay_config_backup_live_files(home.path(), provider_config("new"), std::nullopt));
    }
    auto left = folders(b);
    std::vector<std::string> want = {"vandrel-vivaze-live-", "vandrel-vivaze-live- 5", "vandrel-vivaze-live-1"};
    for (int i = 4; i <= 12; ++i) want.push_back("vandrel-vivaze-live-" + std::to_string(100 + i));
    want.push_back("vandrel-vivaze-live-1000");
    want.push_back("vandrel-vivaze-live-5x");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);

    // Three backups of one setup: the oldest goes although far fewer than ten exist.
    testlib::TempDir same;
    for (int i = 1; i <= 3; ++i)
        write_text(same / "backups" / ("vandrel-vivaze-live-" + std::to_string(i)) / "config.toml", provider_config("s"));
    relay_config_prune_backups(same.path());
    EXPECT_EQ(folders(same / "backups"), (std::vector<std::string>{"vandrel-vivaze-live-2", "vandrel-vivaze-live-3"}));

    // A same-moment counter sorts after its moment.
    testlib::TempDir counters;
    for (const char* n : {"vandrel-vivaze-live-7", "vandrel-vivaze-live-7-1", "vandrel-vivaze-live-7-2"})
        write_text(counters / "backups" / n / "config.toml", provider_config("s"));
    relay_config_prune_backups(counters.path());
    EXPECT_EQ(folders(counters / "backups"),
              (std::vector<std::string>{"vandrel-vivaze-live-7-1", "vandrel-vivaze-live-7-2"}));
    relay_config_prune_backups(home / "missing");  // nothing to list: nothing happens
}
