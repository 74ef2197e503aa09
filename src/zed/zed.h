#pragma once
// Opening Codex threads in the Zed editor over SSH, and the registry of remote
// projects the user remembered (zed_remote_projects.json in the data folder).
//
// The hosts are the Codex app's remote connections, read from the
// `remoteConnections` list of the Codex home's .codex-global-state.json: each
// {id, host, user?, port?, projects?}. Only a host found there is ever
// contacted, and only a host, user and absolute path that cannot read as an
// option or carry shell syntax reach the zed command line, which is an
// argument vector.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace vv::zed {

namespace fs = std::filesystem;

struct RemoteHost {
    std::string id;
    std::string host;
    std::string user;
    std::uint16_t port = 0;
    std::vector<std::string> projects;  // workspace paths the Codex app knows on that host
};

struct ZedContext {
    fs::path codex_home;
    fs::path registry_file;  // zed_remote_projects.json
    // How Zed opens a project when the page names no strategy
    // (addToFocusedWorkspace, reuseWindow, newWindow, default).
    std::string default_strategy = "addToFocusedWorkspace";
};

// The remote connections of the Codex home; entries that are not usable hosts are left out.
Result<std::vector<RemoteHost>> remote_connections(const fs::path& codex_home);
Result<RemoteHost> find_host(const ZedContext& ctx, const std::string& host_id);

Json zed_remote_status();
Result<Json> zed_remote_resolve_host(const ZedContext& ctx, const Json& payload);
Result<Json> zed_remote_fallback_request(const ZedContext& ctx, const Json& payload);
Result<Json> open_in_zed_remote(const ZedContext& ctx, const Json& payload);
Result<Json> zed_remote_projects_list(const ZedContext& ctx, const Json& payload);
Result<Json> zed_remote_remember_project(const ZedContext& ctx, const Json& payload);
Result<Json> zed_remote_forget_project(const ZedContext& ctx, const Json& payload);

// A remembered project by id: its host and path.
struct Project {
    std::string id;
    std::string host_id;
    std::string path;
    std::string name;
};
Result<std::optional<Project>> find_project(const ZedContext& ctx, const std::string& id);

// The ssh:// address Zed opens for a path on a host.
std::string zed_ssh_url(const RemoteHost& host, const std::string& path);

}  // namespace vv::zed
