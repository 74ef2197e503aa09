// The documents the model picker receives: a profile's own model list, the
// catalogue document on top of it or of a probe, and the vendor relay's
// document from the channel catalogue.
#include "catalog/documents.h"

#include "channels/options.h"

#include <gtest/gtest.h>

using namespace vv;
using namespace vv::catalog;

namespace {

const fs::path kHome = "/home/u/.codex";

RelayProfile relay_profile(std::string id, std::string list, settings::RelayMode mode = settings::RelayMode::PureApi) {
    RelayProfile p;
    p.id = id;
    p.name = "Relay " + id;
    p.relayMode = mode;
    p.upstreamBaseUrl = "https://" + id + ".example/v1";
    p.baseUrl = "https://" + id + ".example/v1";
    p.modelList = std::move(list);
    return p;
}

RelayProfile vendor(std::string list) {
    RelayProfile p = relay_profile("vandrel", std::move(list), settings::RelayMode::MixedApi);
    p.name = "Vandrel API";
    return p;
}

settings::BackendSettings with(std::vector<RelayProfile> profiles, std::string active,
                               settings::ActiveSelection selection) {
    settings::BackendSettings s = settings::settings_default();
    s.relayProfiles = std::move(profiles);
    s.activeRelayId = active;
    s.vandrelOnboardingCompleted = true;
    settings::settings_set_active_selection(s, selection);
    return s;
}

std::vector<std::string> strings(const Json& a) {
    std::vector<std::string> out;
    for (const auto& v : a) out.push_back(v.is_string() ? v.get<std::string>() : "<" + v.dump() + ">");
    return out;
}

std::vector<std::string> keys(const Json& o) {
    std::vector<std::string> out;
    for (const auto& item : o.items()) out.push_back(item.key());
    return out;
}

Json probe_doc(std::vector<std::string> models) {
    Json d = Json::object();
    d["status"] = models.empty() ? "not_configured" : "ok";
    d["path"] = "p";
    d["model"] = "";
    d["model_provider"] = "fake";
    d["provider_name"] = "fake";
    d["default_model"] = "";
    d["models"] = Json::array();
    for (auto& m : models) d["models"].push_back(m);
    d["model_details"] = Json::array();
    d["sources"] = Json::array({Json{{"id", "config:fake"}}});
    d["responses_api"] = responses_api_record("unknown", "", "");
    return d;
}

}  // namespace

TEST(ProfileDocument, ModelsDefaultsAndTheReviewModel) {
    auto p = relay_profile("r1", "m1, m2");
    p.model = "m3";
    p.contextWindow = "200000";
    Json d = relay_profile_model_list_document(kHome, p);
    EXPECT_EQ(keys(d), (std::vector<std::string>{"status", "path", "model", "model_provider", "provider_name",
                                                 "default_model", "models", "model_details", "sources", "responses_api"}));
    EXPECT_EQ(d["status"], "ok");
    EXPECT_EQ(strings(d["models"]), (std::vector<std::string>{"m3", "m1", "m2"}));
    EXPECT_EQ(d["default_model"], "m3");
    EXPECT_EQ(d["path"], "/home/u/.codex/config.toml");
    EXPECT_EQ(d["model_details"][0]["context_window"], 200000);
    EXPECT_EQ(d["sources"][0]["id"], "relay-profile:r1");
    EXPECT_EQ(d["sources"][0]["models"], 3);

    p.model.clear();
    p.modelList = "m1\ngpt-6-astra";
    EXPECT_EQ(relay_profile_model_list_document(kHome, p)["default_model"], "gpt-6-astra");
    p.contextWindow = "abc";
    EXPECT_EQ(relay_profile_model_list_document(kHome, p)["model_details"][0]["context_window"], 272000);

    auto empty = relay_profile("r0", "");
    Json e = relay_profile_model_list_document(kHome, empty);
    EXPECT_EQ(e["status"], "not_configured");
    EXPECT_EQ(e["default_model"], "");
    EXPECT_EQ(e["sources"][0]["models"], 0);

    auto v = vendor("codex-auto-review\ngpt-5");
    for (const char* model : {"codex-auto-review", "Code Review Codex Auto Review"}) {
        v.model = model;
        Json vd = relay_profile_model_list_document(kHome, v);
        EXPECT_EQ(vd["model"], "") << model;
        EXPECT_EQ(vd["model_details"][0]["display_name"].get<std::string>().rfind("Vandrel / ", 0), 0u);
    }
    v.model = "Codex-Auto-Review";
    EXPECT_EQ(relay_profile_model_list_document(kHome, v)["model"], "Codex-Auto-Review");
    auto r = relay_profile("r", "codex-auto-review");
    r.model = "codex-auto-review";
    EXPECT_EQ(relay_profile_model_list_document(kHome, r)["model"], "codex-auto-review");
}

TEST(CatalogueDocument, ProfileListOrProbeList) {
    auto active = relay_profile("r1", "");
    auto s = with({active}, "r1", settings::ActiveSelection::relay("r1"));
    Json live = model_catalog_refresh_result(probe_doc({"u1", "u2"}), kHome, s, active);
    EXPECT_EQ(live["refresh_status"], "live");
    EXPECT_EQ(live["refresh_source"], "upstream_models_api");
    EXPECT_EQ(strings(live["models"]), (std::vector<std::string>{"u1", "u2"}));
    EXPECT_EQ(live["sources"][0]["id"], "config:fake");

    active.modelList = "own";
    s = with({active}, "r1", settings::ActiveSelection::relay("r1"));
    Json own = model_catalog_refresh_result(probe_doc({"u1"}), kHome, s, active);
    EXPECT_EQ(own["refresh_status"], "profile");
    EXPECT_EQ(own["refresh_message"], kProfileListMessage);
    EXPECT_EQ(strings(own["models"]), (std::vector<std::string>{"own"}));
    EXPECT_EQ(own["sources"].size(), 2u);
    Json with_message = probe_doc({});
    with_message["message"] = "";
    EXPECT_EQ(model_catalog_refresh_result(with_message, kHome, s, active)["refresh_message"], "");

    // The profile's own document passed in as the base lists its source once.
    Json base = relay_profile_model_list_document(kHome, active);
    Json again = model_catalog_refresh_result(base, kHome, s, active);
    EXPECT_EQ(again["sources"].size(), 1u);

    Json nothing = model_catalog_refresh_result(probe_doc({}), kHome, with({relay_profile("r1", "")}, "r1",
                                                settings::ActiveSelection::relay("r1")), relay_profile("r1", ""));
    EXPECT_FALSE(nothing.contains("refresh_status"));
}

TEST(CatalogueDocument, OtherRelaysHiddenModelsAndOrder) {
    auto active = relay_profile("act", "a1\na2");
    active.hiddenModels = "  u-hidden [1m]";
    auto second = relay_profile("r2", "x1");
    auto third = relay_profile("r3", "y1");
    third.hiddenModels = "zz";
    auto s = with({second, active, third}, "act", settings::ActiveSelection::relay("act"));
    Json d = model_catalog_refresh_result(probe_doc({"u1"}), kHome, s, active);
    // Own models sort with the active profile (position 1), r2's first, r3's last.
    EXPECT_EQ(strings(d["models"]), (std::vector<std::string>{"x1", "a1", "a2", "y1"}));
    EXPECT_EQ(strings(d["hidden_model_names"]), (std::vector<std::string>{"u-hidden", "zz"}));
    EXPECT_EQ(strings(d["custom_provider_labels"]), (std::vector<std::string>{"Relay act", "Relay r2", "Relay r3"}));
    EXPECT_EQ(d["model_display_names"]["x1"], "Relay r2 / x1");
    EXPECT_EQ(d["custom_models_enabled"], true);
    ASSERT_TRUE(d["other_relay_models"].is_array());
    EXPECT_EQ(d["other_relay_models"].size(), 4u);  // x1, y1, then the active profile's own a1, a2
    EXPECT_EQ(d["other_relay_models"][0]["display_name"], "Relay r2/x1");
    EXPECT_EQ(d["other_relay_models"][2]["provider_id"], "act");
    EXPECT_EQ(keys(d).back(), "custom_provider_labels");
}

TEST(CatalogueDocument, ProbedModelsSortByTheRelayTheyNameOrTheActiveOne) {
    auto active = relay_profile("act", "");
    active.hiddenModels = "  u-hidden [1m]";
    auto second = relay_profile("r2", "x1");
    auto third = relay_profile("r3", "y1");
    auto s = with({second, third, active}, "act", settings::ActiveSelection::relay("act"));
    Json d = model_catalog_refresh_result(probe_doc({"stray", "up@r3", "u-hidden", "x9@r2"}), kHome, s, active);
    EXPECT_EQ(strings(d["models"]), (std::vector<std::string>{"x9@r2", "x1", "up@r3", "y1", "stray"}));
    // Details of the probed models are missing: their order is left alone.
    EXPECT_EQ(d["model_details"].size(), 2u);
    EXPECT_EQ(d["model_details"][0]["slug"], "x1");
}

TEST(CatalogueDocument, OfficialSelectionStripsRelayModels) {
    auto p = relay_profile("r1", "m");
    auto s = with({p}, "r1", settings::ActiveSelection::official_live());
    Json base = probe_doc({"gpt-5", "m"});
    base["model_details"] = Json::array({Json{{"slug", "m"}, {"display_name", "Relay r1 / m"}},
                                         Json{{"slug", "gpt-5"}, {"display_name", "GPT-5"}}});
    Json d = model_catalog_refresh_result(base, kHome, s, p);
    EXPECT_EQ(strings(d["models"]), (std::vector<std::string>{"gpt-5"}));
    EXPECT_EQ(d["model_display_names"], Json::object());
    EXPECT_EQ(d["custom_models_enabled"], false);
    EXPECT_EQ(d["hidden_model_names"], Json::array());
    EXPECT_FALSE(d.contains("other_relay_models"));
    EXPECT_FALSE(d.contains("refresh_status"));
}

TEST(VendorDocument, MergedFromTheChannelCatalogue) {
    auto v = vendor("gpt-b[200k]\ngpt-a\ngone\ngpt-a");
    v.model = "gone";
    auto other = relay_profile("r2", "x1");
    auto second_vendor = relay_profile("v2", "vv");
    second_vendor.upstreamBaseUrl = "https://elsewhere.example";
    second_vendor.name = "Vandrel API";
    auto s = with({v, other, second_vendor}, "vandrel", settings::ActiveSelection::relay("vandrel"));
    Json catalog = Json::parse(R"({
        "items": [
            {"model": "gpt-a", "route_key": "", "routed_model": "gpt-a", "default": true, "context_window": 400000},
            {"model": "gpt-b", "route_key": "c2", "routed_model": "c2/gpt-b", "default": false},
            {"model": "gpt-c", "route_key": "c3", "routed_model": "c3/gpt-c", "default": true},
            {"model": "claude-x", "route_key": "", "routed_model": "claude-x", "default": true}
        ],
        "catalog_version": 7
    })");
    Json d = model_catalog_merge_channel_catalog(kHome, s, v, catalog);
    EXPECT_EQ(strings(d["vandrel_models"]), (std::vector<std::string>{"gpt-b", "gpt-a", "c2/gpt-b", "gpt-c", "claude-x"}));
    EXPECT_EQ(d["status"], "ok");
    EXPECT_EQ(d["model"], "");  // not offered by the catalogue
    EXPECT_EQ(d["sources"].size(), 1u);
    EXPECT_EQ(d["sources"][0]["models"], 5);
    EXPECT_EQ(strings(d["hidden_model_names"]), (std::vector<std::string>{"gone"}));
    EXPECT_EQ(d["catalog_version"], 7);
    EXPECT_TRUE(d["generated_at"].is_null());
    EXPECT_EQ(d["refresh_status"], "live");
    EXPECT_EQ(d["refresh_message"], kVendorCatalogMessage);
    EXPECT_EQ(d["channel_catalog"]["status"], "ok");
    // Other relays' models, but no second vendor relay's.
    EXPECT_EQ(d["other_relay_models"].size(), 1u);
    EXPECT_EQ(d["other_relay_models"][0]["id"], "x1@r2");
    EXPECT_EQ(strings(d["models"]).back(), "x1@r2");
    // Windows from the catalogue: gpt-a's own, claude's long context.
    const auto& details = d["model_details"];
    for (const auto& detail : details) {
        if (detail["slug"] == "gpt-a") {
            EXPECT_EQ(detail["context_window"], 400000);
        }
        if (detail["slug"] == "claude-x") {
            EXPECT_EQ(detail["context_window"], 1000000);
        }
    }

    // An empty catalogue (a failed load) still gives the whole document.
    Json failed = model_catalog_merge_channel_catalog(kHome, s, v, Json::object());
    EXPECT_EQ(failed["vandrel_models"], Json::array());
    EXPECT_EQ(failed["sources"][0]["models"], 0);
    EXPECT_EQ(strings(failed["hidden_model_names"]), (std::vector<std::string>{"gone", "gpt-b", "gpt-a"}));
}

TEST(VendorDocument, HiddenRowsOfThePicker) {
    auto v = vendor("");
    v.hiddenModels = "gpt-b";
    v.hiddenChannels = " c3 ";
    Json catalog = Json::parse(R"({"items": [
        {"model": "gpt-a", "route_key": "c1", "routed_model": "c1/gpt-a"},
        {"model": "gpt-b", "route_key": "c2", "routed_model": "c2/gpt-b"},
        {"model": "gpt-c", "route_key": "c3", "routed_model": "c3/gpt-c"},
        {"model": 5, "route_key": "c4"}], "extra": true})");
    Json options = channels::channel_picker_build_options(catalog, v);
    EXPECT_EQ(options["items"].size(), 2u);
    EXPECT_EQ(options["extra"], true);
    EXPECT_EQ(channels::channel_catalog_default_models(options), (std::vector<std::string>{"gpt-a", "c1/gpt-a"}));
    EXPECT_EQ(channels::channel_picker_build_options(Json::array(), v)["items"], Json::array());
}
