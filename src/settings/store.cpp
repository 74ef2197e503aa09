#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "common/json.h"
#include "settings/model_protocols.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/fs.h"
#include "toml/config_text.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "settings/store_internal.h"
#include "support/atomic_write.h"
#include "support/event_log.h"
#include "support/file_cache.h"
#include "support/locks.h"

namespace vv::settings {

namespace {

constexpr std::string_view kContextPrefixes[] = {"[mcp_servers.", "[skills.", "[plugins."};

bool is_context_header(std::string_view header) {
    if (!header.ends_with("]")) return false;
    for (auto prefix : kContextPrefixes)
        if (header.starts_with(prefix)) return true;
    return false;
}

std::string join_trimmed(const std::vector<std::string_view>& lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += '\n';
        joined += lines[i];
    }
    return toml::text_with_newline(joined);
}

std::mutex& writers_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// ---- reading the file ---------------------------------------------------------------------

// The largest settings file read: profiles and their Codex configurations
// take kilobytes; a file far above that is not this program's (a link to a
// device or a log), and reading it whole would take the helper's memory.
constexpr std::uint64_t kSettingsFileLimit = 16u << 20;

Result<StoredDocument> read_stored_document(const fs::path& path) {
    StoredDocument out;
    auto bytes = platform::read_regular_file(path, kSettingsFileLimit);
    if (!bytes) {
        if (bytes.error().first_os_code() == ENOENT) {
            out.state = StoredDocument::State::Missing;
            return out;
        }
        return fail(bytes.error().context(fmt::format("failed to read settings {}", platform::display(path))));
    }
    if (!text::is_valid_utf8(*bytes))
        return fail(Error("stream did not contain valid UTF-8")
                        .context(fmt::format("failed to read settings {}", platform::display(path))));
    // A byte-order mark (as some editors write) is not part of the document.
    std::string_view body = *bytes;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    auto parsed = json::parse(body);
    if (!parsed) {
        out.state = StoredDocument::State::Unreadable;
        out.problem = parsed.error().message();
        return out;
    }
    if (!parsed->is_object()) {
        out.state = StoredDocument::State::Unreadable;
        out.problem = fmt::format("not a JSON object ({})", json::describe(*parsed));
        return out;
    }
    out.state = StoredDocument::State::Object;
    out.document = std::move(*parsed);
    return out;
}

Status set_aside_unreadable(const fs::path& path, std::string_view reason) {
    std::string stamp = timefmt::format_file_stamp_local(timefmt::now());
    fs::path target = path;
    target += ".bad-" + stamp;
    for (int n = 2; platform::exists(target) && n < 100; ++n) {
        target = path;
        target += fmt::format(".bad-{}-{}", stamp, n);
    }
    if (auto st = platform::rename_path(path, target); !st)
        return fail(st.error().context(fmt::format("无法保留无法读取的设置文件 {}", platform::display(path))));
    (void)support::log_event("settings.unreadable_set_aside", Json{{"path", platform::display(path)},
                                                                          {"movedTo", platform::display(target)},
                                                                          {"reason", std::string(reason)}});
    return {};
}

Status write_settings_text(const fs::path& path, std::string_view text) {
    return support::write_file_atomically(path, text, support::FileAccess::UserOnly);
}

Result<SettingsWriteLock> lock_settings_writers(const fs::path& settings_path) {
    SettingsWriteLock held{std::unique_lock<std::mutex>(writers_mutex()), {}};
    auto on_file = support::lock_for_rewrite(settings_path);
    if (!on_file) return std::unexpected(std::move(on_file.error()));
    held.on_file = std::move(*on_file);
    return held;
}

// ---- migration ----------------------------------------------------------------------------

void settings_migrate_provider_sync(Json& document) {
    auto it = document.find(kProviderSyncMarkerKey);
    if (it != document.end()) {
        const Json& v = *it;
        if (v.type() == Json::value_t::number_unsigned && v.get<std::uint64_t>() >= 1) return;
        if (v.type() == Json::value_t::number_integer && v.get<std::int64_t>() >= 1) return;
    }
    document["providerSyncEnabled"] = true;
    document[std::string(kProviderSyncMarkerKey)] = kProviderSyncMarkerVersion;
}

// ---- normalisation ------------------------------------------------------------------------

namespace {

// Context tables (MCP servers, skills, plugins) move from the common text to
// the context text; everything else stays.
void move_context_tables(BackendSettings& s) {
    std::vector<std::string_view> common, context;
    bool in_context = false;
    const std::string source = s.relayCommonConfigContents;
    for (const auto& line : toml::scan_lines(source)) {
        if (line.header) in_context = is_context_header(line.name);
        (in_context ? context : common).push_back(line.text);
    }
    std::string new_common = join_trimmed(common);
    std::string extracted = join_trimmed(context);
    std::string merged;
    for (std::string_view part : {std::string_view(s.relayContextConfigContents), std::string_view(extracted)}) {
        std::string_view t = text::trim(part);
        if (t.empty()) continue;
        if (!merged.empty()) merged += "\n\n";
        merged += t;
    }
    merged = toml::text_with_newline(merged);
    s.relayCommonConfigContents = toml::normalize_config_text(new_common);
    s.relayContextConfigContents = toml::normalize_config_text(merged);
}

}  // namespace

BackendSettings Store::normalize(BackendSettings s) const {
    if (s.vandrelCustomApiKeyId) s.vandrelApiKeyId.reset();
    move_context_tables(s);
    for (auto& p : s.relayProfiles) {
        // A profile that cannot be normalised keeps what was already changed.
        (void)rules_->normalize(p);
    }
    relay_profiles_move_vandrel_first(s.relayProfiles);
    return s;
}

void relay_profiles_move_vandrel_first(std::vector<RelayProfile>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!is_vandrel_relay_profile(list[i])) continue;
        if (i == 0) return;
        RelayProfile p = std::move(list[i]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        list.insert(list.begin(), std::move(p));
        return;
    }
}

void settings_strip_local_proxy_suffix(BackendSettings& s) {
    for (auto& p : s.relayProfiles) {
        auto aliases = json::parse(p.modelAliases);
        if (!aliases || !aliases->is_object()) continue;
        bool all_strings = true;
        for (const auto& v : *aliases) all_strings = all_strings && v.is_string();
        if (!all_strings) continue;
        bool changed = false;
        for (auto& v : *aliases) {
            std::string_view value = v.get_ref<const std::string&>();
            if (!value.ends_with(kLocalProxySuffix)) continue;
            std::string_view alias = text::trim(value.substr(0, value.size() - kLocalProxySuffix.size()));
            if (alias.empty()) continue;
            v = std::string(alias);
            changed = true;
        }
        if (!changed) continue;
        if (auto t = json::to_compact(*aliases)) p.modelAliases = *t;
    }
}

Result<Json> settings_to_json_map(const BackendSettings& s) { return backend_settings_serialize(s); }

// ---- load ------------------------------------------------------------------------------------

namespace {

// Four files at the most: the settings of this program and of the client
// profiles a page names; more would only keep stale copies.
constexpr std::size_t kCachedSettingsFiles = 4;

// The defaults stand in for a file that cannot be read: said in the log, or
// the user is told a wrong cause for every failure that follows.
std::string unreadable_said(const fs::path& path, std::string reason) {
    (void)support::log_event("settings.unreadable_defaults_used",
                             Json{{"path", platform::display(path)}, {"reason", reason}});
    return reason;
}

}  // namespace

Store::Store(std::shared_ptr<const ProfileRules> rules) : rules_(std::move(rules)), cache_(kCachedSettingsFiles) {}

Result<Store::Loaded> Store::load_uncached(const fs::path& path) const {
    auto stored = read_stored_document(path);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (stored->state == StoredDocument::State::Missing) return Loaded{settings_default(), std::nullopt};
    if (stored->state == StoredDocument::State::Unreadable)
        return Loaded{settings_default(), unreadable_said(path, std::move(stored->problem))};
    Json& doc = stored->document;
    settings_migrate_provider_sync(doc);
    auto record = backend_settings_deserialize(doc);
    std::optional<std::string> unreadable;
    if (!record) unreadable = unreadable_said(path, record.error().message());
    BackendSettings s = normalize(record ? std::move(*record) : settings_default());
    if ((doc.contains("relayProfilesEnabled") || doc.contains("activeRelayId")) && !doc.contains("activeSelection") &&
        s.activeSelection.is_unset()) {
        if (s.relayProfilesEnabled) {
            std::string id = text::trimmed(s.activeRelayId);
            if (!id.empty()) s.activeSelection = ActiveSelection::relay(std::move(id));
        } else {
            s.activeSelection = ActiveSelection::official_live();
        }
    }
    settings_strip_local_proxy_suffix(s);
    return Loaded{std::move(s), std::move(unreadable)};
}

Result<std::shared_ptr<const Store::Loaded>> Store::load_kept(const fs::path& path) const {
    return cache_.get(path, [&] { return load_uncached(path); });
}

Result<BackendSettings> Store::load(const fs::path& path) const {
    auto kept = load_kept(path);
    if (!kept) return std::unexpected(std::move(kept.error()));
    return backend_settings_clone((*kept)->settings);
}

std::optional<std::string> Store::unreadable_cause(const fs::path& path) const {
    auto kept = load_kept(path);
    // The cause with its chain, as the proxy's 502 and /backend/status say it.
    if (!kept) return kept.error().chain_text();
    return (*kept)->unreadable;
}

std::string settings_unreadable_message(const fs::path& path, std::string_view cause) {
    return fmt::format("设置文件 {} 无法读取，暂用默认设置：{}", platform::display(path), cause);
}

Result<Json> default_document_with_marker() {
    auto doc = settings_to_json_map(settings_default());
    if (!doc) return doc;
    (*doc)[std::string(kProviderSyncMarkerKey)] = kProviderSyncMarkerVersion;
    return doc;
}

Result<EditableDocument> read_document_for_edit(const fs::path& path) {
    auto stored = read_stored_document(path);
    if (!stored) return std::unexpected(std::move(stored.error()));
    EditableDocument out;
    if (stored->state == StoredDocument::State::Object) {
        out.document = std::move(stored->document);
        settings_migrate_provider_sync(out.document);
        return out;
    }
    // Every document the system writes carries the marker, the defaults of a
    // missing file included: a user's later "providerSyncEnabled": false must
    // not be undone by the migration on the next load.
    auto defaults = default_document_with_marker();
    if (!defaults) return std::unexpected(std::move(defaults.error()));
    out.document = std::move(*defaults);
    if (stored->state == StoredDocument::State::Unreadable) out.unreadable = std::move(stored->problem);
    return out;
}

Status write_edited_document(const fs::path& path, const EditableDocument& read, std::string_view text) {
    if (!read.unreadable.empty())
        if (auto st = set_aside_unreadable(path, read.unreadable); !st) return st;
    return write_settings_text(path, text);
}

Result<Json> settings_load_document_for_tests(const fs::path& path) {
    auto read = read_document_for_edit(path);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->document);
}

// ---- save ------------------------------------------------------------------------------------

Status Store::save(const fs::path& path, const BackendSettings& record) const {
    BackendSettings s = normalize(backend_settings_clone(record));
    settings_strip_local_proxy_suffix(s);
    auto doc = settings_to_json_map(s);
    if (!doc) return std::unexpected(std::move(doc.error()));
    (*doc)[std::string(kProviderSyncMarkerKey)] = kProviderSyncMarkerVersion;
    auto text = json::to_pretty(*doc);
    if (!text) return std::unexpected(std::move(text.error()));

    auto lock = lock_settings_writers(path);
    if (!lock) return std::unexpected(std::move(lock.error()));
    // The file is rebuilt from the record; one that this system cannot read
    // is kept beside it rather than overwritten.
    auto stored = read_stored_document(path);
    if (!stored) {
        if (auto st = set_aside_unreadable(path, stored.error().chain_text()); !st) return st;
    } else if (stored->state == StoredDocument::State::Unreadable) {
        if (auto st = set_aside_unreadable(path, stored->problem); !st) return st;
    } else if (stored->state == StoredDocument::State::Object) {
        settings_migrate_provider_sync(stored->document);
        if (auto r = backend_settings_deserialize(stored->document); !r)
            if (auto st = set_aside_unreadable(path, r.error().message()); !st) return st;
    }
    return write_settings_text(path, *text);
}

// ---- model-protocol memory --------------------------------------------------------------------

Result<bool> settings_store_model_protocol(const fs::path& path, std::string_view profile_id,
                                           std::string_view model_id, RelayProtocol protocol) {
    const std::string id = text::trimmed(profile_id);
    if (id.empty() || text::is_blank(model_id)) return false;
    auto lock = lock_settings_writers(path);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto read = read_document_for_edit(path);
    if (!read) return std::unexpected(std::move(read.error()));
    Json& doc = read->document;
    auto profiles = doc.find("relayProfiles");
    if (profiles == doc.end() || !profiles->is_array()) return false;
    for (auto& element : *profiles) {
        if (!element.is_object()) continue;
        auto eid = element.find("id");
        if (eid == element.end() || !eid->is_string() || eid->get_ref<const std::string&>() != id) continue;
        std::string current;
        if (auto mp = element.find("modelProtocols"); mp != element.end() && mp->is_string())
            current = mp->get_ref<const std::string&>();
        auto updated = relay_profile_parse_model_protocols(current, model_id, protocol);
        if (!updated) return false;
        element["modelProtocols"] = *updated;
        auto text = json::to_pretty(doc);
        if (!text) return std::unexpected(std::move(text.error()));
        if (auto st = write_edited_document(path, *read, *text); !st) return std::unexpected(std::move(st.error()));
        (void)support::log_event("settings.model_protocol_stored",
                                 Json{{"profileId", id},
                                               {"model", text::trimmed(model_id)},
                                               {"protocol", std::string(log_name(protocol))}});
        return true;
    }
    return false;
}

}  // namespace vv::settings
