#include "provider_sync/rollout_meta.h"

#include <cerrno>

#include <fmt/format.h>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "platform/file_copy.h"
#include "platform/fs.h"
#include "provider_sync/backup_file.h"
#include "provider_sync/common.h"
#include "platform/process_files.h"
#include "threads/rollout_lines.h"

namespace vv::provider_sync {

bool error_is_not_found(const Error& e) { return e.first_os_code() == ENOENT; }

bool error_is_in_use(const Error& e) {
    auto code = e.first_os_code();
    return code && (*code == EACCES || *code == EPERM || *code == EBUSY || *code == ETXTBSY);
}

std::optional<std::string> normalize_workspace_path(std::string_view raw) {
    std::string t = text::trimmed(raw);
    if (t.empty()) return std::nullopt;
    std::string lower = text::to_lower_ascii(t);
    if (lower.starts_with("\\\\?\\unc\\")) {
        std::string rest = t.substr(8);
        for (char& c : rest)
            if (c == '/') c = '\\';
        return "\\\\" + rest;
    }
    if (t.starts_with("\\\\?\\")) {
        std::string rest = t.substr(4);
        for (char& c : rest)
            if (c == '\\') c = '/';
        return rest;
    }
    return t;
}

namespace {

std::string provider_text(const Json& payload) {
    const std::string* provider = json::string_member(payload, "model_provider");
    return provider ? *provider : "(missing)";
}

// A session_meta line with an object payload, parsed; none otherwise.
std::optional<Json> parse_meta(std::string_view content) {
    if (text::is_blank(content) || content.find("session_meta") == std::string_view::npos) return std::nullopt;
    auto v = json::parse(content);
    if (!v || !v->is_object()) return std::nullopt;
    auto type = v->find("type");
    if (type == v->end() || *type != "session_meta") return std::nullopt;
    return std::move(*v);
}

}  // namespace

std::optional<std::string> session_meta_line_for(std::string_view content, const std::string& target) {
    auto v = parse_meta(content);
    if (!v) return std::nullopt;
    auto payload = v->find("payload");
    if (payload == v->end() || !payload->is_object()) return std::nullopt;
    if (const std::string* mp = json::string_member(*payload, "model_provider"); mp && *mp == target) return std::nullopt;
    (*payload)["model_provider"] = target;
    return v->dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<RolloutMetaScan> rewrite_session_meta(const std::vector<fs::path>& paths, const std::string& target) {
    RolloutMetaScan scan;
    for (const auto& path : paths) {
        RolloutMetaRecord rec;
        rec.path = path;
        if (auto t = platform::file_mode_time(path)) rec.modified_at_scan_ns = t->mtime_ns;
        bool counted = false;
        auto st = threads::for_each_line(path, [&](std::string_view content, std::string_view) {
            if (!rec.has_user_event && (content.find("\"user_message\"") != std::string_view::npos ||
                                        content.find("\"user_input\"") != std::string_view::npos))
                rec.has_user_event = true;
            auto v = parse_meta(content);
            if (!v) return true;
            auto payload = v->find("payload");
            if (payload == v->end() || !payload->is_object()) return true;
            counted = true;
            if (const std::string* id = json::string_member(*payload, "id"); !rec.session_id && id) rec.session_id = *id;
            if (const std::string* cwd = json::string_member(*payload, "cwd"); !rec.cwd && cwd)
                rec.cwd = normalize_workspace_path(*cwd);
            if (provider_text(*payload) != target) rec.changed = true;
            return true;
        });
        if (!st) {
            if (error_is_in_use(st.error())) {
                scan.locked_at_scan.push_back(path);
                continue;
            }
            return fail(st.error());
        }
        if (!counted) continue;
        scan.records.push_back(std::move(rec));
    }
    return scan;
}

Result<RolloutRewriteOutcome> rollout_rewrite_files(const std::vector<RolloutMetaRecord>& records,
                                                    const std::string& target, const fs::path& codex_home,
                                                    const std::string& expected_provider,
                                                    const std::function<void()>& rewritten) {
    RolloutRewriteOutcome out;
    // Files the Codex app holds open for appending are in use, as they would
    // be on a system that refuses to share them.
    const auto busy = platform::files_open_for_writing_by_others();
    threads::RewriteOptions options;
    options.busy = &busy;
    for (const auto& rec : records) {
        if (auto st = provider_sync_target_unchanged(codex_home, expected_provider); !st) return fail(st.error());
        if (rec.modified_at_scan_ns) {
            auto now = platform::file_mode_time(rec.path);
            if (!now || now->mtime_ns > *rec.modified_at_scan_ns) {
                out.changed_since_scan.push_back(rec.path);
                continue;
            }
        }
        auto r = threads::rewrite_lines(rec.path, [&](std::string_view content, std::string_view ending) -> std::optional<std::string> {
            auto line = session_meta_line_for(content, target);
            if (!line) return std::nullopt;
            return *line + std::string(ending);
        }, options);
        if (!r) {
            if (error_is_in_use(r.error())) {
                out.locked.push_back(rec.path);
                continue;
            }
            return fail(r.error());
        }
        if (*r == threads::LineRewrite::InUse) {
            out.locked.push_back(rec.path);
            continue;
        }
        if (*r == threads::LineRewrite::KeptChanging) {
            out.changed_since_scan.push_back(rec.path);
            continue;
        }
        out.rewritten.push_back(rec);
        if (rewritten) rewritten();
    }
    return out;
}

Result<std::vector<std::string>> session_meta_lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    auto st = threads::for_each_line(path, [&](std::string_view content, std::string_view) {
        if (parse_meta(content)) lines.emplace_back(content);
        return true;
    });
    if (!st) return fail(st.error());
    return lines;
}

namespace {

// Puts one file's former session_meta lines back; a file without any line the
// rewrite made is left alone.
Status restore_one(const fs::path& path, std::vector<std::string>& originals, const std::string& target) {
    // Each rewritten line is recognised by what the rewrite made of its original.
    std::vector<std::pair<std::string, std::string>> back;
    for (auto& original : originals)
        if (auto now = session_meta_line_for(original, target)) back.emplace_back(std::move(*now), std::move(original));
    auto rewritten_line = [&](std::string_view content) -> const std::string* {
        for (const auto& [now, original] : back)
            if (content == now) return &original;
        return nullptr;
    };
    bool found = false;
    auto scanned = threads::for_each_line(path, [&](std::string_view content, std::string_view) {
        found = rewritten_line(content) != nullptr;
        return !found;
    });
    if (!scanned) return error_is_not_found(scanned.error()) ? Status{} : scanned;
    if (!found) return {};
    auto r = threads::rewrite_lines(path, [&](std::string_view content, std::string_view ending) -> std::optional<std::string> {
        if (const std::string* original = rewritten_line(content)) return *original + std::string(ending);
        return std::nullopt;
    });
    if (!r) return fail(r.error());
    if (*r == threads::LineRewrite::InUse || *r == threads::LineRewrite::KeptChanging)
        return fail(fmt::format("rollout file is being written: {}", platform::display(path)));
    return {};
}

}  // namespace

Status restore_rewritten_rollouts(const std::optional<std::set<fs::path>>& only, const std::string& target,
                                  const fs::path& backup, const std::optional<std::string>& array_member) {
    if (only && only->empty()) return {};
    Status result;
    auto st = read_session_meta_entries(backup, array_member, [&](SessionMetaEntry&& entry) {
        const fs::path path = entry.path;
        if (only && !only->contains(path)) return true;
        result = restore_one(path, entry.original_lines, target);
        return static_cast<bool>(result);
    });
    if (!st) return st;
    return result;
}

Result<std::set<fs::path>> backed_up_rollouts(const fs::path& backup, const std::optional<std::string>& array_member) {
    std::set<fs::path> paths;
    auto st = read_session_meta_entries(backup, array_member, [&](SessionMetaEntry&& entry) {
        paths.insert(fs::path(entry.path));
        return true;
    });
    if (!st) return fail(st.error());
    return paths;
}

}  // namespace vv::provider_sync
