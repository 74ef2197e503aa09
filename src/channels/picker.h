#pragma once
// The two uses of the channel catalogue that answer callers directly: the
// picker's options document (page bridge and helper endpoint) and the channel
// choice for one model request to the vendor relay (protocol proxy).
#include <filesystem>
#include <optional>
#include <string>

#include "async/task.h"
#include "channels/catalog_load.h"
#include "settings/settings.h"

namespace vv::channels {

// The catalogue of the calling client (snapshot allowed), without what the
// active vendor relay profile hides, with `status` "ok".
async::Task<CatalogResult<Json>> channel_picker_options(ChannelCatalog catalog, settings::BackendSettings settings,
                                                        std::filesystem::path codex_home,
                                                        std::optional<std::string> target_app_path, bool force);

// The model one request to the vendor relay carries upstream: none keeps the
// requested model, a text replaces it, an error refuses the request (for
// example "该模型没有可用默认渠道，请先选择渠道"). Nothing is loaded while the
// vendor onboarding is not completed, nor while the active relay profile is
// not the vendor relay (an aggregate member): the request then goes as it is.
async::Task<CatalogResult<std::optional<std::string>>> channel_picker_resolve_route(
    ChannelCatalog catalog, settings::BackendSettings settings, settings::RelayProfile relay,
    std::string requested_model, std::filesystem::path codex_home, std::optional<std::string> target_app_path);

}  // namespace vv::channels
