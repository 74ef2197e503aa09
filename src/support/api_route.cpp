#include "support/api_route.h"

#include <cerrno>

#include "common/json_reader.h"
#include "platform/fs.h"
#include "support/file_cache.h"
#include "support/paths.h"

namespace vv::support {

Result<std::string> api_route_file_read(const std::filesystem::path& path) {
    auto text = platform::read_file(path);
    if (!text) {
        if (text.error().first_os_code() == ENOENT) return std::string(kDefaultApiRouteId);
        return fail("API 线路设置读取失败");
    }
    std::string route_id;
    static constexpr json::Field fields[] = {{"routeId", true}};
    auto doc = json::parse_keeping_duplicates(*text);
    Status st = doc ? json::read_record(*doc, "Selection", fields,
                                        [&](std::size_t, const Json& v) { return json::read_value(v, route_id); })
                    : Status(std::unexpected(doc.error()));
    if (!st) return fail(std::move(st.error()).context("API 线路设置无效"));
    return route_id;
}

Result<std::string> saved_api_route_id() {
    auto dir = app_data_dir();
    if (!dir) return fail("API 线路设置读取失败");
    // Keyed by the file: a process whose data directory moves (tests) reads the new one.
    static FileCache<std::string> cache(4);
    const std::filesystem::path path = *dir / "api-route.json";
    auto route = cache.get(path, [&] { return api_route_file_read(path); });
    if (!route) return std::unexpected(std::move(route.error()));
    return **route;
}

}  // namespace vv::support
