#include "support/atomic_write.h"

#include <fmt/format.h>

#include "support/paths.h"

namespace vv::support {

namespace fs = std::filesystem;

fs::path atomic_temp_path(const fs::path& target) {
    fs::path name = target.filename();
    fs::path tmp = target;
    tmp.replace_filename(fmt::format(".{}.{}.tmp", name.string(), platform::random_suffix()));
    return tmp;
}

namespace {

// Creates the target's folder and writes the content to a new temporary file
// beside it; the temporary path, or the failure.
Result<fs::path> write_temp_beside(const fs::path& target, std::string_view content, FileAccess access) {
    // Whatever the caller asks, what lies in the data directory is the user's alone.
    if (inside_data_dir(target)) access = FileAccess::UserOnly;
    fs::path parent = target.parent_path();
    if (!parent.empty()) {
        auto st = access == FileAccess::UserOnly && inside_data_dir(parent) ? data_folder_create(parent)
                                                                            : platform::create_directories(parent, access);
        if (!st)
            return fail(st.error().context(fmt::format("failed to create directory {}", platform::display(parent))));
    }
    // Temporary files of writers that were killed mid-write can hold keys;
    // nothing else would ever remove them.
    (void)platform::remove_stale_temp_files(parent.empty() ? fs::path(".") : parent,
                                            fmt::format(".{}.", target.filename().string()), ".tmp");
    // A few tries in the unlikely case that a random name is taken.
    fs::path tmp;
    Status written;
    for (int attempt = 0; attempt < 4; ++attempt) {
        tmp = atomic_temp_path(target);
        written = platform::write_new_file_durable(tmp, content, access);
        if (written || written.error().os_code() != EEXIST) break;
    }
    if (!written) {
        (void)platform::remove_file(tmp);
        return fail(written.error().context(fmt::format("failed to write temp file {}", platform::display(tmp))));
    }
    return tmp;
}

}  // namespace

Status write_file_atomically(const fs::path& target, std::string_view content, FileAccess access) {
    auto tmp = write_temp_beside(target, content, access);
    if (!tmp) return fail(tmp.error());
    if (auto st = platform::replace_file(*tmp, target); !st) {
        (void)platform::remove_file(*tmp);
        return fail(st.error().context(
            fmt::format("failed to replace {} with {}", platform::display(target), platform::display(*tmp))));
    }
    return {};
}

Status write_new_file_atomically(const fs::path& target, std::string_view content, FileAccess access) {
    auto tmp = write_temp_beside(target, content, access);
    if (!tmp) return fail(tmp.error());
    if (auto st = platform::rename_no_replace(*tmp, target); !st) {
        (void)platform::remove_file(*tmp);
        return fail(st.error());
    }
    return {};
}

}  // namespace vv::support
