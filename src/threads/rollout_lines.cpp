#include "threads/rollout_lines.h"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "platform/fs.h"

namespace vv::threads {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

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
    r.file_.reset(std::fopen(path.c_str(), "rb"));
    if (!r.file_) return fail(Error::last_os().context(fmt::format("failed to open {}", platform::display(path))));
    r.left_ = head_limit;
    return r;
}

Status LineReader::fill() {
    std::size_t want = kReadChunk;
    if (left_ && *left_ < want) want = static_cast<std::size_t>(*left_);
    buf_.resize(want);
    std::size_t n = want == 0 ? 0 : std::fread(buf_.data(), 1, want, file_.get());
    buf_.resize(n);
    pos_ = 0;
    if (left_) *left_ -= n;
    if (n == 0) {
        if (want != 0 && std::ferror(file_.get())) return fail(Error::last_os().context("failed to read rollout file"));
        eof_ = true;
    }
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
    return platform::files_open_for_writing_by_others().contains(*id);
}

Result<LineRewrite> rewrite_lines(const fs::path& path, const LineEditor& edit, RewriteOptions options) {
    auto in_use = [&] { return open_for_writing_elsewhere(path, options.busy); };
    if (in_use()) return LineRewrite::InUse;
    for (int attempt = 0; attempt < options.attempts; ++attempt) {
        auto before = file_stamp(path);
        if (!before) return fail(before.error());
        std::error_code ec;
        auto perms = fs::status(path, ec).permissions();
        if (ec) return fail(Error::os(ec));
        auto in = LineReader::open(path);
        if (!in) return fail(in.error());
        fs::path temp = path;
        temp += fmt::format(".{}.tmp", platform::random_suffix());
        File out(std::fopen(temp.c_str(), "wbx"));
        if (!out) return fail(Error::last_os().context(fmt::format("failed to create {}", temp.string())));
        auto discard = [&] {
            out.reset();
            std::error_code ignored;
            fs::remove(temp, ignored);
        };
        bool edited = false, write_failed = false;
        auto st = scan_lines(*in, [&](std::string_view content, std::string_view ending) {
            auto replacement = edit(content, ending);
            std::string_view bytes;
            std::string joined;
            if (replacement) {
                edited = true;
                bytes = *replacement;
            } else {
                joined.reserve(content.size() + ending.size());
                joined.append(content).append(ending);
                bytes = joined;
            }
            if (std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size()) write_failed = true;
            return !write_failed;
        });
        if (!st) {
            discard();
            return fail(st.error());
        }
        if (!edited) {
            discard();
            return LineRewrite::Unchanged;
        }
        Status synced = write_failed ? Status(std::unexpected(Error::last_os())) : platform::flush_file_data(out.get());
        if (!synced) {
            Error e = std::move(synced.error()).context(fmt::format("failed to write {}", temp.string()));
            discard();
            return fail(std::move(e));
        }
        out.reset();
        fs::permissions(temp, perms, fs::perm_options::replace, ec);
        if (options.keep_mtime) fs::last_write_time(temp, before->mtime, ec);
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
