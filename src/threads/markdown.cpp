#include "threads/markdown.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/dir.h"
#include "platform/fs.h"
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
    auto type = part.find("type");
    if (type == part.end() || !type->is_string()) return std::nullopt;
    if (*type == "output_text" || *type == "input_text") {
        auto t = part.find("text");
        std::string text = t != part.end() && t->is_string() ? t->get<std::string>() : "";
        text = trim_chars(markdown_normalize_newlines(text), "\n");
        if (text::is_blank(text)) return std::nullopt;
        return text;
    }
    if (*type == "input_image") {
        auto u = part.find("image_url");
        std::string url = u != part.end() && u->is_string() ? text::trimmed(u->get<std::string>()) : "";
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

// Rollout files under a folder, links not followed.
Status collect_jsonl_files(const fs::path& dir, std::vector<fs::path>& out) {
    auto entries = platform::list_directory(dir);
    if (!entries) return {};
    for (const auto& e : *entries) {
        if (e.kind == platform::EntryKind::Directory) {
            if (auto st = collect_jsonl_files(e.path, out); !st) return st;
        } else if (e.kind == platform::EntryKind::File) {
            auto dot = e.name.rfind('.');
            if (dot != std::string::npos && dot > 0 && e.name.substr(dot + 1) == "jsonl") out.push_back(e.path);
        }
    }
    return {};
}

bool is_within(const fs::path& root, const fs::path& p) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q)
        if (q == p.end() || *r != *q) return false;
    return true;
}

}  // namespace

Result<std::optional<fs::path>> find_rollout_file(const fs::path& codex_home, const fs::path& db,
                                                  const std::string& thread_id) {
    // Roots: the database's folder and its ancestors, but never above the Codex home.
    const fs::path home = codex_home.lexically_normal();
    std::vector<fs::path> roots;
    for (fs::path dir = fs::absolute(db).lexically_normal().parent_path();; dir = dir.parent_path()) {
        if (!is_within(home, dir)) break;
        if (platform::is_directory(dir / "sessions") || platform::is_directory(dir / "archived_sessions"))
            roots.push_back(dir);
        if (dir == home || dir == dir.parent_path()) break;
    }
    for (const auto& root : roots) {
        std::vector<fs::path> files;
        if (auto st = collect_jsonl_files(root / "sessions", files); !st) return fail(st.error());
        if (auto st = collect_jsonl_files(root / "archived_sessions", files); !st) return fail(st.error());
        struct Keyed {
            fs::path path;
            std::optional<fs::file_time_type> mtime;
        };
        std::vector<Keyed> keyed;
        for (auto& f : files) {
            std::error_code ec;
            auto t = fs::last_write_time(f, ec);
            keyed.push_back({std::move(f), ec ? std::nullopt : std::optional(t)});
        }
        std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
            if (a.mtime.has_value() != b.mtime.has_value()) return a.mtime.has_value();
            if (a.mtime && *a.mtime != *b.mtime) return *a.mtime > *b.mtime;
            return false;
        });
        std::string line;
        for (const auto& k : keyed) {
            auto reader = LineReader::open(k.path);
            if (!reader) return fail(reader.error());
            for (;;) {
                auto more = reader->next(line);
                if (!more) return fail(more.error());
                if (!*more) break;
                if (line.find("session_meta") == std::string::npos) continue;
                if (!text::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
                auto v = json::parse(text::trim(line));
                if (!v || !v->is_object() || !v->contains("type") || (*v)["type"] != "session_meta") continue;
                const Json* idv = nullptr;
                if (v->contains("payload") && (*v)["payload"].is_object() && (*v)["payload"].contains("id"))
                    idv = &(*v)["payload"]["id"];
                else if (v->contains("id"))
                    idv = &(*v)["id"];
                std::string id = idv && idv->is_string() ? strip_local_prefix(idv->get<std::string>()) : "";
                if (id == thread_id) return std::optional<fs::path>(k.path);
            }
        }
    }
    return std::optional<fs::path>();
}

ExportResult export_thread_markdown(const fs::path& codex_home, const fs::path& path, const std::string& session_id,
                                    const std::string& request_title) {
    if (!path_exists(path)) return export_result_failed(session_id, fmt::format("数据库不存在：{}", path_text(path)));
    const std::string id = strip_local_prefix(session_id);
    auto generic = [&](const Error& e) { return export_result_failed(id, fmt::format("读取 rollout 失败：{}", e.message())); };
    auto db = open_reading(path);
    if (!db) return generic(db.error());

    std::optional<std::string> title;
    std::optional<std::string> rollout;
    auto threads_ok = [&]() -> Result<bool> {
        if (!thread_store_table_exists(*db, "threads")) return false;
        return thread_store_has_columns(*db, "threads", {"id", "title", "rollout_path"});
    }();
    if (!threads_ok) return generic(threads_ok.error());
    if (*threads_ok) {
        auto stmt = db->prepare("SELECT title, rollout_path FROM threads WHERE id = ?1");
        if (!stmt) return generic(stmt.error());
        if (auto st = stmt->bind_text(1, id); !st) return generic(st.error());
        auto row = stmt->step();
        if (!row) return generic(row.error());
        if (!*row) return export_result_failed(id, kNoThread);
        title = stmt->column_text(0);
        rollout = stmt->column_text(1);
        if (rollout && text::is_blank(*rollout)) rollout.reset();
    } else {
        auto runs_ok = [&]() -> Result<bool> {
            if (!thread_store_table_exists(*db, "automation_runs")) return false;
            return thread_store_has_columns(*db, "automation_runs", {"thread_id"});
        }();
        if (!runs_ok) return generic(runs_ok.error());
        if (!*runs_ok) return export_result_failed(id, "不支持当前本地存储结构");
        auto cols = thread_store_table_columns(*db, "automation_runs");
        if (!cols) return generic(cols.error());
        const char* expr = std::find(cols->begin(), cols->end(), "thread_title") != cols->end() ? "thread_title"
                           : std::find(cols->begin(), cols->end(), "title") != cols->end()      ? "title"
                                                                                                : "''";
        auto stmt = db->prepare(fmt::format("SELECT {} FROM automation_runs WHERE thread_id = ?1", expr));
        if (!stmt) return generic(stmt.error());
        if (auto st = stmt->bind_text(1, id); !st) return generic(st.error());
        auto row = stmt->step();
        if (!row) return generic(row.error());
        if (!*row) return export_result_failed(id, kNoThread);
        title = stmt->column_text(0);
        auto found = find_rollout_file(codex_home, path, id);
        if (!found) return generic(found.error());
        if (*found) rollout = found->value().string();
    }
    const std::string shown = display_title(title ? text::lossy_utf8(*title) : request_title);
    if (!rollout) return export_result_failed(id, "会话缺少 rollout 文件路径");
    if (!platform::is_regular_file(*rollout))
        return export_result_failed(id, fmt::format("rollout 文件不存在：{}", text::lossy_utf8(*rollout)));

    auto reader = LineReader::open(*rollout);
    if (!reader) return generic(reader.error());
    // The document grows message by message; nothing else of the file is kept.
    std::string doc = "# " + shown + "\n\n";
    std::size_t messages = 0;
    std::string line;
    for (;;) {
        auto more = reader->next(line);
        if (!more) return generic(more.error());
        if (!*more) break;
        if (!text::is_valid_utf8(line)) return generic(Error("stream did not contain valid UTF-8"));
        auto trimmed = text::trim(line);
        if (trimmed.empty()) continue;
        // Lines that cannot hold a message are only checked to be JSON.
        if (trimmed.find("\"response_item\"") == std::string_view::npos) {
            if (!Json::accept(trimmed)) return generic(Error("rollout line is not valid JSON"));
            continue;
        }
        auto v = json::parse(trimmed);
        if (!v) return generic(v.error());
        if (!v->is_object() || !v->contains("type") || (*v)["type"] != "response_item") continue;
        auto pit = v->find("payload");
        if (pit == v->end() || !pit->is_object()) continue;
        const Json& p = *pit;
        if (!p.contains("type") || p["type"] != "message" || !p.contains("role") || !p.contains("content") ||
            !p["content"].is_array())
            continue;
        std::string label;
        if (p["role"] == "user") label = "User";
        else if (p["role"] == "assistant") label = "Assistant";
        else continue;
        std::string body;
        for (const auto& part : p["content"]) {
            auto t = render_content_part(part);
            if (!t) continue;
            if (!body.empty()) body += "\n\n";
            body += *t;
        }
        body = text::trimmed(body);
        if (body.empty()) continue;
        std::optional<std::string> time;
        if (auto ts = v->find("timestamp"); ts != v->end() && ts->is_string()) time = markdown_local_time(ts->get<std::string>());
        append_markdown_message(doc, MarkdownMessage{label, std::move(body), std::move(time)});
        ++messages;
    }
    if (messages == 0) return export_result_failed(id, "未找到可导出的用户或助手消息");
    finish_markdown(doc);
    ExportResult r;
    r.status = ExportStatus::Exported;
    r.session_id = id;
    r.filename = markdown_file_name(shown, id);
    r.markdown = std::move(doc);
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
