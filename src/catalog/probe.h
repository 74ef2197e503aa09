#pragma once
// The upstream model probe: which models does the upstream that the Codex
// home is configured for offer? One GET of its models list, reported as one
// document (the same shape as a relay profile's model-list document) whatever
// goes wrong. A key is sent only over HTTPS or to a loopback address, the
// whole exchange is bounded in time and the body in size.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "async/task.h"
#include "catalog/codex_config.h"
#include "catalog/lists.h"
#include "http/client.h"
#include "service/api_transport.h"

namespace vv::catalog {

inline constexpr std::string_view kProbeUserAgent = "VerorirOveruz/1.0";
inline constexpr std::chrono::milliseconds kProbeTimeLimit{15000};
inline constexpr std::size_t kProbeBodyLimit = 8u << 20;

struct ProbeLimits {
    std::chrono::milliseconds time_limit = kProbeTimeLimit;
    std::size_t body_limit = kProbeBodyLimit;
    ProbeLimits() {}
};

struct ProbeResult {
    Json document;
    // The upstream could not be asked or answered with a failure that may pass
    // (no connection, time-out, 408, 429, 5xx): not worth keeping.
    bool transient_failure = false;
};

std::string upstream_url_normalize(std::string_view url);
std::string upstream_models_url(std::string_view base_url);
// Last "/"-separated segment is "v" followed by an ASCII digit and more.
bool upstream_url_has_version_suffix(std::string_view url);
std::vector<std::string> upstream_model_ids_from_json(const Json& body);
Json upstream_source_failed(Json record, std::string_view message);
// The document of a probe that could not start: status "failed", the path of
// config.toml, the message, every other member empty.
Json probe_failure_document(const fs::path& codex_home, std::string_view message);
Json responses_api_summary(const Json& sources);

// `client` asks an upstream outside the vendor's hosts; the vendor's hosts are
// asked through the chosen route's client of `api_clients`.
async::Task<ProbeResult> model_catalog_profile_probe(fs::path codex_home, EnvironmentSnapshot env, http::Client client,
                                                     std::shared_ptr<service::ApiClients> api_clients,
                                                     ProbeLimits limits = {});

}  // namespace vv::catalog
