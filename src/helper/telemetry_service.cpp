// The helper's attempt records in the service client's composer statistics.
#include "helper/telemetry_port.h"
#include "service/composer_stats.h"

namespace vv::helper {

namespace {

std::optional<service::UsageTokens> to_tokens(const std::optional<UsageCounts>& u) {
    if (!u) return std::nullopt;
    service::UsageTokens t;
    t.input = u->input;
    t.output = u->output;
    t.cached = u->cached;
    t.total = u->total;
    return t;
}

class ServiceAttempt final : public TelemetryAttempt {
public:
    ServiceAttempt(std::shared_ptr<service::ComposerStats> stats, std::string_view model, std::string_view path,
                   ComposerScope scope)
        : scope_(std::move(scope)) {
        tracker_.emplace(
            service::composer_attempt_begin(std::move(stats), std::string(model), std::string(path), scope_.get()));
    }
    // An attempt dropped unfinished ends as "stream_interrupted" in the tracker's own destructor.
    void mark_headers() override {
        if (tracker_) service::composer_attempt_mark_headers(*tracker_);
    }
    void set_streaming(bool streaming) override {
        if (tracker_) service::composer_attempt_set_streaming(*tracker_, streaming);
    }
    void observe_bytes(std::string_view bytes) override {
        if (tracker_) service::composer_attempt_observe_bytes(*tracker_, bytes);
    }
    void finish(std::string_view status, const std::optional<UsageCounts>& usage) override {
        if (!tracker_) return;
        service::composer_attempt_finish(std::move(*tracker_), std::string(status), to_tokens(usage));
        tracker_.reset();
    }

private:
    ComposerScope scope_;
    std::optional<service::ComposerAttemptTracker> tracker_;
};

}  // namespace

std::unique_ptr<TelemetryAttempt> ServiceTelemetry::begin(std::string_view model, std::string_view path,
                                                          const ComposerScope& scope) {
    return std::make_unique<ServiceAttempt>(stats_, model, path, scope ? scope : composer_scope_new(std::nullopt));
}

ComposerScope composer_scope_new(const std::optional<std::string>& session_id) {
    auto scope = std::make_shared<service::ComposerRequestContext>();
    scope->session_id = session_id;
    return scope;
}

}  // namespace vv::helper
