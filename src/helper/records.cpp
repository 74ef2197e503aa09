#include "helper/records.h"

#include <mutex>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "common/text.h"
#include "common/time.h"
#include "platform/fs.h"
#include "support/atomic_write.h"
#include "support/codex_home.h"
#include "support/launch_status.h"
#include "support/paths.h"
#include "support/secret_mask.h"

namespace vv::helper {

namespace {

constexpr std::pair<HelperFailureKind, std::string_view> kKindNames[] = {
    {HelperFailureKind::MissingBaseUrl, "missingBaseUrl"},
    {HelperFailureKind::MissingApiKey, "missingApiKey"},
    {HelperFailureKind::UpstreamUnreachable, "upstreamUnreachable"},
    {HelperFailureKind::UpstreamError, "upstreamError"},
    {HelperFailureKind::Unknown, "unknown"},
};

std::optional<HelperFailureKind> kind_from_name(std::string_view name) {
    for (auto& [k, n] : kKindNames)
        if (n == name) return k;
    return std::nullopt;
}

// Parses one JSON document and refuses a key that appears twice in the
// top-level object (nlohmann would silently keep the last one).
Result<Json> parse_top_level_unique(std::string_view text) {
    std::set<std::string> seen;
    std::string duplicate;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            auto key = parsed.get<std::string>();
            if (!seen.insert(key).second && duplicate.empty()) duplicate = key;
        }
        return true;
    };
    Json doc = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return fail("invalid JSON");
    if (!duplicate.empty()) return fail(fmt::format("duplicate field `{}`", duplicate));
    return doc;
}

}  // namespace

std::string_view helper_failure_kind_name(HelperFailureKind kind) {
    for (auto& [k, n] : kKindNames)
        if (k == kind) return n;
    return "unknown";
}

Json helper_failure_kind_serialize(HelperFailureKind kind) { return Json(std::string(helper_failure_kind_name(kind))); }

HelperFailureKind helper_failure_kind_of_message(std::string_view message) {
    if (message.find("上游 Base URL 不能为空") != std::string_view::npos) return HelperFailureKind::MissingBaseUrl;
    if (message.find("上游 Key 不能为空") != std::string_view::npos) return HelperFailureKind::MissingApiKey;
    if (message.find("请求上游失败") != std::string_view::npos) return HelperFailureKind::UpstreamUnreachable;
    return HelperFailureKind::Unknown;
}

HelperFailure helper_failure_with_kind(HelperFailureKind kind, std::string message, std::string_view method,
                                       std::string_view path, std::string_view status) {
    return HelperFailure{timefmt::now_unix_ms(), kind, std::move(message), std::string(method), std::string(path),
                         std::string(status)};
}

HelperFailure helper_failure_from_message(std::string message, std::string_view method, std::string_view path,
                                          std::string_view status) {
    auto kind = helper_failure_kind_of_message(message);
    return helper_failure_with_kind(kind, std::move(message), method, path, status);
}

Json helper_failure_to_json(const std::optional<HelperFailure>& failure) {
    if (!failure) return nullptr;
    Json j = Json::object();
    j["atMs"] = failure->atMs;
    j["kind"] = helper_failure_kind_serialize(failure->kind);
    j["message"] = failure->message;
    j["method"] = failure->method;
    j["path"] = failure->path;
    j["status"] = failure->status;
    return j;
}

Result<HelperFailure> helper_failure_parse_text(std::string_view text) {
    auto doc = parse_top_level_unique(text);
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) return fail("invalid type: expected a failure record object");
    HelperFailure f;
    auto at = doc->find("atMs");
    if (at == doc->end()) return fail("missing field `atMs`");
    if (!at->is_number_unsigned()) return fail("invalid type for `atMs`");
    f.atMs = at->get<std::uint64_t>();
    auto kind = doc->find("kind");
    if (kind == doc->end()) return fail("missing field `kind`");
    if (!kind->is_string()) return fail("invalid type for `kind`");
    auto k = kind_from_name(kind->get<std::string>());
    if (!k) return fail(fmt::format("unknown variant `{}`", kind->get<std::string>()));
    f.kind = *k;
    auto message = doc->find("message");
    if (message == doc->end()) return fail("missing field `message`");
    if (!message->is_string()) return fail("invalid type for `message`");
    f.message = message->get<std::string>();
    for (auto [key, slot] : {std::pair{"method", &f.method}, {"path", &f.path}, {"status", &f.status}}) {
        auto it = doc->find(key);
        if (it == doc->end() || it->is_null()) continue;
        if (!it->is_string()) return fail(fmt::format("invalid type for `{}`", key));
        *slot = it->get<std::string>();
    }
    return f;
}

Json helper_bad_gateway_body(std::string_view message) {
    Json inner = Json::object();
    inner["message"] = std::string(message);
    inner["type"] = helper_failure_kind_serialize(helper_failure_kind_of_message(message));
    return Json{{"error", std::move(inner)}};
}

namespace {

constexpr const char* kFailureFileName = "helper-last-error.json";
constexpr const char* kHomeTmpName = "tmp";

}  // namespace

Result<FailureFile> helper_failure_file_path(const std::optional<ClientPaths>& paths) {
    if (paths) return FailureFile{paths->codex_home / kHomeTmpName / kFailureFileName, paths->codex_home};
    auto dir = support::app_data_dir();
    if (!dir) return fail(dir.error());
    return FailureFile{*dir / kFailureFileName, std::nullopt};
}

namespace {

// The failure files this process knows to be absent: removed (or found
// missing) and written by nobody since. Only the helper writes them, so an
// answered request removes a file only where one may be; a path is unknown
// until its first removal. One lock orders writes and removals.
struct FailureFilesKnown {
    std::mutex m;
    std::unordered_set<std::string> absent;
};

FailureFilesKnown& failure_files_known() {
    static FailureFilesKnown known;
    return known;
}

}  // namespace

void helper_failure_persist(const FailureFile& file, const HelperFailure& failure) {
    const std::filesystem::path& path = file.path;
    HelperFailure shown = failure;
    shown.message = support::mask_secrets(shown.message);
    auto text = helper_failure_to_json(shown).dump(2);
    auto& known = failure_files_known();
    std::lock_guard lock(known.m);
    known.absent.erase(path.native());
    if (file.codex_home) (void)support::codex_home_tmp_create(*file.codex_home);
    // The user's alone (0600), like the launch status beside it.
    (void)support::write_file_atomically(path, text, platform::FileAccess::UserOnly);
}

void helper_failure_clear(const std::filesystem::path& path) {
    auto& known = failure_files_known();
    std::lock_guard lock(known.m);
    if (known.absent.contains(path.native())) return;
    if (fs_remove_file_if_exists(path)) known.absent.insert(path.native());
}

std::optional<HelperFailure> helper_failure_read(const std::filesystem::path& path) {
    auto text = platform::read_file(path);
    if (!text) return std::nullopt;
    auto f = helper_failure_parse_text(*text);
    if (!f) return std::nullopt;
    return *f;
}

Status fs_remove_file_if_exists(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error::os(ec));
    return {};
}

Json local_service_state_serialize(LocalServiceState state) {
    switch (state) {
        case LocalServiceState::Ready: return "ready";
        case LocalServiceState::NotListening: return "notListening";
        case LocalServiceState::ConfigIncomplete: return "configIncomplete";
        case LocalServiceState::NotRequired: return "notRequired";
    }
    return "notRequired";
}

Json local_service_status_serialize(const LocalServiceStatus& s) {
    Json j = Json::object();
    j["state"] = local_service_state_serialize(s.state);
    j["port"] = s.port;
    j["listening"] = s.listening;
    j["provider"] = s.provider;
    j["detail"] = s.detail;
    j["failureKind"] = s.failureKind ? helper_failure_kind_serialize(*s.failureKind) : Json(nullptr);
    j["lastError"] = helper_failure_to_json(s.lastError);
    j["launchFailure"] = s.launchFailure ? Json(*s.launchFailure) : Json(nullptr);
    return j;
}

LocalServiceStatus local_service_status_compute(const LocalServiceInputs& in, const std::vector<PortProbe>& probes) {
    LocalServiceStatus s;
    s.provider = in.provider;
    s.lastError = in.last_error;
    s.port = probes.empty() ? 0 : probes.front().port;
    for (auto& p : probes) {
        if (p.listening) {
            s.port = p.port;
            s.listening = true;
            break;
        }
    }
    if (in.settings_problem && s.listening) {
        // What the defaults say (the official login, the preset relay) is not
        // the user's choice: the file that could not be read is the news.
        s.state = LocalServiceState::ConfigIncomplete;
        s.detail = *in.settings_problem;
        s.failureKind = HelperFailureKind::Unknown;
    } else if (!in.helper_needed) {
        s.state = LocalServiceState::NotRequired;
        s.detail = "当前为官网直连，未使用本地服务";
    } else if (!s.listening) {
        s.state = LocalServiceState::NotListening;
        s.detail = fmt::format("端口 {} 无人监听", s.port);
    } else if (in.upstream_problem) {
        s.state = LocalServiceState::ConfigIncomplete;
        s.detail = *in.upstream_problem;
        s.failureKind = helper_failure_kind_of_message(*in.upstream_problem);
    } else {
        s.state = LocalServiceState::Ready;
        s.detail = fmt::format("端口 {} 已就绪", s.port);
    }
    if (s.state == LocalServiceState::NotListening) s.launchFailure = in.launch_failure;
    return s;
}

Json relay_protocol_log_name(std::string_view protocol) {
    return protocol == "chatCompletions" ? "ChatCompletions" : "Responses";
}

std::optional<std::string> launch_status_failure_message(const std::filesystem::path& path) {
    auto read = support::launch_status_read(path);
    if (!read || !*read) return std::nullopt;
    const support::LaunchStatus& status = **read;
    if (status.status != "failed" || text::is_blank(status.message)) return std::nullopt;
    return status.message;
}

}  // namespace vv::helper
