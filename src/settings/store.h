#pragma once
// The settings store: loading, saving and patching settings.json with the
// profile rules it is built with (settings/profile_rules.h), and the cache of
// the file as last loaded. The composition root builds one and hands it to
// everything that reads or writes the settings; two stores share no cache.
// The writers' lock that guards the file stays one for the process, since
// every store writes the same file.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "settings/profile_rules.h"
#include "settings/settings.h"
#include "support/file_cache.h"

namespace vv::settings {

class Store {
public:
    // `rules` is required: a store applies them to every profile it loads,
    // saves or patches.
    explicit Store(std::shared_ptr<const ProfileRules> rules);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The record from settings.json: a missing file gives settings_default(); a
    // file that is not a JSON object, or not a settings record, gives
    // settings_default() too (the file is left as it is for the next writer to
    // move aside) and logs settings.unreadable_defaults_used with the file and
    // the cause; other read failures (and content that is not UTF-8) are errors
    // with the context "failed to read settings {}". An unchanged file is read
    // once.
    Result<BackendSettings> load(const fs::path& path) const;
    // Why load(path) gives the defaults in place of a file that is there: the
    // cause (the file's parse or record failure, or the read error); none when
    // the file was read or is missing.
    std::optional<std::string> unreadable_cause(const fs::path& path) const;
    // Normalises a copy of the record and writes the whole file (marker last).
    Status save(const fs::path& path, const BackendSettings& s) const;
    // Context tables move from the common configuration text to the context
    // text, every profile goes through the normalisation rule, the maker's
    // relay comes first.
    BackendSettings normalize(BackendSettings s) const;

    // Applies a partial settings object to settings.json and returns the
    // normalised record. A patch that is not an object returns load(). A value
    // that would make the stored document unreadable is refused with an error
    // and nothing is written.
    Result<BackendSettings> apply_patch(const fs::path& path, Json patch) const;
    // The same with one more change of the stored document, made under the
    // same writer lock before the document is checked and written (once). An
    // error of `edit` ends the patch with nothing written.
    Result<BackendSettings> apply_patch_with(const fs::path& path, Json patch,
                                             const std::function<Status(Json& document)>& edit) const;

    // An aggregate is active, or the active relay profile routes through the
    // helper's Chat Completions bridge.
    bool active_relay_ready(const BackendSettings& s) const;

private:
    // The settings a load gives, and why the file could not be read when the
    // defaults stand in for it.
    struct Loaded {
        BackendSettings settings;
        std::optional<std::string> unreadable;
    };
    Result<Loaded> load_uncached(const fs::path& path) const;
    Result<std::shared_ptr<const Loaded>> load_kept(const fs::path& path) const;

    std::shared_ptr<const ProfileRules> rules_;
    // Every request asks for the settings, some twice; loading them renders
    // and parses every profile's configuration. The cache is safe to share
    // between threads, so the const members may fill it.
    mutable support::FileCache<Loaded> cache_;
};

}  // namespace vv::settings
