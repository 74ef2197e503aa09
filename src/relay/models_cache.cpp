#include "relay/models_cache.h"

#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/fs.h"
#include "relay/home_files.h"
#include "relay/neighbours.h"
#include "support/atomic_write.h"
#include "support/codex_home.h"

namespace vv::relay {

namespace {

bool has_own_prefix(std::string_view description) {
    std::string_view d = text::trim_start(description);
    return d.starts_with("自定义供应商 ·") || d.starts_with("自定义模型 ·");
}

// The parsed cache, or none when it is missing, unreadable or not JSON.
std::optional<Json> read_cache(const fs::path& path) {
    auto text = read_optional_utf8(path);
    if (!text || !*text) return std::nullopt;
    auto doc = json::parse(**text);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

Status write_cache(const fs::path& path, const Json& doc) {
    auto text = json::to_pretty(doc);
    if (!text) return std::unexpected(std::move(text.error()));
    return models_cache_write_text(path, *text);
}

// Removes the own entries of a models array; true when one was removed.
bool remove_own_entries(Json& models) {
    Json kept = Json::array();
    bool removed = false;
    for (auto& e : models) {
        if (models_cache_is_own_entry(e)) removed = true;
        else kept.push_back(std::move(e));
    }
    models = std::move(kept);
    return removed;
}

// A lenient window: an optional "+" and digits forming a non-zero number.
std::optional<std::uint64_t> lenient_window(std::string_view text) {
    auto n = text::decimal_u64(text::trim(text));
    if (!n || *n == 0) return std::nullopt;
    return n;
}

}  // namespace

bool models_cache_is_own_entry(const Json& entry) {
    if (!entry.is_object()) return false;
    auto d = entry.find("description");
    if (d == entry.end() || !d->is_string() || !has_own_prefix(d->get_ref<const std::string&>())) return false;
    auto p = entry.find("priority");
    if (p == entry.end()) return false;
    if (p->is_number_unsigned()) return p->get<std::uint64_t>() >= 1000;
    if (p->is_number_integer()) return p->get<std::int64_t>() >= 1000;
    return false;
}

void collect_model_slugs(const Json& entries, std::set<std::string>& slugs) {
    if (!entries.is_array()) return;
    for (const auto& e : entries) {
        if (!e.is_object()) continue;
        auto s = e.find("slug");
        if (s != e.end() && s->is_string()) slugs.insert(text::trimmed(s->get_ref<const std::string&>()));
    }
}

std::string models_cache_now_text() {
    using namespace std::chrono;
    const auto t = timefmt::now();
    const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    const auto secs = floor<seconds>(t);
    const auto day = floor<days>(secs);
    const year_month_day ymd(day);
    const hh_mm_ss hms(secs - day);
    long long frac = us % 1000000;
    if (frac < 0) frac += 1000000;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), frac);
}

bool models_cache_is_fresh(const Json& fetched_at) {
    if (!fetched_at.is_string()) return false;
    auto ms = timefmt::parse_rfc3339_ms(fetched_at.get_ref<const std::string&>());
    if (!ms) return false;
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timefmt::now().time_since_epoch()).count();
    const long long age_seconds = (now_ms - *ms) / 1000;  // rounded towards zero
    return age_seconds < kModelsCacheFreshSeconds;
}

bool json_equal_unordered(const Json& a, const Json& b) {
    // Integers compare by value whatever their signedness; 1 and 1.0 differ.
    if (a.is_number_integer() && b.is_number_integer()) {
        if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
        const Json& u = a.is_number_unsigned() ? a : b;
        const Json& s = a.is_number_unsigned() ? b : a;
        return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal_unordered(*it, *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal_unordered(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

Status models_cache_write_text(const fs::path& path, std::string_view text) {
    auto st = support::write_file_atomically(path, text);
    if (!st) return fail(Error(st.error().message()));
    return {};
}

namespace {

// Changes a models cache that exists and holds a list of models, under the
// home's lock; `edit` answers whether there is anything to write.
Status edit_existing_cache(const fs::path& codex_home, const std::function<bool(Json& doc)>& edit) {
    auto lock = lock_codex_home(codex_home);
    const fs::path path = codex_home / kModelsCacheFile;
    auto doc = read_cache(path);
    if (!doc || !doc->is_object()) return {};
    auto models = doc->find("models");
    if (models == doc->end() || !models->is_array()) return {};
    if (!edit(*doc)) return {};
    return write_cache(path, *doc);
}

}  // namespace

Status models_cache_touch(const fs::path& codex_home) {
    return edit_existing_cache(codex_home, [](Json& doc) {
        doc["fetched_at"] = models_cache_now_text();
        return true;
    });
}

Status models_cache_write_profile(const ModelCatalogServices& catalog, const fs::path& codex_home, const settings::RelayProfile& profile,
                                  std::span<const settings::RelayProfile> others,
                                  std::span<const std::string> aggregate_members) {
    auto lock = lock_codex_home(codex_home);
    std::vector<ExtraModelEntry> wanted = catalog.models_cache_profile_entries(profile);
    for (auto& e : catalog.model_catalog_profile_entries(profile, others, aggregate_members)) wanted.push_back(std::move(e));

    const fs::path path = codex_home / kModelsCacheFile;
    auto doc = read_cache(path);
    if (!doc) {
        if (wanted.empty()) return {};
        doc = Json::object();
        (*doc)["fetched_at"] = "";
        (*doc)["etag"] = "";
        (*doc)["client_version"] = "";
        (*doc)["models"] = Json::array();
    }
    if (!doc->is_object()) return {};
    std::optional<Json> before;
    bool fresh = false;
    if (auto it = doc->find("models"); it != doc->end()) before = *it;
    if (auto it = doc->find("fetched_at"); it != doc->end()) fresh = models_cache_is_fresh(*it);
    if (!doc->contains("models")) (*doc)["models"] = Json::array();
    Json& models = (*doc)["models"];
    if (!models.is_array()) return {};

    const bool removed = remove_own_entries(models);
    std::set<std::string> slugs;
    collect_model_slugs(models, slugs);
    std::vector<ExtraModelEntry> added;
    for (auto& e : wanted)
        if (!slugs.count(text::trimmed(e.slug))) added.push_back(std::move(e));
    if (!removed && added.empty()) return {};
    if (!added.empty()) {
        const std::size_t offset = models.size();
        for (auto& e : catalog.model_catalog_template_entries(added, lenient_window(profile.contextWindow), offset))
            models.push_back(std::move(e));
    }
    if (before && fresh && json_equal_unordered(*before, models)) return {};

    (*doc)["fetched_at"] = models_cache_now_text();
    if (auto st = support::codex_home_create(codex_home); !st) return st;
    return write_cache(path, *doc);
}

Status models_cache_restore_official(const fs::path& codex_home) {
    return edit_existing_cache(codex_home, [](Json& doc) { return remove_own_entries(doc["models"]); });
}

std::vector<settings::RelayProfile> relay_other_enabled_profiles(const settings::BackendSettings& settings,
                                                                 std::string_view id) {
    std::vector<settings::RelayProfile> out;
    for (const auto& p : settings.relayProfiles)
        if (p.enabled && p.id != id) out.push_back(p);
    return out;
}

std::vector<std::string> relay_active_aggregate_members(const settings::BackendSettings& settings) {
    std::vector<std::string> out;
    if (auto aggregate = settings::settings_active_aggregate_profile(settings))
        for (const auto& m : aggregate->members) out.push_back(m.relayId);
    return out;
}

Status models_cache_sync_active(const ModelCatalogServices& catalog, const fs::path& codex_home, const settings::BackendSettings& settings) {
    if (settings::settings_effective_selection(settings).is_official()) return models_cache_restore_official(codex_home);
    const settings::RelayProfile active = settings::settings_active_relay_profile(settings);
    const auto others = relay_other_enabled_profiles(settings, active.id);
    return models_cache_write_profile(catalog, codex_home, active, others, relay_active_aggregate_members(settings));
}

}  // namespace vv::relay
