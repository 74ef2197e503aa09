#include "provider_sync/lookup.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/fs.h"
#include "provider_sync/common.h"
#include "support/path_within.h"
#include "threads/rollout_lines.h"
#include "threads/rollout_file.h"
#include "threads/storage.h"

namespace vv::provider_sync {

std::optional<std::int64_t> column_time_ms(const sqlite::Value& v, bool milliseconds) {
    std::int64_t value = 0;
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        value = *i;
    } else if (const auto* d = std::get_if<double>(&v)) {
        if (std::isnan(*d)) value = 0;
        else if (*d >= 9.2233720368547758e18) value = std::numeric_limits<std::int64_t>::max();
        else if (*d <= -9.2233720368547758e18) value = std::numeric_limits<std::int64_t>::min();
        else value = static_cast<std::int64_t>(*d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
        std::string t = *s;
        if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
        if (auto ms = timefmt::parse_rfc3339_ms(t)) return ms;
        std::string_view digits = *s;
        if (digits.starts_with("+")) digits.remove_prefix(1);
        if (digits.empty() || digits == "-") return std::nullopt;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (value <= 0) return std::nullopt;
    if (milliseconds) return value;
    if (value > 100000000000LL) return value;
    if (value > std::numeric_limits<std::int64_t>::max() / 1000) return std::numeric_limits<std::int64_t>::max();
    return value * 1000;
}

std::optional<fs::path> rollout_path_canonical_within_sessions(const fs::path& codex_home, const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    auto name = c.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "jsonl") return std::nullopt;
    for (const char* folder : {"sessions", "archived_sessions"}) {
        auto root = fs::canonical(codex_home / folder, ec);
        if (ec) continue;
        if (support::path_within(root, c)) return c;
    }
    return std::nullopt;
}

Result<std::map<std::string, ThreadRowInfo>> read_thread_rows(const fs::path& codex_home,
                                                              const std::optional<std::set<std::string>>& ids) {
    std::map<std::string, ThreadRowInfo> out;
    auto read_rows = [&](sqlite::Database& db, const fs::path&, const std::set<std::string>& cols) -> Status {
        auto col = [&](const char* c) { return cols.contains(c) ? std::string(c) : std::string("NULL"); };
        auto stmt = db.prepare(fmt::format("SELECT id, {}, {}, {}, {} FROM threads{}", col("rollout_path"),
                                            col("model_provider"), col("updated_at_ms"), col("updated_at"),
                                            ids ? " WHERE id = ?1" : ""));
        if (!stmt) return fail(stmt.error());
        auto take_rows = [&]() -> Status {
            for (;;) {
                auto row = stmt->step();
                if (!row) return fail(row.error());
                if (!*row) return {};
                if (stmt->column_type(0) != sqlite::ValueType::Text) return fail("thread id is not text");
                auto& info = out[*stmt->column_text(0)];
                auto path_type = stmt->column_type(1);
                if (path_type == sqlite::ValueType::Text) {
                    fs::path p = *stmt->column_text(1);
                    if (p.is_relative()) p = codex_home / p;
                    if (auto c = rollout_path_canonical_within_sessions(codex_home, p))
                        if (std::find(info.rollout_paths.begin(), info.rollout_paths.end(), *c) == info.rollout_paths.end())
                            info.rollout_paths.push_back(*c);
                } else if (path_type != sqlite::ValueType::Null) {
                    return fail("rollout_path is not text");
                }
                auto mp_type = stmt->column_type(2);
                if (mp_type == sqlite::ValueType::Text) info.model_providers.push_back(*stmt->column_text(2));
                else if (mp_type != sqlite::ValueType::Null) return fail("model_provider is not text");
                auto t = column_time_ms(stmt->column(3), true);
                if (!t) t = column_time_ms(stmt->column(4), false);
                if (t) info.updated_at_ms = std::max(*t, info.updated_at_ms.value_or(0));
            }
        };
        if (!ids) return take_rows();
        for (const auto& id : *ids) {
            (void)stmt->reset();
            if (auto st = stmt->bind_text(1, id); !st) return st;
            if (auto st = take_rows(); !st) return st;
        }
        return {};
    };
    if (auto st = for_each_threads_db(codex_home, sqlite::OpenMode::ReadOnly, kLookupBusy, "id", read_rows); !st)
        return fail(st.error());
    return out;
}

Result<std::vector<fs::path>> locate_session_rollouts(const fs::path& codex_home, const std::set<std::string>& ids,
                                                      const std::map<std::string, ThreadRowInfo>& rows) {
    std::vector<fs::path> out;
    std::vector<std::string> unresolved;
    for (const auto& id : ids) {
        auto it = rows.find(id);
        if (it != rows.end() && !it->second.rollout_paths.empty())
            out.insert(out.end(), it->second.rollout_paths.begin(), it->second.rollout_paths.end());
        else
            unresolved.push_back(id);
    }
    if (!unresolved.empty()) {
        auto files = threads::list_rollout_files(codex_home);
        if (!files) return fail(files.error());
        for (const auto& f : *files) {
            std::string name = f.filename().string();
            std::string stem = text::is_valid_utf8(name) ? name.substr(0, name.rfind('.')) : std::string();
            bool match = std::any_of(unresolved.begin(), unresolved.end(), [&](const std::string& id) {
                return stem == id || stem.ends_with("-" + id);
            });
            if (!match) continue;
            if (auto c = rollout_path_canonical_within_sessions(codex_home, f)) out.push_back(*c);
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<SessionMetaInfo> read_session_meta(const fs::path& rollout) {
    // Only the file's head is read: the session_meta line comes first.
    auto reader = threads::LineReader::open(rollout, kSessionMetaHead);
    if (!reader) return fail(reader.error());
    std::string line;
    for (;;) {
        auto more = reader->next(line);
        if (!more) return fail(more.error());
        if (!*more) break;
        if (!text::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
        auto v = json::parse(line);
        const std::string* type = v ? json::string_member(*v, "type") : nullptr;
        if (!type || *type != "session_meta") continue;
        const Json* payload = json::member(*v, "payload");
        const std::string* id = payload ? json::string_member(*payload, "id") : nullptr;
        if (!id) return fail("会话元数据缺少 ID");
        SessionMetaInfo info;
        info.id = *id;
        if (const std::string* provider = json::string_member(*payload, "model_provider")) info.model_provider = *provider;
        return info;
    }
    return fail("未找到会话元数据");
}

std::vector<fs::path> filter_rollouts_by_session(const std::vector<fs::path>& paths, const std::set<std::string>& ids) {
    std::vector<fs::path> out;
    for (const auto& p : paths) {
        auto meta = read_session_meta(p);
        if (meta && ids.contains(meta->id)) out.push_back(p);
    }
    return out;
}

}  // namespace vv::provider_sync
