#pragma once
// The helper's required neighbours for tests and tools that do not exercise
// them: each answers that it is absent, with a text the test can look for. A
// test that scripts one derives from it and overrides what it needs.
#include <memory>
#include <optional>
#include <string>

#include "helper/services.h"

namespace vv::testlib {

inline constexpr const char* kNoProxy = "no protocol proxy here";
inline constexpr const char* kNoClaude = "no Claude integration here";
inline constexpr const char* kNoChannelPicker = "no channel picker here";

class AbsentProxy : public helper::ProxyService {
public:
    boost::asio::awaitable<Status> forward_responses(const helper::ProxyRequest&, helper::AnswerSink&) override {
        co_return fail(kNoProxy);
    }
    boost::asio::awaitable<Status> forward_chat_completions(const helper::ProxyRequest&, helper::AnswerSink&) override {
        co_return fail(kNoProxy);
    }
    boost::asio::awaitable<Status> forward_models(const helper::ProxyRequest&, helper::AnswerSink&) override {
        co_return fail(kNoProxy);
    }
    Json client_error(std::uint16_t, std::string_view, std::string_view body) override {
        return Json{{"error", Json{{"message", std::string(body)}}}};
    }
    std::optional<Json> context_window_error(const Json&, std::string_view, const helper::ProxyRequest&) override {
        return std::nullopt;
    }
    std::optional<std::string> context_overflow_event(const Json&) override { return std::nullopt; }
    // Passes nothing through: no conversion.
    std::unique_ptr<helper::StreamConverter> stream_converter(const Json&) override {
        class PassNothing final : public helper::StreamConverter {
        public:
            std::string feed(std::string_view) override { return {}; }
            std::string fail(std::string_view, std::string_view) override { return {}; }
            std::string finish() override { return {}; }
            Json usage() const override { return nullptr; }
        };
        return std::make_unique<PassNothing>();
    }
    Result<Json> convert_answer(const Json&, const Json&) override { return fail(kNoProxy); }
};

class AbsentClaude : public helper::ClaudeService {
public:
    Result<Json> targets_resolve() override { return fail(kNoClaude); }
    Result<Json> connection_describe(const Json&, const std::string&) override { return fail(kNoClaude); }
    boost::asio::awaitable<Result<std::optional<Json>>> mcp_serve(const helper::SharedBody&, const Json&) override {
        co_return fail(kNoClaude);
    }
    boost::asio::awaitable<Status> native_route(helper::ClaudeWriter&, helper::SharedBody&, const Json&) override {
        co_return fail(kNoClaude);
    }
};

class AbsentChannelPicker : public helper::ChannelPicker {
public:
    boost::asio::awaitable<Result<Json>> options(bool) override { co_return fail(kNoChannelPicker); }
    boost::asio::awaitable<Result<Json>> stats(const Json&) override { co_return fail(kNoChannelPicker); }
};

// The context with every required service it lacks filled by an absent one.
inline helper::HelperContext with_absent_services(helper::HelperContext ctx) {
    auto& s = ctx.services;
    if (!s.proxy) s.proxy = std::make_shared<AbsentProxy>();
    if (!s.claude) s.claude = std::make_shared<AbsentClaude>();
    if (!s.channel_picker) s.channel_picker = std::make_shared<AbsentChannelPicker>();
    return ctx;
}

}  // namespace vv::testlib
