#include "relay/render.h"
#include "support/auth_marks.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/fs.h"
#include "relay/codex_writer.h"
#include "relay/common_config.h"
#include "relay/home_files.h"
#include "relay/model_catalog_files.h"
#include "relay/model_suffix.h"
#include "relay/neighbours.h"
#include "relay/provider_tables.h"
#include "relay/relay_config.h"
#include "support/codex_home.h"

namespace vv::relay {

namespace fs = std::filesystem;
using settings::RelayMode;
using settings::RelayProtocol;
using toml::Value;

namespace {

const std::string kMp(kModelProvidersKey);

// The model written into config.toml: the live model when the profile lists
// it, else the configured one when listed, else the profile's default.
std::string choose_model(const std::optional<fs::path>& codex_home, const settings::RelayProfile& p) {
    const std::string configured = relay_profile_model(p);
    const std::vector<std::string> ids = relay_profile_model_ids(p);
    auto listed = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    if (codex_home) {
        auto live = read_optional_utf8(*codex_home / "config.toml");
        if (live) {
            if (auto current = relay_config_top_level_string(live->value_or(std::string()), "model")) {
                std::string base = model_suffix_parse(*current).base;
                if (listed(base)) return base;
            }
        }
    }
    std::string configured_base = text::trimmed(model_suffix_parse(configured).base);
    if (!configured_base.empty() && listed(configured_base)) return configured;
    if (auto def = relay_profile_default_model(p)) return *def;
    return configured;
}

Status set_if(toml::Document& doc, const toml::Path& path, const Value& v) { return doc.set(path, v); }

}  // namespace

Result<std::string> relay_config_render_profile_config(const std::optional<fs::path>& codex_home,
                                                       const settings::RelayProfile& p, std::uint16_t helper_port) {
    auto normalized = relay_config_normalize_provider_tables(p.configContents);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    auto parsed = relay_config_parse_document(*normalized);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    toml::Document& doc = *parsed;

    const std::string id = relay_config_provider_id(doc);
    if (auto st = set_if(doc, {"model_provider"}, Value::string(id)); !st) return std::unexpected(std::move(st.error()));

    const std::string model = text::trimmed(model_suffix_parse(choose_model(codex_home, p)).base);
    if (!model.empty())
        if (auto st = set_if(doc, {"model"}, Value::string(model)); !st) return std::unexpected(std::move(st.error()));

    const std::string key = text::trimmed(relay_profile_effective_api_key(p));
    doc.remove({std::string(kChatBaseUrlKey)});

    if (toml_is_table_like(doc.kind({kMp})))
        for (const std::string& other : doc.keys({kMp}))
            if (other != id) doc.remove({kMp, other});
    if (auto st = relay_config_provider_table(doc, id); !st) return std::unexpected(std::move(st.error()));

    const toml::Path table{kMp, id};
    auto at = [&](const char* k) {
        toml::Path path = table;
        path.push_back(k);
        return path;
    };
    auto blank_or_missing = [&](const char* k) {
        auto v = doc.get_string(at(k));
        return !v || text::is_blank(*v);
    };
    if (blank_or_missing("name"))
        if (auto st = set_if(doc, at("name"), Value::string(id)); !st) return std::unexpected(std::move(st.error()));
    if (blank_or_missing("wire_api"))
        if (auto st = set_if(doc, at("wire_api"), Value::string("responses")); !st)
            return std::unexpected(std::move(st.error()));
    if (!doc.get_bool(at("requires_openai_auth")))
        if (auto st = set_if(doc, at("requires_openai_auth"), Value::boolean(true)); !st)
            return std::unexpected(std::move(st.error()));

    const std::string base_url = relay_profile_codex_base_url(p, helper_port);
    if (!text::is_blank(base_url))
        if (auto st = set_if(doc, at("base_url"), Value::string(text::trimmed(base_url))); !st)
            return std::unexpected(std::move(st.error()));

    if (p.relayMode == RelayMode::PureApi) {
        doc.remove(at("experimental_bearer_token"));
    } else if (!key.empty()) {
        if (auto st = set_if(doc, at("experimental_bearer_token"), Value::string(key)); !st)
            return std::unexpected(std::move(st.error()));
    }

    return relay_config_hoist_provider_table(relay_config_ensure_trailing_newline(doc.print()));
}

std::string relay_config_hoist_provider_table(std::string_view text) {
    const std::vector<std::string_view> lines = text::split_lines(text);
    auto starts = [&](std::size_t i, std::string_view prefix) {
        return text::trim_start(lines[i]).starts_with(prefix);
    };
    auto unchanged = [&] { return relay_config_ensure_trailing_newline(text); };
    std::size_t provider = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (starts(i, "[model_providers.") && text::trim_start(lines[i]).size() > 16) {
            provider = i;
            break;
        }
    if (provider == lines.size()) return unchanged();
    std::size_t section_end = provider + 1;
    while (section_end < lines.size() && !starts(section_end, "[")) ++section_end;
    std::size_t profiles = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (starts(i, "[profiles.")) {
            profiles = i;
            break;
        }
    if (profiles == lines.size() || profiles > provider) return unchanged();
    std::vector<std::string_view> out;
    out.insert(out.end(), lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(profiles));
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(provider),
               lines.begin() + static_cast<std::ptrdiff_t>(section_end));
    if (!text::is_blank(lines[section_end - 1])) out.push_back("");
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(profiles),
               lines.begin() + static_cast<std::ptrdiff_t>(provider));
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(section_end), lines.end());
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) joined += '\n';
        joined += out[i];
    }
    return joined + "\n";
}

Result<std::string> relay_config_profile_auth_text(const fs::path& codex_home, std::string_view auth_contents) {
    std::string text;
    if (!text::is_blank(auth_contents)) {
        text = std::string(auth_contents);
    } else {
        auto live = read_optional_file(codex_home / "auth.json");
        if (!live) return std::unexpected(std::move(live.error()));
        text = live->value_or(std::string());
    }
    return relay_config_sanitize_auth_json(text);
}

namespace {

// A relay profile's configuration must say where its key goes: a provider
// table without `base_url` makes Codex send the key to its own default
// endpoint, which the user never pointed it at. Only an official profile
// means that endpoint.
Status relay_config_check_provider_address(const settings::RelayProfile& p, std::string_view config) {
    if (p.relayMode != RelayMode::PureApi && p.relayMode != RelayMode::MixedApi) return {};
    auto doc = relay_config_parse_document(config);
    if (!doc) return std::unexpected(std::move(doc.error()));
    const std::string id = relay_config_model_provider(*doc).value_or("");
    auto url = doc->get_string({kMp, id, "base_url"});
    if (!id.empty() && url && !text::is_blank(*url)) return {};
    return fail(fmt::format("供应商「{}」没有填写 API 地址，未写入 Codex 配置（否则 Codex 会把它的 Key 发往默认地址）。请先填写该供应商的 API 地址。",
                            provider_display_name(p)));
}

}  // namespace

Result<std::string> relay_config_render_profile_pipeline(const ModelCatalogServices& catalog, const fs::path& codex_home,
                                                         const settings::RelayProfile& p,
                                                         std::string_view common,
                                                         std::span<const settings::RelayProfile> others,
                                                         std::uint16_t helper_port,
                                                         std::span<const std::string> aggregate_members) {
    std::string common_part;
    if (p.useCommonConfig) {
        auto prepared = relay_config_prepare_common_config(common, p);
        if (!prepared) return prepared;
        common_part = std::move(*prepared);
    }
    auto config = relay_config_render_profile_config(codex_home, p, helper_port);
    if (!config) return config;
    config = relay_config_merge_common_config(*config, common_part);
    if (!config) return config;
    config = relay_config_apply_context_selection(codex_home, *config, common);
    if (!config) return config;
    config = relay_config_apply_context_keys(*config, p.contextWindow, p.autoCompactLimit);
    if (!config) return config;
    if (auto st = relay_config_check_provider_address(p, *config); !st) return std::unexpected(std::move(st.error()));
    return relay_config_apply_model_catalog(catalog, codex_home, p, *config, others, aggregate_members);
}

Result<std::pair<std::string, std::string>> relay_config_render_profile_files(
    const ModelCatalogServices& catalog, const fs::path& codex_home, const settings::RelayProfile& p,
    std::string_view common, std::span<const settings::RelayProfile> others, std::uint16_t helper_port,
    std::span<const std::string> aggregate_members) {
    auto config = relay_config_render_profile_pipeline(catalog, codex_home, p, common, others, helper_port,
                                                       aggregate_members);
    if (!config) return std::unexpected(std::move(config.error()));
    std::string auth;
    if (p.relayMode == RelayMode::PureApi) {
        auth = p.authContents;
    } else {
        auto text = relay_config_profile_auth_text(codex_home, p.authContents);
        if (!text) return std::unexpected(std::move(text.error()));
        auth = std::move(*text);
    }
    return std::pair{std::move(*config), std::move(auth)};
}

Status relay_config_write_rendered_config(const fs::path& codex_home, std::string_view config) {
    if (config.starts_with("\xEF\xBB\xBF")) config.remove_prefix(3);
    if (text::is_blank(config)) return fail("config.toml 内容不能为空");
    if (auto st = support::codex_home_create(codex_home); !st) return st;
    auto written = relay_config_write_codex_files(codex_home, config, std::nullopt, nullptr, true);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

Status relay_config_write_rendered_files(const fs::path& codex_home, std::string_view config, const std::string& auth,
                                         const ComputerUseServices* computer_use) {
    if (text::is_blank(config)) return fail("config.toml 内容不能为空");
    auto normalized = relay_config_normalize_provider_tables(config);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    if (auto st = support::codex_home_create(codex_home); !st) return st;
    auto written = relay_config_write_codex_files(codex_home, *normalized, auth, computer_use, true);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

Status relay_config_apply_relay_profile(const ModelCatalogServices& catalog, const fs::path& codex_home,
                                        const settings::RelayProfile& p, std::string_view common,
                                        std::span<const settings::RelayProfile> others, std::uint16_t helper_port,
                                        std::span<const std::string> aggregate_members) {
    auto lock = lock_codex_home(codex_home);
    auto config = relay_config_render_profile_pipeline(catalog, codex_home, p, common, others, helper_port,
                                                       aggregate_members);
    if (!config) return std::unexpected(std::move(config.error()));
    return relay_config_write_rendered_config(codex_home, *config);
}

Status relay_config_apply_relay_profile_with_auth(const ModelCatalogServices& catalog, const fs::path& codex_home,
                                                  const settings::RelayProfile& p, std::string_view common,
                                                  std::span<const settings::RelayProfile> others,
                                                  const ComputerUseServices* computer_use, std::uint16_t helper_port,
                                                  std::span<const std::string> aggregate_members) {
    auto lock = lock_codex_home(codex_home);
    auto files = relay_config_render_profile_files(catalog, codex_home, p, common, others, helper_port,
                                                   aggregate_members);
    if (!files) return std::unexpected(std::move(files.error()));
    // A pure-API profile with a blank auth text leaves auth.json as it is:
    // writing that text would replace the live login with nothing.
    if (p.relayMode == RelayMode::PureApi && text::is_blank(p.authContents)) {
        if (text::is_blank(files->first)) return fail("config.toml 内容不能为空");
        auto normalized = relay_config_normalize_provider_tables(files->first);
        if (!normalized) return std::unexpected(std::move(normalized.error()));
        if (auto st = support::codex_home_create(codex_home); !st) return st;
        auto written = relay_config_write_codex_files(codex_home, *normalized, std::nullopt, computer_use, true);
        if (!written) return std::unexpected(std::move(written.error()));
        return {};
    }
    if (auto st = relay_config_write_rendered_files(codex_home, files->first, files->second, computer_use); !st)
        return st;
    // Remembered so that the proxy may use this file's key for this profile alone.
    if (!text::is_blank(files->second))
        if (auto written = platform::read_file(codex_home / "auth.json"))
            (void)support::auth_json_mark_written(codex_home / "auth.json", p.id, *written);
    return {};
}

}  // namespace vv::relay
