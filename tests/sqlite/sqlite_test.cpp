#include "sqlite/sqlite.h"

#include <gtest/gtest.h>

#include "testlib/fixtures.h"

namespace vv::sqlite {
namespace {

using testlib::TempDir;

Database make_db(const fs::path& p) {
    auto db = Database::open(p, OpenMode::ReadWriteCreate);
    EXPECT_TRUE(db) << db.error().message();
    return std::move(*db);
}

TEST(SqliteOpen, ModesThatMustNotCreateLeaveNoFile) {
    TempDir dir;
    for (auto mode : {OpenMode::ReadOnly, OpenMode::ReadWrite}) {
        auto db = Database::open(dir / "missing.sqlite", mode);
        EXPECT_FALSE(db);
        EXPECT_FALSE(fs::exists(dir / "missing.sqlite"));
    }
    EXPECT_TRUE(Database::open(dir / "made.sqlite", OpenMode::ReadWriteCreate));
    EXPECT_TRUE(fs::exists(dir / "made.sqlite"));
}

TEST(SqliteOpen, ReadOnlyRefusesWrites) {
    TempDir dir;
    {
        auto db = make_db(dir / "a.sqlite");
        ASSERT_TRUE(db.execute("CREATE TABLE t (x)"));
    }
    auto ro = Database::open(dir / "a.sqlite", OpenMode::ReadOnly);
    ASSERT_TRUE(ro);
    auto st = ro->execute("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("readonly"), std::string::npos) << st.error().message();
}

TEST(SqliteValues, EveryTypeComesBackAsStored) {
    TempDir dir;
    auto db = make_db(dir / "v.sqlite");
    ASSERT_TRUE(db.execute("CREATE TABLE t (v)"));
    const std::vector<Value> values = {Null{}, std::int64_t{-7}, 2.0, std::string("text\xff"),
                                       Blob{std::string("\0\x01\xfe", 3)}, Blob{""}};
    for (const auto& v : values) ASSERT_TRUE(db.execute("INSERT INTO t VALUES (?1)", {v}));
    auto stmt = db.prepare("SELECT v FROM t ORDER BY rowid");
    ASSERT_TRUE(stmt);
    for (const auto& v : values) {
        auto row = stmt->step();
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(stmt->column(0), v);
    }
}

TEST(SqliteStatements, ParameterCountMustMatch) {
    TempDir dir;
    auto db = make_db(dir / "p.sqlite");
    EXPECT_FALSE(db.execute("SELECT ?1, ?2", {std::int64_t{1}}));
    EXPECT_FALSE(db.execute("SELECT 1", {std::int64_t{1}}));
    EXPECT_TRUE(db.execute("SELECT ?1", {std::int64_t{1}}));
    auto bad = db.prepare("SELEKT 1");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos);
}

TEST(SqliteTransactions, DroppedTransactionRollsBackAndCommitKeeps) {
    TempDir dir;
    auto db = make_db(dir / "t.sqlite");
    ASSERT_TRUE(db.execute("CREATE TABLE t (x)"));
    {
        auto tx = Transaction::begin(db);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
        EXPECT_TRUE(db.in_transaction());
    }
    EXPECT_FALSE(db.in_transaction());
    {
        auto tx = Transaction::begin(db);
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
        ASSERT_TRUE(tx->commit());
    }
    auto s = db.prepare("SELECT group_concat(x) FROM t");
    ASSERT_TRUE(s && s->step());
    EXPECT_EQ(s->column_text(0), std::optional<std::string>("2"));
}

TEST(SqliteLocks, BusyTimeoutEndsInTheLibrarysLockedError) {
    TempDir dir;
    auto writer = make_db(dir / "l.sqlite");
    ASSERT_TRUE(writer.execute("CREATE TABLE t (x)"));
    ASSERT_TRUE(writer.execute("BEGIN IMMEDIATE"));
    ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (1)"));
    auto other = Database::open(dir / "l.sqlite", OpenMode::ReadWrite, std::chrono::milliseconds(50));
    ASSERT_TRUE(other);
    auto st = other->execute("INSERT INTO t VALUES (2)");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "database is locked");
}

TEST(SqliteBackup, OnlineBackupCopiesCommittedStateOfAWalDatabase) {
    TempDir dir;
    auto db = make_db(dir / "w.sqlite");
    ASSERT_TRUE(db.execute("PRAGMA journal_mode=WAL"));
    ASSERT_TRUE(db.execute("CREATE TABLE t (x BLOB)"));
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (?1)", {Blob{std::string(100000, 'b')}}));
    // An open transaction of another writer is not part of the copy.
    auto other = Database::open(dir / "w.sqlite", OpenMode::ReadWrite);
    ASSERT_TRUE(other && other->execute("BEGIN IMMEDIATE") && other->execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(db.backup_to(dir / "copy.sqlite"));
    auto copy = Database::open(dir / "copy.sqlite", OpenMode::ReadOnly);
    ASSERT_TRUE(copy);
    auto s = copy->prepare("SELECT count(*), length(max(x)) FROM t");
    ASSERT_TRUE(s && s->step());
    EXPECT_EQ(s->column_int(0), 1);
    EXPECT_EQ(s->column_int(1), 100000);
}

TEST(SqliteText, IdentifierQuotingAndLikeEscaping) {
    EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(like_escape("50%_off\\"), "50\\%\\_off\\\\");
}

TEST(SqliteSchema, ColumnsInDeclarationOrderAndNoneForAMissingTable) {
    TempDir dir;
    auto db = make_db(dir / "c.sqlite");
    ASSERT_TRUE(db.execute("CREATE TABLE \"we\"\"ird\" (b INTEGER, a BLOB)"));
    auto cols = db.table_column_types("we\"ird");
    ASSERT_TRUE(cols);
    EXPECT_EQ(*cols, (std::vector<std::pair<std::string, std::string>>{{"b", "INTEGER"}, {"a", "BLOB"}}));
    EXPECT_TRUE(db.table_exists("we\"ird"));
    ASSERT_TRUE(db.execute("CREATE VIEW v AS SELECT 1"));
    EXPECT_FALSE(db.table_exists("v"));
    EXPECT_TRUE(db.table_columns("nope")->empty());
}

}  // namespace
}  // namespace vv::sqlite
