#include "platform/socket.h"

#include <sys/socket.h>

namespace vv::platform {

Result<int> open_socket(int family, int type, int protocol) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return fail(Error::last_os());
    return fd;
}

}  // namespace vv::platform
