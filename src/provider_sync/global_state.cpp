#include "provider_sync/global_state.h"

#include <set>

#include "common/text.h"
#include "provider_sync/rollout_meta.h"

namespace vv::provider_sync {

std::vector<std::string> workspace_root_strings(const Json& v) {
    std::vector<std::string> out;
    if (v.is_string()) {
        if (!text::is_blank(v.get<std::string>())) out.push_back(v.get<std::string>());
    } else if (v.is_array()) {
        for (const auto& e : v)
            if (e.is_string() && !text::is_blank(e.get<std::string>())) out.push_back(e.get<std::string>());
    }
    return out;
}

namespace {

std::string root_key(std::string p) {
    for (char& c : p)
        if (c == '/') c = '\\';
    while (!p.empty() && p.back() == '\\') p.pop_back();
    return text::to_lower_ascii(p);
}

Json normalize_keys(const Json& obj) {
    Json out = Json::object();
    for (const auto& [k, v] : obj.items()) {
        std::string key = normalize_workspace_path(k).value_or(k);
        out[key] = v;  // a later duplicate replaces the earlier value at its place
    }
    return out;
}

}  // namespace

std::vector<std::string> normalize_workspace_roots(const std::vector<std::string>& roots) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& r : roots) {
        auto n = normalize_workspace_path(r);
        if (!n) continue;
        if (seen.insert(root_key(*n)).second) out.push_back(*n);
    }
    return out;
}

Json patch_global_state(const Json& state) {
    Json patch = Json::object();
    if (!state.is_object()) return patch;
    for (const char* key : {"electron-saved-workspace-roots", "project-order"}) {
        auto it = state.find(key);
        if (it != state.end()) patch[key] = Json(normalize_workspace_roots(workspace_root_strings(*it)));
    }
    if (auto it = state.find("active-workspace-roots"); it != state.end()) {
        auto list = normalize_workspace_roots(workspace_root_strings(*it));
        if (it->is_array()) patch["active-workspace-roots"] = Json(list);
        else if (!list.empty()) patch["active-workspace-roots"] = list.front();
        else patch["active-workspace-roots"] = *it;
    }
    if (auto it = state.find("electron-workspace-root-labels"); it != state.end() && it->is_object())
        patch["electron-workspace-root-labels"] = normalize_keys(*it);
    if (auto it = state.find("open-in-target-preferences"); it != state.end() && it->is_object()) {
        Json copy = *it;
        if (auto per = copy.find("perPath"); per != copy.end() && per->is_object()) *per = normalize_keys(*per);
        patch["open-in-target-preferences"] = std::move(copy);
    }
    return patch;
}

bool json_equal_unordered(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [k, v] : a.items()) {
            auto it = b.find(k);
            if (it == b.end() || !json_equal_unordered(v, *it)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal_unordered(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

bool global_state_patch_differs(const Json& state, const Json& patch) {
    for (const auto& [k, v] : patch.items()) {
        auto it = state.find(k);
        if (it == state.end() || !json_equal_unordered(*it, v)) return true;
    }
    return false;
}

}  // namespace vv::provider_sync
