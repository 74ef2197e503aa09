#pragma once
// The API route the user chose for the vendor's hosts: api-route.json in the
// data directory, {"routeId": "..."}, written by the manager program and only
// read here. Without the file the route is the direct one, "default". Which
// other ids name a route is the vendor service's knowledge (the built-in
// routes of service/api_transport.h); this is the file alone, so that the
// relay configuration (whether the maker's relay in direct mode goes through
// the helper) and the vendor service read one choice the same way.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vv::support {

inline constexpr std::string_view kDefaultApiRouteId = "default";

// The id the file at `path` holds; "default" when there is no file.
// "API 线路设置读取失败" when it cannot be read, "API 线路设置无效" (with the
// reason as cause) when it holds no such record.
Result<std::string> api_route_file_read(const std::filesystem::path& path);
// The data directory's file. Every upstream request asks for it: the file
// (nearly always missing) is read again only when it changed.
Result<std::string> saved_api_route_id();

}  // namespace vv::support
