#include "channels/catalog_load.h"

#include <atomic>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/event.h"
#include "async/mutex.h"
#include "async/spawn.h"
#include "async/timer.h"
#include "channels/context.h"
#include "common/crypto.h"
#include "channels/scope.h"
#include "channels/snapshot.h"
#include "common/json.h"
#include "service/client_bootstrap.h"
#include "service/client_bootstrap_requests.h"
#include "support/credentials.h"
#include "support/event_log.h"
#include "support/paths.h"

namespace vv::channels {

namespace {

using Clock = std::chrono::steady_clock;

// The catalogue is held immutable and shared: a load hands out the same value
// without copying it, and nothing can change it afterwards.
using Shared = std::shared_ptr<const Json>;

struct Entry {
    std::string scope;
    Clock::time_point loaded_at;
    Shared catalog;
};

// One live fetch, shared by every load of its scope that arrives while it runs.
struct Flight {
    std::string scope;
    bool force = false;
    std::uint64_t generation = 0;
    async::Event done;
    std::optional<CatalogResult<Shared>> result;  // written before `done` is set
};

// One online key choice (bootstrap request and store), shared by the first
// loads that need it at the same time.
struct KeyFlight {
    std::string key;  // service address, token digest, settings file
    async::Event done;
    std::optional<Result<std::uint64_t>> result;  // written before `done` is set
};

struct Inner {
    std::optional<Entry> entry;
    std::uint64_t generation = 0;
    std::shared_ptr<Flight> flight;  // the newest live fetch while it runs
};

// Everything a live fetch needs, owned by its task.
struct LiveInputs {
    LiveInputs() = default;
    service::ChannelCatalogFetch fetch;
    std::string scope;
    std::string service_base_url;
    std::filesystem::path settings_path;
    std::filesystem::path snapshot_path;
    std::filesystem::path credentials_path;
    std::filesystem::path codex_home;
    std::optional<std::string> target;
};

Result<std::string> session_token_or_empty(const std::filesystem::path& store) {
    auto token = support::credentials_session_token(store, support::credentials_desktop_session_key());
    if (!token) return std::unexpected(token.error());
    return token->value_or(std::string());
}

}  // namespace

struct ChannelCatalog::State {
    State(std::shared_ptr<const settings::Store> s, std::shared_ptr<service::ApiClients> c, ChannelCatalogOptions o)
        : store(std::move(s)), api_clients(std::move(c)), options(std::move(o)) {}
    const std::shared_ptr<const settings::Store> store;
    const std::shared_ptr<service::ApiClients> api_clients;
    ChannelCatalogOptions options;
    async::AsyncMutexed<Inner> inner;
    std::atomic<bool> refreshing{false};
    mutable std::mutex hook_m;
    ModelSourcesRefresh model_sources_refresh;
    std::mutex key_m;
    std::shared_ptr<KeyFlight> key_flight;  // the key choice while it runs

    Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }
    bool fresh(const Inner& in, const std::string& scope) const {
        return in.entry && in.entry->scope == scope && now() - in.entry->loaded_at < options.memory_reuse;
    }
};

namespace {

// The live fetch with its re-check and store; sets the flight's result.
async::Task<void> run_flight(std::shared_ptr<ChannelCatalog::State> st, std::shared_ptr<Flight> flight,
                             LiveInputs in) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Whatever ends this task (a panic included), the waiters are released.
    struct Release {
        std::shared_ptr<Flight> f;
        ~Release() {
            if (!f->result) f->result = std::unexpected(CatalogError::failed(Error("模型目录请求意外中止")));
            f->done.set();
        }
    } release{flight};

    auto fetch = service::channel_catalog_gateway_fetch(st->api_clients, in.fetch);
    auto raced = co_await (std::move(fetch) || async::sleep_for(st->options.live_limit));
    if (raced.index() == 1) {
        flight->result = std::unexpected(CatalogError::failed(Error(kLiveTimeoutText)));
        co_return;
    }
    auto answer = std::move(std::get<0>(raced));
    if (!answer) {
        flight->result = std::unexpected(CatalogError::failed(std::move(answer.error())));
        co_return;
    }
    Shared fetched = std::make_shared<const Json>(std::move(*answer));

    // The context may have changed while the network was asked.
    auto again = channel_picker_client_profile_settings(*st->store, in.settings_path, in.target);
    if (!again) {
        flight->result = std::unexpected(CatalogError::failed(std::move(again.error())));
        co_return;
    }
    std::string token;
    if (!again->vandrelCustomApiKeyId) {
        auto t = session_token_or_empty(in.credentials_path);
        if (!t) {
            flight->result = std::unexpected(CatalogError::failed(std::move(t.error())));
            co_return;
        }
        token = std::move(*t);
    }
    if (channel_catalog_scope(*again, in.service_base_url, token, in.codex_home) != in.scope) {
        flight->result = std::unexpected(CatalogError::scope_changed());
        co_return;
    }

    {
        auto locked = co_await st->inner.lock();
        if (locked->generation != flight->generation) {
            flight->result = std::unexpected(CatalogError::superseded());
            co_return;
        }
        locked->entry = Entry{in.scope, st->now(), fetched};
    }
    (void)channel_catalog_cache_write(in.snapshot_path, in.scope, *fetched);
    flight->result = std::move(fetched);
}

async::Task<void> run_key_choice(std::shared_ptr<KeyFlight> flight, std::shared_ptr<const settings::Store> store,
                                 std::string base, std::string token, std::filesystem::path settings_path,
                                 std::chrono::steady_clock::duration limit) {
    struct Release {
        std::shared_ptr<KeyFlight> f;
        ~Release() {
            if (!f->result) f->result = std::unexpected(Error(kKeyListFailed));
            f->done.set();
        }
    } release{flight};
    auto choose = channel_picker_choose_online_key(std::move(store), std::move(base), std::move(token),
                                                   std::move(settings_path), limit);
    flight->result = co_await std::move(choose);
}

async::Task<Result<std::uint64_t>> shared_key_choice(std::shared_ptr<ChannelCatalog::State> st, std::string base,
                                                     std::string token, std::filesystem::path settings_path) {
    const std::string key = base + "\n" + crypto::sha256_hex(token) + "\n" + settings_path.string();
    std::shared_ptr<KeyFlight> flight;
    bool lead = false;
    {
        std::lock_guard lock(st->key_m);
        if (st->key_flight && !st->key_flight->done.is_set() && st->key_flight->key == key) {
            flight = st->key_flight;
        } else {
            flight = std::make_shared<KeyFlight>();
            flight->key = key;
            st->key_flight = flight;
            lead = true;
        }
    }
    if (lead)
        async::spawn("channel-key-choice", run_key_choice(flight, st->store, std::move(base), std::move(token),
                                                          std::move(settings_path), st->options.bootstrap_limit));
    co_await flight->done.wait();
    co_return *flight->result;
}

}  // namespace

ChannelCatalog::ChannelCatalog(std::shared_ptr<const settings::Store> store,
                               std::shared_ptr<service::ApiClients> api_clients, ChannelCatalogOptions options)
    : state_(std::make_shared<State>(std::move(store), std::move(api_clients), std::move(options))) {}

void ChannelCatalog::set_model_sources_refresh(ModelSourcesRefresh refresh) {
    std::lock_guard lock(state_->hook_m);
    state_->model_sources_refresh = std::move(refresh);
}

bool ChannelCatalog::background_refresh_running() const { return state_->refreshing.load(); }

bool ChannelCatalog::spawn_background_refresh(settings::BackendSettings settings, std::filesystem::path codex_home,
                                              std::optional<std::string> target) {
    bool expected = false;
    if (!state_->refreshing.compare_exchange_strong(expected, true)) return false;
    ChannelCatalog self(state_);
    async::spawn("channel-catalog-refresh", [self, settings, codex_home, target]() mutable -> async::Task<void> {
        struct Clear {
            std::shared_ptr<State> st;
            ~Clear() { st->refreshing.store(false, std::memory_order_release); }
        } clear{self.state_};
        // The catalogue first, directly: this refills memory and snapshot
        // whatever the model-source refresh decides to load.
        CatalogLoadRequest request;
        request.settings = settings;
        request.codex_home = codex_home;
        request.target_app_path = target;
        auto loaded = co_await self.load(std::move(request));
        std::string status = loaded                                              ? "ok"
                             : loaded.error().kind == CatalogErrorKind::Failed ? "failed"
                                                                               : "superseded";
        ModelSourcesRefresh hook;
        {
            std::lock_guard lock(self.state_->hook_m);
            hook = self.state_->model_sources_refresh;
        }
        if (hook) {
            auto refresh = hook(self, settings, codex_home, target);
            auto doc = co_await std::move(refresh);
            if (!doc)
                status = "failed";
            else if (doc->is_object() && doc->contains("status") && (*doc)["status"].is_string())
                status = (*doc)["status"].get<std::string>();
            else
                status = "unknown";
        }
        (void)support::log_event("channel_catalog.disk_snapshot_background_refresh", Json{{"status", status}});
    });
    return true;
}

async::Task<CatalogResult<Json>> ChannelCatalog::load(CatalogLoadRequest request) {
    auto op = load_shared(std::move(request));
    auto shared = co_await std::move(op);
    if (!shared) co_return std::unexpected(std::move(shared.error()));
    co_return **shared;
}

namespace {

// What one load is about: the files it reads and writes, the request's
// settings with the key id the fetch uses, and the scope they give.
struct LoadIdentity {
    std::filesystem::path settings_path;
    std::filesystem::path store;
    std::filesystem::path snapshot_path;
    settings::BackendSettings local;
    settings::RelayProfile relay;
    std::string base;
    std::string token;
    std::string scope;
};

// Refuses a load that is not for the vendor's relay or has no login; without
// a key id of its own the online key is chosen first (one choice shared by
// the loads that need it at the same time).
async::Task<CatalogResult<LoadIdentity>> load_identity(std::shared_ptr<ChannelCatalog::State> st,
                                                      settings::BackendSettings local,
                                                      std::filesystem::path codex_home) {
    auto failed = [](Error e) { return std::unexpected(CatalogError::failed(std::move(e))); };
    LoadIdentity id;
    auto settings_path = support::settings_file_path();
    if (!settings_path) co_return failed(settings_path.error());
    id.settings_path = std::move(*settings_path);
    auto store = support::credentials_file_path();
    if (!store) co_return failed(store.error());
    id.store = std::move(*store);
    auto snapshot_path = channel_catalog_cache_path();
    if (!snapshot_path) co_return failed(snapshot_path.error());
    id.snapshot_path = std::move(*snapshot_path);

    // The vendor's key and token go to the vendor's gateway only.
    id.relay = settings::settings_active_relay_profile(local);
    if (!settings::is_vandrel_relay_profile(id.relay)) co_return failed(Error(kNotVandrel));

    id.base = service::client_bootstrap_service_base_url(*st->store);
    if (auto url = service::client_bootstrap_parse_service_url(id.base); !url) co_return failed(url.error());

    if (local.vandrelCustomApiKeyId) {
        local.vandrelApiKeyId.reset();
    } else {
        auto t = support::credentials_session_token(id.store, support::credentials_desktop_session_key());
        if (!t) co_return failed(t.error());
        if (!*t) co_return failed(Error(kLoginNeeded).as_user_refusal());
        id.token = std::move(**t);
        if (!local.vandrelApiKeyId) {
            auto choose = shared_key_choice(st, id.base, id.token, id.settings_path);
            auto chosen = co_await std::move(choose);
            if (!chosen) co_return failed(chosen.error());
            local.vandrelApiKeyId = *chosen;
        }
    }
    id.scope = channel_catalog_scope(local, id.base, id.token, codex_home);
    id.local = std::move(local);
    co_return id;
}

bool overtaken(const Flight& f) {
    return !*f.result && f.result->error().kind == CatalogErrorKind::RequestSuperseded;
}

// After `flight` ended overtaken: the newer fetches of the scope, waited for
// one after the other, all within one live limit from now. A newer fetch of
// another scope means the account, key or relay changed meanwhile.
async::Task<CatalogResult<Shared>> follow_newer_flights(std::shared_ptr<ChannelCatalog::State> st,
                                                        std::shared_ptr<Flight> flight, std::string scope) {
    using namespace boost::asio::experimental::awaitable_operators;
    const Clock::time_point deadline = Clock::now() + st->options.live_limit;
    while (overtaken(*flight)) {
        std::shared_ptr<Flight> newer;
        {
            auto locked = co_await st->inner.lock();
            newer = locked->flight;
        }
        if (!newer || newer == flight) co_return *flight->result;
        if (newer->scope != scope) co_return std::unexpected(CatalogError::scope_changed());
        flight = std::move(newer);
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            co_return std::unexpected(CatalogError::failed(Error(kLiveTimeoutText)));
        auto raced = co_await (flight->done.wait() || async::sleep_for(left));
        if (raced.index() == 1) co_return std::unexpected(CatalogError::failed(Error(kLiveTimeoutText)));
    }
    co_return *flight->result;
}

LiveInputs live_inputs(const LoadIdentity& id, const CatalogLoadRequest& request) {
    LiveInputs in;
    in.fetch.use_local_key = id.local.vandrelCustomApiKeyId.has_value();
    in.fetch.vendor_relay = id.relay;
    in.fetch.settings = id.local;
    in.fetch.credentials_path = id.store;
    in.fetch.codex_home = request.codex_home;
    in.fetch.refresh = request.force;
    in.fetch.service_base_url = id.base;
    in.fetch.access_token = id.token;
    in.fetch.online_api_key_id = id.local.vandrelApiKeyId;
    in.scope = id.scope;
    in.service_base_url = id.base;
    in.settings_path = id.settings_path;
    in.snapshot_path = id.snapshot_path;
    in.credentials_path = id.store;
    in.codex_home = request.codex_home;
    in.target = request.target_app_path;
    return in;
}

}  // namespace

async::Task<CatalogResult<std::shared_ptr<const Json>>> ChannelCatalog::load_shared(CatalogLoadRequest request) {
    auto st = state_;
    auto identify = load_identity(st, settings::backend_settings_clone(request.settings), request.codex_home);
    auto identity = co_await std::move(identify);
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    const std::string& scope = identity->scope;

    // A saved snapshot answers at once when memory has nothing fresh; one
    // background refresh then brings memory and snapshot up to date.
    if (request.allow_snapshot && !request.force) {
        bool fresh = false;
        {
            auto locked = co_await st->inner.lock();
            fresh = st->fresh(*locked, scope);
        }
        if (!fresh) {
            if (auto snap = channel_catalog_cache_read(identity->snapshot_path, scope)) {
                spawn_background_refresh(identity->local, request.codex_home, request.target_app_path);
                (void)support::log_event("channel_catalog.disk_snapshot_served");
                co_return std::make_shared<const Json>(std::move(*snap));
            }
        }
    }

    // Memory, else the live fetch of this scope already running, else a new one.
    std::shared_ptr<Flight> flight;
    bool lead = false;
    {
        auto locked = co_await st->inner.lock();
        if (!request.force && st->fresh(*locked, scope)) co_return locked->entry->catalog;
        auto& running = locked->flight;
        if (running && !running->done.is_set() && running->scope == scope && (running->force || !request.force)) {
            flight = running;
        } else {
            flight = std::make_shared<Flight>();
            flight->scope = scope;
            flight->force = request.force;
            flight->generation = ++locked->generation;
            running = flight;
            lead = true;
        }
    }
    if (lead) async::spawn("channel-catalog-fetch", run_flight(st, flight, live_inputs(*identity, request)));
    co_await flight->done.wait();
    if (!request.follow_newer) co_return *flight->result;
    auto follow = follow_newer_flights(st, std::move(flight), scope);
    co_return co_await std::move(follow);
}

}  // namespace vv::channels
