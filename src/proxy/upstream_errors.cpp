#include "proxy/upstream_errors.h"

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "proxy/chat_translation.h"

namespace vv::proxy {

namespace {

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The body as JSON when the content type says JSON and the bytes parse.
std::optional<Json> json_body(std::string_view content_type, std::string_view body) {
    if (!contains(text::to_lower_ascii(content_type), "json")) return std::nullopt;
    auto doc = json::parse(text::skip_utf8_bom(body));
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

}  // namespace

std::string cut_chars(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0, n = 0;
    while (i < s.size() && n < max_chars) {
        text::decode_utf8(s, i);
        ++n;
    }
    return std::string(s.substr(0, i));
}

ParsedUpstreamError parse_upstream_error(std::uint16_t status, std::string_view content_type, std::string_view body) {
    ParsedUpstreamError out;
    if (std::optional<Json> doc = json_body(content_type, body)) {
        const Json* e = &*doc;
        if (doc->is_object()) {
            auto it = doc->find("error");
            if (it != doc->end()) e = &*it;
        }
        bool have_message = false;
        if (e->is_object()) {
            for (const char* key : {"message", "detail", "error"}) {
                auto it = e->find(key);
                if (it == e->end()) continue;
                if (it->is_string()) {
                    std::string_view t = text::trim(it->get_ref<const std::string&>());
                    if (!t.empty()) {
                        out.message = std::string(t);
                        have_message = true;
                    }
                }
                break;
            }
            if (auto t = e->find("type"); t != e->end()) {
                if (t->is_string()) out.type = t->get<std::string>();
            } else if (auto et = e->find("error_type"); et != e->end() && et->is_string()) {
                out.type = et->get<std::string>();
            }
            if (auto c = e->find("code"); c != e->end()) {
                if (c->is_string())
                    out.code = c->get<std::string>();
                else if (c->is_number_unsigned()) {
                    if (c->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
                        out.code = std::to_string(c->get<std::uint64_t>());
                } else if (c->is_number_integer())
                    out.code = std::to_string(c->get<std::int64_t>());
            }
            if (auto p = e->find("param"); p != e->end() && p->is_string()) out.param = p->get<std::string>();
        }
        if (!have_message) out.message = cut_chars(dump_compact(*doc), kUpstreamTextLimit);
        return out;
    }
    std::string kept = cut_chars(text::lossy_utf8(body), kUpstreamTextLimit);
    out.message = text::is_blank(kept) ? fmt::format("Upstream returned HTTP {}", status) : std::move(kept);
    out.code = std::to_string(status);
    return out;
}

Json upstream_error_answer_from_parse(std::uint16_t status, std::string_view content_type, std::string_view body) {
    ParsedUpstreamError p = parse_upstream_error(status, content_type, body);
    Json e = Json::object();
    e["message"] = std::move(p.message);
    e["type"] = p.type ? std::move(*p.type) : std::string("upstream_error");
    if (p.code) e["code"] = std::move(*p.code);
    if (p.param) e["param"] = std::move(*p.param);
    is_context_overflow_message(e);
    return Json{{"error", std::move(e)}};
}

Json upstream_error_to_client_error(std::uint16_t status, std::string_view content_type, std::string_view body) {
    Json answer;
    std::optional<Json> root = json_body(content_type, body);
    if (root && root->is_object()) {
        Json e;
        auto it = root->find("error");
        if (it != root->end() && it->is_string())
            e = Json{{"message", *it}};
        else if (it != root->end() && it->is_object())
            e = *it;
        else
            e = *root;
        const Json* m = e.contains("message") ? &e["message"] : nullptr;
        bool keep = m && m->is_string() && !text::is_blank(m->get_ref<const std::string&>());
        if (!keep) {
            const Json* taken = nullptr;
            if (auto d = e.find("detail"); d != e.end() && d->is_string())
                taken = &*d;
            else if (auto er = e.find("error"); er != e.end() && er->is_string())
                taken = &*er;
            std::string message;
            if (taken && !text::is_blank(taken->get_ref<const std::string&>()))
                message = std::string(text::trim(taken->get_ref<const std::string&>()));
            else
                message = parse_upstream_error(status, content_type, body).message;
            e["message"] = std::move(message);
        }
        is_context_overflow_message(e);
        answer = Json{{"error", std::move(e)}};
    } else {
        answer = upstream_error_answer_from_parse(status, content_type, body);
    }
    if (status == 502) {
        Json& e = answer["error"];
        std::string m = e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "";
        if (!text::is_blank(m) && !contains(text::to_lower_ascii(content_type), "html"))
            e["message"] = fmt::format("供应商服务器返回 502：{}", m);
        else
            e["message"] = "供应商服务器返回 502，请稍后重试；如持续失败，请联系供应商。";
    }
    return answer;
}

std::string_view upstream_error_text(const SendFailure& failure) {
    if (failure.descriptors_exhausted) return "本机可用的连接数（文件描述符）已用尽，未能连接上游服务器";
    if (failure.tls) return "与上游服务器的 TLS 握手或证书验证失败";
    if (failure.connect && failure.timeout) return "连接上游服务器超时，未收到服务器响应";
    if (failure.connect) return "无法连接上游服务器，未收到服务器响应";
    if (failure.timeout) return "等待上游服务器响应超时，未收到服务器响应";
    return "请求上游服务器时连接中断或请求失败，未收到服务器响应";
}

std::string upstream_failure_message(std::string_view relay_name, std::string_view failure_text,
                                     bool route_unreachable, std::string_view cause, bool descriptors_exhausted) {
    if (route_unreachable)
        return fmt::format(
            "供应商「{}」请求上游失败：当前 API 代理线路连接失败或未响应，可能导致本次请求失败。"
            "请在网络诊断中切换代理线路或选择不使用代理后重试。",
            relay_name);
    std::string what = cause.empty() ? std::string(failure_text) : fmt::format("{}：{}", failure_text, cause);
    // Descriptors running out is this machine's state, not the network's.
    if (descriptors_exhausted)
        return fmt::format("供应商「{}」请求上游失败：{}。请关闭不用的程序或稍后重试。", relay_name, what);
    return fmt::format("供应商「{}」请求上游失败：{}。请检查网络、代理和供应商地址，稍后重试；如持续失败，请联系供应商。",
                       relay_name, what);
}

std::string upstream_failure_cause(const SendFailure& failure) {
    return failure.head_deadline ? failure.error.message() : failure.error.root().message();
}

SendFailure upstream_request_error_context(SendFailure failure, std::string_view relay_name,
                                           std::string_view failure_text, bool route_unreachable) {
    std::string message = upstream_failure_message(relay_name, failure_text, route_unreachable,
                                                   upstream_failure_cause(failure), failure.descriptors_exhausted);
    failure.error = std::move(failure.error).context(std::move(message));
    return failure;
}

}  // namespace vv::proxy
