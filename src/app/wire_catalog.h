#pragma once
// The model catalogue: the catalogue port behind the bridge's model catalogue
// paths, and the catalogue's services for the areas below it.
#include <memory>

#include "app/ports.h"
#include "channels/catalog_load.h"

namespace vv::app {

// Both read the channel picker's catalogue through `picker`, the process's one.
std::shared_ptr<CatalogPort> make_catalog_port(channels::ChannelCatalog picker);
// The catalogue rules the Codex configuration writer uses, and the refresh the
// channel picker's background refresh runs after it answered its snapshot.
void install_catalog_services(channels::ChannelCatalog picker);

}  // namespace vv::app
