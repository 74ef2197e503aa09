#include "proxy/unusable_answer.h"

#include <fmt/format.h>

#include "common/text.h"
#include "proxy/upstream_urls.h"

namespace vv::proxy {

std::optional<std::string> unusable_answer(const http::ResponseHead& head) {
    if (head.status >= 300 && head.status <= 399) {
        auto location = head.header("Location");
        return fmt::format("上游返回了重定向 {}（本地代理不跟随重定向），请检查供应商地址：{}", head.status,
                           location ? redact_url_for_log(std::string(*location)) : std::string("（无 Location）"));
    }
    if (auto coding = head.header("Content-Encoding"); coding && !text::iequals_ascii(text::trim(*coding), "identity"))
        return fmt::format("上游回答使用了未协商的编码：{}", text::trim(*coding));
    return std::nullopt;
}

}  // namespace vv::proxy
