#include "proxy/upstream_urls.h"

#include <array>

#include "common/text.h"
#include "http/url.h"

namespace vv::proxy {

namespace {

std::string_view without_query(std::string_view path) {
    std::size_t q = path.find('?');
    return q == std::string_view::npos ? path : path.substr(0, q);
}

constexpr std::array<std::string_view, 4> kPrefixes = {"", "/v1", "/v1/v1", "/codex/v1"};

bool matches_with_prefix(std::string_view path, std::string_view endpoint) {
    for (std::string_view prefix : kPrefixes) {
        if (path.size() == prefix.size() + endpoint.size() && path.substr(0, prefix.size()) == prefix &&
            path.substr(prefix.size()) == endpoint)
            return true;
    }
    return false;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && text::iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

// The path with "/v1" (when asked) and the endpoint appended, a doubled "/v1/v1" made one.
std::string endpoint_path(std::string_view path, bool add_version, std::string_view endpoint) {
    std::string out(path);
    if (add_version) out += "/v1";
    out += endpoint;
    for (std::size_t at; (at = out.find("/v1/v1")) != std::string::npos;) out.erase(at, 3);
    return out;
}

std::string build_url(std::string_view base_url, std::string_view endpoint, bool models) {
    std::string_view base = text::trim(base_url);
    const bool hash = !base.empty() && base.back() == '#';
    while (!base.empty() && base.back() == '#') base.remove_suffix(1);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (models && ends_with_ci(base, "/chat/completions")) base.remove_suffix(17);
    if (ends_with_ci(base, endpoint)) return std::string(base);
    const bool versioned = upstream_url_has_version_suffix(base);
    auto url = http::Url::parse(base);
    if (!url) {
        // Not an absolute URL (a bare path, say): joined as text.
        const bool has_path = base.find('/') != std::string_view::npos;
        return endpoint_path(base, !(hash || versioned || has_path), endpoint);
    }
    // The endpoint goes onto the path; a query the relay asks for stays after it.
    std::string path = url->path() == "/" ? std::string() : url->path();
    url->set_path(endpoint_path(path, !(hash || versioned || !path.empty()), endpoint));
    return url->href();
}

}  // namespace

bool is_responses_path(std::string_view path) {
    path = without_query(path);
    return matches_with_prefix(path, "/responses") || matches_with_prefix(path, "/responses/compact");
}

bool is_chat_completions_path(std::string_view path) {
    return matches_with_prefix(without_query(path), "/chat/completions");
}

bool is_models_path(std::string_view path) { return matches_with_prefix(without_query(path), "/models"); }

bool is_compact_responses_path(std::string_view path) { return text::ends_with(without_query(path), "/responses/compact"); }

bool upstream_url_has_version_suffix(std::string_view base_url) {
    std::size_t slash = base_url.rfind('/');
    std::string_view last = slash == std::string_view::npos ? base_url : base_url.substr(slash + 1);
    return last.size() >= 2 && last[0] == 'v' && last[1] >= '0' && last[1] <= '9';
}

std::string build_responses_url(std::string_view base_url) { return build_url(base_url, "/responses", false); }
std::string build_chat_completions_url(std::string_view base_url) {
    return build_url(base_url, "/chat/completions", false);
}
std::string build_models_url(std::string_view base_url) { return build_url(base_url, "/models", true); }

std::string redact_url_for_log(std::string_view url) {
    std::string out(url);
    if (std::size_t q = out.find('?'); q != std::string::npos) out.replace(q, std::string::npos, "?…");
    std::size_t scheme = out.find("://");
    std::size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t host_end = out.find('/', host_start);
    std::size_t at = out.rfind('@', host_end == std::string::npos ? std::string::npos : host_end);
    if (at != std::string::npos && at >= host_start && (host_end == std::string::npos || at < host_end))
        out.replace(host_start, at - host_start, "***");
    return out;
}

}  // namespace vv::proxy
