#pragma once
// A small RAII layer over the SQLite C API: connections with explicit open
// modes and a busy timeout, prepared statements with bound parameters, typed
// column values (BLOB and NULL kept apart from TEXT), transactions and the
// online backup. Errors carry the library's own message ("database is
// locked", "no such table: x").
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vv::sqlite {

namespace fs = std::filesystem;

enum class OpenMode {
    ReadOnly,         // never writes, never creates
    ReadWrite,        // writes an existing database, never creates one
    ReadWriteCreate,  // creates a missing file
    // Reads a database in a folder this process may not write, where SQLite
    // cannot make its shared-memory file: the file is taken as it is on disk
    // (a write-ahead log beside it is not read), so only for a database
    // without one.
    ReadOnlyImmutable,
};

struct Null {
    bool operator==(const Null&) const = default;
};
struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};
// One SQLite value: NULL, INTEGER, REAL, TEXT (as stored, not checked for
// UTF-8) or BLOB.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

enum class ValueType { Null, Integer, Real, Text, Blob };
ValueType value_type(const Value& v);

class Database;

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    int parameter_count() const;
    // Positions count from 1, as ?1 in the SQL text.
    Status bind(int position, const Value& v);
    Status bind_text(int position, std::string_view text);
    // Binds the values to ?1..?n; fails when the statement takes another number.
    Status bind_all(const std::vector<Value>& values);

    // One step: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps until done (for statements that return no rows).
    Status run();
    Status reset();

    int column_count() const;
    std::string column_name(int i) const;
    ValueType column_type(int i) const;
    Value column(int i) const;
    // The column as text: none for NULL; INTEGER and REAL in SQLite's text form.
    std::optional<std::string> column_text(int i) const;
    std::int64_t column_int(int i) const;

private:
    friend class Database;
    Statement(sqlite3_stmt* s, sqlite3* db) : stmt_(s), db_(db) {}
    Error error() const;
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

class Database {
public:
    Database() = default;
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Opens the file; ReadOnly and ReadWrite fail on a missing file instead of
    // creating it. The connection belongs to the calling thread.
    static Result<Database> open(const fs::path& path, OpenMode mode,
                                 std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(5000));

    Result<Statement> prepare(std::string_view sql);
    // Prepares and runs one statement with the values bound to ?1..?n.
    Status execute(std::string_view sql, const std::vector<Value>& values = {});
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // True while an explicit transaction is open.
    bool in_transaction() const;
    bool table_exists(std::string_view name);
    // Column names of a table in declaration order (empty when there is no such table).
    Result<std::vector<std::string>> table_columns(std::string_view table);
    // Declared types of the columns, as the CREATE statement names them.
    Result<std::vector<std::pair<std::string, std::string>>> table_column_types(std::string_view table);

    // Copies the whole database into a new file at `target` with the online
    // backup API: a consistent snapshot even while another process writes.
    Status backup_to(const fs::path& target);

    sqlite3* handle() const { return db_; }
    const fs::path& path() const { return path_; }

private:
    explicit Database(sqlite3* db, fs::path p) : db_(db), path_(std::move(p)) {}
    Error error() const;
    sqlite3* db_ = nullptr;
    fs::path path_;
};

// A transaction that rolls back when dropped uncommitted (only if the
// connection is still inside a transaction).
class Transaction {
public:
    // "BEGIN DEFERRED": the write lock is taken at the first write.
    static Result<Transaction> begin(Database& db);
    // "BEGIN IMMEDIATE": the write lock is taken at once, waiting up to the
    // busy timeout. Use it for a transaction that reads before it writes: a
    // deferred one that has read cannot wait for another writer (SQLite
    // answers busy at once to avoid a deadlock).
    static Result<Transaction> begin_immediate(Database& db);
    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    // COMMIT; when it fails the transaction is rolled back and the commit's error returned.
    Status commit();
    void rollback();

private:
    explicit Transaction(Database* db) : db_(db) {}
    Database* db_ = nullptr;
};

// Quotes an identifier for SQL text: "name" with inner quotes doubled.
std::string quote_identifier(std::string_view name);
// Escapes a text for use inside a LIKE pattern with ESCAPE '\'.
std::string like_escape(std::string_view text);

}  // namespace vv::sqlite
