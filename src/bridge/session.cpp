#include "bridge/session.h"

#include <array>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "async/spawn.h"
#include "async/timer.h"
#include "bridge/answers.h"
#include "common/json_reader.h"
#include "support/event_log.h"

namespace vv::bridge {

namespace {

struct ReadPath {
    std::string_view path;
    std::chrono::seconds limit;
};

constexpr std::array<ReadPath, 7> kReadPaths = {{
    {"/composer-stats", std::chrono::seconds(6)},
    {"/thread-usage-history", std::chrono::seconds(8)},
    {"/composer-gateway-stats", std::chrono::seconds(8)},
    {"/channel-picker/stats", std::chrono::seconds(15)},
    {"/channel-picker/options", std::chrono::seconds(45)},
    {"/codex-model-catalog", std::chrono::seconds(45)},
    {"/codex-model-catalog/refresh", std::chrono::seconds(45)},
}};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The request of a parsed payload: a missing payload member is an empty
// object, a present null stays null; a path that is not a text is "".
std::optional<BridgeRequest> request_of(Json value) {
    if (!value.is_object()) return std::nullopt;
    auto id = value.find("id");
    if (id == value.end() || !id->is_string()) return std::nullopt;
    BridgeRequest r;
    r.id = id->get<std::string>();
    if (auto p = value.find("path"); p != value.end() && p->is_string()) r.path = p->get<std::string>();
    if (auto p = value.find("payload"); p != value.end())
        r.payload = std::move(*p);
    else
        r.payload = Json::object();
    return r;
}

// Answers a handler's outcome: a result resolves, a failure rejects with its
// own message.
Task<Status> answer(std::shared_ptr<devtools::PageChannel> page, std::string id, Result<Json> outcome) {
    if (outcome) {
        auto op = bridge_resolve(std::move(page), std::move(id), std::move(*outcome));
        co_return co_await std::move(op);
    }
    auto op = bridge_reject(std::move(page), std::move(id), outcome.error().message());
    co_return co_await std::move(op);
}

}  // namespace

std::optional<std::chrono::seconds> bridge_read_limit(std::string_view path) {
    for (const auto& r : kReadPaths)
        if (r.path == path) return r.limit;
    return std::nullopt;
}

std::optional<std::string> bridge_scan_request_id(std::string_view t) {
    std::size_t i = t.find("\"id\"");
    if (i == std::string_view::npos) return std::nullopt;
    i += 4;
    while (i < t.size() && blank(t[i])) ++i;
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    ++i;
    while (i < t.size() && blank(t[i])) ++i;
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    ++i;
    std::string id;
    while (i < t.size()) {
        char c = t[i++];
        if (c == '"') return id;
        if (c == '\\') {
            if (i >= t.size()) return std::nullopt;
            c = t[i++];
        }
        id.push_back(c);
    }
    return std::nullopt;
}

PageBridgeSession::PageBridgeSession(BridgeRequestHandler handler, double read_limit_scale)
    : handler_(std::move(handler)), scale_(read_limit_scale) {
    idle_->set();
}

std::size_t PageBridgeSession::calls_in_flight_for_tests() const {
    std::lock_guard lock(m_);
    return flights_.size();
}

std::uint64_t PageBridgeSession::begin_flight(const std::string& request_id, std::shared_ptr<devtools::PageChannel> page) {
    std::lock_guard lock(m_);
    if (flights_.empty()) idle_ = std::make_shared<async::Event>();
    std::uint64_t n = next_flight_++;
    flights_.emplace(n, Flight{request_id, std::move(page)});
    return n;
}

bool PageBridgeSession::claim_flight(std::uint64_t flight) {
    std::lock_guard lock(m_);
    auto it = flights_.find(flight);
    if (it == flights_.end() || it->second.answering) return false;
    it->second.answering = true;
    return true;
}

Task<void> PageBridgeSession::answer_flight(std::uint64_t flight, std::shared_ptr<devtools::PageChannel> page,
                                            std::string request_id, Result<Json> outcome) {
    if (ended_->is_set() || !claim_flight(flight)) co_return;
    auto sent = co_await answer(std::move(page), std::move(request_id), std::move(outcome));
    std::shared_ptr<async::Event> idle;
    {
        std::lock_guard lock(m_);
        flights_.erase(flight);
        if (!sent && !broken_) broken_ = sent.error();
        if (flights_.empty()) idle = idle_;
    }
    if (idle) idle->set();
}

void PageBridgeSession::on_session_end(std::string reason) {
    if (ended_->is_set()) return;
    ended_->set();
    std::shared_ptr<async::Event> idle;
    {
        std::lock_guard lock(m_);
        flights_.clear();
        in_order_.clear();
        idle = idle_;
    }
    idle->set();
    Json fields = Json::object();
    fields["reason"] = std::move(reason);
    fields["pending_reads"] = pending_.load();
    (void)support::log_event("bridge.session_ended", fields);
}

Task<void> PageBridgeSession::settle(std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::shared_ptr<async::Event> idle;
    {
        std::lock_guard lock(m_);
        idle = idle_;
    }
    auto waited = co_await (idle->wait() || async::sleep_for(limit));
    if (waited.index() == 0) co_return;
    // What is still running gets its answer now; its own, should it come
    // later, is not sent again.
    std::vector<Flight> left;
    {
        std::lock_guard lock(m_);
        for (auto it = flights_.begin(); it != flights_.end();) {
            if (it->second.answering) {
                ++it;
                continue;
            }
            left.push_back(std::move(it->second));
            it = flights_.erase(it);
        }
        in_order_.clear();
    }
    for (auto& f : left) {
        auto op = bridge_reject(f.page, f.request_id, std::string(kSettledMessage));
        (void)co_await std::move(op);
    }
    (void)support::log_event("bridge.session_settled", Json{{"answered_unfinished", left.size()}});
}

Task<Status> PageBridgeSession::on_binding_call(devtools::BindingCall call, std::shared_ptr<devtools::PageChannel> page) {
    if (!handler_ || ended_->is_set()) co_return Status{};
    {
        std::lock_guard lock(m_);
        if (broken_) co_return std::unexpected(*broken_);
    }
    auto parsed = json::parse(call.payload);
    if (!parsed) {
        auto id = bridge_scan_request_id(call.payload);
        if (!id) co_return Status{};
        auto op = bridge_reject(page, std::move(*id), fmt::format("failed to parse bridge payload: {}", parsed.error().message()));
        co_return co_await std::move(op);
    }
    auto request = request_of(std::move(*parsed));
    if (!request) co_return Status{};

    if (auto limit = bridge_read_limit(request->path)) {
        if (pending_.load() >= kMaxPendingBridgeReads) {
            auto op = bridge_reject(page, std::move(request->id), "too many pending bridge reads");
            co_return co_await std::move(op);
        }
        ++pending_;
        auto scaled = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*limit * scale_);
        std::uint64_t flight = begin_flight(request->id, page);
        async::spawn("bridge-read", run_read(shared_from_this(), flight, std::move(page), std::move(*request), scaled));
        co_return Status{};
    }

    std::uint64_t flight = begin_flight(request->id, page);
    bool start_worker = false;
    {
        std::lock_guard lock(m_);
        if (request->path == kStatusPath && status_running_ < kMaxConcurrentStatusCalls) {
            ++status_running_;
        } else {
            in_order_.push_back(Queued{flight, std::move(*request), std::move(page)});
            start_worker = !std::exchange(in_order_running_, true);
            request.reset();
        }
    }
    if (request) {
        async::spawn("bridge-status", run_status(shared_from_this(), flight, std::move(page), std::move(*request)));
    } else if (start_worker) {
        async::spawn("bridge-in-order", run_in_order(shared_from_this()));
    }
    co_return Status{};
}

Task<void> PageBridgeSession::run_read(std::shared_ptr<PageBridgeSession> self, std::uint64_t flight,
                                       std::shared_ptr<devtools::PageChannel> page, BridgeRequest request,
                                       std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The read counts as pending until its answer has been sent.
    struct Done {
        std::atomic<std::size_t>& n;
        ~Done() { --n; }
    };
    Done done{self->pending_};
    auto ended = self->ended_;
    // The handler is cancelled at its current wait when the limit passes or
    // the session ends; an answer already being sent is never cut short.
    auto op = self->handler_(request.path, std::move(request.payload));
    auto raced = co_await (std::move(op) || async::sleep_for(limit) || ended->wait());
    Result<Json> outcome;
    switch (raced.index()) {
        case 0: outcome = std::move(std::get<0>(raced)); break;
        case 1: outcome = std::unexpected(Error("bridge read timed out")); break;
        default: co_return;
    }
    co_await self->answer_flight(flight, std::move(page), std::move(request.id), std::move(outcome));
}

Task<void> PageBridgeSession::run_status(std::shared_ptr<PageBridgeSession> self, std::uint64_t flight,
                                         std::shared_ptr<devtools::PageChannel> page, BridgeRequest request) {
    using namespace boost::asio::experimental::awaitable_operators;
    struct Done {
        PageBridgeSession& s;
        ~Done() {
            std::lock_guard lock(s.m_);
            --s.status_running_;
        }
    };
    Done done{*self};
    auto ended = self->ended_;
    auto op = self->handler_(request.path, std::move(request.payload));
    auto raced = co_await (std::move(op) || ended->wait());
    if (raced.index() == 1) co_return;
    co_await self->answer_flight(flight, std::move(page), std::move(request.id), std::move(std::get<0>(raced)));
}

// The in-order lane: one call at a time, in arrival order, until the queue is
// empty; the next call handed over starts the lane again.
Task<void> PageBridgeSession::run_in_order(std::shared_ptr<PageBridgeSession> self) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ended = self->ended_;
    while (true) {
        Queued next;
        {
            std::lock_guard lock(self->m_);
            if (self->in_order_.empty() || ended->is_set()) {
                self->in_order_running_ = false;
                co_return;
            }
            next = std::move(self->in_order_.front());
            self->in_order_.pop_front();
        }
        auto op = self->handler_(next.request.path, std::move(next.request.payload));
        auto raced = co_await (std::move(op) || ended->wait());
        if (raced.index() == 1) continue;  // the session went away meanwhile
        co_await self->answer_flight(next.flight, std::move(next.page), std::move(next.request.id),
                                     std::move(std::get<0>(raced)));
    }
}

devtools::BridgeSessionFactory bridge_session_factory(BridgeRequestHandler handler) {
    return [handler = std::move(handler)](const devtools::PageInfo&) -> std::shared_ptr<devtools::BridgeSession> {
        return std::make_shared<PageBridgeSession>(handler);
    };
}

}  // namespace vv::bridge
