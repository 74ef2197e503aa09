#pragma once
// Who may use the helper. The helper listens on loopback for local programs:
// a request must name a loopback host (which stops DNS rebinding), and a
// request that carries an Origin is served only for the Codex app's own page
// or a page of this helper itself, and one a browser sends for a page of
// another site without an Origin (an image, a script) not at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vv::helper {

// The origin of the Codex desktop app's page.
inline constexpr std::string_view kCodexAppOrigin = "app://-";

// An IP address text that is loopback: IPv4 with first octet 127, or exactly
// "::1" (an IPv4 address mapped into IPv6 does not count).
bool ip_text_is_loopback(std::string_view ip);
// A Host value naming localhost, a 127/8 address or [::1], with or without a port.
bool host_names_loopback(std::string_view host);
// The origins served: the Codex app's, and this helper's own loopback origins.
bool origin_allowed(std::string_view origin, std::uint16_t local_port);
// Whether a Sec-Fetch-Site value says a browser sends the request for a page
// of another site ("cross-site", or "same-site": another port or name of the
// same host). Programs that are no browser send no such header.
bool fetch_site_foreign(const std::optional<std::string>& value);

}  // namespace vv::helper
