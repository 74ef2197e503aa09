#pragma once
// The backups of provider sync and session repair, written entry by entry and
// read back entry by entry: a home with thousands of threads never becomes one
// JSON value or one string in memory. A backup file is written under a
// temporary name, flushed to disk and renamed into place, so a crash leaves no
// file or the whole file; files are readable by the user only.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/durable_file.h"
#include "sqlite/sqlite.h"

namespace vv::provider_sync {

namespace fs = std::filesystem;

// Pretty JSON written piece by piece: the bytes are those of dump(2) of the
// whole document. Containers are opened and closed in order; a value inside
// an object follows its key.
class PrettyJsonStream {
public:
    // Starts a new file beside `target` (the target itself appears at commit).
    static Result<PrettyJsonStream> begin(const fs::path& target);

    Status open_object();
    Status open_array();
    Status key(std::string_view name);
    // A whole value at the current place (dumped, never kept).
    Status value(const Json& v);
    Status close();
    // Once every container is closed: flushes the file and renames it over the target.
    Status commit();

private:
    struct Level {
        bool array = false;
        std::size_t members = 0;
    };
    Status before_value();
    Status write_indented(std::string_view text);

    fs::path target_, temp_;
    platform::DurableFile out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};

// A small file (a copy of config.toml or of the global state) written through
// a temporary file, flushed and renamed, readable by the user only.
Status write_backup_file(const fs::path& target, std::string_view bytes);

// A consistent copy of a live database (its write-ahead log included, never a
// file copy), made under a temporary name and renamed into place, user only.
Status backup_database_file(sqlite::Database& db, const fs::path& target);

// Creates a backup folder (it must not exist yet) and its missing parents;
// the folders made here are readable by the user only.
Status create_backup_dir(const fs::path& dir);

// One rollout file's former session_meta lines, as a backup keeps them.
struct SessionMetaEntry {
    std::string path;
    std::optional<std::string> session_id;
    std::vector<std::string> original_lines;
};

// Reads the session_meta entries of a backup one at a time, streaming: the
// elements of the top-level array (`array_member` none), or of the array under
// that member of the top-level object. `f` answers false to stop early.
Status read_session_meta_entries(const fs::path& backup, const std::optional<std::string>& array_member,
                                 const std::function<bool(SessionMetaEntry&&)>& f);

}  // namespace vv::provider_sync
