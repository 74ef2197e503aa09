#pragma once
// The model catalogue: the catalogue port behind the bridge's model catalogue
// paths, and the refresh the channel picker runs after it answered its snapshot.
#include <memory>

#include "app/ports.h"
#include "catalog/refresh.h"
#include "channels/catalog_load.h"
#include "service/api_transport.h"

namespace vv::app {

// What the model catalogue of one set of ports is built with: the settings
// store, the API route clients its probe asks the vendor's hosts through, and
// the slot its last document is kept in, which the port and the refresh after
// a snapshot share.
struct CatalogState {
    CatalogState(std::shared_ptr<const settings::Store> store, std::shared_ptr<service::ApiClients> api_clients)
        : settings_store(std::move(store)),
          api_clients(std::move(api_clients)),
          kept(std::make_shared<catalog::ModelCatalogCache>()) {}
    std::shared_ptr<const settings::Store> settings_store;
    std::shared_ptr<service::ApiClients> api_clients;
    std::shared_ptr<catalog::ModelCatalogCache> kept;
};

// Both read the channel picker's catalogue through `picker`, the ports' one.
std::shared_ptr<CatalogPort> make_catalog_port(channels::ChannelCatalog picker, CatalogState state);
// Gives `picker` the refresh its background refresh runs after it answered its snapshot.
void connect_model_sources_refresh(channels::ChannelCatalog picker, CatalogState state);

}  // namespace vv::app
