#include "sqlite/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace vv::sqlite {

ValueType value_type(const Value& v) {
    switch (v.index()) {
        case 0: return ValueType::Null;
        case 1: return ValueType::Integer;
        case 2: return ValueType::Real;
        case 3: return ValueType::Text;
        default: return ValueType::Blob;
    }
}

namespace {

Error db_error(sqlite3* db, int rc) {
    if (db) return Error(sqlite3_errmsg(db));
    return Error(sqlite3_errstr(rc));
}

}  // namespace

// ---- Statement ----------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) {
    other.stmt_ = nullptr;
    other.db_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = other.stmt_;
        db_ = other.db_;
        other.stmt_ = nullptr;
        other.db_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Error Statement::error() const { return Error(sqlite3_errmsg(db_)); }

int Statement::parameter_count() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

Status Statement::bind(int position, const Value& v) {
    int rc = SQLITE_OK;
    switch (v.index()) {
        case 0: rc = sqlite3_bind_null(stmt_, position); break;
        case 1: rc = sqlite3_bind_int64(stmt_, position, std::get<std::int64_t>(v)); break;
        case 2: rc = sqlite3_bind_double(stmt_, position, std::get<double>(v)); break;
        case 3: {
            const auto& s = std::get<std::string>(v);
            rc = sqlite3_bind_text64(stmt_, position, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        default: {
            const auto& b = std::get<Blob>(v).bytes;
            rc = sqlite3_bind_blob64(stmt_, position, b.data(), b.size(), SQLITE_TRANSIENT);
            break;
        }
    }
    if (rc != SQLITE_OK) return fail(error());
    return {};
}

Status Statement::bind_text(int position, std::string_view text) {
    if (sqlite3_bind_text64(stmt_, position, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return fail(error());
    return {};
}

Status Statement::bind_all(const std::vector<Value>& values) {
    if (parameter_count() != static_cast<int>(values.size()))
        return fail(sqlite3_errstr(SQLITE_RANGE));  // "column index out of range", the library's wording
    for (std::size_t i = 0; i < values.size(); ++i)
        if (auto st = bind(static_cast<int>(i + 1), values[i]); !st) return st;
    return {};
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(error());
}

Status Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return fail(r.error());
        if (!*r) return {};
    }
}

Status Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int i) const {
    const char* n = sqlite3_column_name(stmt_, i);
    return n ? std::string(n) : std::string();
}

ValueType Statement::column_type(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER: return ValueType::Integer;
        case SQLITE_FLOAT: return ValueType::Real;
        case SQLITE_TEXT: return ValueType::Text;
        case SQLITE_BLOB: return ValueType::Blob;
        default: return ValueType::Null;
    }
}

Value Statement::column(int i) const {
    switch (column_type(i)) {
        case ValueType::Null: return Null{};
        case ValueType::Integer: return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
        case ValueType::Real: return sqlite3_column_double(stmt_, i);
        case ValueType::Text: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
            int n = sqlite3_column_bytes(stmt_, i);
            return std::string(p ? p : "", static_cast<std::size_t>(n));
        }
        case ValueType::Blob: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
            int n = sqlite3_column_bytes(stmt_, i);
            return Blob{std::string(p ? p : "", static_cast<std::size_t>(n))};
        }
    }
    return Null{};
}

std::optional<std::string> Statement::column_text(int i) const {
    if (column_type(i) == ValueType::Null) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    int n = sqlite3_column_bytes(stmt_, i);
    return std::string(p ? p : "", static_cast<std::size_t>(n));
}

std::int64_t Statement::column_int(int i) const { return sqlite3_column_int64(stmt_, i); }

// ---- Database -----------------------------------------------------------------------------

Database::Database(Database&& other) noexcept : db_(other.db_), path_(std::move(other.path_)) { other.db_ = nullptr; }

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = other.db_;
        path_ = std::move(other.path_);
        other.db_ = nullptr;
    }
    return *this;
}

Database::~Database() {
    if (db_) sqlite3_close_v2(db_);
}

Error Database::error() const { return Error(sqlite3_errmsg(db_)); }

Result<Database> Database::open(const fs::path& path, OpenMode mode, std::chrono::milliseconds busy_timeout) {
    int flags = SQLITE_OPEN_NOMUTEX;
    switch (mode) {
        case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
        case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
        case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
        case OpenMode::ReadOnlyImmutable: break;
    }
    std::string name = path.string();
    if (mode == OpenMode::ReadOnlyImmutable) {
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        std::string uri = "file:";
        for (char c : name) {
            if (c == '%' || c == '?' || c == '#') uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
            else uri += c;
        }
        name = uri + "?immutable=1";
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = db_error(db, rc);
        if (db) sqlite3_close_v2(db);
        return fail(std::move(e));
    }
    sqlite3_extended_result_codes(db, 0);
    sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
    return Database(db, path);
}

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        return fail(error());
    }
    if (!stmt) return fail("empty SQL statement");
    return Statement(stmt, db_);
}

Status Database::execute(std::string_view sql, const std::vector<Value>& values) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind_all(values); !st) return st;
    return stmt->run();
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

bool Database::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

bool Database::table_exists(std::string_view name) {
    auto stmt = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!stmt || !stmt->bind_text(1, name)) return false;
    auto row = stmt->step();
    return row && *row;
}

Result<std::vector<std::pair<std::string, std::string>>> Database::table_column_types(std::string_view table) {
    auto stmt = prepare("PRAGMA table_info(" + quote_identifier(table) + ")");
    if (!stmt) return fail(stmt.error());
    if (stmt->parameter_count() != 0) return fail(sqlite3_errstr(SQLITE_RANGE));
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        out.emplace_back(stmt->column_text(1).value_or(""), stmt->column_text(2).value_or(""));
    }
    return out;
}

Result<std::vector<std::string>> Database::table_columns(std::string_view table) {
    auto typed = table_column_types(table);
    if (!typed) return fail(typed.error());
    std::vector<std::string> out;
    out.reserve(typed->size());
    for (auto& [name, type] : *typed) out.push_back(std::move(name));
    return out;
}

Status Database::backup_to(const fs::path& target) {
    sqlite3* dest = nullptr;
    int rc = sqlite3_open_v2(target.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        Error e = db_error(dest, rc);
        if (dest) sqlite3_close_v2(dest);
        return fail(std::move(e).context(fmt::format("failed to create backup {}", target.string())));
    }
    sqlite3_busy_timeout(dest, 5000);
    sqlite3_backup* b = sqlite3_backup_init(dest, "main", db_, "main");
    if (!b) {
        Error e(sqlite3_errmsg(dest));
        sqlite3_close_v2(dest);
        return fail(std::move(e));
    }
    // Pages in slices, so a writer of the source is not shut out for the whole copy;
    // a change of the source by another connection restarts the copy by itself.
    int busy_rounds = 0;
    for (;;) {
        rc = sqlite3_backup_step(b, 1024);
        if (rc == SQLITE_OK) {
            busy_rounds = 0;
            continue;
        }
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++busy_rounds < 250) {
            sqlite3_sleep(20);  // at most about five seconds of a lock held elsewhere
            continue;
        }
        break;
    }
    sqlite3_backup_finish(b);
    Status out{};
    if (rc != SQLITE_DONE) out = fail(Error(sqlite3_errstr(rc)).context("database backup failed"));
    sqlite3_close_v2(dest);
    return out;
}

// ---- Transaction --------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Database& db) {
    if (auto st = db.execute("BEGIN DEFERRED"); !st) return fail(st.error());
    return Transaction(&db);
}

Result<Transaction> Transaction::begin_immediate(Database& db) {
    if (auto st = db.execute("BEGIN IMMEDIATE"); !st) return fail(st.error());
    return Transaction(&db);
}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
    if (!db_) return {};
    auto st = db_->execute("COMMIT");
    if (!st) {
        rollback();
        return st;
    }
    db_ = nullptr;
    return {};
}

void Transaction::rollback() {
    if (db_ && db_->in_transaction()) (void)db_->execute("ROLLBACK");
    db_ = nullptr;
}

// ---- SQL text helpers --------------------------------------------------------------------

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    out += '"';
    return out;
}

std::string like_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace vv::sqlite
