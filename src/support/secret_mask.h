#pragma once
// Masking of key-like values in texts that are about to be logged or stored.
//
// Upstream error bodies, failure messages and log fields are kept verbatim for
// diagnosis, but a relay that echoes the request's key would put it in the
// log and in helper-last-error.json. Before such a text is written, bearer
// tokens ("Bearer <token>"), "sk-…"-style keys and any secret the caller knows
// (the key sent with the request) are replaced by "***".
#include <span>
#include <string>
#include <string_view>

namespace vv::support {

inline constexpr std::string_view kSecretMask = "***";

// The text with every masked value replaced; the rest stays byte for byte.
// Known secrets shorter than 8 bytes are not searched for (they would mask
// ordinary words).
std::string mask_secrets(std::string_view text, std::span<const std::string> known = {});
// True when mask_secrets would change the text.
bool has_secret_like(std::string_view text, std::span<const std::string> known = {});

}  // namespace vv::support
