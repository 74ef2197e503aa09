// The failure record, the local service status and the outcome-log helpers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "helper/answers.h"
#include "helper/records.h"
#include "helper/request_log.h"
#include "testlib/fixtures.h"

namespace vv::helper {
namespace {

TEST(HelperFailureKind, ClassificationOrder) {
    struct {
        const char* message;
        HelperFailureKind kind;
    } cases[] = {
        {"上游 Base URL 不能为空；上游 Key 不能为空", HelperFailureKind::MissingBaseUrl},
        {"Chat Completions 上游 Key 不能为空", HelperFailureKind::MissingApiKey},
        {"上游 Key 不能为空 请求上游失败", HelperFailureKind::MissingApiKey},
        {"供应商「x」请求上游失败：connection refused", HelperFailureKind::UpstreamUnreachable},
        {"上游请求超过 30 秒未返回响应头", HelperFailureKind::Unknown},
    };
    for (auto& c : cases) EXPECT_EQ(helper_failure_kind_of_message(c.message), c.kind) << c.message;
    // The 502 body for "请求上游失败" is 71 bytes.
    EXPECT_EQ(helper_write_json_body(helper_bad_gateway_body("请求上游失败")).size(), 71u);
    EXPECT_EQ(helper_write_json_body(helper_bad_gateway_body("上游 Base URL 不能为空")),
              R"({"error":{"message":"上游 Base URL 不能为空","type":"missingBaseUrl"}})");
}

TEST(HelperFailureFile, PersistReadAndStrictParse) {
    testlib::ScopedHome home;
    auto path = helper_failure_file_path(std::nullopt);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->path, home.data_dir() / "helper-last-error.json");
    ClientPaths paths;
    paths.codex_home = home.path() / "codex";
    EXPECT_EQ(helper_failure_file_path(paths)->path, home.path() / "codex" / "tmp" / "helper-last-error.json");

    HelperFailure f{12, HelperFailureKind::Unknown, "本地代理请求头超过 64 KiB 上限。", "", "",
                    "431 Request Header Fields Too Large"};
    helper_failure_persist(*path, f);
    auto text = testlib::read_text(path->path);
    EXPECT_EQ(text.substr(0, 14), "{\n  \"atMs\": 12");
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(helper_failure_read(path->path), f);

    EXPECT_TRUE(helper_failure_parse_text(R"({"atMs":1,"kind":"unknown","message":"m"})"));
    for (const char* bad : {R"({"atMs":1,"kind":"unknown","message":"m","status":502})",
                            R"({"atMs":1,"atMs":2,"kind":"unknown","message":"m"})",
                            R"({"atMs":-1,"kind":"unknown","message":"m"})",
                            R"({"atMs":1.5,"kind":"unknown","message":"m"})",
                            R"({"atMs":1,"kind":"other","message":"m"})", R"({"atMs":1,"kind":"unknown"})",
                            R"({"atMs":1,"kind":"unknown","message":"m"} x)"})
        EXPECT_FALSE(helper_failure_parse_text(bad)) << bad;
    ASSERT_TRUE(fs_remove_file_if_exists(path->path));
    ASSERT_TRUE(fs_remove_file_if_exists(path->path));
    EXPECT_EQ(helper_failure_read(path->path), std::nullopt);
}

// A client's failure file lies in its Codex home's "tmp": folder and file are
// the user's alone, under the common umask that leaves others reading what a
// process makes.
TEST(HelperFailureFile, AClientsFileAndItsFolderAreTheUsersAlone) {
    testlib::ScopedHome home;
    const ::mode_t umask_before = ::umask(022);
    ClientPaths paths;
    paths.codex_home = home.path() / "codex";
    auto path = helper_failure_file_path(paths);
    ASSERT_TRUE(path);
    helper_failure_persist(*path, HelperFailure{12, HelperFailureKind::Unknown, "m", "", "", ""});
    ::umask(umask_before);
    auto mode = [](const std::filesystem::path& f) { return std::filesystem::status(f).permissions() & std::filesystem::perms::all; };
    EXPECT_EQ(mode(paths.codex_home / "tmp"), std::filesystem::perms::owner_all);
    EXPECT_EQ(mode(path->path), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(LocalServiceStatus, ComputeAndSerialize) {
    LocalServiceInputs in;
    in.helper_needed = true;
    in.provider = "relay";
    in.launch_failure = "boom";
    auto s = local_service_status_compute(in, {{57321, false}, {57322, true}});
    EXPECT_EQ(s.state, LocalServiceState::Ready);
    EXPECT_EQ(s.port, 57322);
    EXPECT_EQ(s.detail, "端口 57322 已就绪");
    EXPECT_EQ(helper_write_json_body(local_service_status_serialize(s)),
              R"({"state":"ready","port":57322,"listening":true,"provider":"relay","detail":"端口 57322 已就绪",)"
              R"("failureKind":null,"lastError":null,"launchFailure":null})");

    s = local_service_status_compute(in, {{57321, false}});
    EXPECT_EQ(s.state, LocalServiceState::NotListening);
    EXPECT_EQ(s.detail, "端口 57321 无人监听");
    EXPECT_EQ(s.launchFailure, "boom");

    in.upstream_problem = "上游 Key 不能为空";
    s = local_service_status_compute(in, {{1, true}});
    EXPECT_EQ(s.state, LocalServiceState::ConfigIncomplete);
    EXPECT_EQ(s.failureKind, HelperFailureKind::MissingApiKey);
    EXPECT_EQ(s.launchFailure, std::nullopt);

    in.helper_needed = false;
    s = local_service_status_compute(in, {});
    EXPECT_EQ(s.state, LocalServiceState::NotRequired);
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.detail, "当前为官网直连，未使用本地服务");
}

TEST(LaunchStatusFile, FailureMessageOnly) {
    testlib::TempDir dir;
    auto p = dir / "latest-status.json";
    auto check = [&](const std::string& text) {
        testlib::write_text(p, text);
        return launch_status_failure_message(p);
    };
    EXPECT_EQ(check(R"({"status":"failed","message":" x ","started_at_ms":1})"), " x ");
    EXPECT_EQ(check(R"({"status":"failed","message":"   ","started_at_ms":1})"), std::nullopt);
    EXPECT_EQ(check(R"({"status":"running","message":"m","started_at_ms":1})"), std::nullopt);
    EXPECT_EQ(check(R"({"status":"failed","message":"m","started_at_ms":1,"debug_port":70000})"), std::nullopt);
    EXPECT_EQ(check(R"({"status":"failed","message":"m"})"), std::nullopt);
    EXPECT_EQ(check(R"(["failed","m",1,null,57321,""])"), "m");
    EXPECT_EQ(check(R"({"status":"failed","status":"failed","message":"m","started_at_ms":1})"), std::nullopt);
    EXPECT_EQ(launch_status_failure_message(dir / "missing.json"), std::nullopt);
}

TEST(RequestLog, SummaryTruncationAndMerge) {
    EXPECT_EQ(helper_request_summary_for_tests(R"({"model":"  gpt-5  "})"), (Json{{"model", "gpt-5"}}));
    for (const char* none : {R"({"model":5})", R"({"model":"  "})", "[1]", "not json", ""})
        EXPECT_TRUE(helper_request_summary_for_tests(none).is_null()) << none;
    std::string m120(120, 'm');
    EXPECT_EQ(helper_request_summary_for_tests(R"({"model":")" + m120 + R"("})")["model"], m120);
    EXPECT_EQ(helper_request_summary_for_tests(R"({"model":")" + m120 + R"(x"})")["model"], m120 + kTruncationMarker);

    // The context keeps the members the helper reads (the tools as their
    // summary), and drops the conversation and every other member. A member
    // it drops that is not JSON still makes the body no JSON object.
    EXPECT_EQ(helper_request_context(
                  R"({"model":"m","input":[{"type":"message","content":"long"}],"tools":[{"input":1}],"messages":[],)"
                  R"("stream":true,"temperature":0.5,"metadata":{"a":"\u00e9"},"t\u006fp_p":1})")
                  .dump(),
              R"({"model":"m","tools":[],"temperature":0.5,"metadata":{"a":"é"},"top_p":1})");
    for (const char* none : {R"({"model":"m","input":[1,]})", R"({"model":"m","extra":01})", R"([{"input":1}])",
                             R"("input")", R"({"model":"m"} {})", ""})
        EXPECT_TRUE(helper_request_context(none).is_null()) << none;

    std::string page(5000, 'h');
    auto cut = text_truncate_chars("  " + page + "  ");
    EXPECT_EQ(cut, std::string(1000, 'h') + kTruncationMarker);
    EXPECT_EQ(text_truncate_chars("a\xff"), "a\xEF\xBF\xBD");

    Json target = {{"a", 1}, {"b", 2}};
    json_object_merge(target, Json{{"b", 3}, {"c", 4}});
    EXPECT_EQ(target.dump(), R"({"a":1,"b":3,"c":4})");

    UsageCounts u;
    u.input = 5;
    EXPECT_EQ(helper_request_log(helper_request_summary_for_tests(R"({"model":"m"})"), u).dump(),
              R"({"input_tokens":5,"output_tokens":null,"cached_tokens":null,"total_tokens":null,"model":"m"})");
    EXPECT_EQ(helper_request_log(helper_request_summary_for_tests("x"), std::nullopt).dump(), "{}");
    EXPECT_EQ(json_error_message(Json::parse(R"({"error":{"message":"  m "}})")), "m");
    EXPECT_EQ(json_error_message(Json::parse(R"({"error":{"message":5}})")), "");
}

TEST(RequestLog, ABodyOfManyMembersIsReadInLinearTime) {
    // 200,000 top-level members, of which the context keeps the two it reads:
    // a reading that compares each key with every key before it takes minutes.
    std::string body = R"({"model":"m","temperature":1,"input":[{"type":"message"}])";
    for (int i = 0; i < 200000; ++i) body += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    body += R"(,"temperature":0.5})";
    Json context = helper_request_context(body);
    // A repeated key keeps its first place and its last value.
    EXPECT_EQ(context.dump(), R"({"model":"m","temperature":0.5})");
    EXPECT_EQ(helper_request_summary_from(context), (Json{{"model", "m"}}));
}

TEST(RequestLog, TheContextKeepsWhatAnAnswerNamesItsCallsBy) {
    // Function tools a Chat relay knows by their own name need no entry; the
    // custom ones, the namespaced ones and the renamed ones do, by type and
    // name alone (their schemas are not kept).
    const std::string body = R"({"model":"m","tools":[
        {"type":"function","name":"exec","parameters":{"type":"object","properties":{"a":{"type":"string"}}}},
        {"type":"custom","name":"apply_patch","format":{"type":"grammar","definition":"start: x"}},
        {"type":"function","name":"n.a.m.e","parameters":{}},
        {"type":"namespace","name":"ns","tools":[{"type":"function","name":"f","parameters":{}},{"type":"web_search"}]},
        {"type":"web_search"},5,{"name":"untyped"}],
        "metadata":{"big":")" + std::string(1u << 20, 'x') + R"("},"temperature":0.5})";
    EXPECT_EQ(helper_request_context(body).dump(),
              R"({"model":"m","tools":[{"type":"custom","name":"apply_patch"},{"type":"function","name":"n.a.m.e"},)"
              R"({"type":"namespace","name":"ns","tools":[{"type":"function","name":"f"}]}],"temperature":0.5})")
        << "a member larger than any setting is left out";
    // The summary is bounded whatever the number of tools.
    std::string many = R"({"tools":[)";
    for (int i = 0; i < 10000; ++i) many += (i ? "," : "") + std::string(R"({"type":"custom","name":"c)") + std::to_string(i) + R"("})";
    many += "]}";
    EXPECT_EQ(helper_request_context(many)["tools"].size(), 4096u);
}

TEST(RequestLog, RendererEventNames) {
    EXPECT_EQ(helper_sanitize_renderer_event("composer open!"), "composer_open_");
    EXPECT_EQ(helper_sanitize_renderer_event("composer/open"), "composer_open");
    EXPECT_EQ(helper_sanitize_renderer_event("é.x-1_"), "_.x-1_");
    EXPECT_EQ(helper_sanitize_renderer_event(""), "event");
}

TEST(Answers, BytesOfTheForms) {
    EXPECT_EQ(kForbiddenAnswer.size(), 64u);
    EXPECT_EQ(kMethodNotAllowedAnswer.size(), 73u);
    EXPECT_EQ(http_status_line(200), "200 OK");
    EXPECT_EQ(http_status_line(204), "204 Upstream");
    EXPECT_EQ(http_status_line(418), "418 Upstream");
    EXPECT_EQ(complete_head("200 OK", kJsonType, 6, std::nullopt),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, "
              "Authorization\r\nContent-Length: 6\r\nConnection: close\r\n\r\n");
    auto with_origin = preflight_answer(std::string("app://-"));
    EXPECT_NE(with_origin.find("Access-Control-Allow-Origin: app://-\r\nVary: Origin\r\n"), std::string::npos);
    EXPECT_EQ(with_origin.find('*'), std::string::npos);
    auto head = stream_head("200 OK", kEventStreamType, std::nullopt);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_EQ(claude_no_store_answer("202 Accepted", ""),
              "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(helper_write_json_body(Json{{"m", "中"}}).size(), 11u);  // three bytes for the character
}

TEST(StreamWatchTest, TerminalErrorAndUsage) {
    StreamWatch w;
    w.observe("data: {\"type\":\"response.output_text.delta\"}\n\nda");
    EXPECT_FALSE(w.saw_completion());
    w.observe("ta: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":3,"
              "\"output_tokens\":4,\"total_tokens\":7,\"input_tokens_details\":{\"cached_tokens\":1}}}}\r\n");
    EXPECT_TRUE(w.saw_completion());
    EXPECT_FALSE(w.saw_error());
    ASSERT_TRUE(w.usage());
    EXPECT_EQ(w.usage()->cached, 1u);
    EXPECT_EQ(w.usage()->total, 7u);

    StreamWatch chat;
    chat.observe("data: {\"error\":{\"message\":\"x\"}}\n");
    EXPECT_TRUE(chat.saw_error());
    EXPECT_FALSE(chat.saw_completion());
    chat.observe("data: [DONE]\n");
    EXPECT_TRUE(chat.saw_completion());
}

// What the watch decides without parsing must agree with what a parse says:
// events in other key orders, long terminal events, split lines.
TEST(StreamWatchTest, ScannedEventsAgreeWithTheirParse) {
    struct Case {
        const char* what;
        std::string stream;
        bool completion, error;
        std::optional<std::uint64_t> total;
    } cases[] = {
        {"deltas only", "data: {\"type\":\"response.output_text.delta\",\"delta\":\"the \\\"error\\\" word\"}\n", false, false, {}},
        {"type after a long member",
         "data: {\"response\":{\"id\":\"" + std::string(400, 'x') + "\"},\"type\":\"response.completed\"}\n", true, false, {}},
        {"incomplete type after a long member",
         "data: {\"response\":{\"id\":\"" + std::string(400, 'x') + "\"},\"type\":\"response.incomplete\"}\n", true, false, {}},
        {"a chunk whose text names a terminal type",
         "data: {\"choices\":[{\"delta\":{\"content\":\"see response. and response.failed\"}}]}\n", false, false, {}},
        // A token limit ends the answer: it is not cut off.
        {"incomplete answer", "data: {\"type\":\"response.incomplete\",\"response\":{\"status\":\"incomplete\"}}\n", true,
         false, {}},
        {"an error event", "data: {\"type\":\"error\",\"error\":{\"message\":\"boom\"}}\n", false, true, {}},
        {"a null error is none", "data: {\"type\":\"response.in_progress\",\"error\":null}\n", false, false, {}},
        {"chat usage chunk", "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":3,\"total_tokens\":5}}\n",
         false, false, 5},
        // An answer of about 70,000 characters inside its completed event.
        // Too deep to search for its usage without overflowing the stack: not JSON.
        {"a usage under a million brackets",
         "data: {\"usage\":{\"total_tokens\":1},\"x\":" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}\n",
         false, false, {}},
        // Read as the clients read them: the mark before the first line
        // skipped, an unpaired surrogate escape taken as U+FFFD.
        {"a byte-order mark before the first line",
         "\xEF\xBB\xBF" "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"total_tokens\":3}}}\n", true,
         false, 3},
        {"an unpaired surrogate in the completed event",
         "data: {\"type\":\"response.completed\",\"response\":{\"output\":[{\"text\":\"a\\ud83d\"}],\"usage\":{\"total_tokens\":4}}}\n",
         true, false, 4},
        // A gathered write holds many events: the one that ends the stream
        // may stand between deltas, with an id and a usage on other lines.
        {"events gathered into one read",
         "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r1\"}}\n\n"
         "data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n\n"
         "data: {\"type\":\"response.in_progress\"}\n\n"
         "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"total_tokens\":6}}}\n\n"
         "data: {\"type\":\"response.output_text.delta\",\"delta\":\"after\"}\n\n",
         true, false, 6},
        {"chat chunks gathered with their end",
         "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\ndata: {\"choices\":[],\"usage\":{\"total_tokens\":2}}"
         "\n\ndata: [DONE]\n\n",
         true, false, 2},
        {"long completed event",
         "data: {\"type\":\"response.completed\",\"response\":{\"output\":[{\"text\":\"" + std::string(70000, 'a') +
             "\"}],\"usage\":{\"total_tokens\":9}}}\n",
         true, false, 9},
    };
    for (const auto& c : cases) {
        for (std::size_t cut : {std::size_t(0), c.stream.size() / 3, c.stream.size() - 1}) {
            StreamWatch w;
            if (cut == 0) {
                w.observe(c.stream);
            } else {
                w.observe(std::string_view(c.stream).substr(0, cut));
                w.observe(std::string_view(c.stream).substr(cut));
            }
            EXPECT_EQ(w.saw_completion(), c.completion) << c.what << " cut " << cut;
            EXPECT_EQ(w.saw_error(), c.error) << c.what << " cut " << cut;
            EXPECT_EQ(w.usage() ? w.usage()->total : std::nullopt, c.total) << c.what << " cut " << cut;
        }
    }
}

}  // namespace
}  // namespace vv::helper
