#include "launcher/command_line.h"

#include <fmt/format.h>

#include "platform/fs.h"
#include "support/app_paths.h"

namespace vv::launcher {

CommandList codex_debug_flags(std::uint16_t debug_port) {
    return {fmt::format("{}{}", kDebugPortPrefix, debug_port),
            fmt::format("{}http://127.0.0.1:{}", kAllowOriginsPrefix, debug_port)};
}

CommandList codex_inspect_flag(std::uint16_t debug_port, std::uint16_t inspector_port) {
    CommandList flags = codex_debug_flags(debug_port);
    if (inspector_port != 0) flags.push_back(fmt::format("{}127.0.0.1:{}", kInspectPrefix, inspector_port));
    return flags;
}

std::string codex_host_resolver_rules() {
    std::string rules(kHostResolverPrefix);
    bool first = true;
    for (auto host : kFastStartupHosts) {
        if (!first) rules += ',';
        first = false;
        rules += fmt::format("MAP {} 127.0.0.1", host);
    }
    return rules;
}

namespace {

CommandList exe_with(const fs::path& app_dir, CommandList flags) {
    CommandList command{platform::display(support::app_paths_app_executable(app_dir))};
    command.insert(command.end(), flags.begin(), flags.end());
    return command;
}

CommandList open_with(const fs::path& app_dir, CommandList flags) {
    CommandList command{"open", "-W", "-a", platform::display(app_dir), "--args"};
    command.insert(command.end(), flags.begin(), flags.end());
    return command;
}

std::optional<Packaged> packaged_with(const fs::path& app_dir, const CommandList& flags) {
    auto id = support::app_paths_app_user_model_id(app_dir);
    if (!id) return std::nullopt;
    return Packaged{*id, command_line_join(flags), std::nullopt};
}

}  // namespace

CommandList codex_command_exe(const fs::path& app_dir, std::uint16_t debug_port) {
    return exe_with(app_dir, codex_debug_flags(debug_port));
}
CommandList codex_command_exe_inspect(const fs::path& app_dir, std::uint16_t debug_port, std::uint16_t inspector_port) {
    return exe_with(app_dir, codex_inspect_flag(debug_port, inspector_port));
}
CommandList codex_command_macos(const fs::path& app_dir, std::uint16_t debug_port) {
    return open_with(app_dir, codex_debug_flags(debug_port));
}
CommandList codex_command_macos_inspect(const fs::path& app_dir, std::uint16_t debug_port,
                                        std::uint16_t inspector_port) {
    return open_with(app_dir, codex_inspect_flag(debug_port, inspector_port));
}
std::optional<Packaged> codex_command_packaged(const fs::path& app_dir, std::uint16_t debug_port) {
    return packaged_with(app_dir, codex_debug_flags(debug_port));
}
std::optional<Packaged> codex_command_packaged_inspect(const fs::path& app_dir, std::uint16_t debug_port,
                                                       std::uint16_t inspector_port) {
    return packaged_with(app_dir, codex_inspect_flag(debug_port, inspector_port));
}

std::string command_line_quote_arg(std::string_view text) {
    if (!text.empty() && text.find_first_of(" \t\"") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string command_line_join(const std::vector<std::string>& texts) {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ' ';
        out += command_line_quote_arg(texts[i]);
    }
    return out;
}

void packaged_arguments_append(Packaged& command, std::string_view argument) {
    if (!command.arguments.empty()) command.arguments += ' ';
    command.arguments += command_line_quote_arg(argument);
}

void codex_command_strip_debug_flags(CommandList& command) {
    std::erase_if(command, [](const std::string& a) {
        return a.starts_with(kDebugPortPrefix) || a.starts_with(kAllowOriginsPrefix) || a.starts_with(kInspectPrefix);
    });
}

void codex_command_strip_for_official(CommandList& command) {
    size_t before = command.size();
    codex_command_strip_debug_flags(command);
    if (command.size() < before && !command.empty() && command.back() == "--args") command.pop_back();
}

void codex_child_env(platform::SpawnOptions& options, const fs::path& codex_home, const fs::path& user_data_path) {
    options.set_env.emplace_back("CODEX_HOME", codex_home.string());
    options.set_env.emplace_back("CODEX_ELECTRON_USER_DATA_PATH", user_data_path.string());
    for (auto name : kChildEnvRemoved) options.remove_env.emplace_back(name);
}

platform::SpawnOptions codex_child_spawn_options() {
    platform::SpawnOptions o;
    o.stdin_mode = platform::ChildStream::Inherit;
    o.stdout_mode = platform::ChildStream::Null;
    o.stderr_mode = platform::ChildStream::Null;
    // Not tied to the launcher's terminal or process group: the app outlives a
    // launcher that lets go of it, and ending the app ends its helpers with it.
    o.own_process_group = true;
    return o;
}

}  // namespace vv::launcher
