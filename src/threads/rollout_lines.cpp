#include "threads/rollout_lines.h"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "platform/durable_file.h"
#include "platform/fs.h"

namespace vv::threads {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Calls f for every line; stops early when f answers false.
Status scan_lines(LineReader& in, const std::function<bool(std::string_view, std::string_view)>& f) {
    std::string line;
    for (;;) {
        auto more = in.next(line);
        if (!more) return fail(more.error());
        if (!*more || !f(line, in.ending())) return {};
    }
}

}  // namespace

Result<LineReader> LineReader::open(const fs::path& path, std::optional<std::uint64_t> head_limit) {
    LineReader r;
    auto file = platform::PieceReader::open(path);
    if (!file) return fail(std::move(file.error()).context(fmt::format("failed to open {}", platform::display(path))));
    r.file_ = std::move(*file);
    r.left_ = head_limit;
    return r;
}

Status LineReader::fill() {
    std::size_t want = kReadChunk;
    if (left_ && *left_ < want) want = static_cast<std::size_t>(*left_);
    buf_.resize(want);
    std::size_t n = 0;
    if (want != 0) {
        auto got = file_.read(buf_.data(), want);
        if (!got) return fail(std::move(got.error()).context("failed to read rollout file"));
        n = *got;
    }
    buf_.resize(n);
    pos_ = 0;
    if (left_) *left_ -= n;
    if (n == 0) eof_ = true;
    return {};
}

Result<bool> LineReader::next(std::string& line) {
    line.clear();
    ending_ = "";
    for (;;) {
        auto nl = buf_.find('\n', pos_);
        if (nl != std::string::npos) {
            line.append(buf_, pos_, nl - pos_);
            pos_ = nl + 1;
            const bool cr = !line.empty() && line.back() == '\r';
            if (cr) line.pop_back();
            ending_ = cr ? "\r\n" : "\n";
            return true;
        }
        line.append(buf_, pos_, std::string::npos);
        buf_.clear();
        pos_ = 0;
        if (eof_) {
            // The head limit reached: what is left is a line it cut.
            if (left_ && *left_ == 0) line.clear();
            return !line.empty();
        }
        if (auto st = fill(); !st) return fail(st.error());
    }
}

Status for_each_line(const fs::path& path, const std::function<bool(std::string_view, std::string_view)>& f) {
    auto in = LineReader::open(path);
    if (!in) return fail(in.error());
    return scan_lines(*in, f);
}

bool open_for_writing_elsewhere(const fs::path& path, const std::set<platform::FileId>* busy) {
    auto id = platform::file_id(path);
    if (!id) return false;
    if (busy) return busy->contains(*id);
    return platform::files_open_for_writing_by_others({path}).contains(*id);
}

Result<LineRewrite> rewrite_lines(const fs::path& path, const LineEditor& edit, RewriteOptions options) {
    auto in_use = [&] { return open_for_writing_elsewhere(path, options.busy); };
    if (in_use()) return LineRewrite::InUse;
    for (int attempt = 0; attempt < options.attempts; ++attempt) {
        auto before = file_stamp(path);
        if (!before) return fail(before.error());
        auto mode_time = platform::file_mode_time(path);
        if (!mode_time) return fail(mode_time.error());
        auto in = LineReader::open(path);
        if (!in) return fail(in.error());
        fs::path temp = path;
        temp += fmt::format(".{}.tmp", platform::random_suffix());
        auto out = platform::DurableFile::create(temp, platform::FileAccess::Normal);
        if (!out) return fail(std::move(out.error()).context(fmt::format("failed to create {}", temp.string())));
        auto discard = [&] {
            *out = platform::DurableFile();
            (void)platform::remove_file(temp);
        };
        bool edited = false;
        std::optional<Error> write_error;
        auto st = scan_lines(*in, [&](std::string_view content, std::string_view ending) {
            auto replacement = edit(content, ending);
            Status written;
            if (replacement) {
                edited = true;
                written = out->write(*replacement);
            } else {
                written = out->write(content);
                if (written) written = out->write(ending);
            }
            if (!written) write_error = written.error();
            return !write_error;
        });
        if (!st) {
            discard();
            return fail(st.error());
        }
        if (!edited) {
            discard();
            return LineRewrite::Unchanged;
        }
        Status synced = write_error ? Status(std::unexpected(*write_error)) : out->finish();
        if (!synced) {
            Error e = std::move(synced.error()).context(fmt::format("failed to write {}", temp.string()));
            discard();
            return fail(std::move(e));
        }
        // The copy takes the original's mode, and its modification time
        // unless the edit is to show as a new write.
        platform::FileModeTime kept = *mode_time;
        if (!options.keep_mtime) kept.mtime_ns = platform::file_clock_now_ns();
        if (auto set = platform::set_file_mode_time(temp, kept); !set) {
            discard();
            return fail(set.error());
        }
        // The last look before the rename: lines appended meanwhile mean another round.
        auto now = file_stamp(path);
        if (!now) {
            discard();
            return fail(now.error());
        }
        if (!(*now == *before)) {
            discard();
            continue;
        }
        if (!options.busy && in_use()) {
            discard();
            return LineRewrite::InUse;
        }
        // The new content is on disk before the rename, and the rename is
        // flushed with its folder; should it not survive a crash, the old file
        // is still whole.
        if (auto r = platform::replace_file(temp, path); !r) {
            discard();
            return fail(r.error());
        }
        return LineRewrite::Replaced;
    }
    return LineRewrite::KeptChanging;
}

}  // namespace vv::threads
