#pragma once
// A socket for a connection the HTTP client makes: opened so that no child
// process inherits it, and its failure kept with the OS code (EMFILE, ENFILE:
// the descriptors have run out).
#include "common/error.h"

namespace vv::platform {

Result<int> open_socket(int family, int type, int protocol);

}  // namespace vv::platform
