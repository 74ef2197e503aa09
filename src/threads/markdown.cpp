#include "threads/markdown.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <variant>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "support/path_within.h"
#include "threads/rollout_file.h"
#include "threads/rollout_lines.h"
#include "threads/storage.h"

namespace vv::threads {

namespace {

constexpr const char* kNoThread = "未找到对应会话";

std::string collapse_whitespace(std::string_view s) {
    std::string out;
    bool in_space = false;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        char32_t cp = text::decode_utf8(s, i);
        if (text::is_unicode_whitespace(cp)) {
            in_space = true;
            continue;
        }
        if (in_space && !out.empty()) out += ' ';
        in_space = false;
        out.append(s.substr(start, i - start));
    }
    return out;
}

std::string trim_chars(std::string s, std::string_view chars) {
    auto b = s.find_first_not_of(chars);
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

std::string display_title(const std::string& title) {
    auto t = collapse_whitespace(markdown_normalize_newlines(title));
    return t.empty() ? "Untitled session" : t;
}

}  // namespace

const char* export_status_name(ExportStatus s) { return s == ExportStatus::Exported ? "exported" : "failed"; }

Json export_result_json(const ExportResult& r) {
    Json j = Json::object();
    j["status"] = export_status_name(r.status);
    j["session_id"] = r.session_id;
    j["message"] = r.message;
    j["filename"] = r.filename ? Json(*r.filename) : Json(nullptr);
    j["markdown"] = r.markdown ? Json(*r.markdown) : Json(nullptr);
    return j;
}

ExportResult export_result_failed(std::string session_id, std::string message) {
    return ExportResult{ExportStatus::Failed, std::move(session_id), std::move(message), std::nullopt, std::nullopt};
}

std::string markdown_normalize_newlines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::optional<std::string> render_content_part(const Json& part) {
    if (!part.is_object()) return std::nullopt;
    const std::string* type = json::string_member(part, "type");
    if (!type) return std::nullopt;
    if (*type == "output_text" || *type == "input_text") {
        const std::string* t = json::string_member(part, "text");
        std::string text = t ? *t : "";
        text = trim_chars(markdown_normalize_newlines(text), "\n");
        if (text::is_blank(text)) return std::nullopt;
        return text;
    }
    if (*type == "input_image") {
        const std::string* u = json::string_member(part, "image_url");
        std::string url = u ? text::trimmed(*u) : "";
        if (url.empty() || url.starts_with("data:")) return std::string("> Image attachment");
        return fmt::format("> Image attachment\n[Image link](<{}>)", url);
    }
    return std::nullopt;
}

void append_markdown_message(std::string& doc, const MarkdownMessage& m) {
    doc += "### " + m.label + "\n";
    if (m.time) doc += "_" + *m.time + "_\n";
    doc += "\n";
    doc += text::trim_end(m.text);
    doc += "\n\n";
}

void finish_markdown(std::string& doc) {
    doc.resize(text::trim_end(doc).size());
    doc += "\n";
}

std::string replace_file_name_chars(std::string_view s, char32_t replacement) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        char32_t cp = text::decode_utf8(s, i);
        bool replaced = cp == '"' || cp == '*' || cp == '/' || cp == ':' || cp == '<' || cp == '>' || cp == '?' ||
                        cp == '\\' || cp == '|' || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
        if (replaced) text::append_utf8(out, replacement);
        else out.append(s.substr(start, i - start));
    }
    return out;
}

std::string markdown_file_name(const std::string& title, const std::string& thread_id) {
    std::string t = collapse_whitespace(replace_file_name_chars(title, U' '));
    t = trim_chars(t, " .");
    // The first 80 characters (code points).
    std::size_t i = 0, count = 0;
    while (i < t.size() && count < 80) {
        text::decode_utf8(t, i);
        ++count;
    }
    t = trim_chars(t.substr(0, i), " .");
    if (t.empty()) t = "Untitled session";
    std::string id = text::trimmed(replace_file_name_chars(thread_id, U'-'));
    return fmt::format("{}-{}.md", t, id);
}

std::optional<std::string> markdown_local_time(std::string_view timestamp) {
    std::string ts = text::trimmed(timestamp);
    if (ts.empty()) return std::nullopt;
    if (ts.back() == 'Z') ts = ts.substr(0, ts.size() - 1) + "+00:00";
    auto ms = timefmt::parse_rfc3339_ms(ts);
    if (!ms) return std::nullopt;
    std::time_t secs = static_cast<std::time_t>(*ms >= 0 ? *ms / 1000 : (*ms - 999) / 1000);
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) return std::nullopt;
    char buf[32];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return std::nullopt;
    return std::string(buf);
}

namespace {

// The folders searched for a thread's rollout file: the database's folder and
// its ancestors that have a session folder, nearest first, never above the
// Codex home.
std::vector<fs::path> rollout_roots(const fs::path& codex_home, const fs::path& db) {
    const fs::path home = codex_home.lexically_normal();
    std::vector<fs::path> roots;
    for (fs::path dir = fs::absolute(db).lexically_normal().parent_path();; dir = dir.parent_path()) {
        if (!support::path_within(home, dir)) break;
        if (platform::is_directory(dir / "sessions") || platform::is_directory(dir / "archived_sessions"))
            roots.push_back(dir);
        if (dir == home || dir == dir.parent_path()) break;
    }
    return roots;
}

// The thread a session_meta line names: the payload's id, else the line's
// own, without "local:"; empty for any other value. None for other lines.
std::optional<std::string> session_meta_thread(const Json& v) {
    const std::string* type = json::string_member(v, "type");
    if (!type || *type != "session_meta") return std::nullopt;
    const Json* payload = json::member(v, "payload");
    const Json* id = payload && payload->is_object() && payload->contains("id") ? json::member(*payload, "id")
                                                                                : json::member(v, "id");
    return id && id->is_string() ? strip_local_prefix(id->get<std::string>()) : std::string();
}

// Whether a session_meta line of the file names the thread.
Result<bool> rollout_names_thread(const fs::path& file, const std::string& thread_id) {
    auto reader = LineReader::open(file);
    if (!reader) return fail(reader.error());
    std::string line;
    for (;;) {
        auto more = reader->next(line);
        if (!more) return fail(more.error());
        if (!*more) return false;
        if (line.find("session_meta") == std::string::npos) continue;
        if (!text::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
        auto v = json::parse(text::trim(line));
        if (!v) continue;
        if (session_meta_thread(*v) == thread_id) return true;
    }
}

// What a database says of a thread: its title and rollout file, or the
// failure that ends the export.
struct ThreadRecord {
    std::optional<std::string> title;
    std::optional<std::string> rollout;
};
using RecordOrFailure = std::variant<ThreadRecord, ExportResult>;

ExportResult generic_failure(const std::string& id, const Error& e) {
    return export_result_failed(id, fmt::format("读取 rollout 失败：{}", e.message()));
}

Result<bool> has_table_with(sqlite::Database& db, std::string_view table, const std::vector<std::string>& columns) {
    if (!thread_store_table_exists(db, table)) return false;
    return thread_store_has_columns(db, table, columns);
}

// The row of `sql` for the id as `take` reads it, or the "no thread" failure.
RecordOrFailure read_one_row(sqlite::Database& db, const std::string& sql, const std::string& id,
                             const std::function<ThreadRecord(sqlite::Statement&)>& take) {
    auto stmt = db.prepare(sql);
    if (!stmt) return generic_failure(id, stmt.error());
    if (auto st = stmt->bind_text(1, id); !st) return generic_failure(id, st.error());
    auto row = stmt->step();
    if (!row) return generic_failure(id, row.error());
    if (!*row) return export_result_failed(id, kNoThread);
    return take(*stmt);
}

// A thread of the threads table names its rollout file itself.
RecordOrFailure read_threads_row(sqlite::Database& db, const std::string& id) {
    return read_one_row(db, "SELECT title, rollout_path FROM threads WHERE id = ?1", id, [](sqlite::Statement& stmt) {
        ThreadRecord r{stmt.column_text(0), stmt.column_text(1)};
        if (r.rollout && text::is_blank(*r.rollout)) r.rollout.reset();
        return r;
    });
}

// A thread known only to automation_runs is found by the session_meta line of
// its rollout file.
RecordOrFailure read_automation_run(sqlite::Database& db, const fs::path& codex_home, const fs::path& db_path,
                                    const std::string& id) {
    auto cols = thread_store_table_columns(db, "automation_runs");
    if (!cols) return generic_failure(id, cols.error());
    auto has = [&](const char* c) { return std::find(cols->begin(), cols->end(), c) != cols->end(); };
    const char* expr = has("thread_title") ? "thread_title" : has("title") ? "title" : "''";
    auto record = read_one_row(db, fmt::format("SELECT {} FROM automation_runs WHERE thread_id = ?1", expr), id,
                               [](sqlite::Statement& stmt) { return ThreadRecord{stmt.column_text(0), std::nullopt}; });
    auto* r = std::get_if<ThreadRecord>(&record);
    if (!r) return record;
    auto found = find_rollout_file(codex_home, db_path, id);
    if (!found) return generic_failure(id, found.error());
    if (*found) r->rollout = found->value().string();
    return record;
}

RecordOrFailure read_thread_record(sqlite::Database& db, const fs::path& codex_home, const fs::path& db_path,
                                   const std::string& id) {
    auto threads_ok = has_table_with(db, "threads", {"id", "title", "rollout_path"});
    if (!threads_ok) return generic_failure(id, threads_ok.error());
    if (*threads_ok) return read_threads_row(db, id);
    auto runs_ok = has_table_with(db, "automation_runs", {"thread_id"});
    if (!runs_ok) return generic_failure(id, runs_ok.error());
    if (!*runs_ok) return export_result_failed(id, "不支持当前本地存储结构");
    return read_automation_run(db, codex_home, db_path, id);
}

// The message of a response_item line: a user or assistant message with text.
std::optional<MarkdownMessage> message_of_line(const Json& v) {
    const std::string* type = json::string_member(v, "type");
    if (!type || *type != "response_item") return std::nullopt;
    const Json* p = json::member(v, "payload");
    if (!p || !p->is_object()) return std::nullopt;
    const std::string* kind = json::string_member(*p, "type");
    const Json* role = json::member(*p, "role");
    const Json* content = json::member(*p, "content");
    if (!kind || *kind != "message" || !role || !content || !content->is_array()) return std::nullopt;
    std::string label;
    if (*role == "user") label = "User";
    else if (*role == "assistant") label = "Assistant";
    else return std::nullopt;
    std::string body;
    for (const auto& part : *content) {
        auto t = render_content_part(part);
        if (!t) continue;
        if (!body.empty()) body += "\n\n";
        body += *t;
    }
    body = text::trimmed(body);
    if (body.empty()) return std::nullopt;
    std::optional<std::string> time;
    if (const std::string* ts = json::string_member(v, "timestamp")) time = markdown_local_time(*ts);
    return MarkdownMessage{std::move(label), std::move(body), std::move(time)};
}

// The document of the rollout file's messages under the title, and how many
// messages it holds. The document grows message by message; nothing else of
// the file is kept.
struct Rendered {
    std::string doc;
    std::size_t messages = 0;
};

Result<Rendered> render_rollout(const fs::path& rollout, const std::string& shown) {
    auto reader = LineReader::open(rollout);
    if (!reader) return fail(reader.error());
    Rendered out{"# " + shown + "\n\n", 0};
    std::string line;
    for (;;) {
        auto more = reader->next(line);
        if (!more) return fail(more.error());
        if (!*more) return out;
        if (!text::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
        auto trimmed = text::trim(line);
        if (trimmed.empty()) continue;
        // Lines that cannot hold a message are only checked to be JSON.
        if (trimmed.find("\"response_item\"") == std::string_view::npos) {
            if (!Json::accept(trimmed)) return fail("rollout line is not valid JSON");
            continue;
        }
        auto v = json::parse(trimmed);
        if (!v) return fail(v.error());
        if (auto m = message_of_line(*v)) {
            append_markdown_message(out.doc, *m);
            ++out.messages;
        }
    }
}

}  // namespace

Result<std::optional<fs::path>> find_rollout_file(const fs::path& codex_home, const fs::path& db,
                                                  const std::string& thread_id) {
    for (const auto& root : rollout_roots(codex_home, db)) {
        auto files = list_rollout_files(
            root, {.names = RolloutListing::Names::AnyJsonl, .unlisted = RolloutListing::Unlisted::Skipped});
        if (!files) return fail(files.error());
        for (const auto& file : *files) {
            auto names = rollout_names_thread(file, thread_id);
            if (!names) return fail(names.error());
            if (*names) return std::optional<fs::path>(file);
        }
    }
    return std::optional<fs::path>();
}

ExportResult export_thread_markdown(const fs::path& codex_home, const fs::path& path, const std::string& session_id,
                                    const std::string& request_title) {
    if (!path_exists(path))
        return export_result_failed(session_id, fmt::format("数据库不存在：{}", platform::display(path)));
    const std::string id = strip_local_prefix(session_id);
    auto db = open_reading(path);
    if (!db) return generic_failure(id, db.error());
    auto record = read_thread_record(*db, codex_home, path, id);
    if (auto* failed = std::get_if<ExportResult>(&record)) return std::move(*failed);
    const ThreadRecord& thread = std::get<ThreadRecord>(record);

    const std::string shown = display_title(thread.title ? text::lossy_utf8(*thread.title) : request_title);
    if (!thread.rollout) return export_result_failed(id, "会话缺少 rollout 文件路径");
    // As delete and undo: a row naming a file outside the home's session
    // folders names no rollout file of this home.
    if (!rollout_path_within_sessions(codex_home, *thread.rollout))
        return export_result_failed(
            id, fmt::format("rollout 文件不在 Codex 数据目录的会话文件夹中：{}", text::lossy_utf8(*thread.rollout)));
    if (!platform::is_regular_file(*thread.rollout))
        return export_result_failed(id, fmt::format("rollout 文件不存在：{}", text::lossy_utf8(*thread.rollout)));
    auto rendered = render_rollout(*thread.rollout, shown);
    if (!rendered) return generic_failure(id, rendered.error());
    if (rendered->messages == 0) return export_result_failed(id, "未找到可导出的用户或助手消息");
    finish_markdown(rendered->doc);
    ExportResult r;
    r.status = ExportStatus::Exported;
    r.session_id = id;
    r.filename = markdown_file_name(shown, id);
    r.markdown = std::move(rendered->doc);
    r.message = fmt::format("已导出为 Markdown：{}", *r.filename);
    return r;
}

ExportResult export_markdown_task(const fs::path& codex_home, const std::vector<fs::path>& dbs,
                                  const std::string& session_id, const std::string& title) {
    const std::string id = strip_local_prefix(session_id);
    ExportResult current = export_result_failed(id, kNoThread);
    bool tried = false;
    for (const auto& db : dbs) {
        if (!path_exists(db)) continue;
        tried = true;
        ExportResult r = export_thread_markdown(codex_home, db, session_id, title);
        if (r.status == ExportStatus::Exported) return r;
        if (!(current.message != kNoThread && r.message == kNoThread)) current = std::move(r);
    }
    if (!tried) return export_result_failed(id, "未配置本地 Codex 数据库");
    return current;
}

}  // namespace vv::threads
