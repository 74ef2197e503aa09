#pragma once
// The settings as the helper sees them: loaded afresh for each request, with
// the served client profile's selection applied, and the local service inputs
// that /backend/status reports.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper/services.h"
#include "settings/store.h"

namespace vv::helper {

// settings.json, or the defaults when it cannot be read; for a client profile,
// the selection of the stored profile for the same app (else the profile's
// own) replaces the document's.
settings::BackendSettings settings_for_client(const settings::Store& store, const std::optional<ClientPaths>& paths);

// The failure text of the active relay's upstream configuration for that Codex
// home, none when usable.
using UpstreamCheck =
    std::function<std::optional<std::string>(const settings::BackendSettings&, const std::filesystem::path&)>;

// The status inputs from the settings, read through `store`. The upstream
// check is the protocol proxy's; without one no configuration problem is
// reported.
class SettingsStatusSource : public StatusSource {
public:
    explicit SettingsStatusSource(std::shared_ptr<const settings::Store> store, UpstreamCheck check = {})
        : store_(std::move(store)), check_(std::move(check)) {}
    LocalServiceInputs inputs(const std::optional<ClientPaths>& paths) override;
    std::uint16_t default_helper_port() override;

private:
    std::shared_ptr<const settings::Store> store_;
    UpstreamCheck check_;
};

}  // namespace vv::helper
