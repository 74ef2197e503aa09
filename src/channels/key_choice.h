#pragma once
// The online API key the vendor gateway is reached with. When neither an
// online key id nor a local custom key is chosen, the first catalogue load
// asks the vendor service for the account's keys (the desktop bootstrap),
// picks one and records it in settings.json, so that later loads skip this.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/task.h"
#include "common/error.h"
#include "service/service_records.h"
#include "settings/store.h"

namespace vv::channels {

// The bootstrap request has a bound of its own: a stalled service must not
// hold a catalogue load (and the model requests waiting on it).
inline constexpr std::chrono::seconds kBootstrapLimit{8};
inline constexpr const char* kKeyListFailed = "读取 Vandrel API Key 列表失败";

// GET /api/desktop/bootstrap with the access token, checked: a user id, at
// least one key, the Responses protocol and a valid gateway address.
async::Task<Result<service::DesktopBootstrapOptions>> fetch_desktop_bootstrap(
    std::string service_base_url, std::string access_token,
    std::chrono::steady_clock::duration limit = kBootstrapLimit);

// The recommended key when listed, else the first default key, else the first.
std::optional<service::DesktopApiKeyOption> desktop_bootstrap_pick_api_key(const service::DesktopBootstrapOptions& o);

// Records the choice unless settings.json (read again right before the
// write) already names an online key, which then wins; refuses while a local
// custom key is chosen. Gives the id in force.
Result<std::uint64_t> channel_picker_store_online_key_choice(const settings::Store& store,
                                                             const std::filesystem::path& settings_path,
                                                             const service::DesktopApiKeyOption& key);

// The whole chain: bootstrap, pick, store. Errors of the first two steps
// carry the context "读取 Vandrel API Key 列表失败"; the store's pass unchanged.
async::Task<Result<std::uint64_t>> channel_picker_choose_online_key(
    std::shared_ptr<const settings::Store> store, std::string service_base_url, std::string access_token,
    std::filesystem::path settings_path, std::chrono::steady_clock::duration limit = kBootstrapLimit);

}  // namespace vv::channels
