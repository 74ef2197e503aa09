#pragma once
// Whether a socket can be read or written right now, without waiting: for
// callers whose event loop reports only changes of readiness (edge-triggered)
// and who must learn the present state before they start waiting.
namespace vv::platform {

struct SocketReadiness {
    bool readable = false;  // data, an end of stream or an error is there to be read
    bool writable = false;
};

SocketReadiness socket_ready_now(int fd, bool read, bool write);

}  // namespace vv::platform
