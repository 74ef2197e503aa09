#include "page/user_scripts.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "support/atomic_write.h"
#include "support/corrupt_file.h"
#include "support/event_log.h"

namespace vv::page {

namespace {

constexpr std::string_view kBuiltin = "builtin";
constexpr std::string_view kUser = "user";
// A script larger than this is refused rather than pushed through DevTools.
constexpr std::uint64_t kMaxScriptBytes = 2u << 20;

struct Registry {
    bool enabled = true;
    Json scripts = Json::object();  // key -> bool

    bool script_enabled(const std::string& key) const {
        auto it = scripts.find(key);
        return it == scripts.end() || !it->is_boolean() || it->get<bool>();
    }
    Json to_json() const { return Json{{"enabled", enabled}, {"scripts", scripts}}; }
};

struct Script {
    std::string key;
    std::string kind;
    std::string file;
    fs::path path;
};

// Reads the registry; a missing file is the default one. A file that is not a
// registry is moved aside (user_scripts.json.corrupt-<ms>) and reported.
Result<Registry> read_registry(const fs::path& file) {
    Registry r;
    if (!platform::exists(file)) return r;
    auto text = platform::read_file(file);
    if (!text) return std::unexpected(std::move(text.error()).context("读取用户脚本登记失败"));
    auto doc = json::parse(*text);
    bool usable = doc && doc->is_object() && (!doc->contains("enabled") || (*doc)["enabled"].is_boolean()) &&
                  (!doc->contains("scripts") || (*doc)["scripts"].is_object());
    if (!usable) {
        auto aside = support::set_corrupt_file_aside(file, "user_scripts.registry_corrupt");
        if (!aside) return std::unexpected(std::move(aside.error()).context("用户脚本登记文件已损坏且无法移走"));
        return fail(fmt::format("用户脚本登记文件已损坏，已移至 {}", platform::display(*aside)));
    }
    if (doc->contains("enabled")) r.enabled = (*doc)["enabled"].get<bool>();
    if (doc->contains("scripts"))
        for (const auto& [k, v] : (*doc)["scripts"].items())
            if (v.is_boolean()) r.scripts[k] = v;
    return r;
}

Status write_registry(const fs::path& file, const Registry& r) {
    auto text = json::to_pretty(r.to_json());
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto st = platform::create_directories(file.parent_path()); !st) return st;
    if (auto st = support::write_file_atomically(file, *text); !st)
        return std::unexpected(std::move(st.error()).context("保存用户脚本登记失败"));
    return {};
}

// The .js files directly in a folder, by name; a folder that does not exist holds none.
Result<std::vector<Script>> scan(const fs::path& dir, std::string_view kind) {
    std::vector<Script> out;
    if (!platform::exists(dir)) return out;
    auto entries = platform::list_directory(dir);
    if (!entries) return std::unexpected(std::move(entries.error()).context("读取用户脚本目录失败"));
    for (const auto& e : *entries) {
        if (!e.name.ends_with(".js") || e.name.size() <= 3 || !text::is_valid_utf8(e.name)) continue;
        if (e.kind != platform::EntryKind::File &&
            !(e.kind == platform::EntryKind::Symlink && platform::is_regular_file(e.path)))
            continue;
        out.push_back(Script{fmt::format("{}:{}", kind, e.name), std::string(kind), e.name, e.path});
    }
    return out;
}

Result<std::vector<Script>> scan_all(const UserScriptStore& store) {
    auto builtin = scan(store.builtin_dir, kBuiltin);
    if (!builtin) return builtin;
    auto user = scan(store.user_dir, kUser);
    if (!user) return user;
    builtin->insert(builtin->end(), user->begin(), user->end());
    return builtin;
}

struct Key {
    std::string kind;
    std::string file;
};

Result<Key> parse_key(const std::string& key) {
    std::size_t colon = key.find(':');
    if (colon == std::string::npos) return fail("invalid user script key");
    Key k{key.substr(0, colon), key.substr(colon + 1)};
    if ((k.kind != kBuiltin && k.kind != kUser) || k.file.empty() || !text::is_valid_utf8(k.file))
        return fail("invalid user script key");
    return k;
}

// A registry change under the store's lock: read, change, save, answer the saved registry.
template <class Change>
Result<Json> update(const UserScriptStore& store, Change change) {
    std::lock_guard lock(*store.registry_lock);
    auto r = read_registry(store.registry_file);
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto st = change(*r); !st) return std::unexpected(std::move(st.error()));
    if (auto st = write_registry(store.registry_file, *r); !st) return std::unexpected(std::move(st.error()));
    return r->to_json();
}

}  // namespace

Result<Json> user_scripts_list(const UserScriptStore& store) {
    Registry r;
    {
        std::lock_guard lock(*store.registry_lock);
        auto read = read_registry(store.registry_file);
        if (!read) return std::unexpected(std::move(read.error()));
        r = std::move(*read);
    }
    auto scripts = scan_all(store);
    if (!scripts) return std::unexpected(std::move(scripts.error()));
    Json list = Json::array();
    for (const auto& s : *scripts)
        list.push_back(Json{{"key", s.key},
                            {"kind", s.kind},
                            {"file", s.file},
                            {"path", platform::display(s.path)},
                            {"enabled", r.script_enabled(s.key)}});
    return Json{{"enabled", r.enabled},
                {"builtin_dir", platform::display(store.builtin_dir)},
                {"user_dir", platform::display(store.user_dir)},
                {"scripts", std::move(list)}};
}

Result<Json> user_scripts_set_enabled(const UserScriptStore& store, bool enabled) {
    return update(store, [&](Registry& r) -> Status {
        r.enabled = enabled;
        return {};
    });
}

Result<Json> user_scripts_set_script_enabled(const UserScriptStore& store, const std::string& key, bool enabled) {
    auto k = parse_key(key);
    if (!k) return std::unexpected(std::move(k.error()));
    return update(store, [&](Registry& r) -> Status {
        r.scripts[key] = enabled;
        return {};
    });
}

Result<Json> user_scripts_delete(const UserScriptStore& store, const std::string& key) {
    auto k = parse_key(key);
    if (!k) return std::unexpected(std::move(k.error()));
    if (k->kind != kUser) return fail("only user scripts can be deleted");
    // The file must sit directly in the user folder: no separators, no "..",
    // and no link out of it.
    const fs::path target = store.user_dir / k->file;
    std::error_code ec;
    const fs::path folder = fs::weakly_canonical(store.user_dir, ec);
    const fs::path parent = ec ? fs::path() : fs::weakly_canonical(target, ec).parent_path();
    if (ec || k->file.find('/') != std::string::npos || k->file == "." || k->file == ".." || parent != folder)
        return fail("refusing to delete script outside user script directory");
    return update(store, [&](Registry& r) -> Status {
        if (platform::entry_kind(target))
            if (auto st = platform::remove_file(target); !st)
                return std::unexpected(std::move(st.error()).context("删除用户脚本失败"));
        r.scripts.erase(key);
        return {};
    });
}

Result<std::string> user_scripts_build_loader(const UserScriptStore& store) {
    Registry r;
    {
        std::lock_guard lock(*store.registry_lock);
        auto read = read_registry(store.registry_file);
        if (!read) return std::unexpected(std::move(read.error()));
        r = std::move(*read);
    }
    if (!r.enabled) return std::string();
    auto scripts = scan_all(store);
    if (!scripts) return std::unexpected(std::move(scripts.error()));
    Json list = Json::array();
    for (const auto& s : *scripts) {
        if (!r.script_enabled(s.key)) continue;
        auto size = platform::file_size(s.path);
        if (size && *size > kMaxScriptBytes) return fail(fmt::format("user script too large: {}", s.key));
        auto source = platform::read_file(s.path);
        if (!source) return std::unexpected(std::move(source.error()).context("读取用户脚本失败"));
        if (!text::is_valid_utf8(*source)) return fail(fmt::format("user script is not UTF-8: {}", s.key));
        list.push_back(Json{{"key", s.key}, {"source", std::move(*source)}});
    }
    if (list.empty()) return std::string();
    // Each script runs in the page's global scope (indirect eval), named after
    // its key in stack traces.
    return fmt::format(
        "(() => {{\n"
        "  const scripts = {};\n"
        "  let first = null;\n"
        "  for (const s of scripts) {{\n"
        "    try {{ (0, eval)(s.source + \"\\n//# sourceURL=user-script/\" + encodeURIComponent(s.key)); }}\n"
        "    catch (e) {{ console.error(\"user script \" + s.key + \" failed\", e); if (first === null) first = e; }}\n"
        "  }}\n"
        "  if (first !== null) throw first;\n"
        "}})();\n",
        list.dump());
}

}  // namespace vv::page
