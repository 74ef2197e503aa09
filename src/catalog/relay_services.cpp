#include "catalog/relay_services.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "catalog/custom.h"
#include "catalog/entries.h"
#include "catalog/lists.h"
#include "common/text.h"
#include "relay/model_suffix.h"
#include "relay/relay_config.h"

namespace vv::catalog {

namespace {

using relay::CatalogEntry;
using relay::ExtraModelEntry;

CatalogEntry to_entry(const CatalogModel& m) {
    return CatalogEntry{m.contextWindow, m.autoCompactTokenLimit, m.slug, m.displayName};
}

CatalogModel to_model(const CatalogEntry& e) {
    return CatalogModel{e.contextWindow, e.autoCompactLimit, e.slug, e.displayName};
}

ExtraModelEntry to_extra(const CustomModelRecord& r) {
    ExtraModelEntry e;
    e.slug = r.slug;
    e.displayName = r.alias.empty() ? r.model : r.alias;
    if (r.contextWindow != 0) e.contextWindow = r.contextWindow;
    e.providerName = r.providerName;
    e.profileId = r.profileId;
    e.model = r.model;
    e.alias = r.alias;
    e.baseUrl = r.baseUrl;
    e.autoCompactLimit = r.autoCompactTokenLimit;
    return e;
}

CustomModelRecord to_record(const ExtraModelEntry& e) {
    CustomModelRecord r;
    r.autoCompactTokenLimit = e.autoCompactLimit;
    r.providerName = e.providerName;
    r.profileId = e.profileId;
    r.model = e.model.empty() ? e.slug : e.model;
    r.alias = e.alias;
    r.baseUrl = e.baseUrl;
    r.slug = e.slug;
    r.contextWindow = e.contextWindow.value_or(0);
    return r;
}

// The entries beside an aggregate's own models: each model its members list,
// once without a member pin (the aggregate serves it, its strategy picks the
// member) unless the aggregate lists it itself, then that model pinned to
// every member that lists it ("m@member", in the aggregate's order), then the
// models of the profiles outside the aggregate, whose slugs give way to all
// of those.
std::vector<CustomModelRecord> aggregate_records(const RelayProfile& aggregate, std::span<const RelayProfile> others,
                                                 std::span<const std::string> member_ids) {
    std::vector<std::string> order;
    for (const std::string& id : member_ids)
        if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
    std::vector<RelayProfile> inside;
    for (const std::string& id : order) {
        auto p = std::find_if(others.begin(), others.end(), [&](const RelayProfile& o) { return o.id == id; });
        if (p != others.end()) inside.push_back(*p);
    }
    std::vector<RelayProfile> outside;
    for (const RelayProfile& p : others)
        if (std::find(order.begin(), order.end(), p.id) == order.end()) outside.push_back(p);

    // Model → its records, one per member, in the aggregate's order.
    std::vector<std::string> models;
    std::map<std::string, std::vector<CustomModelRecord>> listing;
    for (CustomModelRecord& r : model_catalog_custom_records(inside)) {
        const std::string model = text::trimmed(r.model);
        auto& records = listing[model];
        if (records.empty()) models.push_back(model);
        const bool again = std::any_of(records.begin(), records.end(),
                                       [&](const CustomModelRecord& x) { return x.profileId == r.profileId; });
        if (!again) records.push_back(std::move(r));
    }
    std::set<std::string> own;
    for (std::string_view piece : relay::model_list_pieces(aggregate.modelList))
        if (!piece.starts_with('#')) own.insert(relay::model_suffix_parse(piece).base);

    std::vector<CustomModelRecord> out;
    RelayProfile offered = aggregate;  // the slugs the models outside must not take
    for (const std::string& model : models) {
        const std::vector<CustomModelRecord>& records = listing[model];
        if (!own.count(model)) {
            CustomModelRecord r = records.front();
            r.providerName = relay::provider_display_name(aggregate);
            r.profileId = aggregate.id;
            r.baseUrl = text::trimmed(aggregate.baseUrl);
            r.slug = model;
            out.push_back(std::move(r));
        }
        offered.modelList += "\n" + model;
        for (const CustomModelRecord& member : records) {
            CustomModelRecord r = member;
            r.slug = fmt::format("{}@{}", model, text::trimmed(member.profileId));
            offered.modelList += "\n" + r.slug;
            out.push_back(std::move(r));
        }
    }
    for (CustomModelRecord& r : model_catalog_custom_records_for_profile(offered, outside)) out.push_back(std::move(r));
    return out;
}

class Services : public relay::ModelCatalogServices {
public:
    std::vector<CatalogEntry> model_catalog_collect_models(const relay::ModelListEntries& list,
                                                           std::string_view current_model,
                                                           const Json& aliases) const override {
        std::vector<CatalogEntry> out;
        for (const auto& m : catalog::model_catalog_collect_models(list.text, list.windows, current_model, aliases))
            out.push_back(to_entry(m));
        return out;
    }
    std::optional<std::uint64_t> model_catalog_long_context_window(std::string_view model_id,
                                                                   const Json& long_context) const override {
        return catalog::model_catalog_long_context_window(model_id, long_context);
    }
    std::vector<ExtraModelEntry> model_catalog_profile_entries(
        const RelayProfile& p, std::span<const RelayProfile> others,
        std::span<const std::string> aggregate_members) const override {
        std::vector<ExtraModelEntry> out;
        for (const auto& r : aggregate_members.empty() ? model_catalog_custom_records_for_profile(p, others)
                                                       : aggregate_records(p, others, aggregate_members))
            out.push_back(to_extra(r));
        return out;
    }
    std::vector<ExtraModelEntry> models_cache_profile_entries(const RelayProfile& p) const override {
        std::vector<ExtraModelEntry> out;
        for (const auto& r : catalog::models_cache_profile_entries(p)) out.push_back(to_extra(r));
        return out;
    }
    std::string model_catalog_provider_label(const RelayProfile& p, std::string_view,
                                             std::string_view display_name) const override {
        return catalog::model_catalog_provider_label(p, display_name);
    }
    void model_catalog_apply_auto_compact_limits(std::vector<CatalogEntry>& entries, const Json& auto_compact,
                                                 std::optional<std::uint64_t> window,
                                                 std::optional<std::uint64_t> limit) const override {
        std::vector<CatalogModel> models;
        for (const auto& e : entries) models.push_back(to_model(e));
        model_catalog_apply_auto_compact(models, auto_compact, window, limit);
        for (std::size_t i = 0; i < entries.size(); ++i) entries[i].autoCompactLimit = models[i].autoCompactTokenLimit;
    }
    std::string model_catalog_json_from_entries(const std::vector<CatalogEntry>& entries,
                                                std::optional<std::uint64_t> window,
                                                const Json* templ) const override {
        std::vector<CatalogModel> models;
        for (const auto& e : entries) models.push_back(to_model(e));
        return model_catalog_render_entries(models, window, templ);
    }
    std::vector<Json> model_catalog_template_entries(const std::vector<ExtraModelEntry>& extras,
                                                     std::optional<std::uint64_t> window,
                                                     std::size_t priority_offset) const override {
        std::vector<CustomModelRecord> records;
        for (const auto& e : extras) records.push_back(to_record(e));
        return catalog::model_catalog_template_entries(records, window, priority_offset);
    }
    Json builtin_template_model() const override { return model_catalog_bundled_template().value_or(Json::object()); }
};

}  // namespace

std::shared_ptr<const relay::ModelCatalogServices> model_catalog_relay_services() {
    return std::make_shared<const Services>();
}

}  // namespace vv::catalog
