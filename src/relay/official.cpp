#include "relay/official.h"

#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "platform/fs.h"
#include "relay/codex_writer.h"
#include "relay/home_files.h"
#include "relay/models_cache.h"
#include "relay/provider_tables.h"
#include "relay/relay_config.h"
#include "support/codex_home.h"

namespace vv::relay {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBuiltinIds[] = {"openai", "ollama", "lmstudio", "amazon-bedrock", "amazon-bedrock-runtime"};

bool builtin(std::string_view id) {
    for (auto b : kBuiltinIds)
        if (b == id) return true;
    return false;
}

}  // namespace

Result<OfficialConfig> relay_config_render_official_config(const fs::path& codex_home,
                                                           const std::optional<std::string>& auth_text) {
    OfficialConfig out;
    if (auth_text && !text::is_blank(*auth_text)) {
        out.auth_text = *auth_text;
    } else {
        auto live = read_optional_utf8(codex_home / "auth.json");
        if (!live) return std::unexpected(std::move(live.error()));
        if (*live) {
            auto doc = json::parse(**live);
            if (doc && doc->is_object() && doc->contains("OPENAI_API_KEY")) {
                doc->erase("OPENAI_API_KEY");
                auto compact = json::to_compact(*doc);
                if (!compact) return std::unexpected(std::move(compact.error()));
                out.auth_text = std::move(*compact);
            }
        }
    }

    std::string config;
    if (auto live = read_optional_utf8(codex_home / "config.toml"); live && *live) config = std::move(**live);
    auto normalized = relay_config_normalize_provider_tables(config);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    auto doc = relay_config_parse_document(*normalized);
    if (!doc) return std::unexpected(std::move(doc.error()));

    std::vector<std::string> own = {"custom", "vandrel", "VerorirOveruz", "Tarnwick"};
    if (auto selected = relay_config_model_provider(*doc); selected && !builtin(*selected)) own.push_back(*selected);
    if (toml_is_table_like(doc->kind({std::string(kModelProvidersKey)}))) {
        for (const std::string& id : own) {
            if (!doc->contains({std::string(kModelProvidersKey), id})) continue;
            if (auto st = relay_config_put_dormant_provider_table(*doc, id, true); !st)
                return std::unexpected(std::move(st.error()));
        }
    }
    std::string text = doc->print();
    for (const char* key : {"OPENAI_API_KEY", "model_provider", "model_catalog_json", "base_url", "openai_base_url"})
        text = toml::remove_top_level_key(text, key);
    out.config_text = std::move(text);
    return out;
}

Status relay_config_apply_official(const fs::path& codex_home, const std::optional<std::string>& auth_text,
                                   const ComputerUseServices* computer_use) {
    auto lock = lock_codex_home(codex_home);
    if (auto st = support::codex_home_create(codex_home); !st) return st;
    auto rendered = relay_config_render_official_config(codex_home, auth_text);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    auto written =
        relay_config_write_codex_files(codex_home, rendered->config_text, rendered->auth_text, computer_use, false);
    if (!written) return std::unexpected(std::move(written.error()));
    (void)models_cache_restore_official(codex_home);
    return {};
}

}  // namespace vv::relay
