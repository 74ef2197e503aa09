#include "async/blocking.h"

#include "async/waiters.h"

namespace vv::async::detail {

void blocking_submit(std::move_only_function<void()> job, WaitHandler handler, asio::cancellation_slot slot,
                     asio::any_io_executor ex) {
    Runtime* rt = Runtime::current();
    auto w = waiter_make(std::move(handler), slot, std::move(ex));
    if (!rt) {
        waiter_post(w, asio::error::operation_aborted);
        return;
    }
    if (w->slot.is_connected()) {
        std::weak_ptr<Waiter> weak = w;
        // Runs on the waiter's strand, as does waiter_finish: no race on the handler.
        w->slot.assign([weak](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto w = weak.lock()) waiter_post(w, asio::error::operation_aborted);
        });
    }
    auto gate = rt->gate();
    bool queued = rt->post_blocking([job = std::move(job), gate, w]() mutable {
        job();
        job = nullptr;  // release what the job captured on this thread
        gate->post(w->ex, [w] { waiter_finish(w, {}); });
    });
    if (!queued) waiter_post(w, asio::error::operation_aborted);
}

}  // namespace vv::async::detail
