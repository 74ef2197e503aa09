#pragma once
// Where transfers run: libcurl's multi interface on an Asio event loop.
// Internal to the http area.
//
// Each io_context that runs transfers has one Loop, an Asio service of that
// io_context: one curl multi handle, driven by curl_multi_socket_action. Asio
// watches the sockets libcurl names (CURLMOPT_SOCKETFUNCTION, a
// stream_descriptor that wraps the descriptor without owning it) and keeps the
// one timer libcurl asks for (CURLMOPT_TIMERFUNCTION, a steady timer). A multi
// handle is not thread-safe, so ALL of a Loop's work, libcurl's callbacks
// included, runs on ONE STRAND of its io_context; each of the runtime's loops
// has one thread, so that is the thread of the loop. No thread of its own:
// bytes are read from the relay's socket by the handler that Asio runs when
// the socket is readable, and the consumer's coroutine is resumed from inside
// that handler, on the same thread, when its executor may run there
// (asio::dispatch, http/awaitable.h); otherwise it is queued to its executor.
//
// Which loop a transfer runs on: the loop of the thread that sends it, so a
// helper connection's upstream transfer runs on the connection's own thread
// (a request sent from outside the runtime's loops goes to its first loop);
// without a runtime, for tools and tests, one io_context with a thread of its
// own, made on first need.
#include <memory>

#include "http/transfer.h"

namespace vv::http::detail {

// Binds the transfer to its loop and starts it there.
void start(const std::shared_ptr<Transfer>& t);
// Asks the loop to end the transfer (it fails with Cancelled).
void request_cancel(const std::shared_ptr<Transfer>& t);
// Asks the loop to resume a transfer paused while its chunk was not taken.
void request_resume(const std::shared_ptr<Transfer>& t);

}  // namespace vv::http::detail
