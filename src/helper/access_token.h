#pragma once
// The helper's access token for peers that are not on this machine.
//
// The helper normally listens on loopback only. When TARNWICK_HELPER_BIND
// puts it on another address, the Host gate alone would let any machine that
// can reach the port use the key-bearing proxy (it only has to send
// "Host: 127.0.0.1"). Such peers are served only when they present this
// token as their bearer; loopback peers are served as before.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vv::helper {

inline constexpr const char* kAccessTokenFileName = "helper-access-token";

// The token kept in the file (64 hex digits), created with a fresh random
// value (readable by the user only) when missing or unusable.
Result<std::string> helper_access_token_load_or_create(const std::filesystem::path& file);
// The data folder's token file.
Result<std::filesystem::path> helper_access_token_path();
// Whether the request head carries "Authorization: Bearer <token>" (compared
// in constant time).
bool helper_access_token_presented(std::string_view request_text, std::string_view token);

}  // namespace vv::helper
