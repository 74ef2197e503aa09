#include "zed/zed.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "support/atomic_write.h"
#include "support/corrupt_file.h"
#include "support/event_log.h"

namespace vv::zed {

namespace {

Status check_path(const std::string& path) {
    if (path.empty() || path.front() != '/') return fail(fmt::format("远程路径必须是绝对路径：{}", path));
    if (!text::is_valid_utf8(path)) return fail("远程路径不是有效的 UTF-8");
    if (text::holds_control(path)) return fail("远程路径不能包含控制字符");
    for (const auto& part : fs::path(path))
        if (part == "..") return fail(fmt::format("远程路径不能包含 \"..\"：{}", path));
    return {};
}

// `path` is `root` or lies below it (both checked absolute paths).
bool inside(const std::string& path, const std::string& root) {
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return path == r || (path.starts_with(r) && (r == "/" || path[r.size()] == '/'));
}

std::string text_member(const Json& payload, const char* key) {
    if (!payload.is_object()) return {};
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return {};
    return text::trimmed(it->get<std::string>());
}

Json host_json(const RemoteHost& h) {
    return Json{{"hostId", h.id},
                {"host", h.host},
                {"user", h.user.empty() ? Json(nullptr) : Json(h.user)},
                {"port", h.port ? Json(h.port) : Json(nullptr)}};
}

// ---- the project registry ----------------------------------------------------------------

Result<std::vector<Project>> read_registry(const fs::path& file) {
    std::vector<Project> out;
    if (!platform::exists(file)) return out;
    auto text = platform::read_file(file);
    if (!text) return std::unexpected(std::move(text.error()).context("读取 Zed 远程项目登记失败"));
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object() || !(*doc)["projects"].is_array()) {
        auto aside = support::set_corrupt_file_aside(file, "zed_remote.registry_corrupt");
        if (!aside) return std::unexpected(std::move(aside.error()).context("Zed 远程项目登记文件已损坏且无法移走"));
        return fail(fmt::format("Zed 远程项目登记文件已损坏，已移至 {}", platform::display(*aside)));
    }
    for (const auto& p : (*doc)["projects"]) {
        Project pr{text_member(p, "id"), text_member(p, "hostId"), text_member(p, "path"), text_member(p, "name")};
        if (pr.id.empty() || pr.host_id.empty() || !check_path(pr.path)) continue;
        out.push_back(std::move(pr));
    }
    return out;
}

Status write_registry(const fs::path& file, const std::vector<Project>& projects) {
    Json list = Json::array();
    for (const auto& p : projects)
        list.push_back(Json{{"id", p.id}, {"hostId", p.host_id}, {"path", p.path}, {"name", p.name}});
    auto text = json::to_pretty(Json{{"projects", std::move(list)}});
    if (!text) return std::unexpected(std::move(text.error()));
    return support::write_file_atomically(file, *text);
}

Json project_json(const Project& p, bool remembered) {
    return Json{{"id", p.id}, {"hostId", p.host_id}, {"path", p.path}, {"name", p.name}, {"remembered", remembered}};
}

std::string project_id(const std::string& host_id, const std::string& path) {
    return crypto::sha256_hex(host_id + "\n" + path).substr(0, 16);
}

std::string default_name(const std::string& path) {
    auto name = fs::path(path).filename().string();
    return name.empty() ? path : name;
}

// ---- threads ------------------------------------------------------------------------------

bool safe_thread_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (unsigned char c : id)
        if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
    return true;
}

// The working folder recorded in the session_meta line of the thread's rollout file.
Result<std::optional<std::string>> thread_workspace(const fs::path& codex_home, const std::string& thread_id) {
    const std::string suffix = "-" + thread_id + ".jsonl";
    for (const char* folder : {"sessions", "archived_sessions"}) {
        const fs::path root = codex_home / folder;
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.starts_with("rollout-") || !name.ends_with(suffix) || !it->is_regular_file(ec)) continue;
            std::ifstream in(it->path(), std::ios::binary);
            std::string first;
            std::getline(in, first);
            auto meta = json::parse(first);
            if (!meta || !meta->is_object()) continue;
            const Json& payload = (*meta)["payload"];
            std::string cwd = text_member(payload, "cwd");
            if (!cwd.empty()) return std::optional<std::string>(cwd);
        }
    }
    return std::optional<std::string>();
}

}  // namespace

Result<std::vector<RemoteHost>> remote_connections(const fs::path& codex_home) {
    std::vector<RemoteHost> out;
    const fs::path file = codex_home / ".codex-global-state.json";
    if (!platform::exists(file)) return out;
    auto text = platform::read_file(file);
    if (!text) return std::unexpected(std::move(text.error()));
    auto doc = json::parse(*text);
    if (!doc) return std::unexpected(std::move(doc.error()).context("Codex 全局状态不是有效 JSON"));
    if (!doc->is_object() || !doc->contains("remoteConnections") || !(*doc)["remoteConnections"].is_array()) return out;
    for (const auto& e : (*doc)["remoteConnections"]) {
        RemoteHost h{text_member(e, "id"), text_member(e, "host"), text_member(e, "user"), 0, {}};
        if (h.id.empty() || !text::is_plain_word(h.host) || (!h.user.empty() && !text::is_plain_word(h.user))) continue;
        if (e.contains("port")) {
            const Json& p = e["port"];
            if (!p.is_number_integer() || p.get<std::int64_t>() < 1 || p.get<std::int64_t>() > 65535) continue;
            h.port = static_cast<std::uint16_t>(p.get<std::int64_t>());
        }
        if (e.contains("projects") && e["projects"].is_array())
            for (const auto& p : e["projects"])
                if (p.is_string() && check_path(p.get<std::string>())) h.projects.push_back(p.get<std::string>());
        out.push_back(std::move(h));
    }
    return out;
}

Result<RemoteHost> find_host(const ZedContext& ctx, const std::string& host_id) {
    if (host_id.empty()) return fail("缺少远程主机 ID");
    auto hosts = remote_connections(ctx.codex_home);
    if (!hosts) return std::unexpected(hosts.error());
    for (auto& h : *hosts)
        if (h.id == host_id) return std::move(h);
    return fail(fmt::format("Codex 远程连接中没有这个主机：{}", host_id));
}

Result<std::optional<Project>> find_project(const ZedContext& ctx, const std::string& id) {
    auto projects = read_registry(ctx.registry_file);
    if (!projects) return std::unexpected(projects.error());
    for (auto& p : *projects)
        if (p.id == id) return std::optional<Project>(std::move(p));
    return std::optional<Project>();
}

std::string zed_ssh_url(const RemoteHost& host, const std::string& path) {
    std::string url = "ssh://";
    if (!host.user.empty()) url += host.user + "@";
    url += host.host;
    if (host.port) url += ":" + std::to_string(host.port);
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~')
            url += static_cast<char>(c);
        else
            url += fmt::format("%{:02X}", c);
    }
    return url;
}

Json zed_remote_status() {
    auto cli = platform::find_program("zed");
    std::optional<fs::path> app;
    if (auto found = platform::find_program("zed-editor")) app = *found;
    if (!app)
        if (auto folders = platform::known_folders()) {
            fs::path installed = folders->profile / ".local/zed.app/libexec/zed-editor";
            if (platform::is_regular_file(installed)) app = installed;
        }
    return Json{{"status", "ok"},
                {"platformSupported", true},
                {"zedAppFound", app.has_value()},
                {"zedCliFound", cli.has_value()},
                {"zedAppPath", app ? Json(platform::display(*app)) : Json(nullptr)},
                {"zedCliPath", cli ? Json(platform::display(*cli)) : Json(nullptr)}};
}

Result<Json> zed_remote_resolve_host(const ZedContext& ctx, const Json& payload) {
    auto host = find_host(ctx, text_member(payload, "hostId"));
    if (!host) return std::unexpected(host.error());
    Json out = host_json(*host);
    out["status"] = "ok";
    out["sshTarget"] = host->user.empty() ? host->host : host->user + "@" + host->host;
    return out;
}

Result<Json> zed_remote_fallback_request(const ZedContext& ctx, const Json& payload) {
    auto host = find_host(ctx, text_member(payload, "hostId"));
    if (!host) return std::unexpected(host.error());
    std::string workspace, source;
    if (std::string project = text_member(payload, "remoteProjectId"); !project.empty()) {
        auto found = find_project(ctx, project);
        if (!found) return std::unexpected(found.error());
        if (*found && (*found)->host_id == host->id) {
            workspace = (*found)->path;
            source = "project";
        }
    }
    if (workspace.empty()) {
        std::string thread = text_member(payload, "threadId");
        if (thread.empty()) thread = text_member(payload, "sessionId");
        if (thread.empty()) return fail("缺少线程 ID");
        if (!safe_thread_id(thread)) return fail(fmt::format("无效线程 ID：{}", thread));
        auto cwd = thread_workspace(ctx.codex_home, thread);
        if (!cwd) return std::unexpected(cwd.error());
        if (!*cwd) return fail(fmt::format("找不到线程的工作目录：{}", thread));
        if (auto st = check_path(**cwd); !st) return std::unexpected(st.error());
        workspace = **cwd;
        source = "thread";
    }
    return Json{{"status", "ok"},
                {"host", host_json(*host)},
                {"workspace", workspace},
                {"source", source},
                {"url", zed_ssh_url(*host, workspace)}};
}

Result<Json> open_in_zed_remote(const ZedContext& ctx, const Json& payload) {
    auto host = find_host(ctx, text_member(payload, "hostId"));
    if (!host) return std::unexpected(host.error());
    std::string path = text_member(payload, "path");
    if (auto st = check_path(path); !st) return std::unexpected(st.error());
    if (std::string project = text_member(payload, "remoteProjectId"); !project.empty()) {
        auto found = find_project(ctx, project);
        if (!found) return std::unexpected(found.error());
        if (!*found || (*found)->host_id != host->id) return fail(fmt::format("远程项目不存在：{}", project));
        if (!inside(path, (*found)->path)) return fail(fmt::format("路径不在项目之内：{}", path));
    }
    std::string strategy = text_member(payload, "strategy");
    if (strategy.empty()) strategy = ctx.default_strategy;
    std::vector<std::string> args;
    if (strategy == "addToFocusedWorkspace")
        args.push_back("--add");
    else if (strategy == "newWindow")
        args.push_back("--new");
    else if (strategy == "reuseWindow")
        args.push_back("--reuse");
    else if (strategy != "default")
        return fail(fmt::format("未知的 Zed 打开方式：{}", strategy));
    const std::string url = zed_ssh_url(*host, path);
    args.push_back(url);
    if (!platform::find_program("zed")) return fail("未找到 Zed 命令行程序 zed");
    platform::SpawnOptions options;
    options.stdout_mode = platform::ChildStream::Null;
    options.stderr_mode = platform::ChildStream::Null;
    auto child = platform::ChildProcess::start("zed", args, options);
    if (!child) return std::unexpected(std::move(child.error()).context("启动 Zed 失败"));
    // The CLI hands the address to the editor and ends; one still running later is left to it.
    auto ended = child->wait_for(std::chrono::seconds(10));
    if (ended && *ended && !(*ended)->success())
        return fail(fmt::format("Zed 打开失败（退出码 {}）", (*ended)->code.value_or(-1)));
    return Json{{"status", "ok"}, {"url", url}, {"strategy", strategy}, {"host", host_json(*host)}, {"path", path}};
}

Result<Json> zed_remote_projects_list(const ZedContext& ctx, const Json& payload) {
    const std::string only_host = text_member(payload, "hostId");
    auto projects = read_registry(ctx.registry_file);
    if (!projects) return std::unexpected(projects.error());
    auto hosts = remote_connections(ctx.codex_home);
    if (!hosts) return std::unexpected(hosts.error());
    Json list = Json::array();
    std::vector<std::string> seen;
    for (const auto& p : *projects) {
        if (!only_host.empty() && p.host_id != only_host) continue;
        list.push_back(project_json(p, true));
        seen.push_back(p.id);
    }
    for (const auto& h : *hosts) {
        if (!only_host.empty() && h.id != only_host) continue;
        for (const auto& path : h.projects) {
            Project p{project_id(h.id, path), h.id, path, default_name(path)};
            if (std::find(seen.begin(), seen.end(), p.id) != seen.end()) continue;
            seen.push_back(p.id);
            list.push_back(project_json(p, false));
        }
    }
    return Json{{"status", "ok"}, {"projects", std::move(list)}};
}

Result<Json> zed_remote_remember_project(const ZedContext& ctx, const Json& payload) {
    auto host = find_host(ctx, text_member(payload, "hostId"));
    if (!host) return std::unexpected(host.error());
    std::string path = text_member(payload, "path");
    if (auto st = check_path(path); !st) return std::unexpected(st.error());
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string name = text_member(payload, "name");
    Project p{project_id(host->id, path), host->id, path, name.empty() ? default_name(path) : name};
    auto projects = read_registry(ctx.registry_file);
    if (!projects) return std::unexpected(projects.error());
    auto same = std::find_if(projects->begin(), projects->end(), [&](const Project& q) { return q.id == p.id; });
    if (same != projects->end()) projects->erase(same);
    projects->insert(projects->begin(), p);  // the latest first
    if (auto st = write_registry(ctx.registry_file, *projects); !st)
        return std::unexpected(std::move(st.error()).context("保存 Zed 远程项目登记失败"));
    return Json{{"status", "ok"}, {"project", project_json(p, true)}};
}

Result<Json> zed_remote_forget_project(const ZedContext& ctx, const Json& payload) {
    const std::string id = text_member(payload, "id");
    const std::string path = text_member(payload, "path");
    if (id.empty() && path.empty()) return fail("缺少项目 ID 或路径");
    auto projects = read_registry(ctx.registry_file);
    if (!projects) return std::unexpected(projects.error());
    const std::size_t before = projects->size();
    std::erase_if(*projects, [&](const Project& p) { return (!id.empty() && p.id == id) || (id.empty() && p.path == path); });
    const std::size_t removed = before - projects->size();
    if (removed)
        if (auto st = write_registry(ctx.registry_file, *projects); !st)
            return std::unexpected(std::move(st.error()).context("保存 Zed 远程项目登记失败"));
    return Json{{"status", "ok"}, {"removed", removed}};
}

}  // namespace vv::zed
