// The model routes over the proxy seam: a scripted ProxyService pushes the
// upstream answer and the tests read what the client gets, what is logged
// and what the last-failure file holds.
#include "server_fixture.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "helper/records.h"
#include "service/composer_stats.h"
#include "testlib/settings_store.h"

namespace vv::helper::testing {
namespace {

using ProxyRoutes = ServerFixture;

// A conversion that passes chunks on and ends as told once the stream ends
// (the failure of a break ends it as failed).
class ScriptedConverter final : public StreamConverter {
public:
    explicit ScriptedConverter(End at_finish) : at_finish_(at_finish) {}
    // A chunk holding the end marker ends the conversion there.
    std::string feed(std::string_view chunk) override {
        if (end_ != End::Open) return {};
        if (chunk.find("[DONE]") != std::string_view::npos) end_ = at_finish_;
        return std::string(chunk);
    }
    std::string fail(std::string_view, std::string_view) override {
        if (end_ != End::Open) return {};
        end_ = End::Failed;
        return "data: failed\n\n";
    }
    std::string finish() override {
        if (end_ != End::Open) return {};
        end_ = at_finish_;
        return "data: closing\n\n";
    }
    Json usage() const override { return Json{{"input_tokens", 3u}, {"output_tokens", 4u}, {"total_tokens", 7u}}; }
    End end_state() const override { return end_; }

private:
    End at_finish_;
    End end_ = End::Open;
};

// Pushes a fixed answer: the head, the chunks, then the end.
class ScriptedProxy final : public testlib::AbsentProxy {
public:
    std::optional<std::string> forward_error;  // fail before any head
    UpstreamHead head{200, "text/event-stream", true, false};
    std::vector<std::string> chunks;
    std::optional<std::string> broken;  // end with a transport error
    std::atomic<int> pushed{0};
    std::atomic<bool> forever{false};  // keep pushing 64 KiB chunks until the sink refuses
    std::atomic<bool> returned{false};
    Status outcome;

    // Waits (bounded only so that a fault ends the test) until the first
    // chunk has been handed to the sink, or until the push has returned.
    bool wait_first_chunk_begun() { return wait_for([&] { return chunk_begun_; }); }
    bool wait_returned() { return wait_for([&] { return returned.load(); }); }
    ProxyRequest seen;
    // With a value: answers come from a Chat relay, and their conversion ends so.
    std::optional<StreamConverter::End> converter_end;

    std::unique_ptr<StreamConverter> stream_converter(const Json&) override {
        if (!converter_end) return AbsentProxy::stream_converter(Json());
        return std::make_unique<ScriptedConverter>(*converter_end);
    }

    boost::asio::awaitable<Status> forward_responses(const ProxyRequest& r, AnswerSink& sink) override {
        co_return co_await push(r, sink);
    }
    boost::asio::awaitable<Status> forward_chat_completions(const ProxyRequest& r, AnswerSink& sink) override {
        co_return co_await push(r, sink);
    }
    boost::asio::awaitable<Status> forward_models(const ProxyRequest& r, AnswerSink& sink) override {
        co_return co_await push(r, sink);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool chunk_begun_ = false;

    template <class Pred>
    bool wait_for(Pred pred) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), pred);
    }
    void note(auto&& change) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        changed_.notify_all();
    }

    boost::asio::awaitable<Status> push(const ProxyRequest& r, AnswerSink& sink) {
        seen = r;
        auto done = [this](Status s) {
            note([&] {
                outcome = s;
                returned = true;
            });
            return s;
        };
        if (forward_error) co_return done(fail(*forward_error));
        if (auto s = co_await sink.head(head); !s) co_return done(s);
        if (forever) {
            std::string piece(65536, 'x');
            for (;;) {
                if (auto s = co_await sink.chunk(piece); !s) co_return done(s);
                ++pushed;
            }
        }
        for (auto& c : chunks) {
            note([&] { chunk_begun_ = true; });
            if (auto s = co_await sink.chunk(c); !s) co_return done(s);
            ++pushed;
            if (sink.complete()) co_return done(Status{});
        }
        std::optional<Error> err;
        if (broken) err = Error(*broken);
        co_return done(co_await sink.end(std::move(err)));
    }
};

// Records what the telemetry is told.
class RecordingTelemetry final : public Telemetry {
public:
    struct Record {
        std::string model, path, status;
        std::optional<std::string> session;
        bool finished = false;
    };
    std::shared_ptr<std::vector<Record>> records = std::make_shared<std::vector<Record>>();
    std::unique_ptr<TelemetryAttempt> begin(std::string_view model, std::string_view path,
                                            const ComposerScope& scope) override {
        records->push_back({std::string(model), std::string(path), "", scope->session_id});
        return std::make_unique<Attempt>(records, records->size() - 1);
    }

private:
    class Attempt final : public TelemetryAttempt {
    public:
        Attempt(std::shared_ptr<std::vector<Record>> r, std::size_t i) : r_(std::move(r)), i_(i) {}
        ~Attempt() override {
            if (!(*r_)[i_].finished) (*r_)[i_].status = "stream_interrupted";
        }
        void mark_headers() override {}
        void set_streaming(bool) override {}
        void observe_bytes(std::string_view) override {}
        void finish(std::string_view status, const std::optional<UsageCounts>&) override {
            (*r_)[i_].status = std::string(status);
            (*r_)[i_].finished = true;
        }

    private:
        std::shared_ptr<std::vector<Record>> r_;
        std::size_t i_;
    };
};

struct Rig {
    std::shared_ptr<ScriptedProxy> proxy = std::make_shared<ScriptedProxy>();
    std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
    HelperContext context() const {
        HelperContext ctx;
        ctx.services.proxy = proxy;
        ctx.services.telemetry = telemetry;
        return ctx;
    }
};

constexpr const char* kCompleted =
    "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":3,\"output_tokens\":4,"
    "\"total_tokens\":7}}}\n\n";

TEST_F(ProxyRoutes, ResponsesStreamPassesThroughAndClearsTheFailure) {
    Rig rig;
    rig.proxy->head = UpstreamHead(201, "text/event-stream", true, false);
    rig.proxy->chunks = {"data: {\"type\":\"response.created\"}\n\nda", std::string("ta: x\n\n") + kCompleted};
    testlib::write_text(home_.data_dir() / "helper-last-error.json", R"({"atMs":1,"kind":"unknown","message":"m"})");
    start(rig.context());
    auto answer = post("/v1/responses", R"({"model":" gpt-5 ","stream":true})", "x-session-id: local:s1\r\n");
    EXPECT_EQ(head_of(answer), stream_head("200 OK", kEventStreamType, std::nullopt));
    EXPECT_EQ(body_of(answer), rig.proxy->chunks[0] + rig.proxy->chunks[1]);
    EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "helper-last-error.json"));
    auto ok = wait_events("helper.protocol_proxy_stream_ok");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_NE(ok[0].find("input_tokens=3"), std::string::npos) << ok[0];
    EXPECT_NE(ok[0].find("model=gpt-5"), std::string::npos) << ok[0];
    ASSERT_EQ(rig.telemetry->records->size(), 1u);
    EXPECT_EQ((*rig.telemetry->records)[0].status, "200 OK");
    EXPECT_EQ((*rig.telemetry->records)[0].session, "s1");
    EXPECT_EQ(rig.proxy->seen.session_id, "s1");
    ASSERT_TRUE(rig.proxy->seen.composer);
    EXPECT_EQ(rig.proxy->seen.composer->session_id, "s1");
    EXPECT_EQ(wait_events("helper.request_route").size(), 1u);
}

TEST_F(ProxyRoutes, AttemptsReachTheComposerStatistics) {
    auto stats = std::make_shared<service::ComposerStats>(std::make_shared<service::NetworkQuality>(),
                                                          testlib::relay_rules_store());
    auto proxy = std::make_shared<ScriptedProxy>();
    proxy->chunks = {kCompleted};
    HelperContext ctx;
    ctx.services.proxy = proxy;
    ctx.services.telemetry = std::make_shared<ServiceTelemetry>(stats);
    start(std::move(ctx));
    post("/v1/responses", R"({"model":"m","stream":true})", "session_id: abc\r\n");
    ASSERT_TRUE(proxy->seen.composer && proxy->seen.composer->attempt_id);
    EXPECT_EQ(proxy->seen.composer->stats, stats);
    auto attempt = stats->clone(*proxy->seen.composer->attempt_id);
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->status, "200 OK");
    EXPECT_EQ(attempt->sessionId, "abc");
    EXPECT_EQ(attempt->inputTokens, 3u);
}

// A stream keeps its one event name however it ended; the end that was not
// ok is its `outcome` field, and the attempt's status. A relay that broke off
// leaves the client a terminal failure event after what was relayed, read
// apart from it however the relayed bytes ended.
TEST_F(ProxyRoutes, StreamsThatDoNotEndWellCarryTheirOutcome) {
    const std::string created = "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_7\",\"usage\":null}}\n\n";
    const std::string responses_failed =
        "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":{\"id\":\"resp_7\",\"object\":"
        "\"response\",\"status\":\"failed\",\"error\":{\"code\":\"stream_interrupted\",\"message\":"
        "\"上游流在结束前中断：connection reset by relay\"},\"output\":[]}}\n\n";
    const std::string chat_failed =
        "data: {\"error\":{\"message\":\"上游流在结束前中断：connection reset by relay\",\"type\":"
        "\"stream_interrupted\",\"code\":\"stream_interrupted\"}}\n\n";
    // The client gets the relay's whole events and the failure event next:
    // the piece of an event the cut left is never relayed.
    struct Case {
        const char* path;
        std::string relayed;
        std::string kept;
        const std::string& failure;
        const char* event;
    } cases[] = {
        {"/v1/responses", created, created, responses_failed, "helper.protocol_proxy_stream_ok"},
        {"/v1/responses", created + "data: {\"ty", created, responses_failed, "helper.protocol_proxy_stream_ok"},
        {"/v1/responses", created + "data: {}\r\n", created, responses_failed, "helper.protocol_proxy_stream_ok"},
        {"/v1/chat/completions", "data: {\"choices\":[]}\n\n", "data: {\"choices\":[]}\n\n", chat_failed,
         "helper.chat_completions_proxy_stream_ok"},
        {"/v1/chat/completions", "data: {\"choi", "", chat_failed, "helper.chat_completions_proxy_stream_ok"},
    };
    Rig rig;
    rig.proxy->broken = "connection reset by relay";
    start(rig.context());
    std::size_t n = 0;
    std::map<std::string, std::size_t> logged;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relayed);
        rig.proxy->chunks = {c.relayed};
        auto answer = post(c.path, R"({"model":"m","stream":true})");
        EXPECT_EQ(body_of(answer), c.kept + c.failure);
        auto interrupted = wait_events(c.event, ++logged[c.event]);
        EXPECT_NE(interrupted.back().find("outcome=stream_interrupted"), std::string::npos) << interrupted.back();
        EXPECT_EQ((*rig.telemetry->records)[n++].status, "stream_interrupted");
    }

    // An error event after the completion: the stream ended, but not well.
    rig.proxy->broken.reset();
    rig.proxy->chunks = {"data: {\"type\":\"response.failed\",\"error\":{\"message\":\"x\"}}\n\n"};
    auto answer = post("/v1/responses", R"({"stream":true})");
    EXPECT_EQ(body_of(answer), rig.proxy->chunks[0]) << "a relay that ended properly ends properly";
    auto both = wait_events("helper.protocol_proxy_stream_ok", 4);
    ASSERT_EQ(both.size(), 4u);
    EXPECT_NE(both[3].find("outcome=upstream_error"), std::string::npos) << both[3];
    EXPECT_EQ((*rig.telemetry->records)[n].status, "upstream_error");
}

// A converted stream's outcome is how its conversion ended, not a second
// reading of the events it wrote.
TEST_F(ProxyRoutes, ConvertedStreamsTakeTheirOutcomeFromTheConversion) {
    using End = StreamConverter::End;
    struct Case {
        End end;
        bool broken;
        const char* status;
    } cases[] = {
        {End::Completed, false, "200 OK"},
        {End::Incomplete, false, "200 OK"},
        {End::Failed, false, "upstream_error"},
        {End::Open, false, "stream_interrupted"},
        {End::Completed, true, "stream_error"},
    };
    Rig rig;
    rig.proxy->head = UpstreamHead(200, "text/event-stream", true, true);
    rig.proxy->chunks = {"data: {\"type\":\"response.failed\",\"error\":{}}\n\n"};
    start(rig.context());
    std::size_t n = 0;
    for (const Case& c : cases) {
        rig.proxy->converter_end = c.end;
        if (c.broken) rig.proxy->broken = "connection reset by relay";
        auto answer = post("/v1/responses", R"({"model":"m","stream":true})");
        EXPECT_NE(body_of(answer).find(c.broken ? "data: failed" : "data: closing"), std::string::npos) << c.status;
        auto logged = wait_events("helper.protocol_proxy_stream_ok", ++n);
        ASSERT_EQ(logged.size(), n);
        const std::string outcome = std::string("outcome=") + c.status;
        if (std::string_view(c.status) == "200 OK")
            EXPECT_EQ(logged.back().find("outcome="), std::string::npos) << logged.back();
        else
            EXPECT_NE(logged.back().find(outcome), std::string::npos) << logged.back();
        EXPECT_EQ((*rig.telemetry->records)[n - 1].status, c.status);
        EXPECT_NE(logged.back().find("input_tokens=3"), std::string::npos) << logged.back();
    }
}

// A conversion that wrote its last event ends the client's answer there: the
// rest of the relay's stream is not asked for, and the stream is logged once.
TEST_F(ProxyRoutes, AConversionThatEndedEndsTheAnswer) {
    Rig rig;
    rig.proxy->head = UpstreamHead(200, "text/event-stream", true, true);
    rig.proxy->converter_end = StreamConverter::End::Completed;
    rig.proxy->chunks = {"data: a\n\n", "data: [DONE]\n\n", "data: after the end\n\n"};
    start(rig.context());
    auto answer = post("/v1/responses", R"({"model":"m","stream":true})");
    EXPECT_EQ(body_of(answer), "data: a\n\ndata: [DONE]\n\n");
    ASSERT_EQ(wait_events("helper.protocol_proxy_stream_ok").size(), 1u);
    EXPECT_EQ((*rig.telemetry->records)[0].status, "200 OK");
}

TEST_F(ProxyRoutes, UpstreamErrorIsAnsweredAndRecorded) {
    Rig rig;
    rig.proxy->head = UpstreamHead(429, "application/json", false, false);
    rig.proxy->chunks = {R"({"error":{"message":" slow down ","type":"rate"}})"};
    start(rig.context());
    auto answer = post("/v1/responses", R"({"model":"m"})");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 429 Too Many Requests");
    auto failure = helper_failure_read(home_.data_dir() / "helper-last-error.json");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, HelperFailureKind::UpstreamError);
    EXPECT_EQ(failure->status, "429 Too Many Requests");
    auto logged = wait_events("helper.protocol_proxy_upstream_error");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("kind=upstreamError"), std::string::npos);
    EXPECT_EQ((*rig.telemetry->records)[0].status, "429 Too Many Requests");

    rig.proxy->head = UpstreamHead(418, "", false, false);
    EXPECT_EQ(status_line(post("/v1/responses", "{}")), "HTTP/1.1 418 Upstream");
}

// An answered request removes the last failure only where one may be: one
// recorded after an earlier answer (which found none) is still removed.
TEST_F(ProxyRoutes, AFailureRecordedAfterAnAnswerIsRemovedByTheNext) {
    const auto file = home_.data_dir() / "helper-last-error.json";
    struct Case {
        const char* what;
        std::optional<std::string> forward_error;
        UpstreamHead head;
    } cases[] = {
        {"a forwarding failure", "上游 Key 不能为空", UpstreamHead(200, "application/json", false, false)},
        {"an upstream error status", std::nullopt, UpstreamHead(429, "application/json", false, false)},
    };
    Rig rig;
    start(rig.context());
    for (const auto& c : cases) {
        rig.proxy->forward_error.reset();
        rig.proxy->head = UpstreamHead(200, "application/json", false, false);
        rig.proxy->chunks = {"{}"};
        EXPECT_EQ(status_line(post("/v1/responses", R"({"model":"m"})")), "HTTP/1.1 200 OK") << c.what;
        EXPECT_FALSE(std::filesystem::exists(file)) << c.what;

        rig.proxy->forward_error = c.forward_error;
        rig.proxy->head = c.head;
        (void)post("/v1/responses", R"({"model":"m"})");
        EXPECT_TRUE(helper_failure_read(file)) << c.what;

        rig.proxy->forward_error.reset();
        rig.proxy->head = UpstreamHead(200, "application/json", false, false);
        EXPECT_EQ(status_line(post("/v1/responses", R"({"model":"m"})")), "HTTP/1.1 200 OK") << c.what;
        EXPECT_FALSE(std::filesystem::exists(file)) << c.what;
    }
}

TEST_F(ProxyRoutes, ForwardingFailureIsA502WithItsKind) {
    Rig rig;
    rig.proxy->forward_error = "上游 Key 不能为空";
    start(rig.context());
    auto answer = post("/v1/responses", R"({"model":"m"})");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(body_of(answer), R"({"error":{"message":"上游 Key 不能为空","type":"missingApiKey"}})");
    auto failed = wait_events("helper.protocol_proxy_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("model=m"), std::string::npos);
    EXPECT_EQ((*rig.telemetry->records)[0].status, "failed");
}

TEST_F(ProxyRoutes, ChatCompletionsAndModelsRelayWhole) {
    Rig rig;
    rig.proxy->head = UpstreamHead(422, "", false, false);
    rig.proxy->chunks = {"{\"error\":", "{\"message\":\"bad\"}}"};
    testlib::write_text(home_.data_dir() / "helper-last-error.json", R"({"atMs":1,"kind":"unknown","message":"m"})");
    start(rig.context());
    auto chat = post("/v1/chat/completions", R"({"model":"m"})");
    EXPECT_EQ(status_line(chat), "HTTP/1.1 422 Upstream");
    EXPECT_NE(chat.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
    EXPECT_EQ(body_of(chat), R"({"error":{"message":"bad"}})");
    auto logged = wait_events("helper.chat_completions_proxy_upstream_error");
    ASSERT_EQ(logged.size(), 1u);
    // The chat route neither records nor clears the failure file.
    EXPECT_TRUE(helper_failure_read(home_.data_dir() / "helper-last-error.json"));

    rig.proxy->head = UpstreamHead(201, "application/json", false, false);
    rig.proxy->chunks = {R"({"data":[]})"};
    auto models = get("/v1/models");
    EXPECT_EQ(status_line(models), "HTTP/1.1 201 Upstream");
    EXPECT_EQ(body_of(models), R"({"data":[]})");
    EXPECT_EQ(wait_events("helper.models_proxy_ok").size(), 1u);
}

// The forwarding gets the client's header lines as they came: in order,
// trimmed, an empty one kept, the request line and the body left out.
TEST_F(ProxyRoutes, TheForwardingSeesTheClientsHeaderLines) {
    Rig rig;
    rig.proxy->head = UpstreamHead(200, "application/json", false, false);
    rig.proxy->chunks = {"{}"};
    start(rig.context());
    const std::string body = "{\"model\":\"m\"}";
    (void)post("/v1/chat/completions", body, "X-Trace:  t1 \r\nX-Empty:\r\nx-trace: t2\r\n");
    const HeaderLines expected = {{"Host", host()},
                                  {"X-Trace", "t1"},
                                  {"X-Empty", ""},
                                  {"x-trace", "t2"},
                                  {"Content-Length", std::to_string(body.size())}};
    EXPECT_EQ(rig.proxy->seen.headers, expected);
}

// Each model route logs one outcome event for each way its request ends, and
// no other route's.
TEST_F(ProxyRoutes, EachRouteNamesItsOwnOutcome) {
    const UpstreamHead whole_ok(200, "application/json", false, false);
    const UpstreamHead whole_error(429, "application/json", false, false);
    const UpstreamHead stream(200, "text/event-stream", true, false);
    const std::string chat_done = "data: {\"choices\":[]}\n\ndata: [DONE]\n\n";
    const struct Case {
        const char* path;  // "/v1/models" is asked with GET, the others with POST
        std::optional<std::string> forward_error;
        UpstreamHead head;
        std::string chunk;
        std::string body;
        const char* status;
        const char* event;
    } cases[] = {
        {"/v1/responses", std::nullopt, whole_ok, "{}", R"({"model":"m"})", "200 OK", "helper.protocol_proxy_ok"},
        {"/v1/responses", std::nullopt, whole_error, "{}", R"({"model":"m"})", "429 Too Many Requests",
         "helper.protocol_proxy_upstream_error"},
        {"/v1/responses", std::nullopt, stream, kCompleted, R"({"model":"m"})", "200 OK",
         "helper.protocol_proxy_stream_ok"},
        {"/v1/responses", "上游 Key 不能为空", whole_ok, "", R"({"model":"m"})", "502 Bad Gateway",
         "helper.protocol_proxy_failed"},
        {"/v1/responses", std::nullopt, whole_ok, "{}", "[1]", "400 Bad Request", "helper.protocol_proxy_failed"},
        {"/v1/chat/completions", std::nullopt, whole_ok, "{}", R"({"model":"m"})", "200 OK",
         "helper.chat_completions_proxy_ok"},
        {"/v1/chat/completions", std::nullopt, whole_error, "{}", R"({"model":"m"})", "429 Too Many Requests",
         "helper.chat_completions_proxy_upstream_error"},
        {"/v1/chat/completions", std::nullopt, stream, chat_done, R"({"model":"m"})", "200 OK",
         "helper.chat_completions_proxy_stream_ok"},
        {"/v1/chat/completions", "上游 Key 不能为空", whole_ok, "", R"({"model":"m"})", "502 Bad Gateway",
         "helper.chat_completions_proxy_failed"},
        {"/v1/chat/completions", std::nullopt, whole_ok, "{}", "null", "400 Bad Request",
         "helper.chat_completions_proxy_failed"},
        {"/v1/models", std::nullopt, whole_ok, R"({"data":[]})", "", "200 OK", "helper.models_proxy_ok"},
        {"/v1/models", std::nullopt, whole_error, "{}", "", "429 Too Many Requests",
         "helper.models_proxy_upstream_error"},
        {"/v1/models", "上游 Key 不能为空", whole_ok, "", "", "502 Bad Gateway", "helper.models_proxy_failed"},
    };
    std::vector<std::string> names;
    for (const auto& c : cases)
        if (std::find(names.begin(), names.end(), c.event) == names.end()) names.push_back(c.event);
    auto counts = [&] {
        std::map<std::string, std::size_t> n;
        for (const auto& name : names) n[name] = events(name).size();
        return n;
    };
    Rig rig;
    start(rig.context());
    for (const auto& c : cases) {
        const std::string what = std::string(c.path) + " -> " + c.event;
        rig.proxy->forward_error = c.forward_error;
        rig.proxy->head = c.head;
        rig.proxy->chunks = {c.chunk};
        auto before = counts();
        // The route logs its outcome before it ends the answer, so the whole
        // answer read means the event is in the log.
        auto answer = std::string_view(c.path) == "/v1/models" ? get(c.path) : post(c.path, c.body);
        EXPECT_EQ(status_line(answer), std::string("HTTP/1.1 ") + c.status) << what;
        auto after = counts();
        for (const auto& name : names)
            EXPECT_EQ(after[name] - before[name], name == c.event ? 1u : 0u) << what << ": " << name;
    }
}

// A model list whose relay closes in the middle of its answer: nothing of it
// was written, so the client gets a 502 that says why.
TEST_F(ProxyRoutes, ModelListBrokenMidAnswerIsA502WithTheReason) {
    Rig rig;
    rig.proxy->head = UpstreamHead(200, "application/json", false, false);
    rig.proxy->chunks = {R"({"data":[{"id":"m1"},)"};
    rig.proxy->broken = "transfer closed with 40 bytes remaining to read";
    start(rig.context());
    auto models = get("/v1/models");
    EXPECT_EQ(status_line(models), "HTTP/1.1 502 Bad Gateway");
    EXPECT_NE(body_of(models).find("上游模型列表回答中断：transfer closed with 40 bytes remaining to read"),
              std::string::npos);
    EXPECT_EQ(body_of(models).find("m1"), std::string::npos);
    EXPECT_EQ(wait_events("helper.models_proxy_failed").size(), 1u);
}

TEST_F(ProxyRoutes, SlowReaderHoldsTheUpstreamBack) {
    Rig rig;
    rig.proxy->forever = true;
    ServerLimits limits;
    limits.write_stall_timeout = 1500ms;
    start(rig.context(), limits);
    RawClient client(port_);
    std::string body = R"({"stream":true})";
    client.send("POST /v1/responses HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    // The client reads nothing. A sink that took chunks without waiting for
    // the socket would let the proxy push without end (a 64 KiB chunk costs a
    // copy) until the stall limit; held back, it gets no further than what the
    // socket buffers and the bounded write take before the client is given up
    // on, which the proxy learns from its push.
    ASSERT_TRUE(rig.proxy->wait_returned());
    EXPECT_LT(rig.proxy->pushed, 400) << "about the socket buffers, not the whole stream";
    EXPECT_FALSE(rig.proxy->outcome);
    auto failed = wait_events("helper.connection_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("io_kind=TimedOut"), std::string::npos) << failed[0];
    EXPECT_TRUE(events("helper.protocol_proxy_stream_ok").empty());
    EXPECT_EQ((*rig.telemetry->records)[0].status, "stream_interrupted");
}

TEST_F(ProxyRoutes, AClientThatFallsBehindStillGetsEveryByteInOrder) {
    // Chunks larger than the socket buffers: each write fills the socket and
    // goes on, a piece at a time, as the client takes more.
    Rig rig;
    for (char c : std::string("abcd")) rig.proxy->chunks.push_back(std::string(6 << 20, c) + "\n\n");
    rig.proxy->chunks.push_back(kCompleted);
    start(rig.context());
    RawClient client(port_);
    std::string body = R"({"stream":true})";
    client.send("POST /v1/responses HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    // Nothing has been read yet: the first chunk, larger than the socket
    // buffers, is handed over and its write cannot have completed.
    ASSERT_TRUE(rig.proxy->wait_first_chunk_begun());
    EXPECT_EQ(rig.proxy->pushed, 0) << "the first chunk cannot have been written whole yet";
    std::string answer = client.read_all(20s);
    std::string expected;
    for (auto& c : rig.proxy->chunks) expected += c;
    EXPECT_TRUE(body_of(answer) == expected) << "got " << body_of(answer).size() << " of " << expected.size()
                                             << " bytes";
    ASSERT_EQ(wait_events("helper.protocol_proxy_stream_ok").size(), 1u);
    EXPECT_EQ((*rig.telemetry->records)[0].status, "200 OK");
}

}  // namespace
}  // namespace vv::helper::testing
