#pragma once
// The model catalogue's rules for the Codex configuration writer and the
// models-cache writer: installed into the relay area at start-up.
#include <memory>

#include "relay/neighbours.h"

namespace vv::catalog {

std::shared_ptr<const relay::ModelCatalogServices> model_catalog_relay_services();

}  // namespace vv::catalog
