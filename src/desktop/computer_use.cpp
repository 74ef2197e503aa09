#include "desktop/computer_use.h"

#include <fmt/format.h>

#include "common/json.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "relay/provider_tables.h"
#include "support/atomic_write.h"
#include "support/conversions.h"
#include "toml/document.h"

namespace vv::desktop {

namespace {

constexpr std::string_view kMarketplaceName = "vandrel-vivaze";
const toml::Path kGuardTable = {"vandrel_vivaze", "computer_use_guard"};

std::string marketplace_text() {
    const std::pair<std::string, std::string> plugins[] = {
        {"browser", "Engineering"}, {"chrome", "Productivity"}, {"computer-use", "Productivity"}, {"latex", "Research"}};
    Json doc = Json::object();
    doc["name"] = kMarketplaceName;
    doc["plugins"] = support::marketplace_plugin_entries(plugins);
    return doc.dump(2);
}

}  // namespace

std::optional<fs::path> computer_use_runtime_locate(const fs::path& codex_home) {
    auto packages = support::computer_use_runtime_packages(codex_home / "computer-use" / "runtimes");
    if (packages.empty()) return std::nullopt;
    // .../<version>/bin/node_modules/@oai/sky/package.json
    return packages.back().parent_path().parent_path().parent_path().parent_path().parent_path();
}

fs::path computer_use_marketplace_dir(const fs::path& codex_home) { return codex_home / "vandrel-vivaze-plugins"; }

Result<std::optional<fs::path>> computer_use_bundled_marketplace_write(const fs::path& codex_home) {
    const fs::path dir = computer_use_marketplace_dir(codex_home);
    const fs::path file = dir / "marketplace.json";
    const std::string text = marketplace_text();
    if (auto current = platform::read_file(file); current && *current == text) return std::optional<fs::path>(dir);
    if (auto st = platform::create_directories(dir); !st)
        return std::unexpected(std::move(st.error()).context("failed to prepare the computer-use plugin folder"));
    if (auto st = support::write_file_atomically(file, text); !st)
        return std::unexpected(std::move(st.error()).context("failed to prepare the computer-use plugin folder"));
    return std::optional<fs::path>(dir);
}

Result<std::string> computer_use_config_apply(std::string_view config_text, const std::optional<fs::path>& runtime,
                                              const std::optional<fs::path>& plugin_dir) {
    auto doc = relay::relay_config_parse_document(config_text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto set_or_remove = [&](const char* key, const std::optional<fs::path>& value) -> Status {
        toml::Path at = kGuardTable;
        at.push_back(key);
        if (!value) {
            doc->remove(at);
            return {};
        }
        return doc->set(at, toml::Value::string(value->string()));
    };
    if (auto st = set_or_remove("marketplace", plugin_dir); !st) return std::unexpected(std::move(st.error()));
    if (auto st = set_or_remove("runtime", runtime); !st) return std::unexpected(std::move(st.error()));
    if (doc->keys(kGuardTable).empty()) doc->remove(kGuardTable);
    if (doc->keys({kGuardTable.front()}).empty()) doc->remove({kGuardTable.front()});
    return relay::relay_config_document_text(*doc);
}

Result<ComputerUseArtifacts> computer_use_artifacts_resolve(const fs::path& codex_home) {
    if (codex_home.empty()) return fail("the Codex home is unknown");
    return ComputerUseArtifacts{codex_home, computer_use_runtime_locate(codex_home),
                                computer_use_marketplace_dir(codex_home)};
}

Result<bool> computer_use_guard_check(const ComputerUseArtifacts& artifacts) {
    if (platform::is_regular_file(artifacts.marketplace_dir / "marketplace.json")) return false;
    auto written = computer_use_bundled_marketplace_write(artifacts.codex_home);
    if (!written) return std::unexpected(std::move(written.error()));
    return true;
}

}  // namespace vv::desktop
