// The schema on a real store file: what createSchema makes, that it is all
// or nothing, the trigger and the checks; and the store-initialisation
// command and system commands run on it.
#include "database/relational/schema.h"

#include <gtest/gtest.h>

#include "database/relational/initialise_store_command.h"
#include "database/relational/system_command.h"
#include "tests/server/sqlite/store_fixture.h"

namespace {

using relationaldb::InitialiseRelationalStoreCommand;
using relationaldb::SqlParameters;
using relationaldb::SystemCommand;
using storetest::StoreTest;

// Creates the schema, initialises stores and runs system commands on a fresh file, then compares
// the results with what the sqlite3 shell lists. The helpers make a new query for each call, so
// the calls share only the store and the recording. shellAfterClose destroys the store, so a
// test's later looks at the file go through storetest::shell. This listing follows the rows of
// sqlite_master, which in a new file stand in order of creation, so it checks the order as well as
// the names.
const char kObjects[] = "SELECT type || ' ' || name FROM sqlite_master ORDER BY rowid;";

// One line for each object, in the order createSchema makes them. A UNIQUE constraint added to a
// table would bring in an automatic index, which SQLite lists too and this text would then lack.
std::string expectedObjects() {
    const char* objects[] = {
        "table Log",
        "table ObjectDiscussion",
        "index ObjectDiscussion_AbsNo_Index",
        "index ObjectDiscussion_ModuleIndex_Index",
        "index ObjectDiscussion_DiscussionId_Index",
        "index ObjectDiscussion_DiscussionExternalId_Index",
        "table Discussion",
        "index Discussion_Summary_Index",
        "index Discussion_CreatedByUserName_Index",
        "index Discussion_CreatedOn_Index",
        "index Discussion_FirstVersionIndex_Index",
        "index Discussion_LastVersionIndex_Index",
        "index Discussion_LastModifiedOn_Index",
        "index Discussion_LastModifiedByFullName_Index",
        "index Discussion_LastModifiedByUserName_Index",
        "index Discussion_Status_Index",
        "index Discussion_ArchivedDiscussionId_Index",
        "index Discussion_ParentComment_Index",
        "index Discussion_CreatedByFullName_Index",
        "table Comment",
        "index Comment_ExternalId_Index",
        "index Comment_Text_Index",
        "index Comment_VersionIndex_Index",
        "index Comment_CreatedByUserName_Index",
        "index Comment_CreatedOn_Index",
        "index Comment_DiscussionId_Index",
        "index Comment_SequenceNumber_Index",
        "index Comment_CreatedByFullName_Index",
        "table RelatedDiscussion",
        "index RelatedDiscussion_DiscussionIds_Index",
        "trigger Comment_Inserted_Trigger",
        "table Configuration",
    };
    std::string out;
    for (const char* o : objects) out += std::string(o) + "\n";
    return out;
}

class SchemaTest : public StoreTest {
protected:
    Message create(const std::string& version) {
        std::unique_ptr<relationaldb::SQLiteQuery> q = recordingQuery();
        return store->createSchema(*q, version);
    }
    Message run(const std::string& sql, const SqlParameters& parameters = {}) {
        // The temporary query lives until the end of this statement, long enough for the call to
        // finish and its message to be returned.
        return recordingQuery()->executeSql(sql, parameters);
    }
    // Runs an IRS command through its query's fillBuffer, as a query file does.
    Message irs(const std::string& version, bool verifyOnly, int* length = nullptr) {
        std::unique_ptr<relationaldb::SQLiteQuery> q = query(new InitialiseRelationalStoreCommand(version, verifyOnly));
        char buffer[6144];
        // A marker that shows whether fillBuffer set the length. It is fresh for each call, so a 0
        // passed back comes from that call and not from an earlier one.
        int n = -7;
        Message m = q->fillBuffer(6144, buffer, &n);
        if (length) *length = n;
        return m;
    }
};

TEST_F(SchemaTest, CreatesEveryObjectAndTheVersionRowUnchanged) {
    // The quotes, semicolon and DROP would break or change the insert if the version were pasted
    // into it, so reading it back unchanged shows it is handled as a value.
    const std::string version = "10.1 it's \"quoted\"; DROP TABLE Log; --";
    ASSERT_TRUE(create(version).success());
    EXPECT_EQ(expectedObjects(), shellAfterClose(kObjects));
    EXPECT_EQ(version + "\n", storetest::shell(file, "SELECT SchemaVersion FROM Configuration;"));
    // The columns are name, type, not-null and primary key. An INTEGER primary key is SQLite's row
    // id, which is why inserts may leave Id out and still get a number.
    EXPECT_EQ("Id|INTEGER|0|1\nSummary|TEXT|1|0\nCreateObjectTimestamp|INTEGER|1|0\n",
              storetest::shell(file, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('Discussion') "
                                     "WHERE cid IN (0, 1, 6);"));
}

TEST_F(SchemaTest, ASecondRunFailsAtItsFirstStatementAndChangesNothing) {
    ASSERT_TRUE(create("1").success());
    Message again = create("2");
    EXPECT_EQ("table Log already exists\n", again.getText());
    EXPECT_EQ(0, again.getEntryErrorNum(-1));
    // A single row with the first version: the failed run neither replaced it nor added its own.
    EXPECT_EQ("1\n", shellAfterClose("SELECT SchemaVersion FROM Configuration;"));
}

TEST_F(SchemaTest, AFailureHalfWayLeavesNoObjectBehind) {
    ASSERT_TRUE(run("CREATE TABLE Comment (x);"));  // statement 20 will fail
    EXPECT_EQ("table Comment already exists\n", create("1").getText());
    // The 19 objects that come before Comment in the schema are undone, leaving just the table
    // made above.
    EXPECT_EQ("table Comment\n", shellAfterClose(kObjects));
}

TEST_F(SchemaTest, TheTriggerKeepsDiscussionsAndCommentIdsUpToDate) {
    ASSERT_TRUE(create("1").success());
    const char* discussion =
        "INSERT INTO Discussion (Id, Summary, CreatedByUserName, CreatedByFullName, CreatedById, CreatedOn, "
        "CreateObjectTimestamp, NextCommentSequenceNumber, Status, ArchiveLock) "
        "VALUES (?1, 's', 'u', 'U', 'i', 1, 1, 1, 1, ?2);";
    ASSERT_TRUE(run(discussion, {"1", ""}));
    // Values are bound as texts, so the empty string stored above is not NULL; this update clears
    // the lock. Discussion 2 keeps its lock of 1.
    ASSERT_TRUE(run("UPDATE Discussion SET ArchiveLock = NULL WHERE Id = 1;"));
    ASSERT_TRUE(run(discussion, {"2", "1"}));  // archived: frozen
    // The five values are the external id, the version index, the creation time, the discussion
    // and whether it is left open; the rest is the same for each comment.
    const char* comment =
        "INSERT INTO Comment (CommentExternalId, Text, VersionIndex, WasCurrent, CreatedByUserName, "
        "CreatedByFullName, CreatedById, CreatedOn, LastModifiedByObjectTimestamp, DiscussionId, SequenceNumber, "
        "LeaveDiscussionOpen) VALUES (?1, 't', ?2, 1, 'cu', 'CU', 'ci', ?3, 9, ?4, 1, ?5);";
    int rowId = 0;
    std::unique_ptr<relationaldb::SQLiteQuery> q = recordingQuery();
    ASSERT_TRUE(q->executeInsertSql(comment, {"ext-1", "v1", "5", "1", "1"}, rowId));
    ASSERT_TRUE(q->executeInsertSql(comment, {"", "v2", "6", "1", "0"}, rowId));
    // The trigger acts on inserts, so a NULL set afterwards stays, and comment 2 lists with an
    // empty external id.
    ASSERT_TRUE(run("UPDATE Comment SET CommentExternalId = NULL WHERE Id = 2;"));
    // The lock freezes the discussion, not its comments: this one is stored although discussion 2
    // stays as it was.
    ASSERT_TRUE(q->executeInsertSql(comment, {"ext-3", "v3", "7", "2", "0"}, rowId));
    Message checked = run("INSERT INTO Discussion (Summary, CreatedByUserName, CreatedByFullName, CreatedById, "
                          "CreatedOn, CreateObjectTimestamp, NextCommentSequenceNumber, Status) "
                          "VALUES ('s', 'u', 'U', 'i', 1, 1, 1, 2);");
    EXPECT_EQ("CHECK constraint failed: Status BETWEEN 0 AND 1\n", checked.getText());
    q.reset();
    // Discussion 1 takes time 6 and its last version v2 from the second comment but keeps v1 as
    // its first. Two comments move its next number from 1 to 3, and its Status ends at 0, the last
    // comment's LeaveDiscussionOpen. Discussion 2 still has its starting 1 and 1 and no
    // modification data.
    EXPECT_EQ("1|6|CU|cu|ci|9|v1|v2|3|0\n2||||||||1|1\n",
              shellAfterClose("SELECT Id, LastModifiedOn, LastModifiedByFullName, LastModifiedByUserName, "
                              "LastModifiedById, LastModifiedObjectTimestamp, FirstVersionIndex, LastVersionIndex, "
                              "NextCommentSequenceNumber, Status FROM Discussion ORDER BY Id;"));
    EXPECT_EQ("1|ext-1\n2|\n3|ext-3\n",
              storetest::shell(file, "SELECT Id, CommentExternalId FROM Comment ORDER BY Id;"));
    // A comment inserted without an external id gets its own id as text.
    ASSERT_EQ("", storetest::shell(file, "INSERT INTO Comment (Text, VersionIndex, WasCurrent, CreatedByUserName, "
                                         "CreatedByFullName, CreatedById, CreatedOn, LastModifiedByObjectTimestamp, "
                                         "DiscussionId, SequenceNumber, LeaveDiscussionOpen) "
                                         "VALUES ('t', 'v', 1, 'a', 'b', 'c', 1, 1, 1, 1, 1);"));
    // The trigger is stored in the file, so it fires for the shell's insert too. An integer 4
    // would print the same as the text, hence the typeof.
    EXPECT_EQ("4|text\n",
              storetest::shell(file, "SELECT CommentExternalId, typeof(CommentExternalId) FROM Comment WHERE Id = 4;"));
}

TEST_F(SchemaTest, StoreInitialisationCreatesVerifiesAndReadsTheVersion) {
    int length = -7;
    // A store without tables, only verified: the read's failure is the
    // answer, and no error record can be made of it.
    Message verify = irs("1.0", true, &length);
    EXPECT_EQ("no such table: Configuration\n", verify.getText());
    // The same failure of a plain query carries 0 for both numbers; here the command's answer
    // carries its own.
    EXPECT_EQ(6, verify.getEntryErrorNum(-1));
    EXPECT_EQ(801, verify.getEntryFacilityCode(-1));
    EXPECT_EQ(0, length);
    // Created with the client's version; the answer is empty.
    EXPECT_TRUE(irs("1.0", false, &length).success());
    EXPECT_EQ(0, length);
    // The same version again, verified or not: nothing changes.
    EXPECT_TRUE(irs("1.0", false).success());
    EXPECT_TRUE(irs("1.0", true).success());
    // Another version, only verified: success and nothing changes.
    EXPECT_TRUE(irs("2.0", true).success());
    // Versions compare as texts; creating again fails at the first statement.
    EXPECT_EQ("table Log already exists\n", irs("1.0 ", false).getText());
    EXPECT_EQ("1.0\n", shellAfterClose("SELECT SchemaVersion FROM Configuration;"));
}

TEST_F(StoreTest, StoreInitialisationAnswersAStoreThatCannotOpen) {
    orvextest::removeTree(root + "/v6data");
    std::unique_ptr<relationaldb::SQLiteQuery> q = query(new InitialiseRelationalStoreCommand("1", false));
    char buffer[16];
    int length = -7;
    // A plain executeSql throws when the store cannot open; through fillBuffer the same failure
    // comes back as the returned message.
    EXPECT_EQ("SQLite DB Open Failed (14)\n", q->fillBuffer(sizeof buffer, buffer, &length).getText());
    EXPECT_EQ(0, length);
}

TEST_F(SchemaTest, SystemCommandsReadTheFirstColumnOfTheLastRow) {
    ASSERT_TRUE(run("CREATE TABLE v (a, b);"));
    // The order of the cases matters: the first reads the table while it is empty, and the second
    // fills it for the rest. In the descending case the rows other than z come as y, then x, so
    // the last one leaves x.
    struct Case {
        const char* sql;
        SqlParameters parameters;
        std::string buffer;
    } cases[] = {
        {"SELECT a FROM v;", {}, ""},
        {"INSERT INTO v VALUES (1, 'x'), (NULL, 'y'), (3, 'z');", {}, ""},
        {"SELECT a, b FROM v WHERE a = 3;", {}, "3"},
        {"SELECT a FROM v ORDER BY rowid;", {}, "3"},
        {"SELECT b FROM v WHERE b <> ?1 ORDER BY b DESC;", {"z"}, "x"},
        {"SELECT a FROM v WHERE b = 'y';", {}, ""},  // NULL reads as empty
    };
    for (const Case& c : cases) {
        // The query owns the command, and this pointer stays valid only while q lives, so the
        // buffer is read before the loop body ends.
        SystemCommand* command = new SystemCommand(c.sql, c.parameters);
        std::unique_ptr<relationaldb::SQLiteQuery> q = query(command);
        ASSERT_TRUE(command->executeSql(q.get()).success()) << c.sql;
        EXPECT_EQ(c.buffer, command->getBuffer()) << c.sql;
        // Its query hands nothing out: the scalar goes to the buffer only.
        char out[64];
        int length = -7;
        EXPECT_TRUE(q->fillBuffer(sizeof out, out, &length).success());
        EXPECT_EQ(0, length);
    }
    std::unique_ptr<GenericWriter> writer;
    // The writer is still empty: the throw has to come before toToken uses it. What is thrown is a
    // plain text, not a Message.
    EXPECT_THROW(SystemCommand("SELECT 1;").toToken(writer), const char*);
}

}  // namespace
