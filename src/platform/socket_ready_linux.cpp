#include "platform/socket_ready.h"

#include <poll.h>

#include <cerrno>

namespace vv::platform {

SocketReadiness socket_ready_now(int fd, bool read, bool write) {
    pollfd p{fd, short((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
    int r = 0;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    SocketReadiness out;
    if (r <= 0) return out;
    // An error or a hang-up is reported as ready in the directions asked for:
    // the next read or write then reports it.
    const bool failed = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    out.readable = read && ((p.revents & POLLIN) != 0 || failed);
    out.writable = write && ((p.revents & POLLOUT) != 0 || failed);
    return out;
}

}  // namespace vv::platform
