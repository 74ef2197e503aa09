#pragma once
// The user-script store: scripts the page runtime runs in the Codex page, from
// two folders - the built-in scripts beside the program and the user's own in
// the roaming directory - and the registry user_scripts.json that switches
// them on and off (all scripts at once, and each by its key "builtin:<file>"
// or "user:<file>"). Registry reads and writes are serialised by the store's
// lock; the registry is written atomically, and one that cannot be read is
// moved aside and reported rather than overwritten.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace vv::page {

namespace fs = std::filesystem;

struct UserScriptStore {
    fs::path builtin_dir;
    fs::path user_dir;
    fs::path registry_file;
    std::shared_ptr<std::mutex> registry_lock = std::make_shared<std::mutex>();
};

// {enabled, builtin_dir, user_dir, scripts: [{key, kind, file, path, enabled}]}
Result<Json> user_scripts_list(const UserScriptStore& store);
// Each answers the registry as saved: {enabled, scripts: {key: flag}}.
Result<Json> user_scripts_set_enabled(const UserScriptStore& store, bool enabled);
Result<Json> user_scripts_set_script_enabled(const UserScriptStore& store, const std::string& key, bool enabled);
Result<Json> user_scripts_delete(const UserScriptStore& store, const std::string& key);
// The script that runs every enabled script in the page, in order (built-in
// scripts first, then the user's, each folder by file name); empty when the
// store is switched off or nothing is enabled. A script that throws does not
// keep the later ones from running; the first error is thrown again at the end.
Result<std::string> user_scripts_build_loader(const UserScriptStore& store);

}  // namespace vv::page
