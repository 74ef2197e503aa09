// The helper inside the full-mode launcher: the start lock waited for a short
// while, and a busy port handed to the port-conflict resolution before one
// more short round of binding.
#include <cerrno>

#include <fmt/format.h>

#include "helper/internal.h"
#include "helper/start_lock.h"
#include "support/event_log.h"

namespace vv::helper {

namespace {

using detail::asio::awaitable;
namespace asio = detail::asio;

awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// One thread for the port-conflict resolution, joined (also on a throw) before
// the start that made it goes on.
class ConflictPool {
public:
    ConflictPool() : pool_(1) {}
    ~ConflictPool() { pool_.join(); }
    ConflictPool(const ConflictPool&) = delete;
    ConflictPool& operator=(const ConflictPool&) = delete;
    asio::any_io_executor get_executor() { return pool_.get_executor(); }

private:
    asio::thread_pool pool_;
};

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<HelperServer>>> helper_runtime_serve(HelperContext context,
                                                                                ServeOptions options,
                                                                                ConflictResolver resolve) {
    if (auto complete = helper_services_check(context.services); !complete) co_return fail(complete.error());
    if (!options.executor) options.executor = co_await asio::this_coro::executor;
    const auto port = options.port;
    const auto window = options.runtime_retry_window;
    const auto step = options.runtime_retry_step;

    // 1. The start lock, retried while another starter holds it.
    auto deadline = std::chrono::steady_clock::now() + window;
    Result<StartLock> lock = gateway_start_lock_acquire(port);
    while (!lock && lock.error().first_os_code() == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
        co_await sleep_for(step);
        lock = gateway_start_lock_acquire(port);
    }
    if (!lock)
        co_return fail(std::move(lock.error()).context(fmt::format("failed to acquire gateway start guard for {}", port)));

    // 2-3. Bind host and the first bind.
    const auto host = helper_bind_host();
    const auto outer = fmt::format("failed to bind helper runtime on {}:{}", host, port);
    auto acceptor = co_await detail::bind_listener(options.executor, host, port);
    if (!acceptor) {
        // 4. Who holds the port, then the conflict resolution on the blocking pool.
        std::optional<PortOccupier> occupier;
        if (options.find_occupier) occupier = options.find_occupier(port);
        Json fields = Json::object();
        fields["port"] = port;
        fields["bind_host"] = host;
        auto code = acceptor.error().first_os_code();
        fields["error_kind"] = code ? detail::io_category_name(*code) : std::string("Other");
        if (occupier) {
            Json who = Json::object();
            who["pid"] = occupier->pid;
            auto name = std::filesystem::path(occupier->image).filename().string();
            who["process"] = name.empty() ? occupier->image : name;
            fields["occupier"] = std::move(who);
        } else {
            fields["occupier"] = nullptr;
        }
        (void)support::log_event("helper.bind_failed", fields);

        std::optional<std::string> refusal;
        if (!resolve) {
            refusal = fmt::format("端口 {} 被未知进程占用，无法自动解除；可在「活动监视器 / 任务管理器」中查找监听该端口的进程", port);
        } else {
            try {
                auto job = [resolve, port] { return resolve(port); };
                if (options.blocking) {
                    refusal = co_await detail::run_blocking(options.blocking, std::move(job));
                } else {
                    // A pool of this start's own, joined before the start goes
                    // on: its thread lets go of the caller's executor first.
                    ConflictPool pool;
                    refusal = co_await detail::run_blocking(pool.get_executor(), std::move(job));
                }
            } catch (const std::exception& e) {
                refusal = fmt::format("端口冲突处理线程异常退出：{}", e.what());
            }
        }
        if (refusal) co_return fail(Error(*refusal).context(outer));

        // 5. The occupier is gone: bind again for a short while, only while the port is still in use.
        deadline = std::chrono::steady_clock::now() + window;
        acceptor = co_await detail::bind_listener(options.executor, host, port);
        while (!acceptor && acceptor.error().first_os_code() == EADDRINUSE &&
               std::chrono::steady_clock::now() < deadline) {
            co_await sleep_for(step);
            acceptor = co_await detail::bind_listener(options.executor, host, port);
        }
        if (!acceptor) co_return fail(std::move(acceptor.error()).context(outer));
    }
    // The lock is released when this start ends, after the server is recorded.
    co_return co_await detail::start_listening(std::move(context), std::move(options), std::move(*acceptor));
}

}  // namespace vv::helper
