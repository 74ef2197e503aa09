#pragma once
// The upstream transport port over the service client's HTTP clients.
#include <memory>

#include "app/ports.h"

namespace vv::app {

std::shared_ptr<TransportPort> make_transport_port();

}  // namespace vv::app
