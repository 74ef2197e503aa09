#include "devtools/cdp.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "async/mutex.h"
#include "async/runtime.h"
#include "async/timer.h"
#include "common/json_reader.h"
#include "http/url.h"
#include "support/event_log.h"

namespace vv::devtools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using Inbox = asio::experimental::concurrent_channel<void(error_code, std::string)>;

namespace {

std::atomic<std::uint64_t> g_command_id{100};

// Messages the reader may hold before it stops reading until they are taken.
constexpr std::size_t kInboxDepth = 256;

bool end_of_stream(const error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
           ec == asio::experimental::error::channel_closed;
}

bool cancelled(const error_code& ec) {
    return ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted;
}

std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The socket's own work runs on the session's strand and is never cancelled
// from the waiting side: Asio 1.81 forwards such a cancellation to a finished
// coroutine's freed state. Every such step has a time limit of its own instead.
auto not_cancelled() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

}  // namespace

std::uint64_t next_cdp_command_id() { return g_command_id.fetch_add(1) + 1; }

Json cdp_evaluate_params_with(std::string expression, bool await_promise) {
    Json params = Json::object();
    params["expression"] = std::move(expression);
    params["awaitPromise"] = await_promise;
    params["allowUnsafeEvalBlockedByCSP"] = true;
    return params;
}

Result<Json> cdp_check_evaluate_result(Json reply) {
    if (reply.is_object()) {
        auto r = reply.find("result");
        if (r != reply.end() && r->is_object()) {
            auto details = r->find("exceptionDetails");
            if (details != r->end())
                return fail(fmt::format("Runtime.evaluate raised an exception: {}", compact(*details)));
        }
    }
    return reply;
}

std::string cdp_command_text(std::uint64_t id, std::string_view method, const Json& params) {
    Json message = Json::object();
    message["id"] = id;
    message["method"] = std::string(method);
    message["params"] = params;
    return compact(message);
}

std::optional<BindingCall> binding_call_of(const Json& message, const std::map<std::int64_t, ExecutionContext>& contexts) {
    if (!message.is_object()) return std::nullopt;
    auto m = message.find("method");
    if (m == message.end() || !m->is_string() || *m != "Runtime.bindingCalled") return std::nullopt;
    auto p = message.find("params");
    if (p == message.end() || !p->is_object()) return std::nullopt;
    BindingCall call;
    if (auto payload = p->find("payload"); payload != p->end() && payload->is_string()) call.payload = *payload;
    if (auto id = p->find("executionContextId"); id != p->end() && id->is_number_integer())
        call.execution_context_id = id->get<std::int64_t>();
    if (auto ctx = contexts.find(call.execution_context_id); ctx != contexts.end()) call.origin = ctx->second.origin;
    return call;
}

// ---- the connection -----------------------------------------------------------------------

struct CdpSession::Impl : std::enable_shared_from_this<Impl> {
    Impl(Strand s, std::shared_ptr<async::Runtime::Gate> g)
        : strand(s), runtime_gate(std::move(g)), ws(s), inbox(s, kInboxDepth) {}

    Strand strand;
    // Posts from outside the session's own work (the drop of the session)
    // go through the runtime's gate, so none reaches a runtime that has shut down.
    std::shared_ptr<async::Runtime::Gate> runtime_gate;
    websocket::stream<beast::tcp_stream> ws;
    Inbox inbox;
    async::AsyncMutex write_m;
    std::atomic<bool> closed{false};

    // Touched only by the session's one user at a time.
    std::map<std::uint64_t, Json> parked;
    std::deque<Json> bindings;
    std::map<std::int64_t, ExecutionContext> contexts;
    std::optional<BindingGate> gate;
    // Once the stream has ended or broken, every later read sees the same.
    std::optional<std::optional<Error>> ended;

    void absorb(const Json& message);
    bool accepts(const Json& message) const;
};

namespace {

asio::awaitable<void> read_into_inbox(std::shared_ptr<CdpSession::Impl> impl) {
    beast::flat_buffer buffer;
    while (true) {
        buffer.clear();
        auto [ec, n] = co_await impl->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
            auto sent = co_await impl->inbox.async_send(ec, std::string(), asio::as_tuple(asio::use_awaitable));
            (void)sent;
            co_return;
        }
        if (!impl->ws.got_text()) continue;  // binary messages mean nothing here
        auto [sec] = co_await impl->inbox.async_send(error_code{}, beast::buffers_to_string(buffer.data()),
                                                     asio::as_tuple(asio::use_awaitable));
        if (sec) co_return;
    }
}

asio::awaitable<error_code> write_on_strand(std::shared_ptr<CdpSession::Impl> impl, std::string text) {
    impl->ws.text(true);
    auto [ec, n] = co_await impl->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
}

asio::awaitable<void> close_on_strand(std::shared_ptr<CdpSession::Impl> impl) {
    auto& layer = beast::get_lowest_layer(impl->ws);
    if (impl->ws.is_open()) {
        layer.expires_after(std::chrono::seconds(1));
        auto [ec] = co_await impl->ws.async_close(websocket::close_reason(websocket::close_code::none),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }
    error_code ignored;
    layer.socket().close(ignored);
}

struct Target {
    std::string host;  // for the resolver (no brackets)
    std::string port;
    std::string host_header;
    std::string path;
};

Result<Target> websocket_target(std::string_view url) {
    auto parsed = http::Url::parse(url);
    if (!parsed) return fail(parsed.error());
    if (parsed->scheme() != "ws") return fail(fmt::format("unsupported websocket URL scheme: {}", parsed->scheme()));
    Target t;
    t.host = parsed->host();
    if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
    auto port = parsed->port_or_default();
    t.port = std::to_string(port ? *port : 80);
    t.host_header = parsed->host_with_port();
    t.path = parsed->path().empty() ? "/" : parsed->path();
    if (parsed->query()) t.path += "?" + *parsed->query();
    return t;
}

asio::awaitable<error_code> connect_on_strand(std::shared_ptr<CdpSession::Impl> impl, Target target) {
    tcp::resolver resolver(impl->strand);
    auto [rec, results] = co_await resolver.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return rec;
    auto& layer = beast::get_lowest_layer(impl->ws);
    layer.expires_after(kCdpConnectLimit);
    auto [cec, endpoint] = co_await layer.async_connect(results, asio::as_tuple(asio::use_awaitable));
    (void)endpoint;
    if (cec) co_return cec;
    impl->ws.read_message_max(kCdpMaxMessage);
    auto [hec] = co_await impl->ws.async_handshake(target.host_header, target.path, asio::as_tuple(asio::use_awaitable));
    layer.expires_never();
    co_return hec;
}

// The next text message: the text; none at the end of the stream; an error for a read error.
Task<Result<std::optional<std::string>>> next_text(std::shared_ptr<CdpSession::Impl> impl) {
    if (impl->ended) {
        if (*impl->ended) co_return fail(**impl->ended);
        co_return std::optional<std::string>();
    }
    auto [ec, text] = co_await impl->inbox.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::optional<std::string>(std::move(text));
    if (cancelled(ec)) co_return fail("CDP read cancelled");
    if (end_of_stream(ec)) {
        impl->ended.emplace(std::nullopt);
        impl->closed = true;
        co_return std::optional<std::string>();
    }
    Error e = Error(ec.message()).context("failed to read CDP websocket message");
    impl->ended.emplace(e);
    impl->closed = true;
    co_return fail(std::move(e));
}

// `ended_meanwhile`, when given, is set for a write that the stream's end cut
// short: the reader saw the peer close (or break) the stream before the write's
// completion came, which a busy machine delivers late, even after the peer has
// read the command and answered it.
Task<Status> send_text(std::shared_ptr<CdpSession::Impl> impl, std::uint64_t id, std::string method, std::string text,
                       bool* ended_meanwhile = nullptr) {
    if (impl->closed) co_return fail("CDP session closed");
    auto guard = co_await impl->write_m.lock();
    auto op = asio::co_spawn(impl->strand, write_on_strand(impl, std::move(text)), not_cancelled());
    error_code ec = co_await std::move(op);
    if (ended_meanwhile) *ended_meanwhile = ec == asio::error::operation_aborted && !impl->closed;
    if (ec) co_return fail(Error(ec.message()).context(fmt::format("failed to send CDP command {} id {}", method, id)));
    co_return Status{};
}

class SessionChannel : public PageChannel {
public:
    explicit SessionChannel(std::shared_ptr<CdpSession::Impl> impl) : impl_(std::move(impl)) {}
    Task<Status> evaluate(std::string expression) override {
        co_return co_await evaluate_as(next_cdp_command_id(), std::move(expression));
    }
    Task<Status> evaluate_as(std::uint64_t id, std::string expression) override {
        std::string text = cdp_command_text(id, "Runtime.evaluate", cdp_evaluate_params(std::move(expression)));
        co_return co_await send_text(impl_, id, "Runtime.evaluate", std::move(text));
    }
    bool closed() const override { return impl_->closed; }

private:
    std::shared_ptr<CdpSession::Impl> impl_;
};

}  // namespace

bool CdpSession::Impl::accepts(const Json& message) const {
    if (!gate) return true;
    const Json& params = message["params"];
    if (!params.is_object()) return false;
    auto name = params.find("name");
    if (name == params.end() || !name->is_string() || *name != gate->binding) return false;
    auto id = params.find("executionContextId");
    if (id == params.end() || !id->is_number_integer()) return false;
    auto ctx = contexts.find(id->get<std::int64_t>());
    if (ctx == contexts.end()) return false;
    const ExecutionContext& c = ctx->second;
    if (!c.is_default || c.frame_id != gate->main_frame_id) return false;
    return gate->origin_ok && gate->origin_ok(c.origin);
}

void CdpSession::Impl::absorb(const Json& message) {
    if (!message.is_object()) return;
    auto m = message.find("method");
    if (m == message.end() || !m->is_string()) return;
    const std::string& method = m->get_ref<const std::string&>();
    auto p = message.find("params");
    if (method == "Runtime.executionContextCreated" && p != message.end() && p->is_object()) {
        auto c = p->find("context");
        if (c == p->end() || !c->is_object()) return;
        ExecutionContext ctx;
        if (auto id = c->find("id"); id != c->end() && id->is_number_integer()) ctx.id = id->get<std::int64_t>();
        if (auto o = c->find("origin"); o != c->end() && o->is_string()) ctx.origin = *o;
        if (auto aux = c->find("auxData"); aux != c->end() && aux->is_object()) {
            if (auto f = aux->find("frameId"); f != aux->end() && f->is_string()) ctx.frame_id = *f;
            if (auto d = aux->find("isDefault"); d != aux->end() && d->is_boolean()) ctx.is_default = *d;
        }
        contexts[ctx.id] = std::move(ctx);
    } else if (method == "Runtime.executionContextDestroyed" && p != message.end() && p->is_object()) {
        if (auto id = p->find("executionContextId"); id != p->end() && id->is_number_integer())
            contexts.erase(id->get<std::int64_t>());
    } else if (method == "Runtime.executionContextsCleared") {
        contexts.clear();
    } else if (method == "Runtime.bindingCalled") {
        if (accepts(message)) {
            bindings.push_back(message);
        } else {
            auto call = binding_call_of(message, contexts);
            (void)support::log_event("devtools.binding_call_refused",
                                     Json{{"execution_context_id", call ? call->execution_context_id : 0},
                                          {"origin", call ? call->origin : std::string()}});
        }
    }
}

CdpSession::CdpSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

CdpSession::~CdpSession() {
    if (!impl_) return;
    impl_->closed = true;
    auto impl = impl_;
    if (!impl->runtime_gate) return;
    (void)impl->runtime_gate->post(impl->strand, [impl] {
        impl->inbox.close();
        error_code ignored;
        beast::get_lowest_layer(impl->ws).socket().close(ignored);
    });
}

Task<Status> CdpSession::send_command(std::uint64_t id, std::string method, Json params) {
    std::string text = cdp_command_text(id, method, params);
    co_return co_await send_text(impl_, id, std::move(method), std::move(text));
}

Task<Result<Json>> CdpSession::send_command_await(std::uint64_t id, std::string method, Json params) {
    using namespace boost::asio::experimental::awaitable_operators;
    // A write the stream's end cut short may have gone out: what the reader
    // saw before the end (the reply, or the end itself) tells the outcome.
    bool ended_meanwhile = false;
    std::string text = cdp_command_text(id, method, params);
    if (auto sent = co_await send_text(impl_, id, method, std::move(text), &ended_meanwhile); !sent && !ended_meanwhile)
        co_return fail(sent.error());
    auto r = co_await (await_response(id, method) || async::sleep_for(kCdpReplyLimit));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return fail(fmt::format("timed out waiting for CDP command {} id {} response after {}s", method, id,
                               kCdpReplyLimit.count()));
}

Task<Result<Json>> CdpSession::await_response(std::uint64_t id, std::string method) {
    while (true) {
        if (auto parked = impl_->parked.find(id); parked != impl_->parked.end()) {
            Json reply = std::move(parked->second);
            impl_->parked.erase(parked);
            if (reply.contains("error"))
                co_return fail(fmt::format("CDP command {} id {} failed: {}", method, id, compact(reply["error"])));
            co_return reply;
        }
        auto text = co_await next_text(impl_);
        if (!text) co_return fail(text.error());
        if (!*text) co_return fail(fmt::format("CDP websocket closed before response for {} id {}", method, id));
        auto message = json::parse(**text);
        if (!message) co_return fail(message.error().context("failed to parse CDP message"));
        impl_->absorb(*message);
        if (!message->is_object()) continue;
        auto got = message->find("id");
        if (got == message->end() || !got->is_number_unsigned()) continue;
        const std::uint64_t reply_id = got->get<std::uint64_t>();
        impl_->parked[reply_id] = std::move(*message);
    }
}

Task<Result<std::optional<Json>>> CdpSession::read_message() {
    auto text = co_await next_text(impl_);
    if (!text) co_return fail(text.error());
    if (!*text) co_return std::optional<Json>();
    auto message = json::parse(**text);
    if (!message) co_return fail(message.error().context("failed to parse CDP message"));
    impl_->absorb(*message);
    co_return std::optional<Json>(std::move(*message));
}

Task<void> CdpSession::close() {
    impl_->closed = true;
    auto op = asio::co_spawn(impl_->strand, close_on_strand(impl_), not_cancelled());
    co_await std::move(op);
}

void CdpSession::set_binding_gate(BindingGate gate) { impl_->gate = std::move(gate); }
std::deque<Json>& CdpSession::queued_binding_calls() { return impl_->bindings; }
const std::map<std::uint64_t, Json>& CdpSession::parked_replies_for_tests() const { return impl_->parked; }
const std::map<std::int64_t, ExecutionContext>& CdpSession::execution_contexts() const { return impl_->contexts; }
std::shared_ptr<PageChannel> CdpSession::channel() const { return std::make_shared<SessionChannel>(impl_); }

Task<Result<std::unique_ptr<CdpSession>>> cdp_connect_websocket(std::string url) {
    auto target = websocket_target(url);
    if (!target) co_return fail(target.error().context("failed to connect CDP websocket"));
    async::Runtime* rt = async::Runtime::current();
    if (!rt) co_return fail(Error("no runtime").context("failed to connect CDP websocket"));
    auto impl = std::make_shared<CdpSession::Impl>(rt->make_strand(), rt->gate());
    auto op = asio::co_spawn(impl->strand, connect_on_strand(impl, std::move(*target)), not_cancelled());
    error_code ec = co_await std::move(op);
    if (ec == beast::error::timeout)
        co_return fail(fmt::format("timed out connecting CDP websocket after {}s", kCdpConnectLimit.count()));
    if (ec) co_return fail(Error(ec.message()).context("failed to connect CDP websocket"));
    asio::co_spawn(impl->strand, read_into_inbox(impl), asio::detached);
    co_return std::make_unique<CdpSession>(std::move(impl));
}

}  // namespace vv::devtools
