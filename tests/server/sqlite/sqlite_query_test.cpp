// Statements on a real store file: rows to the tokeniser, failures, inserts,
// bound values, transactions; and the store's lazy open in exclusive mode.
#include "server/sqlite/sqlite_query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "database/store/data_dir.h"
#include "generic/message.h"
#include "tests/server/sqlite/store_fixture.h"

namespace {

using relationaldb::Query;
using relationaldb::SqlParameters;
using storetest::StoreTest;

// Runs SQL through queries on a small table t and checks the messages returned, the rows recorded
// by the tokeniser and what reaches the file. Every query of a test shares one recording, so its
// counts and rows pile up until the test clears them. The open store holds the file exclusively; a
// test that wants the shell's view therefore drops its query first and then closes the store
// through shellAfterClose.
class SQLiteQueryTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        std::unique_ptr<relationaldb::SQLiteQuery> q = recordingQuery();
        ASSERT_TRUE(q->executeSql("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER);").success());
        int id = 0;
        // The rows get ids 1 to 4, all with n = 1, so the next row a test inserts has id 5.
        for (const char* name : {"a", "b", "c", "d"})
            ASSERT_TRUE(q->executeInsertSql("INSERT INTO t (name, n) VALUES (?1, 1);", SqlParameters{name}, id));
        // The statements above used the same recording; clearing it lets the tests count from
        // zero.
        recording = storetest::Recording();
    }
};

TEST_F(SQLiteQueryTest, RowsReachTheTokeniserWithTheirTextsAndNames) {
    std::unique_ptr<relationaldb::SQLiteQuery> q = recordingQuery();
    ASSERT_TRUE(q->executeSql("INSERT INTO t (name, n) VALUES (NULL, 7);").success());
    Message m = q->executeSql("SELECT id, name, n FROM t WHERE n = ?1 OR name = ?2;", SqlParameters{"7", "b"});
    ASSERT_TRUE(m.success()) << m.getText();
    // Row 2 matches by its name "b" and row 5 by its n of 7. The bound text "7" matches the
    // integer because the column has INTEGER affinity.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"2", "b", "1"}, {"5", "(null)", "7"}}), recording.rows);
    EXPECT_EQ((std::vector<std::string>{"id", "name", "n"}), recording.names);
    // The insert counts too: the tokeniser is opened and closed once for each statement, whether
    // or not it yields rows.
    EXPECT_EQ(2, recording.inits);
    EXPECT_EQ(2, recording.closes);
}

TEST_F(SQLiteQueryTest, ASelectWithoutRowsTokenisesNothing) {
    std::unique_ptr<relationaldb::SQLiteQuery> q = recordingQuery();
    EXPECT_TRUE(q->executeSql("SELECT * FROM t WHERE id > 100;").success());
    EXPECT_EQ(1, recording.inits);
    EXPECT_EQ(1, recording.closes);
    EXPECT_TRUE(recording.rows.empty());
    // A blank text runs as nothing, whatever values come with it.
    EXPECT_TRUE(q->executeSql(" \n ", SqlParameters{"unused"}).success());
    EXPECT_TRUE(recording.rows.empty());
}

TEST_F(SQLiteQueryTest, ARefusedRowStopsTheStatementWithTheTokenisersFailure) {
    recording.refuseRow = 3;
    std::unique_ptr<relationaldb::SQLiteQuery> q = recordingQuery();
    Message m = q->executeSql("SELECT name FROM t ORDER BY id;");
    EXPECT_EQ("row refused\n", m.getText());
    // The recorder stores a row before refusing it, so the refused third row is counted and the
    // fourth is never handed over.
    EXPECT_EQ(3u, recording.rows.size());
    EXPECT_EQ(1, recording.closes);
    // The next statement starts afresh.
    recording.refuseRow = 0;
    EXPECT_TRUE(q->executeSql("SELECT name FROM t;").success());
    // The three rows from the stopped statement are still recorded, and the full select adds four.
    EXPECT_EQ(7u, recording.rows.size());
}

TEST_F(SQLiteQueryTest, FailuresCarrySQLitesTextAndLeaveTheRowId) {
    std::unique_ptr<relationaldb::SQLiteQuery> q = recordingQuery();
    // The cases fail at different stages: while parsing, on a second statement, while binding a
    // second value to a single placeholder, and while running against an existing id. The text
    // with two statements is refused whole, so its leading insert must not run either.
    struct Case {
        std::string sql;
        SqlParameters parameters;
        std::string text;
    } cases[] = {
        {"INSERT INTO t (name VALUES ('x');", {}, "near \"VALUES\": syntax error\n"},
        {"INSERT INTO missing VALUES (1);", {}, "no such table: missing\n"},
        {"INSERT INTO t (name) VALUES ('x'); DROP TABLE t;", {}, "Only one SQL statement may be run at a time\n"},
        {"INSERT INTO t (name) VALUES (?1);", {"x", "y"}, "column index out of range\n"},
        {"INSERT INTO t (id, name) VALUES (1, 'again');", {}, "UNIQUE constraint failed: t.id\n"},
    };
    for (const Case& c : cases) {
        // 42 is a marker: a failed insert must leave the caller's row id as it was.
        int rowId = 42;
        Message m = q->executeInsertSql(c.sql, c.parameters, rowId);
        EXPECT_EQ(c.text, m.getText()) << c.sql;
        // A failed statement carries 0 for both numbers, whereas a failed begin, rollback or open
        // carries error number 802.
        EXPECT_EQ(0, m.getEntryErrorNum(-1));
        EXPECT_EQ(0, m.getEntryFacilityCode(-1));
        EXPECT_EQ(42, rowId) << c.sql;
        EXPECT_EQ(c.text, q->executeSql(c.sql, c.parameters).getText()) << c.sql;
    }
    // The query was built on the store, so it goes before shellAfterClose destroys the store.
    q.reset();
    // Nothing of the refused texts ran.
    EXPECT_EQ("4\n", shellAfterClose("SELECT count(*) FROM t;"));
}

TEST_F(SQLiteQueryTest, BoundValuesAreStoredAndComparedUnchanged) {
    std::unique_ptr<relationaldb::SQLiteQuery> q = recordingQuery();
    // Pasted into the statement, this text would close the literal and start a DROP; bound, it is
    // only a value to store.
    const std::string hostile = "x'); DROP TABLE t; --";
    const std::string quoted = "O'Brien";
    int rowId = 0;
    // The text "3" is stored as the integer 3, since n has INTEGER affinity. The counts below rely
    // on both new rows holding that value.
    ASSERT_TRUE(q->executeInsertSql("INSERT INTO t (name, n) VALUES (?1, ?2);", SqlParameters{hostile, "3"}, rowId));
    EXPECT_EQ(5, rowId);
    ASSERT_TRUE(q->executeInsertSql("INSERT INTO t (name, n) VALUES (?1, 3);", SqlParameters{quoted}, rowId));
    EXPECT_EQ(6, rowId);
    // The first value finds row 5 by equality and the pattern O'B% finds row 6, so an apostrophe
    // is also compared unchanged inside LIKE.
    ASSERT_TRUE(q->executeSql("SELECT id FROM t WHERE name = ?1 OR name LIKE ?2;", SqlParameters{hostile, "O'B%"}));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"5"}, {"6"}}), recording.rows);
    // A bound text compares as the quoted literal does: '3' matches the integer 3.
    recording.rows.clear();
    ASSERT_TRUE(q->executeSql("SELECT count(*) FROM t WHERE n = ?1;", SqlParameters{"3"}));
    EXPECT_EQ("2", recording.rows.at(0).at(0));
    recording.rows.clear();
    ASSERT_TRUE(q->executeSql("SELECT count(*) FROM t WHERE n = '3';"));
    EXPECT_EQ("2", recording.rows.at(0).at(0));
    q.reset();
    EXPECT_EQ(hostile + "\n" + quoted + "\n", shellAfterClose("SELECT name FROM t WHERE id > 4 ORDER BY id;"));
}

TEST_F(SQLiteQueryTest, AConditionalInsertMustInsertExactlyOneRow) {
    std::unique_ptr<relationaldb::SQLiteQuery> q = recordingQuery();
    // Inserts one copy for each row that bears the name, so the bound value decides whether none,
    // one or two rows are added.
    const std::string copy = "INSERT INTO t (name, n) SELECT name, 2 FROM t WHERE name = ?1;";
    int rowId = 42;
    Message stale = q->executeConditionalInsertSql(copy, SqlParameters{"none"}, rowId);
    EXPECT_EQ("Insert failed due to stale data\n", stale.getText());
    // Unlike a failed executeInsertSql, which leaves the row id alone, the stale case sets it to
    // -1.
    EXPECT_EQ(-1, rowId);
    EXPECT_TRUE(q->executeConditionalInsertSql(copy, SqlParameters{"a"}, rowId).success());
    EXPECT_EQ(5, rowId);
    // "a" now names two rows: the copy inserts two, thrown as a plain text,
    // and the transaction around it rolls them back.
    try {
        // Declared inside the try so that the throw destroys the owner before the handler runs;
        // uncommitted, it rolls back both copies.
        Query::TransactionOwner transaction(q->beginTransaction());
        q->executeConditionalInsertSql(copy, SqlParameters{"a"}, rowId);
        ADD_FAILURE() << "two rows inserted without a throw";
    } catch (const char* text) {
        EXPECT_STREQ("More than one row inserted - ERROR", text);
    }
    q.reset();
    // The four seeded rows and the one successful copy.
    EXPECT_EQ("5\n", shellAfterClose("SELECT count(*) FROM t;"));
}

TEST_F(SQLiteQueryTest, TransactionsCommitOrRollBack) {
    std::unique_ptr<relationaldb::SQLiteQuery> q = recordingQuery();
    {
        Query::TransactionOwner kept(q->beginTransaction());
        ASSERT_TRUE(q->executeSql("INSERT INTO t (name) VALUES ('kept');"));
        kept->commitTransaction();
        // A second commit only reports the assertion.
        kept->commitTransaction();
    }
    {
        // Never committed, so the end of this scope rolls the insert back. The refused inner begin
        // must leave this outer transaction open for that.
        Query::TransactionOwner dropped(q->beginTransaction());
        ASSERT_TRUE(q->executeSql("INSERT INTO t (name) VALUES ('dropped');"));
        // SQLite does not nest transactions.
        try {
            // The delete matters only if the begin wrongly succeeds: the returned transaction is
            // then not leaked.
            delete q->beginTransaction();
            ADD_FAILURE() << "a nested transaction";
        } catch (const Message& m) {
            EXPECT_EQ("Begin Transaction Failed\n", m.getText());
            EXPECT_EQ(802, m.getEntryErrorNum(-1));
        }
    }
    q.reset();
    EXPECT_EQ("kept\n", shellAfterClose("SELECT name FROM t WHERE id > 4;"));
}

TEST_F(SQLiteQueryTest, AFailedRollbackIsThrownUnlessAnotherFailureIsOnItsWay) {
    std::unique_ptr<relationaldb::SQLiteQuery> q = recordingQuery();
    {
        Query::TransactionOwner transaction(q->beginTransaction());
        ASSERT_TRUE(q->executeSql("COMMIT;"));  // the transaction's own end is gone
        try {
            // Ends the transaction here, inside the try, because the end of the owner's scope lies
            // outside it and a throw from there would miss the handler.
            transaction.reset();
            ADD_FAILURE() << "a failed rollback without a throw";
        } catch (const Message& m) {
            EXPECT_EQ("Rollback Transaction Failed\n", m.getText());
            EXPECT_EQ(802, m.getEntryErrorNum(-1));
        }
    }
    // While another failure unwinds, the rollback failure is logged: the
    // first failure arrives and the process goes on.
    try {
        Query::TransactionOwner transaction(q->beginTransaction());
        ASSERT_TRUE(q->executeSql("COMMIT;"));
        // The owner is destroyed while this exception unwinds. A second exception leaving its
        // destructor at that point would terminate the process, so the rollback failure cannot be
        // thrown.
        throw Message("first failure", 1, 801);
    } catch (const Message& m) {
        EXPECT_EQ("first failure\n", m.getText());
    }
}

TEST_F(StoreTest, TheStoreOpensOnFirstUseAndHoldsTheFileExclusively) {
    EXPECT_FALSE(std::filesystem::exists(file));  // made, not opened
    std::unique_ptr<relationaldb::SQLiteQuery> q = recordingQuery();
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_TRUE(q->executeSql("CREATE TABLE x (v TEXT);"));
    EXPECT_TRUE(std::filesystem::exists(file));
    // The lock outlasts the statement that took it: the create has finished, yet the shell is
    // still refused.
    EXPECT_NE(std::string::npos, storetest::shell(file, "SELECT * FROM x;").find("database is locked"));
    q.reset();
    EXPECT_EQ("", shellAfterClose("SELECT * FROM x;"));
}

TEST_F(StoreTest, AMissingDirectoryFailsEveryStatementUntilItExists) {
    orvextest::removeTree(root + "/v6data");
    std::unique_ptr<relationaldb::SQLiteQuery> q = recordingQuery();
    // The second attempt shows that a failed open is tried again and fails in the same way, rather
    // than leaving a half-open store.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            q->executeSql("SELECT 1;");
            ADD_FAILURE() << "a store without its directory";
        } catch (const Message& m) {
            EXPECT_EQ("SQLite DB Open Failed (14)\n", m.getText());
            EXPECT_EQ(802, m.getEntryErrorNum(-1));
            EXPECT_EQ(0, m.getEntryFacilityCode(-1));
        }
    }
    // Beginning a transaction also opens the store, so it fails as a statement does.
    EXPECT_THROW(delete q->beginTransaction(), Message);
    EXPECT_FALSE(std::filesystem::exists(root + "/v6data"));  // never made by the store
    std::filesystem::create_directories(root + "/v6data/relData");
    // The same store and query recover once the directory is there; neither has to be made again.
    EXPECT_TRUE(q->executeSql("SELECT 1;").success());
}

TEST(SQLiteDatabase, TheInstanceLivesUnderTheDataDirectory) {
    // The directory is a global pointer, so it is put back at the end for other tests in the
    // process. The expectations between do not return early, so the restoring line is reached.
    const char* saved = OrvexdProtocol::db_data_dir;
    OrvexdProtocol::db_data_dir = "/srv/orvex/data";
    // This must be the first use of instance() in the process, since the path is taken from the
    // directory set at that moment and later changes are ignored.
    EXPECT_EQ("/srv/orvex/data/v6data/relData/store.rdb", relationaldb::SQLiteDatabase::instance().getPath());
    OrvexdProtocol::db_data_dir = "/elsewhere";  // fixed once made
    EXPECT_EQ(&relationaldb::SQLiteDatabase::instance(), &relationaldb::SQLiteDatabase::instance());
    EXPECT_EQ("/srv/orvex/data/v6data/relData/store.rdb", relationaldb::SQLiteDatabase::instance().getPath());
    OrvexdProtocol::db_data_dir = saved;
}

}  // namespace
