#pragma once
// The upstream transport port over the service client's HTTP clients.
#include <memory>

#include "app/ports.h"
#include "service/api_transport.h"

namespace vv::app {

// `clients`: the API route clients the vendor's hosts are reached through.
std::shared_ptr<TransportPort> make_transport_port(std::shared_ptr<service::ApiClients> clients);

}  // namespace vv::app
