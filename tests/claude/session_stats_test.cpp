#include "claude/session_stats.h"

#include <gtest/gtest.h>

#include "claude/route_ids.h"
#include "claude/setup_fixture.h"
#include "common/json_reader.h"

namespace vv::claude {
namespace {

using testing::ClaudeSetup;

const std::string kCli = "11111111-2222-4333-8444-555555555555";
const std::string kSession = "local_aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

Json parse(std::string_view t) { return json::parse(t).value(); }

UnixClock at(std::uint64_t ms) {
    return [ms]() -> std::optional<std::uint64_t> { return ms; };
}

Json req(const std::string& id, std::uint64_t t, const char* model = "m") {
    Json r = Json::object();
    r["sessionId"] = kCli;
    r["type"] = "api-request";
    r["querySource"] = "sdk";
    r["id"] = id;
    r["timestamp"] = t;
    r["params"]["model"] = model;
    return r;
}

Json answer(const std::string& ref, std::uint64_t t, const char* usage = R"({"input_tokens":10,"output_tokens":5,
    "cache_read_input_tokens":3,"cache_creation_input_tokens":2})") {
    Json r = Json::object();
    r["sessionId"] = kCli;
    r["type"] = "assistant";
    r["requestRef"] = ref;
    r["timestamp"] = t;
    r["message"]["usage"] = parse(usage);
    return r;
}

Json api_error(std::uint64_t t) {
    Json r = Json::object();
    r["sessionId"] = kCli;
    r["type"] = "assistant";
    r["isApiErrorMessage"] = true;
    r["timestamp"] = t;
    return r;
}

Json latest_of(const std::vector<Json>& records, std::uint64_t now) {
    return aggregate_claude_session_records(records, {}, kSession, kCli, 3, at(now))["latest"];
}

TEST(AggregateClaudeSessionRecords, LatestTurn) {
    struct Case {
        const char* what;
        std::vector<Json> records;
        std::uint64_t now;
        const char* latest;  // compact JSON
    } cases[] = {
        {"finished with usage", {req("r1", 1000), answer("r1", 1500)}, 9000,
         R"({"id":"r1","observedAt":1500,"model":"m","finished":true,"status":"已完成","totalMs":500,"ttft":null,)"
         R"("inputTokens":15,"cachedTokens":3,"outputTokens":5})"},
        {"answer without output tokens", {req("r1", 1000), answer("r1", 1500, R"({"input_tokens":1,"output_tokens":1.5})")},
         9000,
         R"({"id":"r1","observedAt":1500,"model":"m","finished":true,"status":"已完成","totalMs":500,"ttft":null,)"
         R"("inputTokens":null,"cachedTokens":null,"outputTokens":null})"},
        {"api error attaches to the request before it", {req("r1", 1000), api_error(1200)}, 9000,
         R"({"id":"r1","observedAt":1200,"model":"m","finished":true,"status":"请求失败","totalMs":200,"ttft":null,)"
         R"("inputTokens":null,"cachedTokens":null,"outputTokens":null})"},
        {"in progress at five minutes", {req("r1", 1000)}, 301000,
         R"({"id":"r1","observedAt":1000,"model":"m","finished":false,"status":"进行中","totalMs":300000,"ttft":null,)"
         R"("inputTokens":null,"cachedTokens":null,"outputTokens":null})"},
        {"unanswered past five minutes", {req("r1", 1000)}, 301001, "null"},
        {"answer before its request", {req("r1", 1000), answer("r1", 900)}, 2000,
         R"({"id":"r1","observedAt":1000,"model":"m","finished":false,"status":"进行中","totalMs":1000,"ttft":null,)"
         R"("inputTokens":null,"cachedTokens":null,"outputTokens":null})"},
        {"a repeated request id: the later record wins", {req("r1", 5000, "first"), req("r1", 1000, "second")}, 2000,
         R"({"id":"r1","observedAt":1000,"model":"second","finished":false,"status":"进行中","totalMs":1000,"ttft":null,)"
         R"("inputTokens":null,"cachedTokens":null,"outputTokens":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(latest_of(c.records, c.now).dump(), c.latest) << c.what;

    // Foreign sessions, side chains and non-sdk requests do not count.
    Json foreign = req("r9", 1000);
    foreign["sessionId"] = "other";
    Json side = req("r8", 1000);
    side["isSidechain"] = true;
    Json cli = req("r7", 1000);
    cli["querySource"] = "repl";
    EXPECT_TRUE(latest_of({foreign, side, cli}, 1000).is_null());
}

Json ledger_turn(std::uint64_t ts, const char* models = R"({"m":{"inputTokens":1,"outputTokens":2,"cacheReadTokens":3,
    "cacheWriteTokens":4}})") {
    Json e = Json::object();
    e["sessionId"] = kSession;
    e["surface"] = "code";
    e["origin"] = "turn";
    e["ts"] = ts;
    e["models"] = parse(models);
    return e;
}

TEST(AggregateClaudeSessionRecords, HistoryFromTheLedger) {
    std::vector<Json> ledger;
    for (std::uint64_t i = 1; i <= 70; ++i) ledger.push_back(ledger_turn(i * 10));
    ledger.push_back(ledger_turn(710, R"({"m":{"outputTokens":2}})"));  // no input tokens: dropped
    Json stale = ledger_turn(5);
    stale["ts"] = "1969-12-31T23:59:59Z";
    ledger.push_back(stale);
    Json out = aggregate_claude_session_records({}, ledger, kSession, kCli, 0, at(0));
    ASSERT_EQ(out["history"].size(), 64u);
    EXPECT_EQ(out["history"][0]["turn_id"], "70");
    EXPECT_EQ(out["history"][63]["turn_id"], "700");
    EXPECT_EQ(out["history"][0]["usage"].dump(),
              R"({"inputTokens":8,"outputTokens":2,"totalTokens":10,"cachedTokens":3})");
    // With a request present, turns older than the newest request are left out.
    Json with_request = aggregate_claude_session_records({req("r", 650)}, ledger, kSession, kCli, 0, at(700));
    EXPECT_EQ(with_request["history"].size(), 6u);  // 650 to 700
    EXPECT_EQ(with_request["source"], "claude_session_records");
}

TEST(ClaudeStatsFileRead, TailAndBrokenLines) {
    testlib::TempDir dir;
    testlib::write_text(dir / "a.jsonl", "{\"a\":1}\r\n\nnot json\n[2]\n{\"torn\":");
    auto values = claude_stats_file_read(dir / "a.jsonl").value();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[1].dump(), "[2]");
    std::string big(8388608 - 8, 'x');
    testlib::write_text(dir / "b.jsonl", "{\"c\":1}\n" + big + "\n[3]\n");  // 8 MiB + 4: the first line is cut
    auto tail = claude_stats_file_read(dir / "b.jsonl").value();
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].dump(), "[3]");
    fs::create_symlink(dir / "a.jsonl", dir / "link.jsonl");
    EXPECT_EQ(claude_stats_file_read(dir / "link.jsonl").error().message(), "Claude statistics file unavailable");
}

struct SessionTree {
    ClaudeSetup setup;
    std::string account = "0e8f7e2a-1b2c-4d3e-8f90-a1b2c3d4e5f6";
    std::string org = "{9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d}";
    fs::path meta_dir() const { return setup.targets.desktop_data_dir / "claude-code-sessions" / account / org; }
    void write_meta(const Json& meta) const { testlib::write_text(meta_dir() / (kSession + ".json"), meta.dump()); }
    fs::path ledger_dir() const {
        return setup.targets.desktop_data_dir / "local-agent-mode-sessions" / account.substr(0, 8) / org.substr(0, 8) /
               "usage-ledger";
    }
};

TEST(CollectClaudeSessionStats, LocatesAndChecksTheSession) {
    SessionTree tree;
    const auto& t = tree.setup.targets;
    struct Case {
        std::string id;
        const char* error;
    } ids[] = {{"LOCAL_aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "Unsupported Claude session"},
               {"local_{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}", "Invalid Claude session"}};
    for (const auto& c : ids) EXPECT_EQ(collect_claude_session_stats(t, c.id, at(0)).error().message(), c.error);
    // No metadata: the empty record.
    auto empty = collect_claude_session_stats(t, "local_AAAAAAAA-bbbb-4ccc-8ddd-eeeeeeeeeeee", at(0)).value();
    EXPECT_EQ(empty.dump(), R"({"status":"ok","sessionId":"local_AAAAAAAA-bbbb-4ccc-8ddd-eeeeeeeeeeee","latest":null,)"
                            R"("history":[],"turns":0,"source":"claude_session_records"})");

    Json meta = Json::object();
    meta["sessionId"] = kSession;
    meta["cliSessionId"] = 5;
    tree.write_meta(meta);
    EXPECT_EQ(collect_claude_session_stats(t, kSession, at(0)).error().message(), "Missing Claude CLI session");
    meta["cliSessionId"] = kCli;
    meta["completedTurns"] = 4;
    meta["latestUserFrameAt"] = 1000;
    tree.write_meta(meta);
    testlib::write_text(tree.ledger_dir() / "2026-01-01.ndjson", ledger_turn(1500).dump() + "\n" + ledger_turn(900).dump());
    auto native = collect_claude_session_stats(t, kSession, at(5000)).value();
    EXPECT_EQ(native["turns"], 4);
    EXPECT_EQ(native["latest"]["id"], "native-turn-1000");
    EXPECT_EQ(native["latest"]["totalMs"], 500);
    EXPECT_EQ(native["latest"]["model"], "m");
    EXPECT_EQ(native["history"].size(), 1u);  // only turns at or after the latest user frame

    // A transcript takes over from the ledger for the latest turn.
    testlib::write_text(t.claude_code_settings.parent_path() / "projects/p1" / (kCli + ".jsonl"),
                        req("r1", 2000).dump() + "\n" + answer("r1", 2100).dump() + "\n");
    auto transcript = collect_claude_session_stats(t, kSession, at(5000)).value();
    EXPECT_EQ(transcript["latest"]["id"], "r1");
    testlib::write_text(t.claude_code_settings.parent_path() / "projects/p2" / (kCli + ".jsonl"), "");
    EXPECT_EQ(collect_claude_session_stats(t, kSession, at(5000)).error().message(), "Ambiguous Claude CLI session");
    fs::remove_all(t.claude_code_settings.parent_path() / "projects/p2");

    // The same session under a second organization.
    testlib::write_text(tree.meta_dir().parent_path() / "other-org" / (kSession + ".json"), meta.dump());
    EXPECT_EQ(collect_claude_session_stats(t, kSession, at(5000)).error().message(), "Ambiguous Claude session");
    fs::remove_all(tree.meta_dir().parent_path() / "other-org");

    meta["sessionId"] = "local_00000000-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    tree.write_meta(meta);
    EXPECT_EQ(collect_claude_session_stats(t, kSession, at(5000)).error().message(), "Claude session identity mismatch");
}

TEST(ClaudeSessionScope, LabelsTheScopeAndNamesTheRoutedModel) {
    ClaudeRuntimeState state;
    SessionTree tree;
    tree.setup.write();
    const auto& t = tree.setup.targets;
    EXPECT_EQ(claude_session_scope(t, parse(R"({"sessionId":5})"), state).error().message(), "Missing Claude session");
    Json meta = Json::object();
    meta["sessionId"] = kSession;
    meta["cliSessionId"] = kCli;
    tree.write_meta(meta);
    std::string routed = claude_route_model_id_for_window("m-b", 1000000);
    testlib::write_text(t.claude_code_settings.parent_path() / "projects/p" / (kCli + ".jsonl"),
                        req("r1", 2000, routed.c_str()).dump() + "\n" + answer("r1", 2100).dump() + "\n");
    Json payload = Json::object();
    payload["sessionId"] = kSession;
    auto out = claude_session_scope(t, payload, state, at(3000));
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_EQ((*out)["latest"]["model"], "m-b");
    EXPECT_EQ((*out)["scope"].get<std::string>().size(), 64u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : out->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "sessionId", "latest", "history", "turns", "source", "scope"}));
}

}  // namespace
}  // namespace vv::claude
