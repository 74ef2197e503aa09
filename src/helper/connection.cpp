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

Connection::Connection(tcp::socket socket, const ServerLimits& limits, std::shared_ptr<Admitted> admitted)
    : stream_(std::move(socket)), limits_(limits), admitted_(std::move(admitted)) {
    boost::system::error_code ec;
    // Every write is a piece the client is waiting for (a stream's head, a
    // relayed chunk): it goes out at once instead of waiting for the client
    // to acknowledge the previous one.
    stream_.socket().set_option(tcp::no_delay(true), ec);
    auto p = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = p;
    auto l = stream_.socket().local_endpoint(ec);
    if (!ec) local_ = l;
}

awaitable<Status> Connection::write_all(std::string_view bytes) {
    co_return co_await write_within(bytes, limits_.write_stall_timeout);
}

awaitable<Status> Connection::write_within(std::string_view bytes, std::chrono::milliseconds limit) {
    std::array<asio::const_buffer, 1> one{asio::buffer(bytes.data(), bytes.size())};
    co_return co_await write_buffers(one, limit);
}

awaitable<Status> Connection::write_all_parts(std::span<const std::string_view> parts) {
    constexpr std::size_t kMaxParts = 8;
    if (parts.size() > kMaxParts) {
        for (auto p : parts)
            if (auto st = co_await write_all(p); !st) co_return st;
        co_return Status{};
    }
    std::array<asio::const_buffer, kMaxParts> buffers;
    std::size_t count = 0;
    for (auto p : parts) buffers[count++] = asio::buffer(p.data(), p.size());
    std::span<asio::const_buffer> pending(buffers.data(), count);
    co_return co_await write_buffers(pending, limits_.write_stall_timeout);
}

// A client that keeps up takes every write at once: the bytes go out in one
// send from the writing coroutine, with no timer armed and no completion
// handed through the runtime's queue (a stream of many small chunks would pay
// for each with thread wake-ups). Only when the socket is full does the
// writer wait for room, and then the client must take some of the bytes
// within the limit, counted from the last progress.
awaitable<Status> Connection::write_buffers(std::span<asio::const_buffer> buffers, std::chrono::milliseconds limit) {
    answer_started_ = true;
    auto& socket = stream_.socket();
    boost::system::error_code ec;
    if (!socket.non_blocking()) {
        socket.non_blocking(true, ec);
        if (ec) co_return fail(io_error(ec));
    }
    std::size_t first = 0;
    for (;;) {
        while (first < buffers.size() && buffers[first].size() == 0) ++first;
        if (first == buffers.size()) co_return Status{};
        std::size_t n = socket.write_some(buffers.subspan(first), ec);
        if (ec == asio::error::interrupted) continue;
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            if (auto st = co_await wait_writable(limit); !st) co_return st;
            continue;
        }
        if (ec) co_return fail(io_error(ec));
        if (n == 0) co_return fail(Error("write zero"));
        while (n > 0) {
            std::size_t take = std::min(n, buffers[first].size());
            buffers[first] += take;
            n -= take;
            if (buffers[first].size() == 0) ++first;
        }
    }
}

awaitable<Status> Connection::wait_writable(std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    if (!stall_) stall_.emplace(stream_.get_executor());
    stall_->expires_after(limit);
    auto outcome = co_await (stream_.socket().async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                             stall_->async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
        // Part of a write may be on the wire: nothing more can follow on this connection.
        boost::system::error_code ignored;
        stream_.socket().close(ignored);
        co_return fail(Error::os(ETIMEDOUT));
    }
    auto [ec] = std::get<0>(outcome);
    if (ec) co_return fail(io_error(ec));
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

void Connection::head_complete() {
    if (admitted_) admitted_->head_complete = true;
}

void Connection::evict() {
    if (admitted_) admitted_->evicted = true;
    // The pending read ends; the reader answers 408 and closes.
    boost::system::error_code ignored;
    stream_.socket().cancel(ignored);
}

struct ClientWatch::State {
    std::shared_ptr<ClientDeparture> departure = std::make_shared<ClientDeparture>();
    asio::cancellation_signal stop;
};

namespace {

// Until the client's connection ends: then the departure is told. Ends
// without touching the socket once the watch is over (the connection may be
// gone by then).
awaitable<void> watch_client(tcp::socket& socket, std::shared_ptr<ClientWatch::State> st) {
    std::array<char, 512> scratch;
    boost::system::error_code ec;
    if (st->departure->closed()) co_return;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    for (;;) {
        auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (waited == asio::error::operation_aborted || st->departure->closed()) co_return;
        bool ended = bool(waited);
        while (!ended) {
            std::size_t n = socket.read_some(asio::buffer(scratch), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec == asio::error::interrupted) continue;
            ended = ec || n == 0;
        }
        if (ended) {
            st->departure->leave();
            co_return;
        }
    }
}

}  // namespace

ClientWatch::ClientWatch(Connection& conn, asio::any_io_executor strand) : state_(std::make_shared<State>()) {
    asio::co_spawn(strand, watch_client(conn.stream().socket(), state_),
                   asio::bind_cancellation_slot(state_->stop.slot(), asio::detached));
}

ClientWatch::~ClientWatch() {
    state_->departure->close();
    state_->stop.emit(asio::cancellation_type::terminal);
}

const std::shared_ptr<ClientDeparture>& ClientWatch::departure() const { return state_->departure; }

asio::any_io_executor blocking_executor(const ServeOptions& opts) {
    // Every start fills `blocking` with a pool it owns (or the caller's); the
    // server's executor is only a last resort, never a pool nobody joins.
    return opts.blocking ? opts.blocking : opts.executor;
}

}  // namespace vv::helper::detail
