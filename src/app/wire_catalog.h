#pragma once
// The model catalogue: the catalogue port behind the bridge's model catalogue
// paths, and the catalogue's services for the areas below it.
#include <memory>

#include "app/ports.h"

namespace vv::app {

std::shared_ptr<CatalogPort> make_catalog_port();
// The catalogue rules the Codex configuration writer uses, and the refresh the
// channel picker's background refresh runs after it answered its snapshot.
void install_catalog_services();

}  // namespace vv::app
