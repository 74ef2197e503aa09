// The common configuration: what a profile takes from it, how it overlays
// the rendered configuration, and which of the user's context entries the
// live config.toml keeps.
#include "relay/common_config.h"

#include <gtest/gtest.h>

#include "testlib/fixtures.h"

using namespace vv;
using namespace vv::relay;
using testlib::write_text;

namespace {

const char* const kServers =
    "[mcp_servers.plain]\ncommand = \"a\"\n"
    "[mcp_servers.off]\ncommand = \"b\"\nenabled = false\n"
    "[mcp_servers.gone]\ncommand = \"c\"\ndisabled = true\n"
    "[mcp_servers.both]\nenabled = true\ndisabled = true\n"
    "[mcp_servers.odd]\nenabled = \"no\"\ndisabled = false\n";

settings::RelayProfile with_selection(std::vector<std::string> servers) {
    settings::RelayProfile p;
    p.contextSelectionInitialized = true;
    p.contextSelection.mcpServers = std::move(servers);
    return p;
}

}  // namespace

TEST(CommonConfig, StripOwnKeys) {
    EXPECT_EQ(relay_config_strip_own_keys("model = \"m\"\nmodel_provider = \"p\"\nkeep = 1\n[model_providers.p]\nx = 1\n"
                                          "[tui]\nmodel = \"stays\"\n"),
              "keep = 1\n[tui]\nmodel = \"stays\"\n");
    // A text that does not parse is filtered line by line.
    EXPECT_EQ(relay_config_strip_own_keys("model = \"m\"\nkeep = 1\n[model_providers.p]\nbad = = 1\n[tui]\nx = 1\n"),
              "keep = 1\n[tui]\nx = 1\n");
    EXPECT_EQ(relay_config_strip_own_keys(""), "");
}

TEST(CommonConfig, WholeModeDropsDisabledEntries) {
    auto r = relay_config_prepare_common_config(kServers, settings::RelayProfile{});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "[mcp_servers.plain]\ncommand = \"a\"\n[mcp_servers.odd]\nenabled = \"no\"\ndisabled = false\n");
}

TEST(CommonConfig, SelectionKeepsNamedEntries) {
    auto picked = relay_config_prepare_common_config(kServers, with_selection({" plain ", "off", "ODD", " "}));
    ASSERT_TRUE(picked);
    EXPECT_EQ(*picked, "[mcp_servers.plain]\ncommand = \"a\"\n");
    auto none = relay_config_prepare_common_config("[mcp_servers.a]\nx = 1\n[tui]\ny = 2\n", with_selection({}));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "[tui]\ny = 2\n\n[mcp_servers]\n");
    // Inline entries are never switched off; an inline table as a whole is left alone.
    auto inline_entry = relay_config_prepare_common_config("[mcp_servers]\na = { enabled = false }\n", settings::RelayProfile{});
    ASSERT_TRUE(inline_entry);
    EXPECT_EQ(*inline_entry, "[mcp_servers]\na = { enabled = false }\n");
    auto inline_table = relay_config_prepare_common_config("mcp_servers = { a = { x = 1 } }\n", with_selection({}));
    ASSERT_TRUE(inline_table);
    EXPECT_EQ(*inline_table, "mcp_servers = { a = { x = 1 } }\n");
}

TEST(CommonConfig, MergeOverlaysCommonValues) {
    auto r = relay_config_merge_common_config(
        "model_provider = \"r\"\nmodel = \"m\"\napproval_policy = \"never\"\n[tui]\ntheme = \"dark\"\n[model_providers.r]\n"
        "base_url = \"u\"\n",
        "model = \"common\"\napproval_policy = \"on-request\"\n[tui]\nnotifications = true\n[model_providers.x]\n"
        "base_url = \"y\"\n");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r,
              "model_provider = \"r\"\nmodel = \"m\"\napproval_policy = \"on-request\"\n[tui]\ntheme = \"dark\"\n"
              "notifications = true\n[model_providers.r]\nbase_url = \"u\"\n");
    auto blank = relay_config_merge_common_config("a = 1", "model = \"only owned keys\"\n");
    ASSERT_TRUE(blank);
    EXPECT_EQ(*blank, "a = 1\n");
}

TEST(CommonConfig, LiveContextEntriesSurviveRerender) {
    testlib::TempDir home;
    write_text(home / "config.toml",
               "[mcp_servers.mine]\ncommand = \"mine\"  # the user's\n[mcp_servers.shared]\ncommand = \"old\"\n"
               "[mcp_servers.rendered]\ncommand = \"live\"\n[skills.s]\npath = \"p\"\n");
    const char* common = "[mcp_servers.shared]\ncommand = \"new\"\nenabled = false\n";
    auto r = relay_config_apply_context_selection(home.path(), "model = \"m\"\n[mcp_servers.rendered]\ncommand = \"r\"\n",
                                                  common);
    ASSERT_TRUE(r) << r.error().message();
    // "shared" belongs to the common configuration (even switched off): not brought back.
    EXPECT_EQ(*r, "model = \"m\"\n[mcp_servers.rendered]\ncommand = \"r\"\n\n[mcp_servers.mine]\ncommand = \"mine\"  # the user's\n"
                  "\n[skills.s]\npath = \"p\"\n");
    testlib::TempDir empty;
    auto same = relay_config_apply_context_selection(empty.path(), "x = 1", common);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, "x = 1\n");
}

TEST(CommonConfig, ContextKeys) {
    auto r = relay_config_apply_context_keys("model_context_window = 1\nx = 1\n[t]\n", "+200000", " 150000 ");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "model_context_window = 200000\nx = 1\nmodel_auto_compact_token_limit = 150000\n[t]\n");
    auto kept = relay_config_apply_context_keys("model_context_window = 5\n", " ", "");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "model_context_window = 5\n");
    struct Case {
        const char *window, *limit, *message;
    };
    const Case errors[] = {
        {"-1", "", "上下文大小必须是正整数"},
        {"200k", "", "上下文大小必须是正整数"},
        {"0", "", "上下文大小必须大于 0"},
        {"", "+0", "压缩上下文大小必须大于 0"},
        {"", "1.5", "压缩上下文大小必须是正整数"},
        {"9223372036854775808", "", "上下文大小必须是正整数"},
    };
    for (const auto& e : errors) {
        auto bad = relay_config_apply_context_keys("", e.window, e.limit);
        ASSERT_FALSE(bad) << e.window << e.limit;
        EXPECT_EQ(bad.error().message(), e.message);
    }
}
