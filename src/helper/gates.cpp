#include "helper/gates.h"

#include <fmt/format.h>

#include "common/text.h"

namespace vv::helper {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Strict dotted decimal: four parts 0-255 without leading zeros or signs.
std::optional<int> ipv4_first_octet(std::string_view s) {
    int parts = 0, first = -1;
    for (auto part : text::split(s, '.')) {
        if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        int v = std::stoi(std::string(part));
        if (v > 255) return std::nullopt;
        if (parts == 0) first = v;
        ++parts;
    }
    if (parts != 4) return std::nullopt;
    return first;
}

}  // namespace

bool ip_text_is_loopback(std::string_view ip) {
    if (ip == "::1") return true;
    auto first = ipv4_first_octet(ip);
    return first && *first == 127;
}

bool host_names_loopback(std::string_view host) {
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        auto rest = name.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return false;
        return name.substr(1, close - 1) == "::1";
    }
    if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
        if (!all_digits(name.substr(colon + 1))) return false;
        name = name.substr(0, colon);
    }
    if (text::iequals_ascii(name, "localhost")) return true;
    auto first = ipv4_first_octet(name);
    return first && *first == 127;
}

bool origin_allowed(std::string_view origin, std::uint16_t local_port) {
    if (origin == kCodexAppOrigin) return true;
    for (auto host : {"127.0.0.1", "localhost", "[::1]"})
        if (origin == fmt::format("http://{}:{}", host, local_port)) return true;
    return false;
}

bool fetch_site_foreign(const std::optional<std::string>& value) {
    return value && (text::iequals_ascii(*value, "cross-site") || text::iequals_ascii(*value, "same-site"));
}

}  // namespace vv::helper
