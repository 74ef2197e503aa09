#pragma once
// The model catalogue's rules for the Codex configuration writer, the
// models-cache writer and the proxy's model routes: the composition root
// hands them to each; the catalogue's own refresh uses them too.
#include <memory>

#include "relay/neighbours.h"

namespace vv::catalog {

std::shared_ptr<const relay::ModelCatalogServices> model_catalog_relay_services();

}  // namespace vv::catalog
