#include "support/codex_home.h"

#include <algorithm>
#include <cerrno>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "platform/dir.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "support/app_paths.h"
#include "support/event_log.h"
#include "support/file_cache.h"
#include "support/paths.h"

namespace vv::support {

namespace {

constexpr json::Field kInstanceFields[] = {
    {"appPath", true}, {"codexHome", true}, {"userDataPath", true}, {"debugPort", true}, {"helperPort", true}};

// The path rebuilt from its components (no trailing or repeated separators).
fs::path clean(const fs::path& p) {
    auto parts = path_components(p);
    fs::path out;
    for (const auto& c : parts) out /= c;
    return out;
}

bool is_reserved(std::uint16_t port) {
    return std::find(std::begin(kReservedPorts), std::end(kReservedPorts), port) != std::end(kReservedPorts);
}

// A data folder of the instance must be exactly the expected folder, and
// neither it nor any folder above it may be a symbolic link (which could lead
// the instance back into the real installation).
Status check_data_folder(const std::string& value, const fs::path& expected) {
    fs::path p(value);
    if (!p.is_absolute() || !paths_equal_by_components(p, expected))
        return fail("Codex 测试实例的数据目录必须位于独立实例目录");
    for (fs::path at = clean(p);; at = at.parent_path()) {
        if (platform::entry_kind(at) == platform::EntryKind::Symlink)
            return fail("Codex 测试实例的数据目录不能使用软链接");
        if (at == at.root_path() || at.parent_path() == at) break;
    }
    return {};
}

bool valid_app_path(const std::string& value, const fs::path& root) {
    fs::path p = clean(fs::path(value));
    if (p.is_absolute() && p.extension() == ".app" &&
        platform::is_regular_file(p / "Contents" / "MacOS" / "VandrelCodex"))
        return true;
    return paths_equal_by_components(p, root / "app") && platform::is_regular_file(root / "app" / "ChatGPT.exe");
}

}  // namespace

Result<fs::path> test_instance_root() {
    auto var = platform::env_read(kTestInstanceRootVar);
    if (var.is_set()) return fs::path(var.value);
    auto data = app_data_dir();
    if (!data) return std::unexpected(data.error());
    return *data / "instances" / "codex-test";
}

Result<fs::path> test_instance_config_path() {
    auto var = platform::env_read(kTestInstanceRootVar);
    if (var.is_set()) return fs::path(var.value) / kTestInstanceFileName;
    auto data = app_data_dir();
    if (!data) return std::unexpected(data.error());
    return *data / kTestInstanceFileName;
}

Result<CodexInstance> codex_instance_parse(std::string_view text) {
    auto value = json::parse_keeping_duplicates(text);
    if (!value) return std::unexpected(value.error());
    CodexInstance instance;
    auto st = json::read_record(
        *value, "CodexInstance", kInstanceFields,
        [&](std::size_t i, const Json& v) -> Status {
            switch (i) {
                case 0: return json::read_value(v, instance.appPath);
                case 1: return json::read_value(v, instance.codexHome);
                case 2: return json::read_value(v, instance.userDataPath);
                case 3: return json::read_value(v, instance.debugPort);
                default: return json::read_value(v, instance.helperPort);
            }
        },
        json::RecordOptions{.deny_unknown = true});
    if (!st) return std::unexpected(st.error());
    return instance;
}

Status test_instance_validate(const CodexInstance& instance, const fs::path& root) {
    if (instance.debugPort == 0 || is_reserved(instance.debugPort)) return fail("Codex 测试实例必须使用独立的调试端口");
    if (instance.helperPort == 0 || is_reserved(instance.helperPort) || instance.helperPort == instance.debugPort)
        return fail("Codex 测试实例必须使用独立的本地服务端口");
    if (auto st = check_data_folder(instance.codexHome, root / "home"); !st) return st;
    if (auto st = check_data_folder(instance.userDataPath, root / "electron"); !st) return st;
    if (!valid_app_path(instance.appPath, root)) return fail("Codex 测试实例的应用路径无效，请重新安装测试实例");
    return {};
}

Result<std::optional<CodexInstance>> test_instance_read_config(const fs::path& config_path, const fs::path& root) {
    // Several lookups of every request ask for the instance, which is nearly
    // always missing: the file is read again only when it changed. What it
    // names is checked on every call.
    static FileCache<std::optional<std::string>> cache(4);
    auto text = cache.get(config_path, [&]() -> Result<std::optional<std::string>> {
        auto read = platform::read_file(config_path);
        if (read) return std::optional<std::string>(std::move(*read));
        if (read.error().first_os_code() == ENOENT) return std::optional<std::string>();
        return std::unexpected(read.error().context("无法读取 Codex 测试实例配置"));
    });
    if (!text) return std::unexpected(std::move(text.error()));
    if (!**text) return std::optional<CodexInstance>{};
    auto instance = codex_instance_parse(***text);
    if (!instance) return std::unexpected(instance.error().context("Codex 测试实例配置格式错误"));
    if (auto st = test_instance_validate(*instance, root); !st) return std::unexpected(st.error());
    return std::optional<CodexInstance>(std::move(*instance));
}

Result<std::optional<CodexInstance>> test_instance_load() {
    auto data = app_data_dir();
    if (!data) return std::unexpected(data.error());
    auto given_root = test_instance_root();
    if (!given_root) return std::unexpected(given_root.error());
    if (!platform::env_read(kTestInstanceRootVar).is_set()) {
        auto config = test_instance_config_path();
        if (!config) return std::unexpected(config.error());
        return test_instance_read_config(*config, *given_root);
    }

    // The root must be a folder directly inside the data directory's "instances".
    // Compared in normal form: "instances/x/.." or "instances/.." names another
    // folder than its text suggests.
    fs::path root = given_root->lexically_normal();
    auto parts = path_components(root);  // the root directory first, then the names
    fs::path parent = root.root_path();
    for (size_t i = 1; i + 1 < parts.size(); ++i) parent /= parts[i];
    const bool named = parts.size() >= 2 && !parts.back().empty() && parts.back() != "." && parts.back() != "..";
    if (!root.is_absolute() || !named || !paths_equal_by_components(parent, *data / "instances"))
        return fail("Codex 测试实例目录无效");
    auto loaded = test_instance_read_config(root / kTestInstanceFileName, root);
    if (!loaded) return loaded;
    if (!*loaded) return fail("缺少 Codex 测试实例配置");
    return loaded;
}

std::uint16_t test_instance_debug_port(std::uint16_t callers_port) {
    auto loaded = test_instance_load();
    if (!loaded) return kInvalidInstanceDebugPort;
    return *loaded ? (*loaded)->debugPort : callers_port;
}

std::uint16_t test_instance_helper_port(std::uint16_t callers_port) {
    auto loaded = test_instance_load();
    if (!loaded) return kInvalidInstanceHelperPort;
    return *loaded ? (*loaded)->helperPort : callers_port;
}

Status codex_home_create(const fs::path& codex_home) {
    return platform::create_directories(codex_home, platform::FileAccess::UserOnly);
}

Result<fs::path> codex_home_tmp_create(const fs::path& codex_home) {
    fs::path tmp = codex_home / "tmp";
    if (auto st = platform::create_directories(tmp, platform::FileAccess::UserOnly); !st)
        return std::unexpected(std::move(st.error()));
    return tmp;
}

}  // namespace vv::support
