#pragma once
// Shared by the writers of settings.json inside this area.
#include <mutex>
#include <string>

#include "platform/file_lock.h"
#include "settings/settings.h"

namespace vv::settings {

struct StoredDocument {
    enum class State { Missing, Unreadable, Object };
    State state = State::Missing;
    Json document;        // the parsed object (State::Object)
    std::string problem;  // why the content is unreadable (State::Unreadable)
};

// Reads settings.json; read failures other than a missing file (and content
// that is not UTF-8) carry the context "failed to read settings {}".
Result<StoredDocument> read_stored_document(const fs::path& path);
// Moves a settings file the system cannot use aside ("settings.json.bad-<stamp>")
// and logs it, so that the next write does not destroy it.
Status set_aside_unreadable(const fs::path& path, std::string_view reason);
// Writes the whole text atomically, readable by the user only.
Status write_settings_text(const fs::path& path, std::string_view text);
// The serialised record default with the provider-sync marker.
Result<Json> default_document_with_marker();
// settings.json read to be changed and written back: the stored object,
// migrated, or the defaults with the marker when the file is missing or
// unreadable (then `unreadable` says why, and the file is set aside before
// the new text replaces it).
struct EditableDocument {
    Json document;
    std::string unreadable;
};
Result<EditableDocument> read_document_for_edit(const fs::path& path);
Status write_edited_document(const fs::path& path, const EditableDocument& read, std::string_view text);
// Held for a read-change-write of settings.json: the writers of this process
// one at a time, and the advisory lock beside the file that the manager
// program takes for its own writes.
struct SettingsWriteLock {
    std::unique_lock<std::mutex> in_process;
    platform::FileLock on_file;
};
Result<SettingsWriteLock> lock_settings_writers(const fs::path& settings_path);

}  // namespace vv::settings
