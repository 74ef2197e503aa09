#include "claude/connection.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "claude/json_access.h"
#include "common/crypto.h"
#include "common/json_reader.h"
#include "platform/fs.h"
#include "support/event_log.h"

namespace vv::claude {

using detail::is_text;
using detail::member;

namespace {

constexpr std::array<std::string_view, 5> kOwnedKeys{
    "inferenceProvider", "inferenceGatewayBaseUrl", "inferenceGatewayApiKey", "inferenceModels", "managedMcpServers"};

bool is_owned(std::string_view key) {
    return std::find(kOwnedKeys.begin(), kOwnedKeys.end(), key) != kOwnedKeys.end();
}

// The file's parsed JSON, kept while the file is unchanged: it is read and
// parsed again only once it changed. A failure names the step that failed
// when labels are given.
Result<std::shared_ptr<const Json>> read_json_file(ClaudeRuntimeState& state, const fs::path& path,
                                                   const char* read_label = nullptr,
                                                   const char* parse_label = nullptr) {
    return state.files.get(path, [&]() -> Result<Json> {
        auto text = state.read(path);
        if (!text) return fail(read_label ? text.error().context(read_label) : std::move(text.error()));
        auto parsed = json::parse(*text);
        if (!parsed) return fail(parse_label ? parsed.error().context(parse_label) : std::move(parsed.error()));
        return std::move(*parsed);
    });
}

// Integers (signed and unsigned alike) equal only integers, fractions only fractions.
enum class NumberKind { NotANumber, Integer, Fraction };

NumberKind number_kind(const Json& v) {
    if (v.is_number_integer()) return NumberKind::Integer;
    if (v.is_number_float()) return NumberKind::Fraction;
    return NumberKind::NotANumber;
}

}  // namespace

bool json_value_equal(const Json& a, const Json& b) {
    using T = Json::value_t;
    if (a.is_number() || b.is_number()) {
        const NumberKind kind = number_kind(a);
        if (kind != number_kind(b) || kind == NumberKind::NotANumber) return false;
        if (kind == NumberKind::Fraction) return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const Json& u = a.is_number_unsigned() ? a : b;
            const Json& s = a.is_number_unsigned() ? b : a;
            auto sv = s.get<std::int64_t>();
            return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case T::object: {
            if (a.size() != b.size()) return false;
            for (const auto& [k, v] : a.items()) {
                auto it = b.find(k);
                if (it == b.end() || !json_value_equal(v, *it)) return false;
            }
            return true;
        }
        case T::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!json_value_equal(a[i], b[i])) return false;
            return true;
        }
        default: return a == b;
    }
}

bool claude_native_config_matches(const Json& a, const Json& b) {
    Json x = a, y = b;
    if (x.is_object()) x.erase("inferenceGatewayApiKey");
    if (y.is_object()) y.erase("inferenceGatewayApiKey");
    return json_value_equal(x, y);
}

Json claude_native_diff_fields(const Json& actual, const Json& native) {
    Json changed = Json::array();
    for (auto key : kOwnedKeys) {
        bool ap = actual.is_object() && actual.contains(key);
        bool rp = native.is_object() && native.contains(key);
        bool differs = ap != rp || (ap && !json_value_equal(actual.at(std::string(key)), native.at(std::string(key))));
        if (!differs) continue;
        Json e = Json::object();
        e["field"] = std::string(key);
        e["actualPresent"] = ap;
        e["recordedPresent"] = rp;
        changed.push_back(std::move(e));
    }
    bool other_changed = false;
    std::size_t actual_others = 0, recorded_others = 0;
    if (!actual.is_object() || !native.is_object()) {
        other_changed = !json_value_equal(actual, native);
    } else {
        for (const auto& [k, v] : actual.items()) {
            if (is_owned(k)) continue;
            auto it = native.find(k);
            if (it == native.end() || !json_value_equal(v, *it)) other_changed = true;
        }
        for (const auto& [k, v] : native.items())
            if (!is_owned(k) && !actual.contains(k)) other_changed = true;
    }
    if (actual.is_object())
        for (const auto& [k, v] : actual.items()) actual_others += is_owned(k) ? 0 : 1;
    if (native.is_object())
        for (const auto& [k, v] : native.items()) recorded_others += is_owned(k) ? 0 : 1;
    Json fields = Json::object();
    fields["changedFields"] = std::move(changed);
    fields["otherFieldsChanged"] = other_changed;
    fields["actualOtherFieldCount"] = actual_others;
    fields["recordedOtherFieldCount"] = recorded_others;
    return fields;
}

void claude_native_config_diff(const Json& actual, const Json& native, ClaudeRuntimeState& state) {
    Json fields = claude_native_diff_fields(actual, native);
    std::lock_guard lock(state.diff_mutex);
    if (state.diff_slot && *state.diff_slot == fields) return;
    (void)support::log_event("claude.runtime.native_config_changed", fields);
    state.diff_slot = std::move(fields);
}

Result<Json> claude_runtime_record_read(const fs::path& manager_dir, Json actual, ClaudeRuntimeState& state) {
    auto path = manager_dir / "runtime-connection.json";
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || st.type() == fs::file_type::not_found) return actual;
    {
        std::lock_guard lock(state.diff_mutex);
        state.diff_slot.reset();
    }
    auto kept = read_json_file(state, path, "target.runtime_record_read", "target.runtime_record_parse");
    if (!kept) return fail(kept.error());
    const Json& record = **kept;
    const Json& version = member(record, "version");
    bool v1 = version.is_number_integer() && ((version.is_number_unsigned() && version.get<std::uint64_t>() == 1) ||
                                              (!version.is_number_unsigned() && version.get<std::int64_t>() == 1));
    if (!v1) return actual;
    const Json& native = member(record, "native");
    if (json_value_equal(member(actual, "inferenceGatewayBaseUrl"), member(native, "inferenceGatewayBaseUrl"))) {
        if (claude_native_config_matches(actual, native)) {
            const Json& upstream = member(record, "upstream");
            if (upstream.is_object()) return upstream;
            return fail("Claude 原版接入记录无效");
        }
        claude_native_config_diff(actual, native, state);
        return fail("Claude 原版接入配置已变化");
    }
    claude_native_config_diff(actual, native, state);
    return actual;
}

Result<ClaudeConnection> claude_connection_read(const ClaudeTargets& targets, ClaudeRuntimeState& state) {
    auto settings = read_json_file(state, targets.manager_dir / "settings.json", "connection.settings_read",
                                   "connection.settings_parse");
    if (!settings) return fail(settings.error());
    const Json* source = settings->get();
    if (source->is_object())
        if (auto it = source->find("desktopConfig"); it != source->end()) source = &*it;
    auto config = claude_config_from_json(*source);
    if (!config) return fail(config.error().context("connection.config_parse"));
    if (config->mode != "gateway" || !config->enhanceDesktop) return fail("Claude 渠道增强尚未启用");

    const auto& desk = targets.desktop_data_dir;
    auto meta =
        read_json_file(state, desk / "configLibrary/_meta.json", "connection.meta_read", "connection.meta_parse");
    if (!meta) return fail(meta.error());
    auto deployment = read_json_file(state, desk / "claude_desktop_config.json", "connection.deployment_read",
                                     "connection.deployment_parse");
    if (!deployment) return fail(deployment.error());
    if (!is_text(member(**meta, "appliedId"), kClaudeDesktopEntryId) ||
        !is_text(member(**deployment, "deploymentMode"), "3p"))
        return fail("Claude 已切换到其他接入配置");

    auto entry_path = desk / "configLibrary" / (std::string(kClaudeDesktopEntryId) + ".json");
    auto actual = read_json_file(state, entry_path, "connection.native_read", "connection.native_parse");
    if (!actual) return fail(actual.error());
    auto effective = claude_runtime_record_read(targets.manager_dir, **actual, state);
    if (!effective) return fail(effective.error().context("connection.logical"));

    const Json& key = member(*effective, "inferenceGatewayApiKey");
    if (!key.is_string()) return fail("Claude Key missing");
    const Json& url = member(*effective, "inferenceGatewayBaseUrl");
    if (!url.is_string()) return fail("Claude gateway missing");
    auto normalised = claude_route_url_validate(url.get_ref<const std::string&>());
    if (!normalised) return fail(normalised.error());
    // The stored address is compared in its normalised form too: a stored
    // address that is not already reduced ("https://h/v1/") would otherwise
    // fail every request of an unchanged setup.
    auto stored = claude_route_url_validate(config->baseUrl);
    const std::string& gateway_key = key.get_ref<const std::string&>();
    if (!stored || *normalised != *stored || gateway_key.empty()) return fail("Claude 接入配置已变化");

    std::string models = claude_models_serialize(config->models);
    std::string zero(1, '\0');
    auto digest = crypto::sha256({*normalised, zero, gateway_key, zero, models});
    ClaudeConnection out;
    out.scope = crypto::to_hex(digest);
    out.gateway_key = gateway_key;
    out.config = std::move(*config);
    return out;
}

Result<std::string> claude_route_scope_check(const ClaudeRouteScope& scope, ClaudeRuntimeState& state) {
    auto record = read_json_file(state, scope.targets.manager_dir / "runtime-connection.json");
    if (!record) return fail(record.error());
    const Json& native_url = member(member(**record, "native"), "inferenceGatewayBaseUrl");
    if (!is_text(native_url, scope.listener_url) ||
        !json_value_equal(member(**record, "upstream"), scope.expected_entry))
        return fail("Claude 路由作用域已变化");
    auto conn = claude_connection_read(scope.targets, state);
    if (!conn) return fail(conn.error());
    auto stored = claude_route_url_validate(conn->config.baseUrl);
    if (!stored || *stored != scope.route_url || conn->gateway_key != scope.route_key)
        return fail("Claude 凭据作用域已变化");
    return conn->scope;
}

ScopeWatch::ScopeWatch(const ClaudeRouteScope& scope, ClaudeRuntimeState& state, std::chrono::milliseconds max_age,
                       std::chrono::microseconds stamp_interval)
    : scope_(scope), state_(state), max_age_(max_age), stamp_interval_(stamp_interval) {
    const auto& m = scope.targets.manager_dir;
    const auto& d = scope.targets.desktop_data_dir;
    files_ = {m / "runtime-connection.json", m / "settings.json", d / "configLibrary/_meta.json",
              d / "claude_desktop_config.json", d / "configLibrary" / (std::string(kClaudeDesktopEntryId) + ".json")};
}

std::vector<ScopeWatch::Stamp> ScopeWatch::stamps() const {
    std::vector<Stamp> out;
    out.reserve(files_.size());
    for (const auto& f : files_) {
        Stamp s;
        std::error_code ec;
        auto size = fs::file_size(f, ec);
        if (!ec) {
            auto t = fs::last_write_time(f, ec);
            if (!ec) {
                s.present = true;
                s.size = size;
                s.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
            }
        }
        out.push_back(s);
    }
    return out;
}

Result<std::string> ScopeWatch::check_full() {
    // Stamps before the reads: a change during the reads moves them again.
    auto before = stamps();
    auto r = claude_route_scope_check(scope_, state_);
    valid_ = r.has_value();
    if (valid_) {
        last_ = std::move(before);
        checked_at_ = stamped_at_ = std::chrono::steady_clock::now();
    }
    return r;
}

Status ScopeWatch::check() {
    auto now = std::chrono::steady_clock::now();
    if (valid_ && now - checked_at_ < max_age_) {
        if (now - stamped_at_ < stamp_interval_) return {};
        stamped_at_ = now;
        if (stamps() == last_) return {};
    }
    auto r = check_full();
    if (!r) return fail(r.error());
    return {};
}

}  // namespace vv::claude
