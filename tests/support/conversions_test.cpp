#include "support/conversions.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "common/text.h"
#include "testlib/fixtures.h"

namespace vv::support {
namespace {

using testlib::TempDir;
using testlib::write_text;

TEST(Lines, SplitAndTrim) {
    EXPECT_EQ(non_empty_trimmed_lines("origin\r\n\n  upstream  "), (std::vector<std::string>{"origin", "upstream"}));
    EXPECT_EQ(non_empty_trimmed_lines(""), std::vector<std::string>{});
    EXPECT_EQ(non_empty_trimmed_lines("a\n"), std::vector<std::string>{"a"});
    // Unicode white space is trimmed; a lone carriage return inside a line is not a break.
    EXPECT_EQ(non_empty_trimmed_lines("\u3000x\u00a0\nb\rc\r\r\n"), (std::vector<std::string>{"x", "b\rc"}));
    EXPECT_EQ(text::split_lines("a\n\nb\n"), (std::vector<std::string_view>{"a", "", "b"}));
    EXPECT_EQ(text::split_lines("\r\n"), (std::vector<std::string_view>{""}));
}

TEST(Lines, HiddenModelsIntoSet) {
    std::set<std::string> names;
    collect_trimmed_lines_into_set("gpt-a[1m]\n  \n[x]\ngpt-a", names);
    EXPECT_EQ(names, (std::set<std::string>{"gpt-a"}));
    collect_trimmed_lines_into_set(" gpt-x [1m] \r\nGPT-X\n", names);
    EXPECT_EQ(names, (std::set<std::string>{"GPT-X", "gpt-a", "gpt-x"}));
}

TEST(ShellQuote, FormAndRoundTripThroughARealShell) {
    std::vector<std::string> args = {"it's", "", "$(id)", "`id`", "a;b", "two\nlines", "中文 空格", "-n", "'", "\\'"};
    auto q = shell_quote_args(args);
    ASSERT_EQ(q.size(), args.size());
    EXPECT_EQ(q[0], "'it'\\''s'");
    EXPECT_EQ(q[1], "''");
    // sh prints each argument followed by a NUL; what comes back must be the originals.
    std::string cmd = "printf '%s\\0'";
    for (auto& s : q) cmd += " " + s;
    TempDir dir;
    write_text(dir / "cmd.sh", cmd);
    std::string run = "sh " + (dir / "cmd.sh").string();
    FILE* p = ::popen(run.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ASSERT_EQ(::pclose(p), 0);
    std::vector<std::string> back;
    size_t start = 0;
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] == '\0') {
            back.push_back(out.substr(start, i - start));
            start = i + 1;
        }
    EXPECT_EQ(back, args);
}

TEST(CatalogEntries, SuffixedModels) {
    Json tmpl = {{"slug", "old"}, {"extra", 1}, {"priority", 5}};
    std::vector<SuffixedModel> models = {{"m-a", "A", std::nullopt, std::nullopt}, {"m-b", "B", std::nullopt, 9000}};
    auto e = model_suffix_catalog_entries(models, tmpl, std::nullopt);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].dump(),
              R"({"slug":"m-a","extra":1,"priority":1000,"display_name":"A","description":"A","context_window":272000,)"
              R"("max_context_window":272000,"effective_context_window_percent":100,"auto_compact_token_limit":null,)"
              R"("visibility":"list","supported_in_api":true,"additional_speed_tiers":[],"service_tiers":[],)"
              R"("availability_nux":null,"upgrade":null})");
    EXPECT_EQ(e[1]["priority"], 1001);
    EXPECT_EQ(e[1]["auto_compact_token_limit"], 9000);
    // The model's own window wins over the default, the default over 272000.
    models[0].context_window = 1000000;
    e = model_suffix_catalog_entries(models, Json::object(), 400000);
    EXPECT_EQ(e[0]["context_window"], 1000000);
    EXPECT_EQ(e[0]["max_context_window"], 1000000);
    EXPECT_EQ(e[1]["context_window"], 400000);
    EXPECT_EQ(e[0].begin().key(), "slug");
}


TEST(Marketplace, PluginEntries) {
    std::vector<std::pair<std::string, std::string>> plugins = {{"browser", "Engineering"}, {"latex", "Research"}};
    EXPECT_EQ(marketplace_plugin_entries(plugins).dump(),
              R"([{"name":"browser","source":{"source":"local","path":"./plugins/browser"},)"
              R"("policy":{"installation":"AVAILABLE","authentication":"ON_INSTALL"},"category":"Engineering"},)"
              R"({"name":"latex","source":{"source":"local","path":"./plugins/latex"},)"
              R"("policy":{"installation":"AVAILABLE","authentication":"ON_INSTALL"},"category":"Research"}])");
}

TEST(ComputerUse, RuntimePackages) {
    TempDir dir;
    auto pkg = [&](const std::string& v) { return dir / v / "bin" / "node_modules" / "@oai" / "sky" / "package.json"; };
    write_text(pkg("v1"), "{}");
    std::filesystem::create_directories(dir / "v2" / "bin");
    std::filesystem::create_directories(pkg("v3"));  // a folder in the file's place
    write_text(pkg("v0"), "{}");
    write_text(dir / "file", "");
    EXPECT_EQ(computer_use_runtime_packages(dir.path()), (std::vector<std::filesystem::path>{pkg("v0"), pkg("v1")}));
    EXPECT_TRUE(computer_use_runtime_packages(dir / "missing").empty());
}

}  // namespace
}  // namespace vv::support
