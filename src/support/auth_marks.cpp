#include "support/auth_marks.h"

#include "common/crypto.h"
#include "common/json_reader.h"
#include "platform/fs.h"
#include "support/atomic_write.h"
#include "support/locks.h"
#include "support/paths.h"

namespace vv::support {


namespace {

Result<std::filesystem::path> marks_path() {
    auto dir = app_data_dir();
    if (!dir) return fail(dir.error());
    return *dir / kAuthMarksFileName;
}

std::string key_of(const std::filesystem::path& auth_json) { return auth_json.lexically_normal().string(); }

Json read_marks(const std::filesystem::path& file) {
    auto text = platform::read_file(file);
    if (!text) return Json::object();
    auto doc = json::parse(*text);
    return doc && doc->is_object() ? std::move(*doc) : Json::object();
}

}  // namespace

Status auth_json_mark_written(const std::filesystem::path& auth_json, std::string_view profile_id,
                              std::string_view content) {
    auto file = marks_path();
    if (!file) return fail(file.error());
    auto lock = lock_for_rewrite(*file);
    if (!lock) return fail(lock.error());
    Json marks = read_marks(*file);
    marks[key_of(auth_json)] = Json{{"profileId", std::string(profile_id)}, {"sha256", crypto::sha256_hex(content)}};
    auto text = json::to_pretty(marks);
    if (!text) return fail(text.error());
    return write_file_atomically(*file, *text, platform::FileAccess::UserOnly);
}

bool auth_json_written_for(const std::filesystem::path& auth_json, std::string_view profile_id,
                           std::string_view content) {
    auto file = marks_path();
    if (!file) return false;
    Json marks = read_marks(*file);
    auto mark = marks.find(key_of(auth_json));
    if (mark == marks.end() || !mark->is_object()) return false;
    auto id = mark->find("profileId");
    auto digest = mark->find("sha256");
    return id != mark->end() && digest != mark->end() && id->is_string() && digest->is_string() &&
           *id == profile_id && *digest == crypto::sha256_hex(content);
}

}  // namespace vv::support
