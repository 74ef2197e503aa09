#include "http/loop.h"

#include <array>
#include <cstdlib>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include "async/runtime.h"

namespace vv::http::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

class Loop;

// How transfers reach their loop from other threads; `loop` is cleared when
// the loop shuts down, after which nothing more is queued to it.
struct LoopHandle {
    std::shared_mutex m;
    Loop* loop = nullptr;
};

namespace {

enum Direction : std::size_t { kRead = 0, kWrite = 1 };

// A socket libcurl asked the loop to watch. The descriptor wraps libcurl's
// socket without owning it: it is released, never closed, when libcurl no
// longer needs it watched.
struct Watch {
    Watch(const Strand& strand, curl_socket_t fd) : socket(fd), descriptor(strand) {}
    ~Watch() { stop(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void stop() {
        removed = true;
        if (!descriptor.is_open()) return;
        boost::system::error_code ec;
        descriptor.cancel(ec);
        (void)descriptor.release();
    }

    curl_socket_t socket;
    asio::posix::stream_descriptor descriptor;
    CURL* easy = nullptr;  // the transfer that uses the socket now
    int wanted = CURL_POLL_NONE;
    // A wait is queued for the direction; a completion of an older wait (its
    // generation passed) is stale and ignored.
    std::array<bool, 2> armed{};
    std::array<unsigned, 2> generation{};
    bool removed = false;
};

int poll_bit(Direction d) { return d == kRead ? CURL_POLL_IN : CURL_POLL_OUT; }

}  // namespace

class Loop : public asio::io_context::service {
public:
    static asio::io_context::id id;

    explicit Loop(asio::io_context& io)
        : asio::io_context::service(io), strand_(asio::make_strand(io)), timer_(strand_),
          handle_(std::make_shared<LoopHandle>()) {
        ensure_curl_global();
        multi_ = curl_multi_init();
        if (multi_) {
            curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
            curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
            curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::on_timer);
            curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        }
        handle_->loop = this;
    }
    ~Loop() override { shutdown(); }

    const std::shared_ptr<LoopHandle>& handle() const { return handle_; }
    Strand& strand() { return strand_; }

    // ---- on the strand ----

    void start(std::shared_ptr<Transfer> t) {
        bool cancelled = false;
        {
            std::lock_guard lock(t->m);
            cancelled = t->cancel_requested;
            t->chunks.adopt(kept_body_);
        }
        if (cancelled) return publish_end(*t, Failure{FailureKind::Cancelled, Error("request cancelled")});
        if (!multi_) return publish_end(*t, Failure{FailureKind::Transport, Error("no transfer engine")});
        if (auto failure = configure_transfer(*t)) {
            release_easy(*t);
            return publish_end(*t, std::move(*failure));
        }
        Active& a = active_[t.get()];
        a.t = t;
        if (t->head_deadline) {
            a.head_timer = std::make_unique<asio::steady_timer>(strand_, *t->head_deadline);
            a.head_timer->async_wait([this, weak = std::weak_ptr<Transfer>(t)](boost::system::error_code ec) {
                if (!ec) expire_head(weak);
            });
        }
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
            active_.erase(t.get());
            release_easy(*t);
            publish_end(*t, Failure{FailureKind::Transport, Error("failed to start the transfer")});
        }
    }

    void cancel(Transfer& t) {
        if (active_.count(&t)) finish(t, Failure{FailureKind::Cancelled, Error("request cancelled")});
    }

    void resume(Transfer& t) {
        if (!active_.count(&t)) return;
        {
            std::lock_guard lock(t.m);
            t.paused = false;
            t.resume_posted = false;
        }
        // libcurl hands over what it kept (the refused delivery and the rest
        // of its read) within this call, which may refuse some of it again,
        // then reads the socket again.
        const CURLcode code = curl_easy_pause(t.easy, CURLPAUSE_CONT);
        if (code != CURLE_OK) finish(t, transfer_failure(t, code));
        collect_finished();
    }

    // A buffer of a transfer that ended, for the next one to start: one kept,
    // the largest, up to kKeptBodyBytes.
    void keep_body_buffer(std::string buffer) {
        if (buffer.capacity() <= kKeptBodyBytes && buffer.capacity() > kept_body_.capacity())
            kept_body_ = std::move(buffer);
    }

private:
    struct Active {
        std::shared_ptr<Transfer> t;
        std::unique_ptr<asio::steady_timer> head_timer;
    };

    void shutdown() override {
        if (shut_down_) return;
        shut_down_ = true;
        {
            std::unique_lock lock(handle_->m);
            handle_->loop = nullptr;
        }
        auto active = std::move(active_);
        active_.clear();
        for (auto& [raw, a] : active) {
            if (multi_ && raw->easy) curl_multi_remove_handle(multi_, raw->easy);
            release_easy(*raw);
        }
        for (auto& [raw, a] : active) publish_end(*raw, Failure{FailureKind::Cancelled, Error("the event loop stopped")});
        for (auto& [_, w] : watches_) w->stop();
        watches_.clear();
        timer_.cancel();
        if (multi_) {
            curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
            curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
            curl_multi_cleanup(multi_);
            multi_ = nullptr;
        }
    }

    // ---- libcurl's wishes ----

    static int on_socket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp) {
        static_cast<Loop*>(self)->watch(easy, s, what, static_cast<Watch*>(socketp));
        return 0;
    }

    // libcurl asks for one timer; 0 means "act now", which must not happen
    // inside the callback, so it is queued behind the current handler.
    static int on_timer(CURLM*, long timeout_ms, void* self) {
        auto* loop = static_cast<Loop*>(self);
        if (timeout_ms < 0) {
            loop->timer_.cancel();
        } else if (timeout_ms == 0) {
            loop->queue_timeout_action();
        } else {
            loop->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
            loop->timer_.async_wait([loop](boost::system::error_code ec) {
                if (!ec) loop->act(CURL_SOCKET_TIMEOUT, 0);
            });
        }
        return 0;
    }

    void queue_timeout_action() {
        if (timeout_action_queued_) return;
        timeout_action_queued_ = true;
        asio::defer(strand_, [this] {
            timeout_action_queued_ = false;
            act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    void watch(CURL* easy, curl_socket_t s, int what, Watch* known) {
        auto it = watches_.find(s);
        if (what == CURL_POLL_REMOVE) {
            if (it == watches_.end()) return;
            it->second->stop();
            watches_.erase(it);
            return;
        }
        std::shared_ptr<Watch> w;
        if (it != watches_.end() && it->second.get() == known) {
            w = it->second;
        } else {
            if (it != watches_.end()) {  // a number libcurl reused for a new socket
                it->second->stop();
                watches_.erase(it);
            }
            w = std::make_shared<Watch>(strand_, s);
            boost::system::error_code ec;
            w->descriptor.assign(s, ec);
            if (ec) {
                // A socket that cannot be watched fails its transfer instead of hanging it.
                asio::defer(strand_, [this, s] { act(s, CURL_CSELECT_ERR); });
                return;
            }
            // Unassigned, libcurl would name the socket without its watch and a
            // new one would replace it at each wish: the transfer fails instead.
            if (curl_multi_assign(multi_, s, w.get()) != CURLM_OK) {
                w->stop();
                asio::defer(strand_, [this, s] { act(s, CURL_CSELECT_ERR); });
                return;
            }
            watches_.emplace(s, w);
        }
        w->easy = easy;
        w->wanted = what;
        arm(w);
    }

    // Queues waits for the directions libcurl wants and drops the others. A
    // wait for readiness that is already there completes at once: Asio
    // re-arms the descriptor (EPOLL_CTL_MOD) for each wait, which reports the
    // current readiness again.
    void arm(const std::shared_ptr<Watch>& w) {
        bool dropped = false;
        for (Direction d : {kRead, kWrite}) dropped = dropped || (w->armed[d] && !(w->wanted & poll_bit(d)));
        if (dropped) {
            boost::system::error_code ec;
            w->descriptor.cancel(ec);
            for (Direction d : {kRead, kWrite}) {
                w->armed[d] = false;
                ++w->generation[d];
            }
        }
        for (Direction d : {kRead, kWrite})
            if ((w->wanted & poll_bit(d)) && !w->armed[d]) await_ready(w, d);
    }

    void await_ready(const std::shared_ptr<Watch>& w, Direction d) {
        w->armed[d] = true;
        const unsigned generation = ++w->generation[d];
        auto type = d == kRead ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
        w->descriptor.async_wait(type, [this, w, d, generation](boost::system::error_code ec) {
            on_ready(w, d, generation, ec);
        });
    }

    void on_ready(const std::shared_ptr<Watch>& w, Direction d, unsigned generation, boost::system::error_code ec) {
        if (w->removed || generation != w->generation[d]) return;
        w->armed[d] = false;
        if (ec == asio::error::operation_aborted) return;
        if (ec) return act(w->socket, CURL_CSELECT_ERR);
        // Waiting again before libcurl acts, so that readiness arriving during
        // the action (or room left after libcurl's write) wakes the loop again.
        if (w->wanted & poll_bit(d)) await_ready(w, d);
        act(w->socket, d == kRead ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    }

    void act(curl_socket_t s, int events) {
        if (!multi_) return;
        int running = 0;
        const CURLMcode code = curl_multi_socket_action(multi_, s, events, &running);
        // A socket libcurl no longer knows (its transfer ended meanwhile) is
        // no fault; any other failure leaves the engine unable to drive its
        // transfers, which then fail instead of waiting for ever.
        if (code != CURLM_OK && code != CURLM_BAD_SOCKET) return fail_all(curl_multi_strerror(code));
        collect_finished();
    }

    void fail_all(const char* why) {
        std::vector<Transfer*> all;
        for (auto& [raw, _] : active_) all.push_back(raw);
        for (Transfer* raw : all)
            finish(*raw, Failure{FailureKind::Transport, Error(fmt::format("the transfer engine failed: {}", why))});
    }

    // ---- ends of transfers ----

    void collect_finished() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            const CURLcode result = msg->data.result;
            char* priv = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
            auto* raw = reinterpret_cast<Transfer*>(priv);
            if (!active_.count(raw)) continue;
            if (result == CURLE_OK)
                finish(*raw, std::nullopt);
            else
                finish(*raw, transfer_failure(*raw, result));
        }
    }

    void expire_head(const std::weak_ptr<Transfer>& weak) {
        auto t = weak.lock();
        if (!t) return;
        auto it = active_.find(t.get());
        if (it == active_.end() || it->second.t != t) return;
        {
            std::lock_guard lock(t->m);
            if (t->head) return;
        }
        finish(*t, Failure{FailureKind::Timeout, Error("timed out waiting for the response head")});
    }

    void finish(Transfer& t, std::optional<Failure> failure) {
        auto it = active_.find(&t);
        if (it == active_.end()) return;
        std::shared_ptr<Transfer> keep = std::move(it->second.t);
        active_.erase(it);
        curl_multi_remove_handle(multi_, t.easy);
        if (!failure) publish_final_head(t);
        release_easy(t);
        publish_end(t, std::move(failure));
        t.client.reset();
    }

    Strand strand_;
    asio::steady_timer timer_;
    CURLM* multi_ = nullptr;
    std::shared_ptr<LoopHandle> handle_;
    std::unordered_map<Transfer*, Active> active_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::string kept_body_;  // the queue buffer the next transfer starts with
    bool timeout_action_queued_ = false;
    bool shut_down_ = false;
};

asio::io_context::id Loop::id;

namespace {

// Queues `fn` on the loop's strand. Called from a handler of the same
// io_context, the work runs right after that handler on the same thread.
template <class F>
bool run_on(const std::shared_ptr<LoopHandle>& handle, F fn) {
    std::shared_lock lock(handle->m);
    Loop* loop = handle->loop;
    if (!loop) return false;
    asio::defer(loop->strand(), [loop, fn = std::move(fn)]() mutable { fn(*loop); });
    return true;
}

std::shared_ptr<LoopHandle> loop_of(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(t->m);
    return t->loop;
}

void bind(const std::shared_ptr<Transfer>& t, asio::io_context& io) {
    Loop& loop = asio::use_service<Loop>(io);
    {
        std::lock_guard lock(t->m);
        if (t->loop || t->finished) return;
        t->loop = loop.handle();
    }
    // The start may never run: a loop that ends first destroys it unrun. The
    // transfer then ends as when the loop has stopped, so that whoever waits
    // for it is woken (a coroutine's wait holds the coroutine, which holds
    // the transfer: left waiting, neither would ever be freed).
    struct Start {
        std::shared_ptr<Transfer> t;
        bool ran = false;
        ~Start() {
            if (!ran && t) publish_end(*t, Failure{FailureKind::Cancelled, Error("the event loop has stopped")});
        }
    };
    auto once = std::make_shared<Start>();
    once->t = t;
    if (!run_on(loop.handle(), [once](Loop& l) {
            once->ran = true;
            l.start(once->t);
        })) {
        once->ran = true;
        publish_end(*t, Failure{FailureKind::Cancelled, Error("the event loop has stopped")});
    }
}

// The loop of code that runs without a runtime (tools, tests): one io_context
// on one thread of its own, made on first need and kept for the process. The
// shipped program always runs a runtime, so its transfers never come here.
asio::io_context& loop_without_runtime() {
    struct Fallback {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
        std::thread thread{[this] {
            for (;;) {
                try {
                    io.run();
                    return;
                } catch (...) {
                    // A handler that throws must not end the loop.
                }
            }
        }};
    };
    // Kept (reachable) for the process; stopped and joined when it exits, so
    // that no handler runs while the process's statics are destroyed.
    static Fallback* fallback = [] {
        auto* f = new Fallback();
        std::atexit([] {
            fallback->io.stop();
            if (fallback->thread.joinable() && fallback->thread.get_id() != std::this_thread::get_id())
                fallback->thread.join();
        });
        return f;
    }();
    return fallback->io;
}

}  // namespace

// Nothing reads the queue once its transfer is gone: its buffer goes to the
// loop the transfer ran on, which starts its next transfer with it, so that a
// stream runs on memory the loop already holds instead of a buffer grown (and
// faulted in) anew per transfer. A loop that has stopped lets it be freed.
Transfer::~Transfer() {
    const bool has_buffer = chunks.capacity() > std::string().capacity();
    if (!loop || !has_buffer) return;
    try {
        run_on(loop, [buffer = chunks.give_up()](Loop& l) mutable { l.keep_body_buffer(std::move(buffer)); });
    } catch (...) {
        // The handler could not be queued: the buffer is freed instead.
    }
}

void start(const std::shared_ptr<Transfer>& t) {
    async::Runtime* rt = async::Runtime::current();
    // The caller's own loop: its wake-ups then never cross threads.
    bind(t, rt ? rt->io() : loop_without_runtime());
}

void request_cancel(const std::shared_ptr<Transfer>& t) {
    if (auto handle = loop_of(t)) run_on(handle, [t](Loop& l) { l.cancel(*t); });
}

void request_resume(const std::shared_ptr<Transfer>& t) {
    if (auto handle = loop_of(t)) run_on(handle, [t](Loop& l) { l.resume(*t); });
}

}  // namespace vv::http::detail
