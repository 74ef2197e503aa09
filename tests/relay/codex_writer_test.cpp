// The one writer of config.toml and auth.json: what it carries over from the
// live file, what it refuses, and that it writes nothing when nothing changed.
#include "relay/codex_writer.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "relay/apply.h"
#include "testlib/fixtures.h"

using namespace vv;
using namespace vv::relay;
namespace fs = std::filesystem;
using testlib::read_text;
using testlib::write_text;

namespace {

std::string write(const fs::path& home, const std::string& config, std::optional<std::string> auth = std::nullopt,
                  bool merge = true) {
    auto r = relay_config_write_codex_files(home, config, auth, nullptr, merge);
    if (!r) return "error: " + r.error().user_text_for_tests();
    return read_text(home / "config.toml");
}

std::string error_of(const fs::path& home, const std::string& config, std::optional<std::string> auth = std::nullopt) {
    auto r = relay_config_write_codex_files(home, config, auth, nullptr, false);
    return r ? "ok" : r.error().message();
}

const char* const kRendered = "model_provider = \"r\"\nmodel = \"m\"\n\n[model_providers.r]\nname = \"r\"\n"
                              "base_url = \"https://r/v1\"\n";

}  // namespace

TEST(CodexWriter, CarryOverTable) {
    struct Case {
        const char* name;
        std::string live, rendered, want;
    };
    const Case cases[] = {
        {"the user's value wins for keys the renderer does not own",
         "approval_policy = \"never\"  # mine\nmodel = \"old\"\nbase_url = \"x\"\n",
         "approval_policy = \"on-request\"\nmodel_provider = \"openai\"\n",
         "model_provider = \"openai\"\napproval_policy = \"never\"  # mine\n"},
        {"standard tables merge one level, the user's entries winning",
         "[tui]\nnotifications = true\ntheme = \"dark\"\n", "model_provider = \"openai\"\n[tui]\ntheme = \"light\"\nanimations = false\n",
         "model_provider = \"openai\"\n[tui]\nanimations = false\nnotifications = true\ntheme = \"dark\"\n"},
        {"a catalogue of the system's own is dropped, another one stays",
         "model_catalog_json = \"model-catalogs/old.json\"\n", "model_provider = \"openai\"\n",
         "model_provider = \"openai\"\n"},
        {"a catalogue of the user's stays", "model_catalog_json = \"/home/me/models.json\"\n",
         "model_provider = \"openai\"\n",
         "model_provider = \"openai\"\nmodel_catalog_json = \"/home/me/models.json\"\n"},
        {"window of the vendor catalogue is the renderer's",
         "model_context_window = 1\n",
         "model_provider = \"vandrel\"\nmodel_catalog_json = \"model-catalogs/vandrel.json\"\n[model_providers.vandrel]\n"
         "name = \"Vandrel API\"\n",
         "model_provider = \"vandrel\"\nmodel_catalog_json = \"model-catalogs/vandrel.json\"\n[model_providers.vandrel]\n"
         "name = \"Vandrel API\"\n"},
        {"other relays' tables come along, legacy ones turn dormant",
         "[model_providers.other]\nbase_url = \"https://o\"\n[model_providers.VerorirOveruz]\nbase_url = \"http://old\"\n"
         "[model_providers.r]\nbase_url = \"https://stale\"\n",
         kRendered,
         "model_provider = \"r\"\nmodel = \"m\"\n\n[model_providers.r]\nname = \"r\"\nbase_url = \"https://r/v1\"\n"
         "\n[model_providers.other]\nbase_url = \"https://o\"\n\n[model_providers.VerorirOveruz]\n"
         "name = \"VerorirOveruz\"\nwire_api = \"responses\"\nbase_url = \"http://127.0.0.1:57321/v1\"\n"
         "requires_openai_auth = false\nexperimental_bearer_token = \"idle-bearer-placeholder\"\n"},
        {"the comments before the first key stay at the head",
         "# my settings\n\n# keep these\nmodel = \"old\"\n", "model_provider = \"openai\"\nmodel = \"m\"\n",
         "# my settings\n\n# keep these\nmodel_provider = \"openai\"\nmodel = \"m\"\n"},
        {"a replaced line keeps its trailing comment, a string's hash is no comment",
         "model = \"old\"   # my default\nprofile = \"a#b\"\n", "model_provider = \"openai\"\nmodel = \"m\"\n",
         "model_provider = \"openai\"\nmodel = \"m\"   # my default\nprofile = \"a#b\"\n"},
        {"a file with CRLF line ends keeps them on every line",
         "approval_policy = \"never\"\r\nmodel = \"old\"\r\n", "model_provider = \"openai\"\nmodel = \"m\"\n",
         "model_provider = \"openai\"\r\nmodel = \"m\"\r\napproval_policy = \"never\"\r\n"},
        {"a byte-order mark hides neither the head comment nor the first key's note",
         "\xEF\xBB\xBF# my settings\nmodel = \"old\"  # mine\n", "model_provider = \"openai\"\nmodel = \"m\"\n",
         "# my settings\nmodel_provider = \"openai\"\nmodel = \"m\"  # mine\n"},
        {"the same behind CRLF line ends",
         "\xEF\xBB\xBF# my settings\r\nmodel = \"old\"\r\n", "model_provider = \"openai\"\nmodel = \"m\"\n",
         "# my settings\r\nmodel_provider = \"openai\"\r\nmodel = \"m\"\r\n"},
        {"guardianv2 never reaches the file", "[features]\nguardianv2 = true\nweb_search = true\n",
         "model_provider = \"openai\"\n", "model_provider = \"openai\"\n\n[features]\nweb_search = true\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testlib::TempDir home;
        write_text(home / "config.toml", c.live);
        EXPECT_EQ(write(home.path(), c.rendered), c.want);
    }
}

TEST(CodexWriter, NothingChangedWritesNothing) {
    testlib::TempDir home;
    auto first = relay_config_write_codex_files(home.path(), kRendered, std::string("{}"), nullptr, true);
    ASSERT_TRUE(first) << first.error().user_text_for_tests();
    EXPECT_EQ(*first, std::nullopt);  // nothing existed: nothing to back up
    EXPECT_EQ(read_text(home / "config.toml"), kRendered);
    auto again = relay_config_write_codex_files(home.path(), kRendered, std::string("{}"), nullptr, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::nullopt);
    EXPECT_FALSE(fs::exists(home / "backups"));
    // A changed auth text alone is a change, and the previous pair is kept.
    auto changed = relay_config_write_codex_files(home.path(), kRendered, std::string("{\"a\":1}"), nullptr, true);
    ASSERT_TRUE(changed && *changed);
    EXPECT_EQ(read_text(fs::path(**changed) / "auth.json"), "{}");
    EXPECT_EQ(read_text(fs::path(**changed) / "config.toml"), kRendered);
    // An absent auth text leaves auth.json alone.
    ASSERT_TRUE(relay_config_write_codex_files(home.path(), kRendered, std::nullopt, nullptr, true));
    EXPECT_EQ(read_text(home / "auth.json"), "{\"a\":1}");
}

TEST(CodexWriter, RefusedTexts) {
    testlib::TempDir home;
    const std::string config_path = (home / "config.toml").string();
    const std::string auth_path = (home / "auth.json").string();
    struct Case {
        std::string config;
        std::optional<std::string> auth;
        std::string want;
    };
    const Case cases[] = {
        {"model_provider = \"nowhere\"\n", {}, "model_provider 引用的供应商表不存在或类型错误：nowhere"},
        {"model_provider = \"openai\"\n", {}, "ok"},
        {"model_provider = \" \"\n", {}, "model_provider 必须是非空字符串"},
        {"model_provider = 3\n", {}, "model_provider 必须是非空字符串"},
        {"[profiles.a]\nmodel_provider = \"\"\n", {}, "model_provider 必须是非空字符串"},
        {"[profiles.b]\nmodel_provider = \"gone\"\n[profiles.a]\nmodel_provider = \"lost\"\n", {},
         "model_provider 引用的供应商表不存在或类型错误：lost"},
        {"model_providers = 3\n", {}, "model_providers 必须是 TOML table"},
        // Codex reads this id with the U+FEFF: no built-in provider of that name.
        {"model_provider = \"\"\"open\\\n\xEF\xBB\xBF" "ai\"\"\"\n", {},
         "model_provider 引用的供应商表不存在或类型错误：open\xEF\xBB\xBF" "ai"},
        {"[model_providers]\nollama = 1\n", {}, "model_providers 不能覆盖内置供应商：ollama"},
        {"a = [\n", {}, ""},
        {"x = 1\n", std::string("{"), auth_path + " 不是有效 JSON"},
        {"x = 1\n", std::string(" \t\n"), "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        const std::string got = error_of(home.path(), c.config, c.auth);
        if (c.want.empty()) EXPECT_TRUE(got.starts_with("config.toml TOML 解析失败：")) << got;
        else EXPECT_EQ(got, c.want);
    }
    (void)config_path;
}

TEST(CodexWriter, UnreadableLiveConfigStopsTheWrite) {
    testlib::TempDir home;
    write_text(home / "config.toml", "x = \"\xff\"\n");
    auto r = relay_config_write_codex_files(home.path(), kRendered, std::nullopt, nullptr, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(read_text(home / "config.toml"), "x = \"\xff\"\n");
}

TEST(CodexWriter, ReplacedLoginIsStashedOnlyForTheCodexHomeInUse) {
    testlib::ScopedHome user;
    const std::string login = R"({"auth_mode":"chatgpt","tokens":{"refresh_token":"rt"}})";
    const fs::path other = user.path() / "client-home";
    write_text(other / "auth.json", login);
    ASSERT_TRUE(relay_config_write_codex_files(other, kRendered, std::string("{}"), nullptr, true));
    EXPECT_FALSE(fs::exists(user.data_dir() / "credentials.enc"));

    const fs::path codex = user.path() / ".codex";
    write_text(codex / "auth.json", login);
    ASSERT_TRUE(relay_config_write_codex_files(codex, kRendered, std::string("{}"), nullptr, true));
    EXPECT_TRUE(fs::exists(user.data_dir() / "credentials.enc"));
    EXPECT_NE(read_text(user.data_dir() / "vandrel-vivaze.log").find("relay_config.stash_official_auth"),
              std::string::npos);
}
