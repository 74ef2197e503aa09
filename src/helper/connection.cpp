// The connection of one request: writes with a stall limit, the send-side
// shutdown and the drain, and the text forms of addresses and I/O failures.
#include <array>
#include <cerrno>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "helper/internal.h"

namespace vv::helper::detail {

Error io_error(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout || ec == asio::error::timed_out) return Error::os(ETIMEDOUT);
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return Error::os(ec.value());
    if (ec == asio::error::eof) return Error("unexpected end of file");
    return Error(ec.message());
}

std::string endpoint_text(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v4()) return fmt::format("{}:{}", addr.to_string(), ep.port());
    auto v6 = addr.to_v6();
    auto scope = v6.scope_id();
    v6.scope_id(0);
    if (scope != 0) return fmt::format("[{}%{}]:{}", v6.to_string(), scope, ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
}

std::string io_category_name(int code) {
    switch (code) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case EHOSTUNREACH: return "HostUnreachable";
        case ENETUNREACH: return "NetworkUnreachable";
        case ECONNABORTED: return "ConnectionAborted";
        case ENOTCONN: return "NotConnected";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case ENETDOWN: return "NetworkDown";
        case EPIPE: return "BrokenPipe";
        case EEXIST: return "AlreadyExists";
        case EWOULDBLOCK: return "WouldBlock";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EROFS: return "ReadOnlyFilesystem";
        case ELOOP: return "FilesystemLoop";
        case ESTALE: return "StaleNetworkFileHandle";
        case EINVAL: return "InvalidInput";
        case ETIMEDOUT: return "TimedOut";
        case ENOSPC: return "StorageFull";
        case ESPIPE: return "NotSeekable";
        case EDQUOT: return "QuotaExceeded";
        case EFBIG: return "FileTooLarge";
        case EBUSY: return "ResourceBusy";
        case ETXTBSY: return "ExecutableFileBusy";
        case EDEADLK: return "Deadlock";
        case EXDEV: return "CrossesDevices";
        case EMLINK: return "TooManyLinks";
        case ENAMETOOLONG: return "InvalidFilename";
        case E2BIG: return "ArgumentListTooLong";
        case EINTR: return "Interrupted";
        case ENOSYS:
        case EOPNOTSUPP: return "Unsupported";
        case ENOMEM: return "OutOfMemory";
        case EINPROGRESS: return "InProgress";
        default: return "Uncategorized";
    }
}

Connection::Connection(tcp::socket socket, const ServerLimits& limits)
    : stream_(std::move(socket)), limits_(limits) {
    boost::system::error_code ec;
    auto p = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = p;
    auto l = stream_.socket().local_endpoint(ec);
    if (!ec) local_ = l;
}

awaitable<Status> Connection::write_all(std::string_view bytes) {
    co_return co_await write_within(bytes, limits_.write_stall_timeout);
}

awaitable<Status> Connection::write_within(std::string_view bytes, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    while (!bytes.empty()) {
        // The client must take some of the bytes within the limit.
        asio::steady_timer stall(ex, limit);
        auto outcome =
            co_await (stream_.socket().async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                        asio::as_tuple(asio::use_awaitable)) ||
                      stall.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 1) {
            // Part of a write may be on the wire: nothing more can follow on this connection.
            boost::system::error_code ignored;
            stream_.socket().close(ignored);
            co_return fail(Error::os(ETIMEDOUT));
        }
        auto [ec, n] = std::get<0>(outcome);
        if (ec) co_return fail(io_error(ec));
        if (n == 0) co_return fail(Error("write zero"));
        bytes.remove_prefix(n);
    }
    co_return Status{};
}

awaitable<Status> Connection::write_all_parts(std::span<const std::string_view> parts) {
    constexpr std::size_t kMaxParts = 8;
    if (parts.size() > kMaxParts) {
        for (auto p : parts)
            if (auto st = co_await write_all(p); !st) co_return st;
        co_return Status{};
    }
    std::array<asio::const_buffer, kMaxParts> buffers;
    std::size_t first = 0, count = 0;
    for (auto p : parts) buffers[count++] = asio::buffer(p.data(), p.size());
    while (first < count) {
        if (buffers[first].size() == 0) {
            ++first;
            continue;
        }
        // The stream's own expiry bounds the stall (it closes the socket when
        // it fires): no second operation and timer per piece, which a stream
        // of many small pieces would pay for with thread wake-ups.
        std::span<const asio::const_buffer> pending(buffers.data() + first, count - first);
        stream_.expires_after(limits_.write_stall_timeout);
        auto [ec, n] = co_await stream_.async_write_some(pending, asio::as_tuple(asio::use_awaitable));
        stream_.expires_never();
        if (ec == beast::error::timeout) co_return fail(Error::os(ETIMEDOUT));
        if (ec) co_return fail(io_error(ec));
        if (n == 0) co_return fail(Error("write zero"));
        while (n > 0 && first < count) {
            std::size_t take = std::min(n, buffers[first].size());
            buffers[first] += take;
            n -= take;
            if (buffers[first].size() == 0) ++first;
        }
    }
    co_return Status{};
}

awaitable<std::pair<boost::system::error_code, std::size_t>> Connection::read_some(
    asio::mutable_buffer buffer, std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
    auto outcome = co_await (stream_.socket().async_read_some(buffer, asio::as_tuple(asio::use_awaitable)) ||
                             limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return std::pair{boost::system::error_code(beast::error::timeout), std::size_t{0}};
    auto [ec, n] = std::get<0>(outcome);
    co_return std::pair{ec, n};
}

Status Connection::shutdown_send() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec && ec != boost::system::errc::not_connected) return fail(io_error(ec));
    return {};
}

awaitable<void> Connection::drain(std::chrono::milliseconds limit) {
    std::string scratch(kReadPiece, '\0');
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto [ec, n] = co_await read_some(asio::buffer(scratch), deadline);
        if (ec || n == 0) break;
    }
}

asio::any_io_executor blocking_executor(const ServeOptions& opts) {
    if (opts.blocking) return opts.blocking;
    static asio::thread_pool pool(4);
    return pool.get_executor();
}

}  // namespace vv::helper::detail
