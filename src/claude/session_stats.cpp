#include "claude/session_stats.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>

#include "claude/claude.h"
#include "claude/claude_models.h"
#include "claude/connection.h"
#include "claude/json_access.h"
#include "claude/route_ids.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/fs.h"

namespace vv::claude {

using text::decimal_u64;
using detail::is_text;
using detail::member;
using detail::non_negative_integer;

namespace {

constexpr std::size_t kMaxSubfolders = 4096;
constexpr std::uint64_t kMaxMetadata = 262144;
constexpr std::uint64_t kTailBytes = 8388608;
constexpr std::size_t kMaxLedgerFiles = 31;
constexpr std::uint64_t kInProgressLimitMs = 300000;
constexpr std::size_t kHistoryTurns = 64;




std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A path that is neither a folder nor a link, examined without following links;
// a path whose status cannot be read is none.
bool is_regular_no_follow(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec) return false;
    return st.type() != fs::file_type::directory && st.type() != fs::file_type::symlink &&
           st.type() != fs::file_type::not_found;
}

Result<std::vector<fs::path>> subfolders_list(const fs::path& folder) {
    std::error_code ec;
    (void)fs::status(folder, ec);
    if (ec) return std::vector<fs::path>{};
    if (!fs::exists(folder, ec)) return std::vector<fs::path>{};
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(Error::os(ec));
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator() && out.size() < kMaxSubfolders; it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        auto st = it->symlink_status(e2);
        if (e2 || st.type() != fs::file_type::directory) continue;
        out.push_back(folder / it->path().filename());
    }
    return out;
}


Json token_usage_json(std::uint64_t input, std::uint64_t output, std::uint64_t cached) {
    Json u = Json::object();
    u["inputTokens"] = input;
    u["outputTokens"] = output;
    u["totalTokens"] = sat_add(input, output);
    u["cachedTokens"] = cached;
    return u;
}

std::optional<std::pair<std::uint64_t, Json>> sample_deserialize(const Json& entry) {
    auto ts = json_timestamp_to_ms(member(entry, "ts"));
    if (!ts) return std::nullopt;
    auto usage = claude_token_usage_from_models(member(entry, "models"));
    if (!usage) return std::nullopt;
    return std::pair{*ts, std::move(*usage)};
}

bool is_turn_entry(const Json& e, std::string_view session_id) {
    return is_text(member(e, "sessionId"), session_id) && is_text(member(e, "surface"), "code") &&
           is_text(member(e, "origin"), "turn");
}

}  // namespace

UnixClock system_unix_clock() {
    return []() -> std::optional<std::uint64_t> {
        auto d = timefmt::now().time_since_epoch();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        if (ms < 0) return std::nullopt;
        return static_cast<std::uint64_t>(ms);
    };
}

std::optional<Json> claude_token_usage_from_models(const Json& models) {
    if (!models.is_object() || models.empty()) return std::nullopt;
    std::uint64_t input = 0, output = 0, cached = 0;
    for (const auto& [name, m] : models.items()) {
        auto in = non_negative_integer(member(m, "inputTokens"));
        auto out = non_negative_integer(member(m, "outputTokens"));
        if (!in || !out) return std::nullopt;
        auto read = non_negative_integer(member(m, "cacheReadTokens")).value_or(0);
        auto write = non_negative_integer(member(m, "cacheWriteTokens")).value_or(0);
        input = sat_add(input, sat_add(*in, sat_add(read, write)));
        output = sat_add(output, *out);
        cached = sat_add(cached, read);
    }
    return token_usage_json(input, output, cached);
}

namespace {

using Stamped = std::pair<std::uint64_t, const Json*>;

// One session's records from the CLI: its SDK requests by id, the answers by
// the request they answer, and the API error messages that name no request.
struct SessionRecords {
    std::map<std::string, Stamped> requests, answers;
    std::vector<Stamped> errors;
};

SessionRecords collect_session_records(const std::vector<Json>& records, std::string_view cli_session_id) {
    SessionRecords s;
    for (const auto& r : records) {
        if (!is_text(member(r, "sessionId"), cli_session_id)) continue;
        if (member(r, "isSidechain") == Json(true)) continue;
        const Json& type = member(r, "type");
        auto time = json_timestamp_to_ms(member(r, "timestamp"));
        if (is_text(type, "api-request") && is_text(member(r, "querySource"), "sdk")) {
            const Json& id = member(r, "id");
            if (id.is_string() && time) s.requests[id.get<std::string>()] = {*time, &r};
        } else if (is_text(type, "assistant")) {
            const Json& ref = member(r, "requestRef");
            if (ref.is_string() && time) {
                auto it = s.answers.find(ref.get<std::string>());
                if (it != s.answers.end() && it->second.first > *time) continue;
                s.answers[ref.get<std::string>()] = {*time, &r};
            } else if (member(r, "isApiErrorMessage") == Json(true) && time) {
                s.errors.push_back({*time, &r});
            }
        }
    }
    return s;
}

// An API error answers the newest request sent before it, unless a later
// answer of that request is already known.
void attribute_errors(SessionRecords& s) {
    for (const auto& [te, rec] : s.errors) {
        const std::string* best = nullptr;
        std::uint64_t best_t = 0;
        for (const auto& [id, req] : s.requests)
            if (req.first <= te && (!best || req.first > best_t)) {
                best = &id;
                best_t = req.first;
            }
        if (!best) continue;
        auto it = s.answers.find(*best);
        if (it != s.answers.end() && it->second.first > te) continue;
        s.answers[*best] = {te, rec};
    }
}

// The answered request: its status, time and token counts.
void describe_answered(Json& t, const Stamped& request, const Stamped& answer) {
    const Json& ans = *answer.second;
    t["observedAt"] = answer.first;
    t["finished"] = true;
    bool failed = member(ans, "isApiErrorMessage") == Json(true);
    t["status"] = failed ? "请求失败" : "已完成";
    t["totalMs"] = answer.first - request.first;
    t["ttft"] = nullptr;
    t["inputTokens"] = nullptr;
    t["cachedTokens"] = nullptr;
    t["outputTokens"] = nullptr;
    if (failed) return;
    const Json& u = member(member(ans, "message"), "usage");
    auto in = non_negative_integer(member(u, "input_tokens"));
    auto out = non_negative_integer(member(u, "output_tokens"));
    if (!in || !out) return;
    auto read = non_negative_integer(member(u, "cache_read_input_tokens")).value_or(0);
    auto create = non_negative_integer(member(u, "cache_creation_input_tokens")).value_or(0);
    t["inputTokens"] = sat_add(*in, sat_add(read, create));
    t["cachedTokens"] = read;
    t["outputTokens"] = *out;
}

// The newest request, or none.
std::optional<std::map<std::string, Stamped>::const_iterator> newest_request(const SessionRecords& s) {
    if (s.requests.empty()) return std::nullopt;
    auto r = s.requests.begin();
    for (auto it = s.requests.begin(); it != s.requests.end(); ++it)
        if (it->second.first > r->second.first) r = it;
    return r;
}

// The newest request as the page shows it; null when there is none, or when
// it is unanswered and has been running longer than the in-progress limit.
Json latest_request(const SessionRecords& s, const UnixClock& clock) {
    auto newest = newest_request(s);
    if (!newest) return nullptr;
    auto r = *newest;
    const Json& model = member(member(*r->second.second, "params"), "model");
    Json t = Json::object();
    t["id"] = r->first;
    t["observedAt"] = nullptr;
    t["model"] = model.is_string() ? model : Json("");
    auto a = s.answers.find(r->first);
    if (a != s.answers.end() && a->second.first >= r->second.first) {
        describe_answered(t, r->second, a->second);
        return t;
    }
    auto now = clock();
    std::uint64_t elapsed = now && *now > r->second.first ? *now - r->second.first : 0;
    if (now && elapsed > kInProgressLimitMs) return nullptr;
    t["observedAt"] = r->second.first;
    t["finished"] = false;
    t["status"] = "进行中";
    t["totalMs"] = now ? elapsed : 0;
    t["ttft"] = nullptr;
    t["inputTokens"] = nullptr;
    t["cachedTokens"] = nullptr;
    t["outputTokens"] = nullptr;
    return t;
}

// The session's last turns from the ledger, none older than `since`.
Json turn_history(const std::vector<Json>& ledger, std::string_view session_id, std::uint64_t since) {
    std::map<std::uint64_t, Json> turns;
    for (const auto& e : ledger) {
        if (!is_turn_entry(e, session_id)) continue;
        auto s = sample_deserialize(e);
        if (s) turns[s->first] = std::move(s->second);
    }
    while (turns.size() > kHistoryTurns) turns.erase(turns.begin());
    Json history = Json::array();
    for (auto& [ts, usage] : turns) {
        if (ts < since) continue;
        Json h = Json::object();
        h["turn_id"] = std::to_string(ts);
        h["usage"] = std::move(usage);
        history.push_back(std::move(h));
    }
    return history;
}

}  // namespace

Json aggregate_claude_session_records(const std::vector<Json>& records, const std::vector<Json>& ledger,
                                      std::string_view session_id, std::string_view cli_session_id,
                                      std::uint64_t completed_turns, const UnixClock& clock) {
    SessionRecords s = collect_session_records(records, cli_session_id);
    attribute_errors(s);
    auto newest = newest_request(s);
    const std::uint64_t since = newest ? (*newest)->second.first : 0;
    Json out = Json::object();
    out["status"] = "ok";
    out["sessionId"] = std::string(session_id);
    out["latest"] = latest_request(s, clock);
    out["history"] = turn_history(ledger, session_id, since);
    out["turns"] = completed_turns;
    out["source"] = "claude_session_records";
    return out;
}

Result<std::vector<Json>> claude_stats_file_read(const fs::path& path) {
    if (!is_regular_no_follow(path)) return fail("Claude statistics file unavailable");
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(Error::last_os());
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return fail(Error::os(ec));
    std::uint64_t start = size > kTailBytes ? size - kTailBytes : 0;
    in.seekg(static_cast<std::streamoff>(start));
    std::string data(static_cast<std::size_t>(std::min(size, kTailBytes)), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    std::string_view rest = data;
    if (size > kTailBytes) {
        auto nl = rest.find('\n');
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    std::vector<Json> values;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        Json v = json::parse_or_discarded(line);
        if (!v.is_discarded()) values.push_back(std::move(v));
    }
    return values;
}

namespace {

// The one file of this name in the given folders, none when no folder holds
// it; a name found twice is `ambiguous`.
Result<std::optional<fs::path>> only_file_named(const std::vector<fs::path>& folders, const std::string& name,
                                                const char* ambiguous) {
    std::optional<fs::path> found;
    for (const auto& folder : folders) {
        auto file = folder / name;
        if (!is_regular_no_follow(file)) continue;
        if (found) return fail(ambiguous);
        found = std::move(file);
    }
    return found;
}

// The session's metadata file under <desktop>/claude-code-sessions/<account>/<organization>.
Result<std::optional<fs::path>> session_metadata_find(const fs::path& desk, std::string_view session_id) {
    auto accounts = subfolders_list(desk / "claude-code-sessions");
    if (!accounts) return fail(accounts.error());
    std::vector<fs::path> orgs;
    for (const auto& a : *accounts) {
        auto listed = subfolders_list(a);
        if (!listed) return fail(listed.error());
        orgs.insert(orgs.end(), listed->begin(), listed->end());
    }
    return only_file_named(orgs, std::string(session_id) + ".json", "Ambiguous Claude session");
}

struct SessionMetadata {
    Json meta;
    std::string cli_id;
};

// The metadata, read within its cap, naming this session and a Claude Code session.
Result<SessionMetadata> session_metadata_read(const fs::path& path, std::string_view session_id) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return fail(Error::os(ec));
    if (size > kMaxMetadata) return fail("Claude session metadata too large");
    auto text = platform::read_file(path);
    if (!text) return fail(text.error());
    auto meta = json::parse(*text);
    if (!meta) return fail(meta.error());
    if (!is_text(member(*meta, "sessionId"), session_id)) return fail("Claude session identity mismatch");
    const Json& cli = member(*meta, "cliSessionId");
    if (!cli.is_string()) return fail("Missing Claude CLI session");
    std::string cli_id = cli.get<std::string>();
    if (!is_hyphenated_uuid(cli_id)) return fail("Invalid Claude CLI session");
    return SessionMetadata{std::move(*meta), std::move(cli_id)};
}

// The Claude Code transcript <code dir>/projects/<project>/<cli id>.jsonl; none is no records.
Result<std::vector<Json>> transcript_read(const fs::path& code_dir, const std::string& cli_id) {
    auto projects = subfolders_list(code_dir / "projects");
    if (!projects) return fail(projects.error());
    auto transcript = only_file_named(*projects, cli_id + ".jsonl", "Ambiguous Claude CLI session");
    if (!transcript) return fail(transcript.error());
    if (!*transcript) return std::vector<Json>{};
    return claude_stats_file_read(**transcript);
}

// The usage ledger's folder for the account and organization the metadata
// file sits in: their first eight characters under local-agent-mode-sessions.
Result<fs::path> ledger_folder(const fs::path& desk, const fs::path& meta_path) {
    fs::path org = meta_path.parent_path();
    if (org.empty() || !org.has_filename()) return fail("Missing Claude organization");
    fs::path account = org.parent_path();
    if (account.empty() || !account.has_filename()) return fail("Missing Claude account");
    std::string account_name = account.filename().string();
    std::string org_name = org.filename().string();
    if (!text::is_valid_utf8(account_name)) return fail("Invalid Claude account");
    if (!text::is_valid_utf8(org_name)) return fail("Invalid Claude organization");
    if (!uuid_parse_any(account_name) || !uuid_parse_any(org_name)) return fail("Invalid Claude profile");
    return desk / "local-agent-mode-sessions" / account_name.substr(0, 8) / org_name.substr(0, 8) / "usage-ledger";
}

// Whether the ledger folder is a real folder inside the desktop's data folder
// (not a link, and not reached through one that leads outside).
Result<bool> ledger_folder_usable(const fs::path& desk, const fs::path& ledger_dir) {
    std::error_code ec;
    if (!fs::is_directory(ledger_dir, ec)) return false;
    auto canon_ledger = fs::canonical(ledger_dir, ec);
    if (ec) return fail(Error::os(ec));
    auto canon_desk = fs::canonical(desk, ec);
    if (ec) return fail(Error::os(ec));
    auto [end_d, end_l] = std::mismatch(canon_desk.begin(), canon_desk.end(), canon_ledger.begin(), canon_ledger.end());
    bool inside = end_d == canon_desk.end();
    auto lst = fs::symlink_status(ledger_dir, ec);
    if (ec) return fail(Error::os(ec));
    return inside && lst.type() != fs::file_type::symlink;
}

// The entries of the ledger's newest files (by name), at most kMaxLedgerFiles of them.
Result<std::vector<Json>> ledger_read(const fs::path& desk, const fs::path& ledger_dir) {
    std::vector<Json> ledger;
    auto usable = ledger_folder_usable(desk, ledger_dir);
    if (!usable) return fail(usable.error());
    if (!*usable) return ledger;
    std::error_code ec;
    fs::directory_iterator it(ledger_dir, ec);
    if (ec) return fail(Error::os(ec));
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto p = it->path();
        if (p.extension() != ".ndjson" || p.stem().empty()) continue;
        if (is_regular_no_follow(p)) files.push_back(p);
    }
    std::sort(files.begin(), files.end());
    std::size_t taken = 0;
    for (auto f = files.rbegin(); f != files.rend() && taken < kMaxLedgerFiles; ++f, ++taken) {
        auto values = claude_stats_file_read(*f);
        if (!values) return fail(values.error());
        for (auto& v : *values) ledger.push_back(std::move(v));
    }
    return ledger;
}

// Without a transcript the latest turn comes from the usage ledger: the
// session's turn recorded at or after the metadata's latest user frame, and
// the history from that frame on.
void latest_turn_from_ledger(Json& stats, const Json& meta, const std::vector<Json>& ledger,
                             std::string_view session_id, const UnixClock& clock) {
    auto frame = json_timestamp_to_ms(member(meta, "latestUserFrameAt"));
    auto now = clock();
    if (!frame || *frame == 0 || !now || *frame > *now) return;
    auto pick = claude_latest_turn_record(std::span<const Json>(ledger), session_id, *frame);
    Json kept = Json::array();
    for (auto& h : stats["history"]) {
        const Json& id = member(h, "turn_id");
        auto v = id.is_string() ? decimal_u64(id.get_ref<const std::string&>()) : std::nullopt;
        if (v && *v >= *frame) kept.push_back(std::move(h));
    }
    stats["history"] = std::move(kept);
    if (!pick) return;
    const std::uint64_t pick_ts = *json_timestamp_to_ms(member(*pick, "ts"));
    auto usage = claude_token_usage_from_models(member(*pick, "models"));
    if (!usage) return;
    const Json& models = member(*pick, "models");
    Json t = Json::object();
    t["id"] = "native-turn-" + std::to_string(*frame);
    t["observedAt"] = pick_ts;
    t["model"] = models.is_object() && models.size() == 1 ? Json(models.begin().key()) : Json("");
    t["finished"] = true;
    t["status"] = "已完成";
    t["totalMs"] = pick_ts - *frame;
    t["ttft"] = nullptr;
    t["inputTokens"] = (*usage)["inputTokens"];
    t["cachedTokens"] = (*usage)["cachedTokens"];
    t["outputTokens"] = (*usage)["outputTokens"];
    stats["latest"] = std::move(t);
}

}  // namespace

Result<Json> collect_claude_session_stats(const ClaudeTargets& targets, std::string_view session_id,
                                          const UnixClock& clock) {
    if (session_id.size() < 6 || !session_id.starts_with("local_")) return fail("Unsupported Claude session");
    if (session_id.size() != 42 || !is_hyphenated_uuid(session_id.substr(6))) return fail("Invalid Claude session");
    const fs::path& desk = targets.desktop_data_dir;
    auto meta_path = session_metadata_find(desk, session_id);
    if (!meta_path) return fail(meta_path.error());
    if (!*meta_path) return aggregate_claude_session_records({}, {}, session_id, "", 0, clock);
    auto session = session_metadata_read(**meta_path, session_id);
    if (!session) return fail(session.error());

    fs::path code_dir = targets.claude_code_settings.parent_path();
    if (code_dir.empty()) return fail("Missing Claude CLI directory");
    auto records = transcript_read(code_dir, session->cli_id);
    if (!records) return fail(records.error());
    auto ledger_dir = ledger_folder(desk, **meta_path);
    if (!ledger_dir) return fail(ledger_dir.error());
    auto ledger = ledger_read(desk, *ledger_dir);
    if (!ledger) return fail(ledger.error());

    auto turns = non_negative_integer(member(session->meta, "completedTurns")).value_or(0);
    Json stats = aggregate_claude_session_records(*records, *ledger, session_id, session->cli_id, turns, clock);
    if (records->empty()) latest_turn_from_ledger(stats, session->meta, *ledger, session_id, clock);
    return stats;
}

Result<Json> claude_session_scope(const ClaudeTargets& targets, const Json& payload, ClaudeRuntimeState& state,
                                  const UnixClock& clock) {
    auto first = claude_connection_read(targets, state);
    if (!first) return fail(first.error());
    const Json& sid = member(payload, "sessionId");
    if (!sid.is_string()) return fail("Missing Claude session");
    auto stats = collect_claude_session_stats(targets, sid.get_ref<const std::string&>(), clock);
    if (!stats) return fail(stats.error());
    auto second = claude_connection_read(targets, state);
    if (!second) return fail(second.error());
    if (second->scope != first->scope) return fail("Claude 目录作用域已变化");
    (*stats)["scope"] = first->scope;
    NativeModelRoutes routes = claude_config_model_routes(first->config);
    for (auto& [name, id] : state.routes.read(targets, first->scope)) routes[name] = id;
    Json& latest = (*stats)["latest"];
    if (latest.is_object() && latest.contains("model") && latest["model"].is_string()) {
        std::string_view m = claude_model_strip_1m(latest["model"].get_ref<const std::string&>());
        for (const auto& [name, id] : routes)
            if (claude_model_strip_1m(id) == m) {
                latest["model"] = name;
                break;
            }
    }
    return std::move(*stats);
}

}  // namespace vv::claude
