// Timings of the model catalogue's hot paths, for bench/README.md:
//   vvtool_catalog_bench [profiles] [models per profile] [upstream ids]
// (1) the page catalogue built from the active profile's list with the other
// profiles' models, (2) a repeated unforced request answered from the result
// cache, (3) the model ids of an upstream answer (JSON parse and extraction),
// (4) the active profile's Codex catalogue file as the configuration writer
// builds it. Prints the median of several runs of each.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "catalog/probe.h"
#include "catalog/refresh.h"
#include "catalog/relay_services.h"
#include "relay/model_catalog_files.h"
#include "relay/models_cache.h"
#include "testlib/settings_store.h"

using namespace vv;
using Clock = std::chrono::steady_clock;

template <class F>
double median_us(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto a = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

int main(int argc, char** argv) {
    const int profiles = argc > 1 ? std::atoi(argv[1]) : 20;
    const int models = argc > 2 ? std::atoi(argv[2]) : 200;
    const int ids = argc > 3 ? std::atoi(argv[3]) : 50000;
    const auto rules = catalog::model_catalog_relay_services();

    const auto dir = std::filesystem::temp_directory_path() / ("vv-catalog-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "codex");
    settings::BackendSettings s = settings::settings_default();
    s.relayProfiles.clear();
    for (int p = 0; p < profiles; ++p) {
        settings::RelayProfile r;
        r.id = "relay-" + std::to_string(p);
        r.name = "Relay " + std::to_string(p);
        r.relayMode = settings::RelayMode::PureApi;
        r.upstreamBaseUrl = "https://relay" + std::to_string(p) + ".example/v1";
        r.baseUrl = r.upstreamBaseUrl;
        for (int m = 0; m < models; ++m) r.modelList += "model-" + std::to_string(p % 4) + "-" + std::to_string(m) + "[128k]\n";
        r.hiddenModels = "model-0-1";
        s.relayProfiles.push_back(std::move(r));
    }
    s.activeRelayId = "relay-0";
    settings::settings_set_active_selection(s, settings::ActiveSelection::relay("relay-0"));

    async::Runtime rt{async::RuntimeOptions{.workers = 2, .blocking_threads = 1}};
    const auto store = testlib::relay_rules_store();
    auto services = std::make_shared<catalog::RefreshServices>(
        catalog::RefreshServices::standard(std::make_shared<service::ApiClients>()));
    auto kept = std::make_shared<catalog::ModelCatalogCache>();
    services->sync_model_catalog = nullptr;
    auto refresh = [&](bool force) {
        catalog::ModelCatalogContext ctx(store, kept);
        ctx.settings = s;
        ctx.codex_home = dir / "codex";
        ctx.settings_path = dir / "settings.json";
        return rt.block_on_for_tests(catalog::refresh_model_sources(std::move(ctx), force, true, services));
    };
    std::size_t listed = 0;
    const double build = median_us(7, [&] { listed = refresh(true)["models"].size(); });
    refresh(false);
    const double hit = median_us(51, [&] { (void)refresh(false); });

    std::string body = "{\"object\":\"list\",\"data\":[";
    for (int i = 0; i < ids; ++i) body += (i ? "," : "") + std::string("{\"id\":\"vendor/model-") + std::to_string(i) + "\",\"object\":\"model\",\"owned_by\":\"relay\"}";
    body += "]}";
    std::size_t found = 0;
    const double extract = median_us(7, [&] { found = catalog::upstream_model_ids_from_json(Json::parse(body)).size(); });

    const auto others = relay::relay_other_enabled_profiles(s, "relay-0");
    std::size_t entries = 0;
    const double file = median_us(7, [&] {
        auto c = relay::relay_config_build_model_catalog(*rules, s.relayProfiles[0], others, std::nullopt);
        entries = c && *c ? (**c)["models"].size() : 0;
    });

    std::printf("profiles %d x models %d: page catalogue of %zu models built in %.0f us, cache hit %.0f us\n", profiles,
                models, listed, build, hit);
    std::printf("upstream answer of %d ids (%zu bytes): parsed and extracted (%zu ids) in %.0f us\n", ids, body.size(), found,
                extract);
    std::printf("Codex catalogue file of %zu entries built in %.0f us\n", entries, file);
    std::filesystem::remove_all(dir);
    return 0;
}
