#include "relay/neighbours.h"

#include "common/json_reader.h"

namespace vv::relay {

Json profile_map_object(std::string_view text) {
    auto v = json::parse(text);
    if (v && v->is_object()) return std::move(*v);
    return Json::object();
}

}  // namespace vv::relay
