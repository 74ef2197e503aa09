#include "channels/snapshot.h"

#include <fmt/format.h>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/fs.h"
#include "support/atomic_write.h"
#include "support/event_log.h"
#include "support/paths.h"

namespace vv::channels {

namespace {

// Why the text is not a snapshot, or none when it is one.
std::optional<std::string> malformed(const Json& doc) {
    if (!doc.is_object()) return "not a JSON object";
    auto scope = doc.find("scope");
    if (scope == doc.end() || !scope->is_string()) return "no text scope";
    auto catalog = doc.find("catalog");
    if (catalog == doc.end() || !catalog->is_object()) return "no catalog object";
    auto items = catalog->find("items");
    if (items == catalog->end() || !items->is_array()) return "no items array";
    for (const Json& item : *items)
        if (!item.is_object() || !item.contains("model")) return "an item without model";
    return std::nullopt;
}

void set_aside(const std::filesystem::path& path, std::string_view reason) {
    std::filesystem::path target = path;
    target += ".bad-" + timefmt::format_file_stamp_local(timefmt::now());
    if (!platform::rename_path(path, target)) return;
    (void)support::log_event("channel_catalog.disk_snapshot_set_aside",
                             Json{{"path", platform::display(path)},
                                           {"movedTo", platform::display(target)},
                                           {"reason", std::string(reason)}});
}

}  // namespace

Result<std::filesystem::path> channel_catalog_cache_path() {
    auto dir = support::app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / kCatalogSnapshotName;
}

std::optional<Json> channel_catalog_cache_read(const std::filesystem::path& path, std::string_view scope) {
    if (!platform::exists(path)) return std::nullopt;
    auto bytes = platform::read_file(path);
    if (!bytes) return std::nullopt;  // unreadable now, perhaps not later: left alone
    if (!text::is_valid_utf8(*bytes)) {
        set_aside(path, "not UTF-8");
        return std::nullopt;
    }
    auto doc = json::parse(*bytes);
    if (!doc) {
        set_aside(path, doc.error().message());
        return std::nullopt;
    }
    if (auto why = malformed(*doc)) {
        set_aside(path, *why);
        return std::nullopt;
    }
    if ((*doc)["scope"].get_ref<const std::string&>() != scope) return std::nullopt;
    return std::move((*doc)["catalog"]);
}

Status channel_catalog_cache_write(const std::filesystem::path& path, std::string_view scope, const Json& catalog) {
    Json doc = Json::object();
    doc["scope"] = std::string(scope);
    doc["catalog"] = catalog;
    auto text = json::to_compact(doc);
    if (!text) return fail(fmt::format("渠道目录快照无法写出：{}", text.error().message()));
    // The scope holds a digest of the access token: readable by the user only.
    return support::write_file_atomically(path, *text, support::FileAccess::UserOnly);
}

}  // namespace vv::channels
