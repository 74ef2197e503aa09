#include "helper/request.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/json_limits.h"
#include "common/json_reader.h"
#include "common/text.h"

namespace vv::helper {

namespace {

// "64 KiB", "1 MiB", "256 MiB": the limit as the rejection text names it.
std::string size_text(std::uint64_t bytes) {
    if (bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
    if (bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
    return fmt::format("{} 字节", bytes);
}

// A character of an HTTP token (a method, a field name).
bool token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Calls f(name, value) for each header line of the head (request line
// skipped, lines without ":" ignored); stops when f returns false.
template <class F>
void for_each_header_line(std::string_view head, F&& f) {
    bool first = true;
    while (!head.empty()) {
        auto nl = head.find('\n');
        std::string_view line = nl == std::string_view::npos ? head : head.substr(0, nl);
        head = nl == std::string_view::npos ? std::string_view{} : head.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            first = false;
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!f(text::trim(line.substr(0, colon)), text::trim(line.substr(colon + 1)))) return;
    }
}

// A header line that HTTP/1.1 refuses: one that begins with white space (an
// obsolete fold, or white space before the first field), or white space
// between the field name and its colon.
bool header_line_malformed(std::string_view line) {
    if (line.empty()) return false;
    if (line.front() == ' ' || line.front() == '\t') return true;
    auto colon = line.find(':');
    return colon != std::string_view::npos && colon > 0 && (line[colon - 1] == ' ' || line[colon - 1] == '\t');
}

bool head_syntax_malformed(std::string_view head) {
    auto nl = head.find('\n');
    if (nl == std::string_view::npos) return false;
    for (auto line : text::split_lines(head.substr(nl + 1))) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (header_line_malformed(line)) return true;
    }
    return false;
}

// The head of a request text: the bytes before its blank line, all of it when
// there is none.
std::string_view head_of(std::string_view text) {
    auto end = text.find("\r\n\r\n");
    return end == std::string_view::npos ? text : text.substr(0, end);
}

HeaderLines header_lines(std::string_view text) {
    HeaderLines lines;
    for_each_header_line(head_of(text), [&](std::string_view n, std::string_view v) {
        lines.emplace_back(n, v);
        return true;
    });
    return lines;
}

}  // namespace

std::string proxy_request_error_display(const ProxyRequestError& e) {
    using K = ProxyRequestError::Kind;
    switch (e.kind) {
        case K::BodyTooLarge:
            if (e.route_limit == 0 || e.route_limit == kBodyLimit)
                return "本地代理请求体超过 256 MiB 上限。请减少图片，或将文字摘要带到新会话继续。";
            return fmt::format("本地代理请求体超过此路径的 {} 上限。", size_text(e.route_limit));
        case K::HeadersTooLarge: return "本地代理请求头超过 64 KiB 上限。";
        case K::InvalidContentLength: return "本地代理收到无效或重复的 Content-Length。";
        case K::TransferEncodingUnsupported: return "本地代理需要 Content-Length，不支持 Transfer-Encoding。";
        case K::Incomplete: return "本地代理收到的 HTTP 请求不完整。";
        case K::TimedOut: return "本地代理读取请求超时。";
        case K::Io: return e.io_text;
        case K::RepeatedGateHeader: return "本地代理收到重复的 Host 或 Origin 请求头。";
        case K::NestingTooDeep:
            return fmt::format("本地代理请求体的 JSON 嵌套超过 {} 层。", json::kMaxNestingDepth);
        case K::InvalidHeaderSyntax: return "本地代理收到格式错误的请求头：字段名与冒号之间不能有空白，也不能折行。";
        case K::BareLineBreak: return "本地代理收到格式错误的请求头：每行须以 CRLF 结束，不能有单独的 CR 或 LF。";
        case K::Busy: return "本地代理正忙，请稍后重试。";
        case K::InvalidRequestLine: return "本地代理收到格式错误的请求行：须为“方法 空格 路径 空格 HTTP/1.1”。";
        case K::InvalidHeaderValue: return "本地代理收到格式错误的请求头：字段值不能含控制字符。";
        case K::OutOfMemory: return "本地代理内存不足，无法处理此请求，请稍后重试或减小请求体。";
    }
    return e.io_text;
}

std::optional<Rejection> proxy_request_rejection(const ProxyRequestError& e) {
    using K = ProxyRequestError::Kind;
    switch (e.kind) {
        case K::BodyTooLarge: return Rejection{"413 Payload Too Large", "request_too_large"};
        case K::HeadersTooLarge: return Rejection{"431 Request Header Fields Too Large", "request_headers_too_large"};
        case K::InvalidContentLength:
        case K::TransferEncodingUnsupported:
        case K::Incomplete:
        case K::RepeatedGateHeader:
        case K::InvalidHeaderSyntax:
        case K::BareLineBreak:
        case K::InvalidRequestLine:
        case K::InvalidHeaderValue:
        case K::NestingTooDeep: return Rejection{"400 Bad Request", "invalid_request"};
        case K::Busy:
        case K::OutOfMemory: return Rejection{"503 Service Unavailable", "server_busy"};
        case K::TimedOut: return Rejection{"408 Request Timeout", "request_timeout"};
        case K::Io: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::size_t> http_header_end_find(std::string_view bytes) {
    if (bytes.size() < 4) return std::nullopt;
    auto pos = bytes.find("\r\n\r\n");
    if (pos == std::string_view::npos) return std::nullopt;
    return pos;
}

std::string_view http_head_body_split(std::string_view text) {
    auto pos = text.find("\r\n\r\n");
    return pos == std::string_view::npos ? std::string_view{} : text.substr(pos + 4);
}

std::optional<std::size_t> bare_line_break_find(std::string_view bytes, std::size_t from) {
    for (std::size_t i = from; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n' && (i == 0 || bytes[i - 1] != '\r')) return i;
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] != '\n') return i;
    }
    return std::nullopt;
}

std::variant<std::uint64_t, ProxyRequestError> helper_request_framing(std::string_view head) {
    if (head_syntax_malformed(head)) return request_error(ProxyRequestError::Kind::InvalidHeaderSyntax);
    std::optional<std::uint64_t> length;
    std::optional<ProxyRequestError> error;
    // The access gates read Host and Origin; with two copies, which one a gate
    // sees and which one a browser or peer meant could differ.
    bool host_seen = false, origin_seen = false;
    for_each_header_line(head, [&](std::string_view name, std::string_view value) {
        if (std::ranges::any_of(value, [](char c) {
                const auto b = static_cast<unsigned char>(c);
                return (b < 0x20 && b != '\t') || b == 0x7F;
            })) {
            error = request_error(ProxyRequestError::Kind::InvalidHeaderValue);
            return false;
        }
        for (auto [gate, seen] : {std::pair{"host", &host_seen}, std::pair{"origin", &origin_seen}}) {
            if (!text::iequals_ascii(name, gate)) continue;
            if (*seen) {
                error = request_error(ProxyRequestError::Kind::RepeatedGateHeader);
                return false;
            }
            *seen = true;
        }
        if (text::iequals_ascii(name, "transfer-encoding")) {
            error = request_error(ProxyRequestError::Kind::TransferEncodingUnsupported);
            return false;
        }
        if (!text::iequals_ascii(name, "content-length")) return true;
        bool valid = !length && !value.empty();
        std::uint64_t n = 0;
        for (char c : value) {
            if (!valid) break;
            if (c < '0' || c > '9') {
                valid = false;
                break;
            }
            auto d = static_cast<std::uint64_t>(c - '0');
            if (n > (UINT64_MAX - d) / 10) valid = false;
            n = n * 10 + d;
        }
        if (!valid) {
            error = request_error(ProxyRequestError::Kind::InvalidContentLength);
            return false;
        }
        length = n;
        return true;
    });
    if (error) return *error;
    return length.value_or(0);
}

std::optional<std::string> helper_request_header_value(std::string_view text, std::string_view name) {
    std::optional<std::string> found;
    for_each_header_line(head_of(text), [&](std::string_view n, std::string_view v) {
        if (!text::iequals_ascii(n, name)) return true;
        if (!v.empty()) found = std::string(v);
        return false;  // the first line with the name decides
    });
    return found;
}

std::optional<std::string> HelperRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (!text::iequals_ascii(n, name)) continue;
        if (v.empty()) return std::nullopt;  // the first line with the name decides
        return v;
    }
    return std::nullopt;
}

std::string_view request_line_of(std::string_view text) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return text;
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool request_line_valid(std::string_view line) {
    const auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return false;
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
    const auto method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1), version = line.substr(sp2 + 1);
    if (!std::ranges::all_of(method, token_char)) return false;
    if (!std::ranges::all_of(target, [](char c) { return c > 0x20 && c < 0x7F; })) return false;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
           digit(version[7]);
}

RequestWords request_words(std::string_view line) {
    RequestWords w;
    std::string* slots[] = {&w.method, &w.target};
    std::size_t filled = 0;
    std::size_t i = 0;
    while (i < line.size() && filled < 2) {
        const std::size_t start = line.find_first_not_of(' ', i);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(line.find(' ', start), line.size());
        *slots[filled++] = std::string(line.substr(start, end - start));
        i = end;
    }
    auto q = w.target.find('?');
    w.path = q == std::string::npos ? w.target : w.target.substr(0, q);
    return w;
}

namespace {

// The body's members, when it is one JSON object; checked whole as they are found.
std::shared_ptr<const json::ObjectMembers> body_members_of(std::string_view body) {
    auto members = json::object_members(body);
    if (!members) return nullptr;
    return std::make_shared<const json::ObjectMembers>(std::move(*members));
}

}  // namespace

HelperRequest helper_parse_request(std::string bytes, std::optional<std::string> remote_addr) {
    HelperRequest r;
    r.bytes = std::make_shared<const std::string>(std::move(bytes));
    r.body = http_head_body_split(*r.bytes);
    // One scan of a JSON object body checks its UTF-8 and its nesting too, so
    // that only the head is left to check; any other body is checked whole.
    r.body_members = body_members_of(r.body);
    if (!r.body_members) r.too_deep = json::nesting_exceeds(r.body).has_value();
    const std::string_view unchecked =
        r.body_members ? std::string_view(*r.bytes).substr(0, r.bytes->size() - r.body.size()) : *r.bytes;
    if (!text::is_valid_utf8(unchecked)) {
        std::string decoded = text::lossy_utf8(*r.bytes);
        r.body_members.reset();
        r.bytes.reset();
        r.bytes = std::make_shared<const std::string>(std::move(decoded));
        r.body = http_head_body_split(*r.bytes);
        // The decoded body may be one JSON object where the bytes were not.
        r.body_members = body_members_of(r.body);
    }
    r.text = *r.bytes;
    r.request_line = std::string(request_line_of(r.text));
    auto words = request_words(r.request_line);
    r.method = std::move(words.method);
    r.target = std::move(words.target);
    r.path = std::move(words.path);
    r.headers = header_lines(r.text);
    r.user_agent = r.header("user-agent");
    r.remote_addr = std::move(remote_addr);
    return r;
}

std::optional<std::string> helper_request_session_id(std::string_view text) {
    for (auto name : {"session-id", "session_id", "conversation_id", "x-session-id", "x-conversation-id"}) {
        auto value = helper_request_header_value(text, name);
        if (!value) continue;
        if (auto id = text::session_id_normalize(*value)) return id;
    }
    return std::nullopt;
}

}  // namespace vv::helper
