#include "claude/service.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "async/blocking.h"
#include "claude/json_access.h"
#include "claude/messages_text.h"
#include "claude/request_rewrite.h"
#include "common/event_stream.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "common/json_text.h"
#include "http/awaitable.h"
#include "http/url.h"
#include "proxy/body_text.h"
#include "proxy/unusable_answer.h"
#include "proxy/upstream_send.h"
#include "service/api_transport.h"
#include "support/event_log.h"

namespace vv::claude {

using text::decimal_u64;
using detail::hex_digit;
using detail::member;

namespace {

using boost::asio::awaitable;

constexpr std::string_view kClaudeUserAgent = "VerorirOveruz-Claude";
constexpr std::size_t kMcpBodyLimit = 8192;


std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }


std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}


// The relay may only receive the gateway key over HTTPS or on this machine.
bool key_transport_allowed(std::string_view route_url) {
    auto url = http::Url::parse(route_url);
    if (!url) return false;
    return url->scheme() == "https" || url_host_is_loopback(route_url);
}

Json upstream_error_fields(const Json& model, int status, std::string_view target, const Json& error_body,
                           std::string_view route_key) {
    Json f = Json::object();
    f["model"] = model;
    f["status"] = status;
    f["countTokens"] = claude_count_tokens_path(target);
    f["type"] = claude_error_redact(error_body, route_key, "type", 64);
    f["message"] = claude_error_redact(error_body, route_key, "message", 320);
    return f;
}

struct Intake {
    ClaudeRouteScope scope;
    std::string target;
    http::Url upstream;
    std::vector<std::pair<std::string, std::string>> headers;
    // The request's body, a view of its text (read as text, never as a tree).
    std::string_view body;
    ClaudeConnection connection;
};

// Head and body of the request text, as views of it.
Result<std::pair<std::string_view, std::string_view>> split_head(std::string_view text) {
    auto sep = text.find("\r\n\r\n");
    if (sep == std::string_view::npos) return fail("invalid request");
    return std::pair{text.substr(0, sep), text.substr(sep + 4)};
}

// Steps of the intake up to the body (no file is read here).
Status parse_request(std::string_view text, Intake& in) {
    auto parts = split_head(text);
    if (!parts) return fail(parts.error());
    const std::string_view head = parts->first;
    const std::string_view body = parts->second;
    std::vector<std::string_view> lines;
    std::string_view rest = head;
    while (true) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (lines.empty()) return fail("request");
    auto request_line = text::split(lines[0], ' ');
    if (request_line.size() != 3 || request_line[0] != "POST" || request_line[2] != "HTTP/1.1")
        return fail("method denied");
    in.target = std::string(request_line[1]);
    std::string_view path = std::string_view(in.target).substr(0, in.target.find('?'));
    if (path != "/v1/messages" && path != "/v1/messages/count_tokens") return fail("route denied");
    auto url = http::Url::parse(in.scope.route_url + in.target);
    if (!url) return fail(url.error());
    if (!query_is_beta_only(url->query().value_or(""))) return fail("query denied");
    url->set_query(std::nullopt);
    in.upstream = std::move(*url);

    std::optional<std::uint64_t> length;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) return fail("header");
        std::string name = text::to_lower_ascii(lines[i].substr(0, colon));
        std::string_view value = text::trim(lines[i].substr(colon + 1));
        if (name == "origin" || name == "transfer-encoding") return fail("unsupported request");
        if (name == "content-length") {
            if (length) return fail("duplicate length");
            length = decimal_u64(value);
            if (!length) return fail("invalid content length");
        } else if (name == "anthropic-version" || name == "anthropic-beta") {
            if (!http::header_name_valid(name)) return fail("invalid header name");
            // A value with CR, LF or another control character never reaches the relay.
            if (!http::header_value_valid(value)) return fail("invalid header value");
            std::erase_if(in.headers, [&](const auto& h) { return h.first == name; });
            in.headers.emplace_back(name, std::string(value));
        }
    }
    if (!length) return fail("length required");
    if (*length != body.size()) return fail("invalid body length");
    in.body = body;
    return {};
}

void merge_cached(ReverseRoutes& reverse, const NativeRouteCache& cache, const ClaudeTargets& targets,
                  std::string_view scope) {
    for (auto& [id, name] : claude_native_routes_invert(cache.read(targets, scope)))
        reverse.insert_or_assign(id, name);
}

awaitable<Status> write_error_answer(helper::ClaudeWriter& w, const ClaudeErrorAnswer& a) {
    Json err = Json::object();
    err["type"] = a.type;
    err["message"] = a.message;
    Json body = Json::object();
    body["type"] = "error";
    body["error"] = std::move(err);
    std::string text = compact(body);
    std::string retry;
    for (const auto& [name, value] : a.retry_headers) retry += fmt::format("{}: {}\r\n", name, value);
    std::string answer = fmt::format(
        "HTTP/1.1 {} Error\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}",
        a.status, text.size(), retry, text);
    co_return co_await w.write(answer);
}


// The connection, the route and the scope of a Messages request, read from
// the Claude files (before its text is looked at).
Status open_intake(const helper::ClaudeWriter& w, const ClaudeTargets& targets, ClaudeRuntimeState& state,
                   Intake& in) {
    auto conn = claude_connection_read(targets, state);
    if (!conn) return fail(conn.error());
    in.connection = std::move(*conn);
    auto local = w.local_address();
    if (!local) return fail("socket error");
    in.scope.targets = targets;
    in.scope.listener_url = "http://" + *local;
    auto route_url = claude_route_url_validate(in.connection.config.baseUrl);
    if (!route_url) return fail(route_url.error());
    in.scope.route_url = std::move(*route_url);
    in.scope.route_key = in.connection.gateway_key;
    in.scope.expected_entry = claude_desktop_inference_config(in.connection.config, in.scope.route_key);
    return {};
}

// The routes the model may name: the configuration's and the last handed out,
// fetched anew when a routed id is not among them yet.
awaitable<Result<ReverseRoutes>> routes_for(const Intake& in, ScopeWatch& watch, const std::optional<std::string>& model,
                                            const RelayFetchers& fetchers, std::shared_ptr<ClaudeRuntimeState> state) {
    auto scope_text = watch.check_full();
    if (!scope_text) co_return fail(scope_text.error());
    ReverseRoutes reverse = claude_native_routes_invert(claude_config_model_routes(in.connection.config));
    merge_cached(reverse, state->routes, in.scope.targets, *scope_text);
    if (!model || reverse.contains(std::string(claude_model_strip_1m(*model)))) co_return reverse;
    if (!model->starts_with("claude-vsw-")) co_return fail("unknown native model route");
    auto op = claude_enhancement_route("/options", in.scope.targets, Json::object(), fetchers, state);
    auto refreshed = co_await std::move(op);
    if (!refreshed) co_return fail(refreshed.error());
    if (auto again = watch.check_full(); !again) co_return fail(again.error());
    merge_cached(reverse, state->routes, in.scope.targets, *scope_text);
    co_return reverse;
}

// The chunked framing of one piece of the answer.
class ChunkFraming {
public:
    std::array<std::string_view, 3> parts(std::string_view bytes) {
        auto end = fmt::format_to_n(size_line_.data(), size_line_.size(), "{:x}\r\n", bytes.size()).out;
        return {std::string_view(size_line_.data(), end - size_line_.data()), bytes, "\r\n"};
    }

private:
    std::array<char, 24> size_line_{};
};

// Whether the last event of these whole events ends a Messages stream: its
// `event:` line, or the leading type of its data when it has none.
bool ends_with_message_stop(std::string_view events) {
    while (!events.empty() && (events.back() == '\n' || events.back() == '\r')) events.remove_suffix(1);
    std::string_view last = events.substr(events::whole_events_length(events));
    for (std::string_view field : {std::string_view("event:"), std::string_view("data:")}) {
        if (!last.starts_with(field)) continue;
        std::string_view value = text::trim(last.substr(field.size(), last.find_first_of("\r\n") - field.size()));
        if (field == "event:") return value == "message_stop";
        return value.starts_with(R"({"type":"message_stop")") || value.starts_with(R"({"type": "message_stop")");
    }
    return false;
}

// The Messages stream's own failure, which the SDKs raise: an `error` event
// with the cause behind the helper's lead.
std::string stream_error_event(std::string_view cause) {
    Json error = Json{{"type", "api_error"}, {"message", fmt::format("上游流在结束前中断：{}", cause)}};
    Json event = Json{{"type", "error"}, {"error", std::move(error)}};
    return fmt::format("event: error\ndata: {}\n\n", event.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A Messages event held for its blank line is relayed as it is past this size.
constexpr std::size_t kHeldEventBytes = 16u << 20;

// A relay's event stream, relayed an event at a time so that a cut never
// leaves the client a piece of one. It ends when its `message_stop` is out
// (the rest of the relay's transfer is not waited for); a stream that breaks
// off or ends without it ends with the error event, and its chunked body is
// left without its last chunk, so that no client takes it for a whole answer.
class MessagesRelay {
public:
    explicit MessagesRelay(helper::ClaudeWriter& w) : w_(w) {}

    // True once the stream's last event is out.
    awaitable<Result<bool>> events(std::string_view bytes) {
        const std::string_view out = events_.take(bytes);
        if (out.empty()) co_return false;
        if (auto st = co_await write(out); !st) co_return std::unexpected(st.error());
        co_return ends_with_message_stop(out);
    }

    // At the relay's clean end: what is held, closed (whole lines) or dropped
    // (a cut line). True when that was the stream's last event.
    awaitable<Result<bool>> flush() {
        const std::string_view rest = events_.closed_rest();
        if (rest.empty()) co_return false;
        if (auto st = co_await write(rest); !st) co_return std::unexpected(st.error());
        co_return ends_with_message_stop(rest);
    }

    awaitable<Status> write(std::string_view bytes) {
        auto parts = framing_.parts(bytes);
        co_return co_await w_.write_parts(parts);
    }

    awaitable<Status> broken(std::string_view cause) {
        // Named first: a temporary inside a co_await expression is destroyed twice by GCC 12.
        const std::string event = stream_error_event(cause);
        if (auto st = co_await write(event); !st) co_return st;
        co_return fail(Error(std::string(cause)).context("the relay's Messages stream broke off"));
    }

private:
    helper::ClaudeWriter& w_;
    ChunkFraming framing_;
    events::WholeEvents events_{kHeldEventBytes};
};

// A relay's success answer, passed on chunk by chunk while the scope holds.
awaitable<Status> relay_success(helper::ClaudeWriter& w, http::Exchange& exchange, const http::ResponseHead& head,
                                ScopeWatch& watch) {
    std::string content_type = proxy::upstream_content_type(head);
    if (content_type.empty()) content_type = "application/json";
    const bool events = content_type.starts_with("text/event-stream");
    if (!content_type.starts_with("application/json") && !events) co_return fail("unsupported response");
    std::string answer_head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nCache-Control: no-store\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n",
        content_type);
    if (auto st = co_await w.write(answer_head); !st) co_return st;
    MessagesRelay relay(w);
    while (true) {
        auto piece = co_await http::async_chunk(exchange);
        if (!piece) {
            if (!events) co_return fail(piece.error().error);
            const std::string cause = piece.error().error.message();
            co_return co_await relay.broken(cause);
        }
        if (!*piece) {
            if (!events) break;
            auto last = co_await relay.flush();
            if (!last) co_return std::unexpected(last.error());
            if (*last) break;
            co_return co_await relay.broken("连接已结束，但没有收到 message_stop 事件");
        }
        if (auto st = watch.check(); !st) co_return st;
        std::string& bytes = **piece;
        if (bytes.empty()) continue;
        // What the relay delivered meanwhile goes out in the same write.
        exchange.take_queued(bytes, http::kRelayWriteBytes);
        if (!events) {
            if (auto st = co_await relay.write(bytes); !st) co_return st;
            continue;
        }
        auto over = co_await relay.events(bytes);
        if (!over) co_return std::unexpected(over.error());
        if (*over) break;  // dropping the exchange cancels the rest of the relay's transfer
    }
    co_return co_await w.write("0\r\n\r\n");
}

// What the client is told of a relay answer it does not get: why it cannot
// be given at all (a redirect, a coding never offered), said as the other
// model routes say it; otherwise the fixed form of the relay's status, with
// the relay's advice on when to retry.
ClaudeErrorAnswer relay_error_answer(const http::ResponseHead& head, std::optional<std::string> unusable,
                                     bool count_tokens) {
    if (unusable) {
        ClaudeErrorAnswer a;
        a.status = 502;
        a.type = "api_error";
        a.message = std::move(*unusable);
        return a;
    }
    ClaudeErrorAnswer a = claude_error_answer(head.status, count_tokens);
    for (const auto& [name, value] : head.headers)
        if (text::iequals_ascii(name, "Retry-After") || text::iequals_ascii(name, "retry-after-ms"))
            a.retry_headers.emplace_back(name, value);
    return a;
}

// Bodies past this size are checked on the blocking pool: a large
// conversation takes milliseconds to scan.
constexpr std::size_t kInlineMessagesBody = 1u << 20;

// The top-level members the helper's scan found in this body, if it scanned
// this very body: their spans are offsets into the text it scanned, and a key
// without escapes is a view into that text.
const json::ObjectMembers* checked_members(const helper::SharedBody& keep, std::string_view body) {
    const auto& found = keep.members;
    if (!found || found->members.empty()) return nullptr;
    const json::ObjectMember& first = found->members.front();
    if (first.key_token.end > body.size() || first.key.data() != body.data() + first.key_token.begin + 1) return nullptr;
    return found.get();
}

// The Messages body read, checked once; `keep` holds its bytes while the
// blocking pool reads them.
awaitable<Result<MessagesText>> read_messages(const helper::SharedBody& keep, std::string_view body) {
    const json::ObjectMembers* checked = checked_members(keep, body);
    if (body.size() <= kInlineMessagesBody) co_return MessagesText::read(body, checked);
    auto job = [keep, body, checked] { return MessagesText::read(body, checked); };
    auto ran = co_await async::run_blocking(std::move(job));
    if (!ran) co_return std::unexpected(ran.error());
    co_return std::move(*ran);
}

}  // namespace

bool query_is_beta_only(std::string_view query) {
    for (auto pair : text::split(query, '&')) {
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string name = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
        if (name != "beta" || value != "true") return false;
    }
    return true;
}

std::string claude_error_redact(const Json& body, std::string_view route_key, std::string_view key, std::size_t max) {
    const Json& v = member(member(body, "error"), key);
    if (!v.is_string()) return "";
    std::string s = v.get<std::string>();
    if (!route_key.empty()) {
        std::string out;
        std::size_t pos = 0;
        while (true) {
            auto hit = s.find(route_key, pos);
            if (hit == std::string::npos) break;
            out.append(s, pos, hit - pos);
            out += "[redacted]";
            pos = hit + route_key.size();
        }
        out.append(s, pos);
        s = std::move(out);
    }
    if (auto nl = s.find('\n'); nl != std::string::npos) {
        s.resize(nl);
        if (s.ends_with('\r')) s.pop_back();
    }
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < max) {
        (void)text::decode_utf8(s, i);
        ++count;
    }
    s.resize(i);
    return s;
}

ClaudeErrorAnswer claude_error_answer(int s, bool count_tokens) {
    ClaudeErrorAnswer a;
    a.message = count_tokens ? "Token estimation is unavailable for this route." : "Upstream model request failed.";
    if (count_tokens && (s == 404 || s == 405 || s == 501 || s == 502 || s == 503)) {
        a.status = 400;
        a.type = "invalid_request_error";
    } else if (s == 400 || s == 404 || s == 405) {
        a.status = s;
        a.type = "invalid_request_error";
    } else if (s == 401) {
        a.status = s;
        a.type = "authentication_error";
    } else if (s == 403) {
        a.status = s;
        a.type = "permission_error";
    } else if (s == 429) {
        a.status = s;
        a.type = "rate_limit_error";
    } else if (s >= 400 && s <= 599) {
        a.status = s;
        a.type = "api_error";
    } else {
        a.status = 502;
        a.type = "api_error";
    }
    return a;
}

Json jsonrpc_error_response(Json id, int code, std::string_view message) {
    Json e = Json::object();
    e["code"] = code;
    e["message"] = std::string(message);
    Json r = Json::object();
    r["jsonrpc"] = "2.0";
    r["id"] = std::move(id);
    r["error"] = std::move(e);
    return r;
}

// The read-only paths the MCP query tool takes.
constexpr std::array<std::string_view, 4> kQueryPaths{"/options", "/stats", "/session-stats", "/connection"};

Json mcp_initialize_result() {
    Json result = Json::object();
    result["protocolVersion"] = "2025-03-26";
    Json caps = Json::object();
    caps["tools"] = Json::object();
    result["capabilities"] = std::move(caps);
    Json info = Json::object();
    info["name"] = "vandrel-runtime";
    info["version"] = "0.1.0";
    result["serverInfo"] = std::move(info);
    return result;
}

Json mcp_tools_list_result() {
    Json path = Json::object();
    path["type"] = "string";
    path["enum"] = Json::array();
    for (auto p : kQueryPaths) path["enum"].push_back(std::string(p));
    Json payload = Json::object();
    payload["type"] = "object";
    Json props = Json::object();
    props["path"] = std::move(path);
    props["payload"] = std::move(payload);
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["required"] = Json::array({"path"});
    schema["additionalProperties"] = false;
    Json notes = Json::object();
    notes["readOnlyHint"] = true;
    notes["destructiveHint"] = false;
    Json tool = Json::object();
    tool["name"] = "vandrel_query";
    tool["description"] =
        "Read the applied VerorirOveruz model catalog, channel health, or session usage. Does not change models, "
        "credentials, or conversations.";
    tool["inputSchema"] = std::move(schema);
    tool["annotations"] = std::move(notes);
    Json result = Json::object();
    result["tools"] = Json::array({std::move(tool)});
    return result;
}

// The arguments of a tools/call are the query tool's: a known path, an
// optional object payload and nothing else.
bool mcp_tool_arguments_valid(const Json& params) {
    const Json& args = member(params, "arguments");
    const Json& name = member(params, "name");
    const Json& path = member(args, "path");
    if (!(name.is_string() && name.get_ref<const std::string&>() == "vandrel_query" && args.is_object())) return false;
    if (!path.is_string() ||
        std::find(kQueryPaths.begin(), kQueryPaths.end(), path.get_ref<const std::string&>()) == kQueryPaths.end())
        return false;
    if (args.contains("payload") && !args["payload"].is_object()) return false;
    for (const auto& [k, v] : args.items())
        if (k != "path" && k != "payload") return false;
    return true;
}

// The answer of a valid tools/call: the route's document as one text block,
// or a failed one when the route has none.
awaitable<Json> mcp_tools_call_result(const Json& args, ClaudeTargets targets, RelayFetchers fetchers,
                                      std::shared_ptr<ClaudeRuntimeState> state) {
    Json payload = args.contains("payload") ? args["payload"] : Json::object();
    auto op = claude_enhancement_route(member(args, "path").get<std::string>(), targets, std::move(payload), fetchers,
                                       state);
    auto answer = co_await std::move(op);
    Json block = Json::object();
    block["type"] = "text";
    const bool is_error = !answer;
    if (answer) {
        block["text"] = compact(*answer);
    } else {
        Json f = Json::object();
        f["status"] = "failed";
        f["message"] = "Claude 渠道数据暂不可用，请稍后重试";
        block["text"] = compact(f);
    }
    Json result = Json::object();
    result["content"] = Json::array({std::move(block)});
    result["isError"] = is_error;
    co_return result;
}

awaitable<std::optional<Json>> mcp_handle_request(Json request, ClaudeTargets targets, RelayFetchers fetchers,
                                                  std::shared_ptr<ClaudeRuntimeState> state) {
    const bool has_id = request.is_object() && request.contains("id");
    Json id = has_id ? request["id"] : Json(nullptr);
    const Json& jsonrpc = member(request, "jsonrpc");
    const Json& method = member(request, "method");
    bool id_usable = id.is_null() || id.is_number() || id.is_string();
    if (!(jsonrpc.is_string() && jsonrpc.get_ref<const std::string&>() == "2.0") || !method.is_string() || !id_usable)
        co_return jsonrpc_error_response(nullptr, -32600, "Invalid request");
    if (!has_id) co_return std::nullopt;
    const std::string& m = method.get_ref<const std::string&>();
    Json result;
    if (m == "ping") {
        result = Json::object();
    } else if (m == "initialize") {
        result = mcp_initialize_result();
    } else if (m == "tools/list") {
        result = mcp_tools_list_result();
    } else if (m == "tools/call") {
        const Json& params = member(request, "params");
        if (!mcp_tool_arguments_valid(params)) co_return jsonrpc_error_response(id, -32602, "Invalid tool arguments");
        result = co_await mcp_tools_call_result(member(params, "arguments"), std::move(targets), std::move(fetchers),
                                                std::move(state));
    } else {
        co_return jsonrpc_error_response(id, -32601, "Method not found");
    }
    Json r = Json::object();
    r["jsonrpc"] = "2.0";
    r["id"] = std::move(id);
    r["result"] = std::move(result);
    co_return r;
}

ClaudeIntegration::ClaudeIntegration(std::shared_ptr<ClaudeRuntimeState> state,
                                     std::shared_ptr<service::ApiClients> api_clients, ClaudeServiceOptions options)
    : state_(std::move(state)), api_clients_(std::move(api_clients)), options_(std::move(options)) {
    RelayFetchers own = default_relay_fetchers(api_clients_);
    if (!options_.fetchers.catalog) options_.fetchers.catalog = std::move(own.catalog);
    if (!options_.fetchers.monitor) options_.fetchers.monitor = std::move(own.monitor);
}

Result<Json> ClaudeIntegration::targets_resolve() {
    auto t = claude_targets_resolve();
    if (!t) return fail(t.error());
    return claude_targets_to_json(*t);
}

Result<Json> ClaudeIntegration::connection_describe(const Json& targets, const std::string& gateway_base_url) {
    auto t = claude_targets_from_json(targets);
    if (!t) return fail(t.error());
    return claude_runtime_connection_describe(*t, gateway_base_url, *state_);
}

awaitable<Result<std::optional<Json>>> ClaudeIntegration::mcp_serve(const helper::SharedBody& request_text,
                                                                const Json& targets) {
    auto t = claude_targets_from_json(targets);
    if (!t) co_return fail(t.error());
    auto parts = split_head(request_text.view());
    if (!parts) co_return fail(parts.error());
    std::string_view head = parts->first;
    std::string_view line = head.substr(0, head.find('\n'));
    if (head.find('\n') != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line != "POST /claude/mcp HTTP/1.1") co_return fail("route denied");
    if (parts->second.size() > kMcpBodyLimit) co_return fail("body too large");
    auto request = json::parse(parts->second);
    if (!request) co_return fail(request.error());
    auto op = mcp_handle_request(std::move(*request), std::move(*t), options_.fetchers, state_);
    co_return co_await std::move(op);
}

awaitable<Status> ClaudeIntegration::native_route(helper::ClaudeWriter& w, helper::SharedBody& request_text,
                                                  const Json& targets_json) {
    auto targets = claude_targets_from_json(targets_json);
    if (!targets) co_return fail(targets.error());
    Intake in;
    if (auto st = open_intake(w, *targets, *state_, in); !st) co_return fail(st.error());
    if (auto st = parse_request(request_text.view(), in); !st) co_return fail(st.error());
    auto read = read_messages(request_text, in.body);
    auto text = co_await std::move(read);
    if (!text) co_return fail(text.error());

    ScopeWatch watch(in.scope, *state_);
    auto reverse = co_await routes_for(in, watch, text->model(), options_.fetchers, state_);
    if (!reverse) co_return fail(reverse.error());
    auto upstream = text->rewrite(*reverse, in.target);
    if (!upstream) co_return fail(upstream.error());
    // The request's own bytes go now: the relay's body is all that is sent.
    in.body = {};
    request_text = {};

    auto client = relay_client(in.scope.route_url);
    if (!client) co_return fail(client.error());
    http::Request req("POST", in.upstream.href());
    req.bearer(in.scope.route_key);
    for (auto& [name, value] : in.headers) req.set_header(name, value);
    req.set_header("Content-Type", "application/json");
    req.body = std::move(upstream->body);
    auto exchange = client->send(std::move(req));
    auto head = co_await http::async_head(exchange);
    if (!head) co_return fail(head.error().error);
    if (auto again = watch.check_full(); !again) co_return fail(again.error());
    const int status = head->status;
    std::optional<std::string> unusable = proxy::unusable_answer(*head);
    if (status >= 200 && status <= 299 && !unusable) co_return co_await relay_success(w, exchange, *head, watch);

    auto body = co_await http::async_body(exchange, options_.error_body_limit);
    Json error_body = nullptr;
    if (body) {
        auto parsed = json::parse(text::skip_utf8_bom(*body));
        if (parsed) error_body = std::move(*parsed);
    }
    (void)support::log_event("claude.runtime_route.upstream_error",
                             upstream_error_fields(Json(upstream->relay_model), status, in.target, error_body,
                                                   in.scope.route_key));
    // Named before the co_await (a temporary inside it is destroyed twice by GCC 12).
    ClaudeErrorAnswer mapped = relay_error_answer(*head, std::move(unusable), claude_count_tokens_path(in.target));
    co_return co_await write_error_answer(w, mapped);
}

Result<http::Client> ClaudeIntegration::relay_client(const std::string& route_url) {
    if (!key_transport_allowed(route_url)) return fail("the gateway key goes only over HTTPS or to loopback");
    if (service::api_transport_url_eligible(route_url)) return api_clients_->client_for_url(kClaudeUserAgent, route_url);
    std::lock_guard lock(direct_mutex_);
    if (direct_) return *direct_;
    http::ClientConfig cfg;
    cfg.connect_timeout = std::chrono::seconds(15);
    cfg.max_redirects = 0;
    auto built = http::Client::build(std::move(cfg));
    if (!built) return std::unexpected(built.error());
    direct_ = *built;
    return *built;
}

std::shared_ptr<helper::ClaudeService> make_claude_service(std::shared_ptr<ClaudeRuntimeState> state,
                                                           std::shared_ptr<service::ApiClients> api_clients,
                                                           ClaudeServiceOptions options) {
    return std::make_shared<ClaudeIntegration>(std::move(state), std::move(api_clients), std::move(options));
}

}  // namespace vv::claude
