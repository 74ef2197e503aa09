#pragma once
// The protocol proxy behind the helper server's model routes: the helper
// hands it a parsed request and an answer sink; it loads the settings, chooses
// the upstream, sends, and pushes the upstream answer into the sink as it
// arrives (a stream chunk by chunk, never collected here).
#include <filesystem>
#include <memory>
#include <optional>

#include "helper/proxy_port.h"
#include "proxy/forwarding.h"
#include "proxy/plan_snapshot.h"

namespace vv::proxy {

struct ProtocolProxyOptions {
    ProtocolProxyOptions() = default;
    // settings.json; empty: the data directory's (settings_file_path).
    std::optional<std::filesystem::path> settings_path;
    ForwardOptions timeouts;
    // The channel choice for the vendor's relay (installed by the application).
    std::shared_ptr<ChannelRoute> channel_route;
};

// The context-window mapping of an upstream "context_length_exceeded": on the
// vendor's relay with a window set for the model, the error that tells the
// user to switch that window off; none otherwise.
std::optional<Json> helper_context_window_error_map(const Json& client_error, std::string_view model,
                                                    const settings::BackendSettings& settings);

class ProtocolProxy final : public helper::ProxyService {
public:
    // `store`: what the settings are loaded through; `catalog`: the model
    // catalogue's rules, for the model routes to other relays; `forwarding`:
    // what the forwarding keeps between requests (the composition root keeps
    // one across the helper's restarts).
    ProtocolProxy(std::shared_ptr<const settings::Store> store,
                  std::shared_ptr<const relay::ModelCatalogServices> catalog,
                  std::shared_ptr<ForwardingState> forwarding, ProtocolProxyOptions options = {});

    // helper::ProxyService
    boost::asio::awaitable<Status> forward_responses(const helper::ProxyRequest& request,
                                                     helper::AnswerSink& sink) override;
    boost::asio::awaitable<Status> forward_chat_completions(const helper::ProxyRequest& request,
                                                            helper::AnswerSink& sink) override;
    boost::asio::awaitable<Status> forward_models(const helper::ProxyRequest& request,
                                                  helper::AnswerSink& sink) override;
    Json client_error(std::uint16_t status, std::string_view content_type, std::string_view body) override;
    std::optional<Json> context_window_error(const Json& client_error, std::string_view model,
                                             const helper::ProxyRequest& request) override;
    std::optional<std::string> context_overflow_event(const Json& error) override;
    std::unique_ptr<helper::StreamConverter> stream_converter(const Json& request) override;
    Result<Json> convert_answer(const Json& answer, const Json& request) override;

private:
    std::filesystem::path settings_path() const;
    ForwardOptions forward_options(const helper::ProxyRequest& request) const;
    // The plan snapshot for the request's client profile: the kept one while
    // its files are unchanged, else one built on the blocking pool.
    std::shared_ptr<const PlanSnapshot> current_snapshot(const std::optional<helper::ClientPaths>& paths) const;
    boost::asio::awaitable<Result<std::shared_ptr<const PlanSnapshot>>> snapshot(
        const std::optional<helper::ClientPaths>& paths);

    ProtocolProxyOptions options_;
    std::shared_ptr<const settings::Store> store_;
    // Shared with the blocking jobs that build snapshots.
    std::shared_ptr<PlanSnapshots> snapshots_;
    // Shared with the blocking jobs that make plans (the rotation).
    std::shared_ptr<ForwardingState> forwarding_;
};

// Which route an answer is for: the form a client of that route asked for.
enum class AnswerRoute { Responses, ChatCompletions, Models };

// The bound of an answer read whole to give it the form the client asked for.
inline constexpr std::size_t kReshapedAnswerLimit = 64u << 20;

// Pushes an upstream answer into the sink: the head, every body chunk as it
// arrives (each push awaited before the next read), then the end. Returns the
// sink's first error; the upstream exchange is dropped with it. A successful
// answer in the other form than the client asked for (a whole Responses
// answer to a stream request, events to a request for a whole answer) is read
// whole and pushed in the client's form; `request_body` is the client's
// request, for a Chat relay's events converted into one Responses answer. A
// redirect or a body in a coding the client never offered is no answer: the
// error says why and nothing is pushed.
boost::asio::awaitable<Status> relay_upstream_answer(UpstreamAnswer answer, helper::AnswerSink& sink,
                                                     AnswerRoute route = AnswerRoute::Models,
                                                     std::string_view request_body = {});

}  // namespace vv::proxy
