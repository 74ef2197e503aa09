// The context-window mapping of an upstream "context_length_exceeded": on the
// vendor's relay, a window the user set for the model (the catalogue's own
// window override) becomes the error that names it.
#include <gtest/gtest.h>

#include "proxy/protocol_proxy.h"

namespace vv::proxy {
namespace {

settings::BackendSettings vendor_with(std::string overrides, std::string name = "Vandrel API") {
    settings::RelayProfile p;
    p.id = "vandrel";
    p.name = std::move(name);
    p.modelWindowOverrides = std::move(overrides);
    settings::BackendSettings s = settings::settings_default();
    s.relayProfiles = {p};
    s.activeRelayId = "vandrel";
    settings::settings_set_active_selection(s, settings::ActiveSelection::relay("vandrel"));
    return s;
}

TEST(ContextWindowMapping, NamesTheWindowSetForTheModel) {
    const Json overflow = Json{{"error", {{"message", "too long"}, {"code", "context_length_exceeded"}}}};
    struct C {
        const char* overrides;
        const char* model;
        const char* size;  // none: no mapping
    };
    const C cases[] = {
        {R"({"gpt-5":"1m"})", "gpt-5", "1M"},
        {R"({"gpt-5":"128000"})", "gpt-5", "128K"},
        {R"({"gpt-5":"131072"})", "gpt-5", "131072"},
        {R"({"gpt-5":"200k"})", "fast/gpt-5", "200K"},  // the key after the model's last "/"
        {R"({"gpt-5":"1m"})", "gpt-4.1", nullptr},
        {R"({"gpt-5":"1m"})", "", nullptr},
        {"", "gpt-5", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.overrides) + " / " + c.model);
        auto mapped = helper_context_window_error_map(overflow, c.model, vendor_with(c.overrides));
        ASSERT_EQ(mapped.has_value(), c.size != nullptr);
        if (!mapped) continue;
        const Json& e = (*mapped)["error"];
        EXPECT_EQ(e["code"], "context_window_override_unsupported");
        EXPECT_EQ(e["type"], "invalid_request_error");
        const std::string size = c.size;
        EXPECT_EQ(e["message"], "当前账号不支持 " + std::string(c.model) + " 的 " + size +
                                    " 上下文。请在 VerorirOveruz 的模型列表中关闭该模型的「" + size + " 上下文」后重试。");
    }
    // Another relay, or another error, maps nothing.
    EXPECT_FALSE(helper_context_window_error_map(overflow, "gpt-5", vendor_with(R"({"gpt-5":"1m"})", "Other")));
    const Json other = Json{{"error", {{"code", "rate_limit_exceeded"}}}};
    EXPECT_FALSE(helper_context_window_error_map(other, "gpt-5", vendor_with(R"({"gpt-5":"1m"})")));
}

}  // namespace
}  // namespace vv::proxy
