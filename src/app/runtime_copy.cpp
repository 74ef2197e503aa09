#include "app/runtime_copy.h"

#include <cerrno>

#include "app/names.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "support/paths.h"

namespace vv::app {

namespace {

Status compare_existing(const fs::path& target, std::string_view bytes) {
    auto existing = platform::read_file(target);
    if (!existing) return fail(existing.error());
    if (*existing != bytes) return fail("后台版本缓存校验失败");
    return {};
}

}  // namespace

Status runtime_file_write_verified(const fs::path& target, std::string_view bytes) {
    if (platform::entry_kind(target)) return compare_existing(target, bytes);
    fs::path folder = target.parent_path();
    if (folder.empty()) return fail("后台版本目录无效");
    fs::path temp = folder / (".tmp" + platform::random_suffix());
    if (auto w = platform::write_new_file_durable(temp, bytes, support::data_file_access(target)); !w) {
        (void)platform::remove_file(temp);
        return fail(w.error());
    }
    if (target.filename() == exe_file_name(kRuntimeProgram)) {
        if (auto x = platform::make_executable(temp); !x) {
            (void)platform::remove_file(temp);
            return fail(x.error());
        }
    }
    auto moved = platform::rename_no_replace(temp, target);
    if (!moved) {
        (void)platform::remove_file(temp);
        // Another process finished the same copy first: it must match ours.
        if (moved.error().first_os_code() == EEXIST) return compare_existing(target, bytes);
        return fail(moved.error());
    }
    return {};
}

Result<fs::path> runtime_copy_ensure(const fs::path& data_dir, const fs::path& origin_exe) {
    auto canonical = platform::canonical_path(origin_exe);
    if (!canonical) return fail(canonical.error().context("无法定位后台程序"));
    auto bytes = platform::read_file(*canonical);
    if (!bytes) return fail(bytes.error());
    std::string path_text = canonical->string();
    std::string hash = crypto::sha256_hex(text::lossy_utf8(path_text) + *bytes);
    fs::path folder = data_dir / "runtimes" / hash;
    if (auto made = support::data_folder_create(folder); !made) return fail(made.error());
    if (!text::is_valid_utf8(path_text)) return fail("path contains invalid UTF-8 characters");
    std::string origin_json = Json(path_text).dump();
    if (auto w = runtime_file_write_verified(folder / "origin.json", origin_json); !w) return fail(w.error());
    fs::path copy = folder / exe_file_name(kRuntimeProgram);
    if (auto w = runtime_file_write_verified(copy, *bytes); !w) return fail(w.error());
    return copy;
}

std::optional<fs::path> runtime_origin_path(const fs::path& exe) {
    if (!text::iequals_ascii(exe.filename().string(), exe_file_name(kRuntimeProgram))) return std::nullopt;
    auto text = platform::read_file(exe.parent_path() / "origin.json");
    if (!text) return std::nullopt;
    Json doc = json::parse_or_null(*text);
    if (!doc.is_string()) return std::nullopt;
    fs::path origin = doc.get<std::string>();
    if (!origin.is_absolute() || !text::iequals_ascii(origin.filename().string(), exe_file_name(kLauncherProgram)))
        return std::nullopt;
    return origin;
}

}  // namespace vv::app
