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
// chunk in a queue, in order. A delivery that would take the queue past
// kQueuedBodyBytes is refused from the write callback (CURL_WRITEFUNC_PAUSE),
// which pauses the transfer at once, within the socket action: libcurl keeps
// the refused bytes with the rest of what it read and hands them over again,
// as one delivery, when the consumer's takes have brought the queue down to
// half and resumed it. The queue so holds at most its bound (or one delivery,
// when a single one is larger), however much the socket holds; the chunks are
// the bytes in their order, not the relay's own framing.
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
    // The most bytes it held at once.
    std::size_t peak() const { return peak_; }
    // Takes `kept` as its buffer, emptied, when it has room for more than its
    // own; only before the first push.
    void adopt(std::string& kept);
    // Its buffer, emptied, for the next queue; it is left with none.
    std::string give_up();

private:
    std::string buffer_;  // the chunks from buffer_[front_] on
    std::size_t front_ = 0;
    std::deque<std::size_t> ends_;  // where each chunk ends in buffer_
    std::size_t peak_ = 0;
};

// Kept handles per client: enough for the requests a client runs at once
// (one route's streams), few enough that an idle client holds little.
inline constexpr std::size_t kIdleHandlesKept = 8;

// The most body bytes queued for the consumer; a delivery past them pauses the
// transfer. A few of libcurl's 16 KiB reads: a consumer that takes in bursts
// finds the next ones waiting, and a slow one holds little per stream.
inline constexpr std::size_t kQueuedBodyBytes = 64 * 1024;
// The largest queue buffer kept once the consumer has caught up, and the
// largest a loop keeps for its next transfer: the pause bound, the taken front
// a slow reader leaves before it is moved away (up to the bound again), and
// the doubling of the buffer's growth on top.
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
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // Hands the queue's buffer to the loop it ran on, for its next transfer
    // (http/loop.cpp).
    ~Transfer();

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

    // Shared, under `m`.
    std::mutex m;
    std::shared_ptr<LoopHandle> loop;  // where it runs; none until it is bound
    std::optional<HttpResult<ResponseHead>> head;
    ChunkQueue chunks;
    bool finished = false;
    std::optional<Failure> failure;
    bool paused = false;  // a delivery was refused: no reading until the queue is down to half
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
