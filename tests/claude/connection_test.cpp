#include "claude/connection.h"

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "claude/setup_fixture.h"
#include "common/crypto.h"
#include "common/json_reader.h"
#include "platform/fs.h"
#include "support/file_cache.h"

namespace vv::claude {
namespace {

using testing::ClaudeSetup;

std::string chain(const Error& e) { return e.chain_text(); }

TEST(ClaudeConnectionRead, AgreeingFilesGiveTheRelayEntryAndItsScope) {
    ClaudeRuntimeState state;
    ClaudeSetup s;
    s.write();
    auto c = claude_connection_read(s.targets, state);
    ASSERT_TRUE(c) << chain(c.error());
    EXPECT_EQ(c->gateway_key, "sk-relay-key");  // the recorded upstream key, not the helper's
    std::string models = claude_models_serialize(c->config.models);
    std::string zero(1, '\0');
    EXPECT_EQ(c->scope, crypto::to_hex(crypto::sha256({"https://relay.example", zero, "sk-relay-key", zero, models})));
}

// One broken agreement per row; the read reports the first failing step.
TEST(ClaudeConnectionRead, EachBrokenAgreementFailsWithItsText) {
    ClaudeRuntimeState state;
    struct Case {
        const char* what;
        std::function<void(ClaudeSetup&)> change;
        const char* error;  // the outermost message
    } cases[] = {
        {"no manager settings", [](ClaudeSetup& s) { fs::remove(s.targets.manager_dir / "settings.json"); },
         "connection.settings_read"},
        {"settings not JSON", [](ClaudeSetup& s) { testlib::write_text(s.targets.manager_dir / "settings.json", "\xEF\xBB\xBF{}"); },
         "connection.settings_parse"},
        {"desktopConfig null", [](ClaudeSetup& s) { testlib::write_text(s.targets.manager_dir / "settings.json", R"({"desktopConfig":null})"); },
         "connection.config_parse"},
        {"desktopConfig empty", [](ClaudeSetup& s) { testlib::write_text(s.targets.manager_dir / "settings.json", R"({"desktopConfig":{}})"); },
         "Claude 渠道增强尚未启用"},
        {"mode in capitals", [](ClaudeSetup& s) { s.config["mode"] = "Gateway"; s.write(); }, "Claude 渠道增强尚未启用"},
        {"deployment missing and applied id wrong",
         [](ClaudeSetup& s) {
             fs::remove(s.targets.desktop_data_dir / "claude_desktop_config.json");
             testlib::write_text(s.targets.desktop_data_dir / "configLibrary/_meta.json", R"({"appliedId":"x"})");
         },
         "connection.deployment_read"},
        {"applied id in capitals",
         [](ClaudeSetup& s) {
             Json m = Json::object();
             std::string id(kClaudeDesktopEntryId);
             for (auto& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             m["appliedId"] = id;
             testlib::write_text(s.targets.desktop_data_dir / "configLibrary/_meta.json", m.dump());
         },
         "Claude 已切换到其他接入配置"},
        {"deployment 3P", [](ClaudeSetup& s) { testlib::write_text(s.targets.desktop_data_dir / "claude_desktop_config.json", R"({"deploymentMode":"3P"})"); },
         "Claude 已切换到其他接入配置"},
        {"entry missing", [](ClaudeSetup& s) { fs::remove(s.entry_path()); }, "connection.native_read"},
        {"entry changed beside the record",
         [](ClaudeSetup& s) {
             Json n = s.native();
             n["deploymentDisplayName"] = "Other";
             testlib::write_text(s.entry_path(), n.dump());
         },
         "connection.logical"},
        {"record upstream not an object",
         [](ClaudeSetup& s) {
             Json r = json::parse(testlib::read_text(s.targets.manager_dir / "runtime-connection.json")).value();
             r["upstream"] = Json::array();
             testlib::write_text(s.targets.manager_dir / "runtime-connection.json", r.dump());
         },
         "connection.logical"},
        {"relay key empty", [](ClaudeSetup& s) { s.key = ""; s.write(); }, "Claude 接入配置已变化"},
        {"baseUrl differs from the record", [](ClaudeSetup& s) {
             s.write();
             s.config["baseUrl"] = "https://other.example";
             Json settings = Json::object();
             settings["desktopConfig"] = s.config;
             testlib::write_text(s.targets.manager_dir / "settings.json", settings.dump());
         },
         "Claude 接入配置已变化"},
    };
    for (auto& c : cases) {
        ClaudeSetup s;
        s.write();
        c.change(s);
        auto r = claude_connection_read(s.targets, state);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.error) << c.what << ": " << chain(r.error());
    }
}

TEST(ClaudeConnectionRead, KeyIsCheckedBeforeTheGatewayAddress) {
    ClaudeRuntimeState state;
    ClaudeSetup s;
    s.write();
    fs::remove(s.targets.manager_dir / "runtime-connection.json");
    Json e = Json::object();
    e["inferenceProvider"] = "gateway";
    testlib::write_text(s.entry_path(), e.dump());
    EXPECT_EQ(claude_connection_read(s.targets, state).error().message(), "Claude Key missing");
    e["inferenceGatewayApiKey"] = "k";
    testlib::write_text(s.entry_path(), e.dump());
    EXPECT_EQ(claude_connection_read(s.targets, state).error().message(), "Claude gateway missing");
}

TEST(ClaudeConnectionRead, StoredAddressesCompareInTheirNormalisedForm) {
    ClaudeRuntimeState state;
    // The manager stored the address with a trailing "/v1/": its reduced form
    // equals the entry's, so the setup holds (a byte compare would refuse it
    // on every request).
    ClaudeSetup s;
    s.config["baseUrl"] = "https://relay.example/v1/";
    s.write();
    auto c = claude_connection_read(s.targets, state);
    ASSERT_TRUE(c) << chain(c.error());
}

TEST(ClaudeConnectionRead, ScopeFollowsAddressKeyAndModelsOnly) {
    ClaudeRuntimeState state;
    auto scope_of = [&state](const std::function<void(ClaudeSetup&)>& change) {
        ClaudeSetup s;
        change(s);
        s.write();
        return claude_connection_read(s.targets, state).value().scope;
    };
    std::string base = scope_of([](ClaudeSetup&) {});
    EXPECT_EQ(base, scope_of([](ClaudeSetup& s) { s.config["effort"] = "low"; }));
    EXPECT_EQ(base, scope_of([](ClaudeSetup& s) { s.config["toolSearch"] = true; }));
    EXPECT_EQ(base, scope_of([](ClaudeSetup& s) { s.config["model"] = "m-a"; }));
    EXPECT_NE(base, scope_of([](ClaudeSetup& s) { s.key = "other"; }));
    EXPECT_NE(base, scope_of([](ClaudeSetup& s) { s.config["baseUrl"] = "https://relay2.example"; }));
    EXPECT_NE(base, scope_of([](ClaudeSetup& s) { s.config["models"][0]["contextWindow"] = 1; }));
    EXPECT_NE(base, scope_of([](ClaudeSetup& s) { std::swap(s.config["models"][0], s.config["models"][1]); }));
}

TEST(ClaudeRuntimeRecordRead, Table) {
    ClaudeRuntimeState state;
    Json actual = json::parse(R"({"inferenceGatewayBaseUrl":"http://127.0.0.1:1","inferenceGatewayApiKey":"a","x":1})").value();
    Json upstream = json::parse(R"({"inferenceGatewayBaseUrl":"https://r","inferenceGatewayApiKey":"up"})").value();
    auto record = [&](const Json& version, const Json& native, const Json& up) {
        Json r = Json::object();
        r["version"] = version;
        r["native"] = native;
        r["upstream"] = up;
        return r.dump();
    };
    Json same_but_key = actual;
    same_but_key["inferenceGatewayApiKey"] = "other";
    Json other_field = actual;
    other_field["x"] = 1.0;  // 1 and 1.0 differ
    Json elsewhere = actual;
    elsewhere["inferenceGatewayBaseUrl"] = "http://127.0.0.1:2";
    struct Case {
        const char* what;
        std::optional<std::string> file;
        std::optional<Json> want;
        const char* error;
    } cases[] = {
        {"no record", std::nullopt, actual, nullptr},
        {"version 2", record(2, same_but_key, upstream), actual, nullptr},
        {"version 1.0", record(1.0, same_but_key, upstream), actual, nullptr},
        {"matching record", record(1, same_but_key, upstream), upstream, nullptr},
        {"upstream array", record(1, same_but_key, Json::array()), std::nullopt, "Claude 原版接入记录无效"},
        {"other field changed", record(1, other_field, upstream), std::nullopt, "Claude 原版接入配置已变化"},
        {"points elsewhere", record(1, elsewhere, upstream), actual, nullptr},
        {"not JSON", std::string("{"), std::nullopt, "target.runtime_record_parse"},
    };
    for (const auto& c : cases) {
        testlib::TempDir dir;
        if (c.file) testlib::write_text(dir / "runtime-connection.json", *c.file);
        auto r = claude_runtime_record_read(dir.path(), actual, state);
        if (c.want) {
            ASSERT_TRUE(r) << c.what << ": " << chain(r.error());
            EXPECT_TRUE(json_value_equal(*r, *c.want)) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().message(), c.error) << c.what;
        }
    }
}

// The slot holds the difference logged last: the same difference twice is
// one event, but every read that finds a record empties the slot first, so
// each such read logs it again.
TEST(ClaudeNativeConfigDiff, OneEventPerDifferenceUntilTheNextRead) {
    testlib::ScopedHome home;
    ClaudeRuntimeState state;
    auto events = [&] {
        std::string log = testlib::read_text(home.data_dir() / "vandrel-vivaze.log");
        int n = 0;
        for (auto at = log.find("claude.runtime.native_config_changed"); at != std::string::npos;
             at = log.find("claude.runtime.native_config_changed", at + 1))
            ++n;
        return n;
    };
    Json actual = json::parse(R"({"inferenceGatewayBaseUrl":"http://127.0.0.1:1","inferenceGatewayApiKey":"a"})").value();
    Json native = actual;
    native["inferenceGatewayBaseUrl"] = "http://127.0.0.1:2";
    claude_native_config_diff(actual, native, state);
    claude_native_config_diff(actual, native, state);
    EXPECT_EQ(events(), 1);
    Json other = native;
    other["x"] = 1;
    claude_native_config_diff(actual, other, state);
    EXPECT_EQ(events(), 2);

    testlib::TempDir dir;
    Json record = Json::object();
    record["version"] = 1;
    record["native"] = native;
    record["upstream"] = Json::object();
    testlib::write_text(dir / "runtime-connection.json", record.dump());
    for (int read = 1; read <= 2; ++read) {
        auto r = claude_runtime_record_read(dir.path(), actual, state);
        ASSERT_TRUE(r);
        EXPECT_TRUE(json_value_equal(*r, actual));
        EXPECT_EQ(events(), 2 + read);
    }
}

TEST(ClaudeNativeDiffFields, NamesFieldsNeverValues) {
    Json actual = json::parse(R"({"inferenceGatewayApiKey":"secret-1","inferenceModels":[1],"deploymentDisplayName":"A","y":2})").value();
    Json native = json::parse(R"({"inferenceModels":[1],"deploymentDisplayName":"B"})").value();
    Json f = claude_native_diff_fields(actual, native);
    EXPECT_EQ(f.dump(),
              R"({"changedFields":[{"field":"inferenceGatewayApiKey","actualPresent":true,"recordedPresent":false}],)"
              R"("otherFieldsChanged":true,"actualOtherFieldCount":2,"recordedOtherFieldCount":1})");
    EXPECT_EQ(f.dump().find("secret-1"), std::string::npos);
    Json g = claude_native_diff_fields(Json::array(), Json::array());
    EXPECT_FALSE(g["otherFieldsChanged"].get<bool>());
}

TEST(JsonValueEqual, KeyOrderFreeNumbersByKind) {
    auto j = [](const char* t) { return json::parse(t).value(); };
    EXPECT_TRUE(json_value_equal(j(R"({"a":1,"b":[true,null]})"), j(R"({"b":[true,null],"a":1})")));
    EXPECT_FALSE(json_value_equal(j("1"), j("1.0")));
    EXPECT_TRUE(json_value_equal(j("-3"), j("-3")));
    EXPECT_TRUE(json_value_equal(j("18446744073709551615"), j("18446744073709551615")));
    EXPECT_FALSE(json_value_equal(j(R"({"a":null})"), j("{}")));
    EXPECT_FALSE(json_value_equal(j("[1,2]"), j("[2,1]")));
}

ClaudeRouteScope scope_of(const ClaudeSetup& s) {
    ClaudeRouteScope r;
    r.targets = s.targets;
    r.listener_url = s.helper_url;
    r.route_url = "https://relay.example";
    r.route_key = s.key;
    r.expected_entry = s.upstream();
    return r;
}

// The manager program adds a model to its settings alone.
void add_model(ClaudeSetup& s) {
    s.config["models"].push_back(json::parse(R"({"id":"m-c"})").value());
    Json settings = Json::object();
    settings["desktopConfig"] = s.config;
    testlib::write_text(s.targets.manager_dir / "settings.json", settings.dump());
}

TEST(ClaudeRouteScopeCheck, ChangesDuringARequest) {
    ClaudeRuntimeState state;
    ClaudeSetup s;
    s.write();
    auto scope = scope_of(s);
    auto first = claude_route_scope_check(scope, state);
    ASSERT_TRUE(first) << chain(first.error());

    scope.listener_url = "http://127.0.0.1:1";
    EXPECT_EQ(claude_route_scope_check(scope, state).error().message(), "Claude 路由作用域已变化");
    scope = scope_of(s);
    scope.route_key = "stale-key";
    scope.expected_entry["inferenceGatewayApiKey"] = "stale-key";
    EXPECT_EQ(claude_route_scope_check(scope, state).error().message(), "Claude 路由作用域已变化");

    // A changed model list passes; only the scope text differs.
    ClaudeSetup t;
    t.write();
    auto tscope = scope_of(t);
    auto before = claude_route_scope_check(tscope, state).value();
    add_model(t);
    auto after = claude_route_scope_check(tscope, state);
    ASSERT_TRUE(after) << chain(after.error());
    EXPECT_NE(*after, before);

    fs::remove(t.targets.manager_dir / "runtime-connection.json");
    EXPECT_FALSE(claude_route_scope_check(tscope, state));
}

// Returns once every file of the setup has stood unchanged long enough to be
// kept: the moment is each file's own last change plus the settle time.
void wait_until_kept(const ClaudeSetup& s) {
    for (const auto& e : fs::recursive_directory_iterator(s.dir.path())) {
        if (!e.is_regular_file()) continue;
        const platform::FileIdentity file = platform::file_identity(e.path());
        const std::int64_t kept_from = std::max(file.mtime_ns, file.ctime_ns) + support::kFileCacheSettleNs;
        const std::int64_t left = kept_from - platform::file_clock_now_ns();
        if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
    }
}

// Every request checks the scope (twice, around the relay's head); the files
// are read again only once one of them changed, and the change is seen by the
// first check after it.
TEST(ClaudeRouteScopeCheck, ReadsTheFilesOncePerChange) {
    ClaudeRuntimeState state;
    std::map<fs::path, int> reads;
    state.read = [&](const fs::path& p) {
        ++reads[p];
        return platform::read_file(p);
    };
    ClaudeSetup s;
    s.write();
    wait_until_kept(s);
    auto scope = scope_of(s);
    auto first = claude_route_scope_check(scope, state);
    ASSERT_TRUE(first) << chain(first.error());
    const auto after_first = reads;
    EXPECT_EQ(after_first.size(), 5u);
    for (const auto& [path, n] : after_first) EXPECT_EQ(n, 1) << path;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(claude_route_scope_check(scope, state).value(), *first);
    EXPECT_EQ(reads, after_first) << "an unchanged file was read again";

    // The manager program adds a model: the next check gives the new scope,
    // and only the settings were read again.
    add_model(s);
    auto changed = claude_route_scope_check(scope, state);
    ASSERT_TRUE(changed) << chain(changed.error());
    EXPECT_NE(*changed, *first);
    wait_until_kept(s);
    ASSERT_EQ(claude_route_scope_check(scope, state).value(), *changed);
    const auto after_change = reads;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(claude_route_scope_check(scope, state).value(), *changed);
    EXPECT_EQ(reads, after_change) << "an unchanged file was read again";
    for (const auto& [path, n] : after_change) {
        if (path.filename() == "settings.json") continue;
        EXPECT_EQ(n, 1) << path;
    }

    // A file that goes away fails the next check.
    fs::remove(s.targets.manager_dir / "runtime-connection.json");
    EXPECT_FALSE(claude_route_scope_check(scope, state));
}

TEST(ScopeWatch, NoticesARewriteOfAnyFile) {
    ClaudeRuntimeState state;
    ClaudeSetup s;
    s.write();
    auto scope = scope_of(s);
    ScopeWatch watch(scope, state, std::chrono::hours(1), std::chrono::microseconds(0));
    ASSERT_TRUE(watch.check_full());
    EXPECT_TRUE(watch.check());
    // The manager program changes the key in its settings and the record.
    s.key = "sk-new";
    s.write();
    EXPECT_FALSE(watch.check());
}

}  // namespace
}  // namespace vv::claude
