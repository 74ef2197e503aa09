#pragma once
// The helper's access token for peers that are not this user's own clients.
//
// The helper serves with this user's relay keys. Loopback is shared by every
// account of the machine, and when TARNWICK_HELPER_BIND puts the helper on
// another address the Host gate alone would let any machine that can reach
// the port in (it only has to send "Host: 127.0.0.1"). So a peer on another
// machine, or a loopback peer whose socket another account owns, is served
// only when it presents this token as its bearer; this user's own clients
// need none. The file is written (readable by this user only) whenever the
// helper serves.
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
