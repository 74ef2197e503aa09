#pragma once
// The state of one exchange and of the client it belongs to, as the event loop
// that runs the transfer (http/loop.cpp) and the consumer that takes its head
// and body (http/client.cpp) share it. Internal to the http area.
//
// Who touches what:
// - the fields marked "loop" only on the strand of the loop the transfer is
//   bound to (libcurl's callbacks run there too);
// - the fields under `m` from the loop and from the consumer. On the
//   runtime both are on the same thread (a transfer runs on the loop of the
//   thread that sent it), so the lock is never contended there; it stays for
//   consumers elsewhere (tools, tests, a blocking job's request);
// - the fields fixed at send are written once, before the transfer is bound.
//
// Bounded buffering: every delivery of body bytes from libcurl becomes one
// chunk in a queue, whole and apart from the others, so the consumer gets the
// chunks as the relay delivered them. When the queued bytes pass
// kQueuedBodyBytes the loop pauses the transfer between its socket actions,
// never inside the write callback: a transfer paused there makes libcurl keep
// the rest of what it read in one buffer and hand it over merged. The
// consumer's takes resume it once the queue is down to half. The queue can pass
// its bound by what one socket action reads (what the socket already holds).
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/client.h"

namespace vv::http::detail {

struct LoopHandle;

// The body chunks the consumer has not taken, in one buffer with the place
// where each ends: a few allocations however many small chunks wait. The
// buffer is kept across catch-ups (a stream reuses it chunk after chunk); one
// grown far past the pause bound is given back once the consumer has caught up.
class ChunkQueue {
public:
    void push(const char* data, std::size_t len);
    // The oldest chunk, whole; none when the queue is empty.
    std::optional<std::string> take();
    std::size_t bytes() const { return buffer_.size() - front_; }
    bool empty() const { return ends_.empty(); }
    std::size_t capacity() const { return buffer_.capacity(); }

private:
    std::string buffer_;  // the chunks from buffer_[front_] on
    std::size_t front_ = 0;
    std::deque<std::size_t> ends_;  // where each chunk ends in buffer_
};

// Kept handles per client: enough for the requests a client runs at once
// (one route's streams), few enough that an idle client holds little.
inline constexpr std::size_t kIdleHandlesKept = 8;

// Body bytes queued for the consumer past which the transfer is paused.
inline constexpr std::size_t kQueuedBodyBytes = 64 * 1024;
// The largest queue buffer kept once the consumer has caught up: the pause
// bound, what one socket action may read past it, and the doubling on top.
inline constexpr std::size_t kKeptBodyBytes = 4 * kQueuedBodyBytes;

struct ClientCore {
    ClientConfig config;
    CURLSH* share = nullptr;
    std::string ca_blob;        // empty: libcurl's default bundle
    std::string proxy_ca_blob;  // the proxy connection's roots; empty: as ca_blob
    // One lock per kind of shared data: libcurl may hold two kinds at once.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::mutex idle_mutex;
    std::vector<CURL*> idle;

    ~ClientCore();
    // A handle from the idle ones, or a new one; null when libcurl has none.
    CURL* take_easy();
    // Resets the handle and keeps it for the next request, or frees it.
    void give_back(CURL* easy);
};

// Called once when the next step may be taken: from the loop's strand, or
// from whoever ends the loop. It must be quick (it posts, or notifies).
using Wake = std::function<void()>;

struct Transfer {
    // Fixed at send.
    std::shared_ptr<ClientCore> client;
    Request request;
    std::string url;
    bool https = false;
    std::optional<std::chrono::steady_clock::time_point> head_deadline;

    // Loop.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    ResponseHead pending;
    bool head_published = false;
    bool follow = false;
    char errbuf[CURL_ERROR_SIZE] = {};
    // The OS code of the last socket opened for it, 0 when it opened (libcurl
    // reports one that could not be opened only as "Couldn't connect").
    int socket_errno = 0;
    // The loop's list of transfers whose queue passed its bound during the
    // current socket action, and whether this one is on it.
    std::vector<Transfer*>* filled = nullptr;
    bool on_filled = false;

    // Shared, under `m`.
    std::mutex m;
    std::shared_ptr<LoopHandle> loop;  // where it runs; none until it is bound
    std::optional<HttpResult<ResponseHead>> head;
    ChunkQueue chunks;
    bool finished = false;
    std::optional<Failure> failure;
    bool paused = false;  // the loop stopped reading until the queue is down to half
    bool resume_posted = false;
    bool cancel_requested = false;
    Wake wake;

    // Takes the stored wake under the lock; the caller runs it after unlocking.
    Wake take_wake() {
        Wake w;
        w.swap(wake);
        return w;
    }
};

// ---- the loop's side (transfer.cpp) ----

// libcurl's global set-up, done once before the first handle is made.
void ensure_curl_global();

FailureKind classify(CURLcode code);
// The failure of a finished transfer: its kind, libcurl's own text, and
// whether TLS or the process's descriptors were the cause.
Failure transfer_failure(Transfer& t, CURLcode code);
// Sets the handle up for the request; a failure names what was refused.
std::optional<Failure> configure_transfer(Transfer& t);
// Gives the handle back to the client's idle ones and frees the header list.
void release_easy(Transfer& t);
void publish_head(Transfer& t, HttpResult<ResponseHead> head);
// The head of a complete answer that carried no body, when none went out yet.
void publish_final_head(Transfer& t);
// The end of the exchange: the body is complete, or it failed.
void publish_end(Transfer& t, std::optional<Failure> failure);

}  // namespace vv::http::detail
