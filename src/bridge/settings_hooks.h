#pragma once
// The one implementation of the settings hooks, over the settings file. A
// launcher started for one Codex installation (a chosen client profile) reads
// and writes the selection in that profile, never in the global fields.
//
// What the page may change is checked before anything is written: the Codex
// app path must name an existing Codex program file, the console service
// address must be https (or http to a loopback host), and a masked secret
// sent back keeps the stored secret.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bridge/hooks.h"
#include "settings/store.h"

namespace vv::bridge {

namespace fs = std::filesystem;

class CoreSettingsHooks final : public SettingsHooks {
public:
    // `store`: what settings.json is read, patched and written through.
    CoreSettingsHooks(std::shared_ptr<const settings::Store> store, fs::path settings_path,
                      std::optional<fs::path> codex_app_path, std::optional<std::string> client_profile_app_path)
        : store(std::move(store)),
          settings_path(std::move(settings_path)),
          codex_app_path(std::move(codex_app_path)),
          client_profile_app_path(std::move(client_profile_app_path)) {}

    const std::shared_ptr<const settings::Store> store;
    const fs::path settings_path;
    const std::optional<fs::path> codex_app_path;
    const std::optional<std::string> client_profile_app_path;

    Task<Result<settings::BackendSettings>> get_settings() const override;
    Task<Result<settings::BackendSettings>> set_settings(Json patch) const override;
    Task<std::string> codex_app_version() const override;

    // The record with the chosen profile's selection in the global fields.
    Result<settings::BackendSettings> apply_client_profile(settings::BackendSettings s) const;
    Result<settings::BackendSettings> read() const;
    Result<settings::BackendSettings> write(Json patch) const;
};

inline constexpr const char* kProfileMissingOnRead = "目标 Codex 客户端 Profile 不存在，拒绝使用全局选择";
inline constexpr const char* kProfileMissingOnWrite = "目标 Codex 客户端 Profile 不存在，拒绝写入全局选择";

// The checks of a page patch: none of the listed keys may carry a value the
// launcher would not accept from the page.
Status settings_patch_check(const Json& patch);

}  // namespace vv::bridge
