#pragma once
// The model catalogue: the catalogue port behind the bridge's model catalogue
// paths, and the refresh the channel picker runs after it answered its snapshot.
#include <memory>

#include "app/ports.h"
#include "channels/catalog_load.h"

namespace vv::app {

// Both read the channel picker's catalogue through `picker`, the process's one,
// and the settings through `store`.
std::shared_ptr<CatalogPort> make_catalog_port(channels::ChannelCatalog picker,
                                               std::shared_ptr<const settings::Store> store);
// Gives `picker` the refresh its background refresh runs after it answered its snapshot.
void connect_model_sources_refresh(channels::ChannelCatalog picker, std::shared_ptr<const settings::Store> store);

}  // namespace vv::app
