#pragma once
// The model catalogue's own rules, for suites that run the Codex
// configuration writer or the proxy's model routes on the real catalogue
// (the suite links the catalogue area).
#include <memory>

#include "catalog/relay_services.h"
#include "relay/neighbours.h"

namespace vv::testlib {

inline std::shared_ptr<const relay::ModelCatalogServices> catalog_rules_shared() {
    return catalog::model_catalog_relay_services();
}

inline const relay::ModelCatalogServices& catalog_rules() {
    static const std::shared_ptr<const relay::ModelCatalogServices> rules = catalog_rules_shared();
    return *rules;
}

}  // namespace vv::testlib
