#include "provider_sync/backup_file.h"

#include <fstream>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "support/atomic_write.h"

namespace vv::provider_sync {

// ---- writing ------------------------------------------------------------------------------

Result<PrettyJsonStream> PrettyJsonStream::begin(const fs::path& target) {
    PrettyJsonStream s;
    s.target_ = target;
    s.temp_ = support::atomic_temp_path(target);
    auto out = platform::DurableFile::create(s.temp_, platform::FileAccess::UserOnly);
    if (!out) return fail(out.error().context(fmt::format("failed to create {}", platform::display(s.temp_))));
    s.out_ = std::move(*out);
    return s;
}

Status PrettyJsonStream::write_indented(std::string_view text) {
    // dump(2) indents a nested value from column 0; here it starts at the
    // current depth, so every line after the first moves right by as much.
    const std::string indent(levels_.size() * 2, ' ');
    std::size_t pos = 0;
    for (;;) {
        auto nl = text.find('\n', pos);
        if (auto st = out_.write(text.substr(pos, nl == std::string_view::npos ? nl : nl + 1 - pos)); !st) return st;
        if (nl == std::string_view::npos) return {};
        if (auto st = out_.write(indent); !st) return st;
        pos = nl + 1;
    }
}

Status PrettyJsonStream::before_value() {
    if (after_key_) {
        after_key_ = false;
        return {};
    }
    if (levels_.empty()) return {};
    auto& level = levels_.back();
    if (!level.array) return fail("a value inside an object needs its key first");
    if (auto st = out_.write(level.members++ == 0 ? "\n" : ",\n"); !st) return st;
    return out_.write(std::string(levels_.size() * 2, ' '));
}

Status PrettyJsonStream::key(std::string_view name) {
    if (levels_.empty() || levels_.back().array || after_key_) return fail("a key belongs inside an object");
    auto& level = levels_.back();
    if (auto st = out_.write(level.members++ == 0 ? "\n" : ",\n"); !st) return st;
    if (auto st = out_.write(std::string(levels_.size() * 2, ' ')); !st) return st;
    auto quoted = json::to_compact(Json(std::string(name)));
    if (!quoted) return fail(quoted.error());
    after_key_ = true;
    return out_.write(*quoted + ": ");
}

Status PrettyJsonStream::open_object() {
    if (auto st = before_value(); !st) return st;
    levels_.push_back({false, 0});
    return out_.write("{");
}

Status PrettyJsonStream::open_array() {
    if (auto st = before_value(); !st) return st;
    levels_.push_back({true, 0});
    return out_.write("[");
}

Status PrettyJsonStream::value(const Json& v) {
    if (auto st = before_value(); !st) return st;
    auto text = json::to_pretty(v);
    if (!text) return fail(text.error());
    return write_indented(*text);
}

Status PrettyJsonStream::close() {
    if (levels_.empty() || after_key_) return fail("nothing open to close");
    const Level level = levels_.back();
    levels_.pop_back();
    if (level.members > 0) {
        if (auto st = out_.write("\n" + std::string(levels_.size() * 2, ' ')); !st) return st;
    }
    return out_.write(level.array ? "]" : "}");
}

Status PrettyJsonStream::commit() {
    if (!levels_.empty()) return fail("the document is not complete");
    if (auto st = out_.finish(); !st) {
        (void)platform::remove_file(temp_);
        return fail(st.error().context(fmt::format("failed to write {}", platform::display(temp_))));
    }
    if (auto st = platform::replace_file(temp_, target_); !st) {
        (void)platform::remove_file(temp_);
        return fail(st.error().context(fmt::format("failed to replace {}", platform::display(target_))));
    }
    return {};
}

Status write_backup_file(const fs::path& target, std::string_view bytes) {
    return support::write_file_atomically(target, bytes, platform::FileAccess::UserOnly);
}

Status backup_database_file(sqlite::Database& db, const fs::path& target) {
    const fs::path temp = support::atomic_temp_path(target);
    auto st = db.backup_to(temp);
    if (st) st = platform::restrict_to_user(temp);
    if (st) st = platform::replace_file(temp, target);
    if (!st) (void)platform::remove_file(temp);
    return st;
}

Status create_backup_dir(const fs::path& dir) {
    if (dir.has_parent_path())
        if (auto st = platform::create_directories(dir.parent_path(), platform::FileAccess::UserOnly); !st) return st;
    if (auto st = platform::create_directory_exclusive(dir); !st) return st;
    return platform::restrict_to_user(dir);
}

// ---- reading ------------------------------------------------------------------------------

namespace {

constexpr std::string_view kLinesKey = "originalSessionMetaLines";

// Walks the parser's events and hands over each entry once its object closes;
// nothing but the entry being read is kept.
class EntryReader {
public:
    EntryReader(const std::optional<std::string>& member, const std::function<bool(SessionMetaEntry&&)>& f)
        : member_(member), f_(f) {}

    bool null() { return scalar(nullptr); }
    bool boolean(bool) { return scalar(nullptr); }
    bool number_integer(Json::number_integer_t) { return scalar(nullptr); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(nullptr); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(nullptr); }
    bool binary(Json::binary_t&) { return scalar(nullptr); }
    bool string(Json::string_t& s) { return scalar(&s); }
    bool key(Json::string_t& k) {
        frames_.back().key = k;
        return true;
    }
    bool start_object(std::size_t) {
        Frame f;
        f.entry = !frames_.empty() && frames_.back().kind == Kind::Entries;
        if (f.entry) entry_ = SessionMetaEntry{};
        frames_.push_back(std::move(f));
        return true;
    }
    bool end_object() {
        const bool entry = frames_.back().entry;
        frames_.pop_back();
        if (!entry) return true;
        if (!f_(std::move(entry_))) {
            stopped_ = true;
            return false;
        }
        return true;
    }
    bool start_array(std::size_t) {
        Frame f;
        f.array = true;
        if (frames_.empty()) {
            if (!member_) f.kind = Kind::Entries;
        } else if (frames_.size() == 1 && member_ && !frames_[0].array && frames_[0].key == *member_) {
            f.kind = Kind::Entries;
        } else if (frames_.back().entry && frames_.back().key == kLinesKey) {
            f.kind = Kind::Lines;
        }
        frames_.push_back(std::move(f));
        return true;
    }
    bool end_array() {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }

    bool stopped() const { return stopped_; }
    const std::string& error() const { return error_; }

private:
    enum class Kind { Other, Entries, Lines };
    struct Frame {
        bool array = false;
        bool entry = false;
        Kind kind = Kind::Other;
        std::string key;
    };

    bool scalar(Json::string_t* s) {
        if (frames_.empty()) return true;
        const Frame& top = frames_.back();
        if (top.kind == Kind::Lines && s) entry_.original_lines.push_back(std::move(*s));
        if (top.entry && top.key == "path" && s) entry_.path = std::move(*s);
        if (top.entry && top.key == "sessionId" && s) entry_.session_id = std::move(*s);
        return true;
    }

    const std::optional<std::string>& member_;
    const std::function<bool(SessionMetaEntry&&)>& f_;
    std::vector<Frame> frames_;
    SessionMetaEntry entry_;
    bool stopped_ = false;
    std::string error_;
};

}  // namespace

Status read_session_meta_entries(const fs::path& backup, const std::optional<std::string>& array_member,
                                 const std::function<bool(SessionMetaEntry&&)>& f) {
    std::ifstream in(backup, std::ios::binary);
    if (!in) return fail(Error::last_os().context(fmt::format("failed to open {}", platform::display(backup))));
    EntryReader reader(array_member, f);
    const bool ok = Json::sax_parse(in, &reader);
    if (ok || reader.stopped()) return {};
    return fail(fmt::format("backup {} is not valid JSON: {}", platform::display(backup), reader.error()));
}

}  // namespace vv::provider_sync
