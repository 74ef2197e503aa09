#pragma once
// The seam between the helper server and the protocol proxy.
//
// The helper reads and checks a request, routes it, and then hands a model
// request (Responses, Chat Completions, model list) to a ProxyService. The
// service chooses the relay, sends the request upstream and pushes the
// upstream answer into an AnswerSink: first the head, then the body chunk by
// chunk, then the end. Every push is awaited; a chunk push completes only once
// the helper has written it to the client, so a slow client slows the upstream
// read and nothing is collected whole on the way.
//
// Plain types only (no Beast, no sockets): the proxy implements this in
// src/proxy/ and the application wires it into the server's options.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "common/json_text.h"

namespace vv::service {
struct ComposerRequestContext;
}

namespace vv::helper {

// The paths of the Codex client profile the launcher serves (the launcher
// path set). Absent when the launcher runs for no client profile.
struct ClientPaths {
    // Not an aggregate: GCC 12 destroys an aggregate-initialised temporary
    // passed to a coroutine inside co_await twice.
    ClientPaths() = default;
    std::filesystem::path app_path;
    std::filesystem::path codex_home;
    std::filesystem::path user_data_path;
    // The profile's `activeSelection` as stored in the settings (a JSON
    // value), null when the profile has none.
    Json active_selection;
};

// A request body handed on without a copy: it shares the bytes the helper
// read (a large body is most of what a request costs in memory) and stays
// valid as long as any copy of it lives.
class SharedBody {
public:
    SharedBody() = default;
    // A body given whole (tests, callers without a helper request).
    SharedBody(std::string text) : owner_(std::make_shared<const std::string>(std::move(text))), view_(*owner_) {}
    SharedBody(const char* text) : SharedBody(std::string(text)) {}
    // A part of text held elsewhere; `view` lies inside *owner.
    SharedBody(std::shared_ptr<const std::string> owner, std::string_view view)
        : owner_(std::move(owner)), view_(view) {}
    std::string_view view() const { return view_; }
    operator std::string_view() const { return view_; }
    // Set by the helper once it has read the whole text as one JSON object
    // (no deeper than the nesting limit, valid UTF-8): its top-level members,
    // views into the text, so that the forwarding neither checks the text a
    // second time nor walks its members again.
    std::shared_ptr<const json::ObjectMembers> members;

private:
    std::shared_ptr<const std::string> owner_;
    std::string_view view_;
};

// The client of one request as the forwarding sees it: whether it has left,
// and what to cancel when it leaves. The helper watches the client's
// connection while the request is served and calls `leave` when it ends; the
// forwarding registers the cancel of each upstream transfer it starts and
// asks `gone` before it sends to another candidate. Usable from any thread:
// a transfer's cancel posts to the transfer's own loop.
class ClientDeparture {
public:
    bool gone() const {
        std::lock_guard lock(m_);
        return gone_;
    }
    bool closed() const {
        std::lock_guard lock(m_);
        return closed_;
    }
    // Runs `cancel` when the client leaves; at once when it has left already.
    void on_leave(std::function<void()> cancel) {
        {
            std::lock_guard lock(m_);
            if (closed_) return;
            if (!gone_) {
                cancels_.push_back(std::move(cancel));
                return;
            }
        }
        cancel();
    }
    // The client has left: every cancel registered runs once.
    void leave() {
        std::vector<std::function<void()>> run;
        {
            std::lock_guard lock(m_);
            if (gone_ || closed_) return;
            gone_ = true;
            run.swap(cancels_);
        }
        for (auto& cancel : run) cancel();
    }
    // The request is over: what is registered is dropped and a later leave does nothing.
    void close() {
        std::vector<std::function<void()>> dropped;
        std::lock_guard lock(m_);
        closed_ = true;
        dropped.swap(cancels_);
    }

private:
    mutable std::mutex m_;
    bool gone_ = false;
    bool closed_ = false;
    std::vector<std::function<void()>> cancels_;
};

// One model request as the helper read it.
struct ProxyRequest {
    // Not an aggregate: GCC 12 destroys an aggregate-initialised temporary
    // passed to a coroutine inside co_await twice.
    ProxyRequest() = default;
    std::string method;  // "POST" or "GET"
    std::string path;    // the request path without its query
    SharedBody body;     // the request body (UTF-8, invalid sequences replaced)
    std::optional<std::string> user_agent;
    std::optional<std::string> remote_addr;  // "127.0.0.1:51234", "[::1]:51234"
    // The composer session id taken from the request's session headers.
    std::optional<std::string> session_id;
    // The request's composer scope (session id, current attempt) for the
    // forwarding's telemetry headers; shared with the helper's attempt record.
    std::shared_ptr<service::ComposerRequestContext> composer;
    std::optional<ClientPaths> client_paths;
    // The header lines of the request in their order (name, value), for a
    // forwarding that needs more than the fields above.
    std::vector<std::pair<std::string, std::string>> headers;
    // Whether the client is still there; none for a caller without a client
    // connection (tools, tests).
    std::shared_ptr<ClientDeparture> departure;
};

// The head of an upstream answer.
struct UpstreamHead {
    // Not an aggregate: GCC 12 destroys an aggregate-initialised temporary
    // passed to a coroutine inside co_await twice.
    UpstreamHead() = default;
    UpstreamHead(std::uint16_t status, std::string content_type, bool is_event_stream, bool is_chat_completions)
        : status(status),
          content_type(std::move(content_type)),
          is_event_stream(is_event_stream),
          is_chat_completions(is_chat_completions) {}
    std::uint16_t status = 0;
    // The upstream Content-Type, "" when absent or not plain visible text.
    std::string content_type;
    // The request asked for a stream, or the content type is an event stream.
    bool is_event_stream = false;
    // Responses route only: the answering relay speaks Chat Completions, so
    // the answer is converted into the Responses form by the helper.
    bool is_chat_completions = false;
    // The key sent upstream for this answer (empty when none): never logged or
    // stored, only used to mask an echo of it in error details.
    std::string sent_key;
    // The relay's advice on when to retry ("Retry-After", "retry-after-ms"),
    // as it sent them; passed on with an error answer.
    std::vector<std::pair<std::string, std::string>> retry_headers;
};

// Where a ProxyService writes the upstream answer. Calls come in this order:
// head once, then chunk any number of times, then end once. An error returned
// by any call means the client is gone or the answer cannot continue: the
// service stops reading upstream and returns that error from its forward call.
class AnswerSink {
public:
    virtual ~AnswerSink() = default;
    virtual boost::asio::awaitable<Status> head(UpstreamHead head) = 0;
    // Completes once the bytes are written to the client (or, for an answer the
    // helper needs whole, taken into its bounded buffer).
    virtual boost::asio::awaitable<Status> chunk(std::string_view bytes) = 0;
    // The upstream body ended: cleanly (no error) or broken by a transport
    // error, whose text the helper may show in a converted stream.
    virtual boost::asio::awaitable<Status> end(std::optional<Error> broken) = 0;
    // True once the helper has ended the answer itself before the upstream
    // body ended (a conversion that wrote its last event): the service stops
    // reading and drops the upstream transfer, which cancels it.
    virtual bool complete() const { return false; }
};

// One conversion of a Chat Completions event stream into Responses events.
class StreamConverter {
public:
    virtual ~StreamConverter() = default;
    // The Responses event frames that this upstream chunk completes (maybe "").
    virtual std::string feed(std::string_view chunk) = 0;
    // The failure events of a conversion that broke; marks it finished.
    virtual std::string fail(std::string_view message, std::string_view code) = 0;
    // What is still due at the end of the upstream stream, closing events included.
    virtual std::string finish() = 0;
    // The token usage the conversion saw: the `usage` object of the stream, or null.
    virtual Json usage() const = 0;
    // How the conversion's closing events ended the stream (a cut answer is
    // `response.incomplete`), so that they need not be read again.
    enum class End { Open, Completed, Incomplete, Failed };
    virtual End end_state() const { return End::Open; }
};

// The top-level members of a Responses request that the helper reads and
// keeps as small values (its request context, helper/request_log.h): the
// model, and what a converted Chat Completions answer takes from its request
// (a summary of the tools its calls are named by, the settings the answer
// echoes). The request that
// stream_converter and convert_answer are given holds these and no other.
inline constexpr std::string_view kRequestContextMembers[] = {
    "model", "tools", "max_output_tokens", "parallel_tool_calls", "previous_response_id", "reasoning",
    "store", "temperature", "text", "tool_choice", "top_p", "metadata"};

// The protocol proxy as the helper uses it (the proxy area implements it).
class ProxyService {
public:
    virtual ~ProxyService() = default;

    // Responses forwarding. Returns an error without calling the sink when no
    // upstream answer could be obtained (the helper then answers 502 with the
    // error's outermost message); otherwise pushes the answer into the sink and
    // returns the sink's error, if any.
    virtual boost::asio::awaitable<Status> forward_responses(const ProxyRequest& request, AnswerSink& sink) = 0;
    // Chat Completions passed through to the active relay; same contract.
    virtual boost::asio::awaitable<Status> forward_chat_completions(const ProxyRequest& request,
                                                                    AnswerSink& sink) = 0;
    // The model list of the active relay; same contract.
    virtual boost::asio::awaitable<Status> forward_models(const ProxyRequest& request, AnswerSink& sink) = 0;

    // The client's error object for an upstream error status: {"error":{...}}.
    virtual Json client_error(std::uint16_t status, std::string_view content_type, std::string_view body) = 0;
    // A replacement error when the relay records a context window for the
    // model that the account does not support; none otherwise.
    virtual std::optional<Json> context_window_error(const Json& client_error, std::string_view model,
                                                     const ProxyRequest& request) = 0;
    // For a streamed request whose error is a context overflow: the text of one
    // `response.failed` event frame; none otherwise.
    virtual std::optional<std::string> context_overflow_event(const Json& error) = 0;
    // A stream conversion built from the Responses request (the members of
    // kRequestContextMembers; null when the body is not JSON); never null.
    virtual std::unique_ptr<StreamConverter> stream_converter(const Json& request) = 0;
    // A whole Chat Completions answer as a Responses object, for the request
    // as stream_converter takes it.
    virtual Result<Json> convert_answer(const Json& answer, const Json& request) = 0;
};

}  // namespace vv::helper
