#pragma once
// The Claude setup the manager program leaves in a home folder: manager
// settings, Claude desktop's gateway configuration with the entry pointing at
// the helper, and the runtime record naming the relay. Each part can be
// changed to break one agreement at a time.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "claude/setup.h"
#include "testlib/fixtures.h"

namespace vv::claude::testing {

struct ClaudeSetup {
    testlib::TempDir dir;
    ClaudeTargets targets = claude_target_paths(dir.path());
    std::string helper_url = "http://127.0.0.1:57321";
    std::string key = "sk-relay-key";
    Json config = Json::parse(R"({"mode":"gateway","enhanceDesktop":true,"baseUrl":"https://relay.example/v1",
        "model":"m-b","models":[{"id":"m-a","displayName":"A","contextWindow":200000},
        {"id":"m-b","displayName":"B","contextWindow":1000000}],"effort":"high"})");
    Json settings_extra = Json::object();

    ClaudeConfig decoded() const { return claude_config_from_json(config).value(); }
    Json upstream() const { return claude_desktop_inference_config(decoded(), key); }
    Json native() const {
        Json n = upstream();
        n["inferenceGatewayBaseUrl"] = helper_url;
        n["inferenceGatewayApiKey"] = "helper-side-key";
        return n;
    }
    std::filesystem::path entry_path() const {
        return targets.desktop_data_dir / "configLibrary" / (std::string(kClaudeDesktopEntryId) + ".json");
    }
    // Writes every file in agreement.
    void write() const {
        Json settings = Json::object();
        settings["desktopConfig"] = config;
        for (const auto& [k, v] : settings_extra.items()) settings[k] = v;
        testlib::write_text(targets.manager_dir / "settings.json", settings.dump());
        testlib::write_text(targets.desktop_data_dir / "claude_desktop_config.json", R"({"deploymentMode":"3p"})");
        Json meta = Json::object();
        meta["appliedId"] = std::string(kClaudeDesktopEntryId);
        testlib::write_text(targets.desktop_data_dir / "configLibrary/_meta.json", meta.dump());
        testlib::write_text(entry_path(), native().dump());
        Json record = Json::object();
        record["version"] = 1;
        record["native"] = native();
        record["upstream"] = upstream();
        testlib::write_text(targets.manager_dir / "runtime-connection.json", record.dump());
    }
};

}  // namespace vv::claude::testing
