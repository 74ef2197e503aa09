#pragma once
// The JSON value of the translation: objects keep their members in the order
// they were written, as the peers on both sides see them.
#include <nlohmann/json.hpp>

#include "common/json.h"

namespace vv::proxy {

}  // namespace vv::proxy
