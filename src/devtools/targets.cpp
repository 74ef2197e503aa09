#include "devtools/targets.h"

#include <array>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "http/awaitable.h"
#include "http/client.h"
#include "http/status.h"
#include "http/url.h"

namespace vv::devtools {

namespace {


constexpr std::size_t kTargetListLimit = 8 << 20;  // a DevTools list is a few KiB
constexpr auto kQueryTimeout = std::chrono::seconds(3);

constexpr std::array<json::Field, 5> kTargetFields{{{"id", true},
                                                    {"type", true},
                                                    {"title", false},
                                                    {"url", false},
                                                    {"webSocketDebuggerUrl", false}}};

Status read_target(const Json& v, CdpTarget& t) {
    return json::read_record(v, "CdpTarget", kTargetFields, [&t](std::size_t i, const Json& f) -> Status {
        switch (i) {
            case 0: return json::read_value(f, t.id);
            case 1: return json::read_value(f, t.type);
            case 2: return json::read_value(f, t.title);
            case 3: return json::read_value(f, t.url);
            default: return json::read_value(f, t.webSocketDebuggerUrl);
        }
    });
}

bool starts_with_chat_origin(std::string_view u) {
    for (auto origin : kChatOrigins) {
        if (u == origin) return true;
        if (u.size() > origin.size() && u.starts_with(origin) && u[origin.size()] == '/') return true;
    }
    return false;
}

std::string lowered_trimmed(std::string_view s) { return text::to_lower_ascii(text::trim(s)); }

}  // namespace

Result<std::vector<CdpTarget>> cdp_targets_decode(std::string_view body) {
    auto parsed = json::parse_keeping_duplicates(body);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_array()) return fail(json::invalid_type(*parsed, "a sequence"));
    std::vector<CdpTarget> out;
    out.reserve(parsed->size());
    for (const auto& element : *parsed) {
        CdpTarget t;
        if (auto st = read_target(element, t); !st) return fail(st.error());
        out.push_back(std::move(t));
    }
    return out;
}

bool cdp_websocket_url_trusted(std::string_view url, std::uint16_t queried_port) {
    auto parsed = http::Url::parse(url);
    if (!parsed) return false;
    if (parsed->scheme() != "ws") return false;
    if (parsed->has_credentials()) return false;
    const std::string& host = parsed->host();
    if (host != "127.0.0.1" && host != "[::1]" && host != "localhost") return false;
    return parsed->port_or_default() == queried_port;
}

Task<Result<std::vector<CdpTarget>>> cdp_list_targets(std::uint16_t port) {
    http::ClientConfig config;
    config.proxy_mode = http::ProxyMode::None;
    auto client = http::Client::build(std::move(config));
    if (!client) co_return fail(client.error().context("failed to build CDP HTTP client"));

    const std::array<std::string, 2> urls{fmt::format("http://127.0.0.1:{}/json", port),
                                          fmt::format("http://[::1]:{}/json", port)};
    std::vector<std::string> attempts;
    for (const auto& url : urls) {
        http::Request request("GET", url);
        request.timeout = std::chrono::duration_cast<http::Millis>(kQueryTimeout);
        http::Exchange exchange = client->send(std::move(request));
        Error attempt_error;
        auto head = co_await http::async_head(exchange);
        if (!head) {
            attempt_error = head.error().error.context("failed to query CDP targets");
        } else if (head->status >= 400 && head->status <= 599) {
            attempt_error = Error(fmt::format("HTTP status {} error ({}) for url ({})", head->status >= 500 ? "server" : "client",
                                              http::status_text(head->status), url))
                                .context("CDP target query failed");
        } else {
            auto body = co_await http::async_body(exchange, kTargetListLimit);
            Result<std::vector<CdpTarget>> decoded =
                body ? cdp_targets_decode(*body) : Result<std::vector<CdpTarget>>(std::unexpected(body.error().error));
            if (decoded) {
                for (auto& t : *decoded) {
                    if (t.webSocketDebuggerUrl && !t.webSocketDebuggerUrl->empty() &&
                        !cdp_websocket_url_trusted(*t.webSocketDebuggerUrl, port))
                        t.webSocketDebuggerUrl.reset();
                }
                co_return std::move(*decoded);
            }
            attempt_error = decoded.error().context("failed to deserialize CDP targets");
        }
        attempts.push_back(fmt::format("{}: {}", url, attempt_error.chain_text()));
    }
    co_return fail(fmt::format("failed to query CDP targets on loopback addresses: {}", fmt::join(attempts, "; ")));
}

// ---- the choice ---------------------------------------------------------------------------

bool is_chat_titled_page(std::string_view title, std::string_view url) {
    if (lowered_trimmed(title) != "chatgpt") return false;
    std::string u = lowered_trimmed(url);
    return starts_with_chat_origin(u) || u.starts_with("data:text/html") || u.starts_with(kAppPageAddress);
}

bool is_codex_page_candidate(const CdpTarget& t) {
    if (t.type != "page") return false;
    std::string joined = text::to_lower_unicode(t.title + " " + t.url);
    if (joined.find("codex") != std::string::npos) return true;
    if (is_chat_titled_page(t.title, t.url)) return true;
    return lowered_trimmed(t.url).starts_with(kAppPageAddress);
}

bool is_page_with_websocket(const CdpTarget& t) {
    return t.type == "page" && t.webSocketDebuggerUrl && !t.webSocketDebuggerUrl->empty();
}

bool is_avatar_overlay_target(const CdpTarget& t) {
    if (!is_page_with_websocket(t)) return false;
    std::string u = lowered_trimmed(t.url);
    if (!u.starts_with("app://-/index.html?")) return false;
    return u.find("initialroute=%2favatar-overlay") != std::string::npos ||
           u.find("initialroute=/avatar-overlay") != std::string::npos;
}

bool is_app_owned_address(const CdpTarget& t) {
    std::string u = lowered_trimmed(t.url);
    if (u.starts_with("data:text/html")) return is_chat_titled_page(t.title, t.url);
    auto parsed = http::Url::parse(text::trim(t.url));
    if (!parsed) return false;
    if (parsed->scheme() == "app") return parsed->host() == "-" && text::to_lower_ascii(parsed->path()) == "/index.html";
    if (parsed->scheme() != "https") return false;
    std::string origin = parsed->origin();
    for (auto chat : kChatOrigins)
        if (origin == chat) return true;
    return false;
}

Result<CdpTarget> pick_injectable_codex_target(const std::vector<CdpTarget>& targets) {
    for (const auto& t : targets) {
        if (!is_page_with_websocket(t)) continue;
        if (!is_codex_page_candidate(t) || is_avatar_overlay_target(t)) continue;
        if (!is_app_owned_address(t)) continue;
        return t;
    }
    return fail("No injectable Codex page target found");
}

Task<Result<CdpTarget>> codex_page_target(std::uint16_t port) {
    auto targets = co_await cdp_list_targets(port);
    if (!targets) co_return fail(targets.error());
    co_return pick_injectable_codex_target(*targets);
}

Result<CdpTarget> pick_injectable_target(const std::vector<CdpTarget>& targets) {
    const CdpTarget* first_page = nullptr;
    for (const auto& t : targets) {
        if (!is_page_with_websocket(t)) continue;
        if (!first_page) first_page = &t;
        if (is_codex_page_candidate(t) && !is_avatar_overlay_target(t)) return t;
    }
    if (first_page) return *first_page;
    return fail("No injectable page target found");
}

}  // namespace vv::devtools
