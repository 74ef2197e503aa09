#pragma once
// A thread's user and assistant messages as a Markdown document. The rollout
// file is read line by line, so memory follows the size of the document, not
// of the file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace vv::threads {

namespace fs = std::filesystem;

enum class ExportStatus { Exported, Failed };
// "exported", "failed".
const char* export_status_name(ExportStatus s);

struct ExportResult {
    ExportStatus status = ExportStatus::Failed;
    std::string session_id;
    std::string message;
    std::optional<std::string> filename;
    std::optional<std::string> markdown;
    bool operator==(const ExportResult&) const = default;
};
// {status, session_id, message, filename, markdown}, absent texts as null.
Json export_result_json(const ExportResult& r);
ExportResult export_result_failed(std::string session_id, std::string message);

struct MarkdownMessage {
    std::string label;
    std::string text;
    std::optional<std::string> time;
};

std::string markdown_normalize_newlines(std::string_view s);
std::optional<std::string> render_content_part(const Json& part);
// The pieces of the document: one message appended, and the end.
void append_markdown_message(std::string& doc, const MarkdownMessage& m);
void finish_markdown(std::string& doc);
std::string replace_file_name_chars(std::string_view s, char32_t replacement);
std::string markdown_file_name(const std::string& title, const std::string& thread_id);
// "%Y-%m-%d %H:%M:%S" in local time, or none when the text is not RFC 3339.
std::optional<std::string> markdown_local_time(std::string_view timestamp);

// The rollout file whose session_meta names the thread, searched in the
// session folders of the database's ancestors up to the Codex home.
Result<std::optional<fs::path>> find_rollout_file(const fs::path& codex_home, const fs::path& db,
                                                  const std::string& thread_id);

ExportResult export_thread_markdown(const fs::path& codex_home, const fs::path& db, const std::string& session_id,
                                    const std::string& title);
ExportResult export_markdown_task(const fs::path& codex_home, const std::vector<fs::path>& dbs,
                                  const std::string& session_id, const std::string& title);

}  // namespace vv::threads
