// The computer-use guard's pieces in a Codex home: the runtime it finds, the
// marketplace it keeps, and its config.toml edit, which keeps the user's layout.
#include "desktop/computer_use.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testlib/fixtures.h"

namespace vv::desktop {
namespace {

namespace fs = std::filesystem;
using testlib::read_text;
using testlib::TempDir;
using testlib::write_text;

TEST(ComputerUse, RuntimeIsTheLastVersionThatHoldsThePackage) {
    TempDir home;
    EXPECT_EQ(computer_use_runtime_locate(home.path()), std::nullopt);
    const fs::path runtimes = home / "computer-use/runtimes";
    write_text(runtimes / "1.0.0/bin/node_modules/@oai/sky/package.json", "{}");
    write_text(runtimes / "1.2.0/bin/node_modules/@oai/sky/package.json", "{}");
    fs::create_directories(runtimes / "1.3.0/bin");  // an unfinished install
    EXPECT_EQ(computer_use_runtime_locate(home.path()), runtimes / "1.2.0");
}

TEST(ComputerUse, MarketplaceIsWrittenOnceAndPutBack) {
    TempDir home;
    auto dir = computer_use_bundled_marketplace_write(home.path());
    ASSERT_TRUE(dir && *dir);
    const fs::path file = **dir / "marketplace.json";
    auto doc = nlohmann::ordered_json::parse(read_text(file));
    ASSERT_EQ(doc["plugins"].size(), 4u);
    EXPECT_EQ(doc["plugins"][2]["name"], "computer-use");
    EXPECT_EQ(doc["plugins"][2]["source"]["path"], "./plugins/computer-use");
    auto stamp = fs::last_write_time(file);
    ASSERT_TRUE(computer_use_bundled_marketplace_write(home.path()));
    EXPECT_EQ(fs::last_write_time(file), stamp);  // unchanged text: not rewritten

    auto artifacts = computer_use_artifacts_resolve(home.path());
    ASSERT_TRUE(artifacts);
    EXPECT_EQ(computer_use_guard_check(*artifacts).value_or(true), false);
    fs::remove_all(**dir);
    EXPECT_EQ(computer_use_guard_check(*artifacts).value_or(false), true);
    EXPECT_TRUE(fs::exists(file));
}

TEST(ComputerUse, ConfigEditKeepsTheUsersLayout) {
    const std::string text =
        "\xEF\xBB\xBF# my settings\nmodel = \"gpt-5\"  # favourite\n\n[model_providers.r]\nbase_url = \"https://r/v1\"\n";
    auto applied = computer_use_config_apply(text, fs::path("/h/computer-use/runtimes/1.2.0"), fs::path("/h/plugins"));
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(*applied,
              "# my settings\nmodel = \"gpt-5\"  # favourite\n\n[model_providers.r]\nbase_url = \"https://r/v1\"\n"
              "\n[vandrel_vivaze.computer_use_guard]\nmarketplace = \"/h/plugins\"\n"
              "runtime = \"/h/computer-use/runtimes/1.2.0\"\n");
    // Applied again with no runtime: only that line goes; with nothing, the table goes.
    auto no_runtime = computer_use_config_apply(*applied, std::nullopt, fs::path("/h/plugins"));
    ASSERT_TRUE(no_runtime);
    EXPECT_EQ(no_runtime->find("runtime ="), std::string::npos);
    EXPECT_NE(no_runtime->find("marketplace = \"/h/plugins\""), std::string::npos);
    auto nothing = computer_use_config_apply(*no_runtime, std::nullopt, std::nullopt);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->find("vandrel_vivaze"), std::string::npos) << *nothing;
    EXPECT_NE(nothing->find("model = \"gpt-5\"  # favourite"), std::string::npos);

    auto broken = computer_use_config_apply("model = = 1\n", std::nullopt, fs::path("/h/plugins"));
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message().find("config.toml TOML 解析失败"), std::string::npos) << broken.error().message();
}

}  // namespace
}  // namespace vv::desktop
