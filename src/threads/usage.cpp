#include "threads/usage.h"

#include <limits>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "platform/fs.h"
#include "support/path_within.h"
#include "threads/rollout_file.h"
#include "threads/rollout_lines.h"
#include "threads/storage.h"

namespace vv::threads {

namespace {

Json failure(const std::string& id, const std::string& message) {
    Json j = Json::object();
    j["status"] = "failed";
    j["session_id"] = id;
    j["message"] = message;
    j["history"] = Json::array();
    return j;
}

Json success(const std::string& id, const std::string& path, std::vector<Json> history) {
    Json j = Json::object();
    j["status"] = "ok";
    j["session_id"] = id;
    j["rollout_path"] = path;
    Json arr = Json::array();
    for (auto& h : history) arr.push_back(std::move(h));
    j["history"] = std::move(arr);
    return j;
}

const Json* member_object(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_object()) return nullptr;
    return &*it;
}

Json opt(std::optional<std::int64_t> v) { return v ? Json(*v) : Json(nullptr); }

std::optional<Json> usage_entry(const Json& info, const std::string& bare_id, const std::string& turn_id,
                                const Json& line) {
    const Json* last = member_object(info, "last_token_usage");
    const Json* total_usage = member_object(info, "total_token_usage");
    auto input = usage_count(last, "input_tokens");
    auto output = usage_count(last, "output_tokens");
    auto cached = usage_count(last, "cached_input_tokens");
    auto total = usage_count(last, "total_tokens");
    if (!total && input && output && *input <= std::numeric_limits<std::int64_t>::max() - *output)
        total = *input + *output;
    auto cumulative_total = usage_count(total_usage, "total_tokens");
    if (!input && !output && !total && !cumulative_total) return std::nullopt;
    std::optional<std::int64_t> limit;
    if (auto it = info.find("model_context_window"); it != info.end() && it->is_number_integer()) {
        if (it->is_number_unsigned()) {
            auto u = it->get<std::uint64_t>();
            if (u >= 1 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                limit = static_cast<std::int64_t>(u);
        } else if (auto s = it->get<std::int64_t>(); s >= 1) {
            limit = s;
        }
    }
    Json usage = Json::object();
    usage["inputTokens"] = opt(input);
    usage["outputTokens"] = opt(output);
    usage["totalTokens"] = opt(total);
    usage["cachedTokens"] = opt(cached);
    usage["cacheReadTokens"] = opt(cached);
    usage["cacheCreationTokens"] = nullptr;
    usage["contextUsed"] = opt(total);
    usage["contextLimit"] = opt(limit);
    usage["hasBreakdown"] = input.has_value() || output.has_value() || cached.has_value();
    Json cumulative = Json::object();
    cumulative["inputTokens"] = opt(usage_count(total_usage, "input_tokens"));
    cumulative["outputTokens"] = opt(usage_count(total_usage, "output_tokens"));
    cumulative["cachedTokens"] = opt(usage_count(total_usage, "cached_input_tokens"));
    cumulative["totalTokens"] = opt(cumulative_total);
    Json e = Json::object();
    e["source"] = "rollout-history";
    e["conversation_id"] = "local:" + bare_id;
    e["turn_id"] = turn_id;
    const std::string* ts = json::string_member(line, "timestamp");
    e["observed_at"] = ts ? *ts : "";
    e["usage"] = std::move(usage);
    e["cumulative"] = std::move(cumulative);
    return e;
}

bool is_uuid_text(std::string_view s) {
    auto hex32 = [](std::string_view h) {
        if (h.size() != 32) return false;
        for (char c : h)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        return true;
    };
    auto hyphenated = [&](std::string_view h) {
        if (h.size() != 36) return false;
        std::string plain;
        for (std::size_t i = 0; i < h.size(); ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash != (h[i] == '-')) return false;
            if (!dash) plain += h[i];
        }
        return hex32(plain);
    };
    if (hex32(s) || hyphenated(s)) return true;
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated(s.substr(1, 36));
    if (s.size() == 45 && text::iequals_ascii(s.substr(0, 9), "urn:uuid:")) return hyphenated(s.substr(9));
    return false;
}

}  // namespace

std::optional<std::int64_t> usage_count(const Json* obj, const char* field) {
    if (!obj || !obj->is_object()) return std::nullopt;
    auto it = obj->find(field);
    if (it == obj->end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    auto s = it->get<std::int64_t>();
    if (s < 0) return std::nullopt;
    return s;
}

Result<std::vector<Json>> UsageHistories::parse_rollout(const fs::path& rollout, const std::string& bare_id) {
    auto stamp = file_stamp(rollout);
    if (!stamp) return fail(stamp.error());
    {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(rollout);
        if (it != cache_.end() && it->second.session_id == bare_id && it->second.size == stamp->size &&
            it->second.mtime && *it->second.mtime == stamp->mtime)
            return it->second.history;
    }
    auto reader = LineReader::open(rollout);
    if (!reader) return fail(reader.error());
    std::vector<Json> history;
    std::string line, turn_id;
    for (;;) {
        auto more = reader->next(line);
        if (!more) return fail(more.error());
        if (!*more) break;
        if (line.find("\"token_count\"") == std::string::npos && line.find("\"turn_context\"") == std::string::npos &&
            line.find("\"session_meta\"") == std::string::npos)
            continue;
        if (!text::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
        auto v = json::parse(line);
        if (!v || !v->is_object()) continue;
        const std::string* type = json::string_member(*v, "type");
        if (!type) continue;
        const Json* payload = member_object(*v, "payload");
        if (*type == "session_meta") {
            const std::string* id = payload ? json::string_member(*payload, "id") : nullptr;
            if (id && *id != bare_id) return fail("Rollout session does not match requested session");
        } else if (*type == "turn_context") {
            const std::string* turn = payload ? json::string_member(*payload, "turn_id") : nullptr;
            turn_id = turn ? *turn : std::string();
        } else if (*type == "event_msg" && payload && payload->contains("type") && (*payload)["type"] == "token_count") {
            auto info = payload->find("info");
            if (info == payload->end() || info->is_null()) continue;
            if (auto e = usage_entry(*info, bare_id, turn_id, *v)) history.push_back(std::move(*e));
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (cache_.size() >= 16) cache_.clear();
        cache_[rollout] = Entry{bare_id, history, stamp->size, stamp->mtime};
    }
    return history;
}

Json UsageHistories::of_database(const fs::path& path, const std::string& session_id) {
    if (!path_exists(path)) return failure(session_id, database_not_found(path));
    auto db = open_reading(path);
    if (!db) return failure(session_id, db.error().message());
    auto schema = thread_store_detect_schema(*db);
    if (!schema) return failure(session_id, schema.error().message());
    if (*schema != ThreadStoreSchema::Threads) return failure(session_id, "Unsupported local storage schema");
    auto has = thread_store_has_columns(*db, "threads", {"rollout_path"});
    if (!has) return failure(session_id, has.error().message());
    if (!*has) return failure(session_id, "Unsupported local storage schema");
    const std::string bare = strip_local_prefix(session_id);
    auto stmt = db->prepare("SELECT rollout_path FROM threads WHERE id = ?1");
    if (!stmt) return failure(session_id, stmt.error().message());
    if (auto st = stmt->bind_text(1, bare); !st) return failure(session_id, st.error().message());
    auto row = stmt->step();
    if (!row) return failure(session_id, row.error().message());
    std::optional<std::string> stored;
    if (*row) stored = stmt->column_text(0);
    if (!stored || text::is_blank(*stored)) return failure(bare, "Thread rollout path is empty");
    if (!platform::is_regular_file(*stored)) return failure(bare, fmt::format("rollout file not found: {}", *stored));
    auto history = parse_rollout(*stored, bare);
    if (!history) return failure(session_id, history.error().message());
    return success(bare, *stored, std::move(*history));
}

Json UsageHistories::task(const std::vector<fs::path>& dbs, const fs::path& codex_home, const std::string& session_id) {
    Json held = Json::object();
    held["status"] = "failed";
    held["reason"] = "rollout_unavailable";
    held["session_id"] = session_id;
    held["history"] = Json::array();
    for (const auto& db : dbs) {
        Json a = of_database(db, session_id);
        if (a["status"] == "ok" && !a["history"].empty()) return a;
        held = std::move(a);
    }
    const std::string bare = strip_local_prefix(session_id);
    std::optional<fs::path> cached;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [path, entry] : cache_)
            if (entry.session_id == bare && support::path_within(codex_home, path)) {
                cached = path;
                break;
            }
    }
    if (cached && platform::is_regular_file(*cached)) {
        if (auto h = parse_rollout(*cached, bare)) return success(bare, platform::display(*cached), std::move(*h));
    }
    if (is_uuid_text(bare)) {
        for (const char* folder : {"sessions", "archived_sessions"}) {
            auto found = find_rollout_file_by_suffix(codex_home / folder, "-" + bare + ".jsonl", 4);
            if (!found) continue;
            if (auto h = parse_rollout(*found, bare)) return success(bare, platform::display(*found), std::move(*h));
        }
    }
    if (held["status"] != "ok") held["reason"] = "rollout_unavailable";
    return held;
}

std::size_t UsageHistories::cache_size_for_tests() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

}  // namespace vv::threads
