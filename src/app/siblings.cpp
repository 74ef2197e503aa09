#include "app/siblings.h"

#include <fmt/format.h>

#include "app/names.h"
#include "app/runtime_copy.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "platform/port_owner.h"
#include "platform/process.h"
#include "support/event_log.h"
#include "support/paths.h"

namespace vv::app {

namespace {

bool path_exists(const fs::path& p) { return platform::entry_kind(p).has_value(); }

std::optional<fs::path> first_existing(const fs::path& folder, std::initializer_list<std::string_view> names) {
    for (auto n : names) {
        fs::path p = folder / std::string(n);
        if (path_exists(p)) return p;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> manager_app_path_macos(const fs::path& exe, std::string_view name) {
    fs::path bundle;
    for (fs::path p = exe; !p.empty(); p = p.parent_path()) {
        if (p.extension() == ".app") {
            bundle = p;
            break;
        }
        if (p == p.parent_path()) break;
    }
    if (bundle.empty()) return std::nullopt;
    fs::path folder = exe.parent_path();
    std::string bundle_name = bundle.filename().string();
    auto beside = [&](std::string_view app) { return bundle.parent_path() / std::string(app) / "Contents" / "MacOS"; };
    if (name == kLauncherProgram) {
        if (bundle_name == "VerorirOveruz.app") {
            if (auto p = first_existing(folder, {"vandrel-vivaze", "VerorirOveruz"})) return p;
            return exe;
        }
        fs::path other = beside("VerorirOveruz.app");
        if (auto p = first_existing(other, {"vandrel-vivaze"})) return p;
        return other / "VerorirOveruz";
    }
    if (name == kManagerProgram) {
        if (bundle_name == "VerorirOveruz.app") {
            if (auto p = first_existing(folder, {"vandrel-vivaze-manager"})) return p;
            return folder / "VerorirOveruz";
        }
        if (bundle_name == "VerorirOveruz 管理工具.app") {
            if (auto p = first_existing(folder, {"vandrel-vivaze-manager", "VerorirOveruzManager"})) return p;
            return exe;
        }
        fs::path other = beside("VerorirOveruz 管理工具.app");
        if (auto p = first_existing(other, {"vandrel-vivaze-manager"})) return p;
        return other / "VerorirOveruzManager";
    }
    return std::nullopt;
}

fs::path sibling_program_path_resolve(const fs::path& exe, std::string_view name) {
    if (auto origin = runtime_origin_path(exe)) return sibling_program_path_resolve(*origin, name);
    fs::path folder = exe.parent_path();
    if (folder.empty()) folder = ".";
    if (auto bundled = manager_app_path_macos(exe, name)) return *bundled;
    fs::path plain = folder / std::string(name);
    if (path_exists(plain)) return plain;
    if (name == kManagerProgram) {
        fs::path alt = folder / exe_file_name(kManagerAltProgram);
        if (path_exists(alt)) return alt;
    }
    return folder / exe_file_name(name);
}

fs::path sibling_program_path(std::string_view name) {
    fs::path exe = platform::current_executable().value_or(fs::path("."));
    return sibling_program_path_resolve(exe, name);
}

Result<std::string> sibling_program_spawn_with_args(std::string_view name, const std::vector<std::string>& args) {
    fs::path path = sibling_program_path(name);
    if (name == kLauncherProgram) {
        auto data = support::app_data_dir();
        if (!data) return fail(data.error());
        auto copy = runtime_copy_ensure(*data, path);
        if (!copy) return fail(copy.error());
        path = *copy;
    }
    // The path is absolute or relative to "." (it holds a "/"), so it is never
    // looked up on PATH; arguments go as a vector, never through a shell.
    std::string program = path.has_parent_path() ? path.string() : (fs::path(".") / path).string();
    platform::SpawnOptions options;
    options.stdin_mode = platform::ChildStream::Null;
    options.stdout_mode = platform::ChildStream::Null;
    options.stderr_mode = platform::ChildStream::Null;
    options.own_process_group = true;  // detached from the launcher's group
    auto child = platform::ChildProcess::start(program, args, options);
    if (!child) {
        const Error& root = child.error().root();
        return fail(fmt::format("无法启动 {}：{}", platform::display(path), root.message()));
    }
    // The handle goes; the program runs on by itself.
    return platform::display(path);
}

Result<std::string> sibling_program_spawn(std::string_view name) { return sibling_program_spawn_with_args(name, {}); }

Error wrap_start_error(std::string_view outer_template, const Error& cause) {
    return Error(fmt::format(fmt::runtime(outer_template), cause.message()));
}

Status manager_open() {
    auto r = sibling_program_spawn(kManagerProgram);
    if (!r) return fail(wrap_start_error("启动 VerorirOveruz 设置界面失败：{}", r.error()));
    return {};
}

Status manager_open_onboarding() {
    auto r = sibling_program_spawn_with_args(kManagerProgram, {"--onboarding"});
    if (!r) return fail(wrap_start_error("启动 Vandrel 配置失败：{}", r.error()));
    return {};
}

}  // namespace vv::app
