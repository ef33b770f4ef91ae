// The schema's names and the statements that create it.
#include "database/relational/schema.h"

#include <vector>

#include "database/relational/query.h"
#include "general/runtime/debug_log.h"
#include "generic/message.h"

namespace discussion {

// Builds the SQL that creates the store, runs it in one transaction, and resolves column names
// against the same definitions. The name constants feed commandTables, which describes the three
// main tables; createTable turns that description into SQL and schemaColumnName searches it, so a
// column added there reaches both. schemaStatements puts tables, indexes and the comment trigger
// into running order, and createSchema executes them, adds the version row and commits. The Log,
// RelatedDiscussion and Configuration tables are written out as plain SQL and are unknown to the
// name lookup.
const std::string TABLE_OBJECTDISCUSSION = "ObjectDiscussion";
const std::string TABLE_DISCUSSION = "Discussion";
const std::string TABLE_COMMENT = "Comment";

const std::string OD_FIELD_ID = "Id";
const std::string OD_FIELD_MODULEINDEX = "ModuleIndex";
const std::string OD_FIELD_ABSNO = "AbsNo";
const std::string OD_FIELD_EXTERNALID = "DiscussionExternalId";
const std::string OD_FIELD_DISCUSSIONID = "DiscussionId";

const std::string FIELD_ID = "Id";
const std::string FIELD_SUMMARY = "Summary";
const std::string FIELD_CREATEDBYUSERNAME = "CreatedByUserName";
const std::string FIELD_CREATEDBYFULLNAME = "CreatedByFullName";
const std::string FIELD_CREATEDBYID = "CreatedById";
const std::string FIELD_CREATEDON = "CreatedOn";
const std::string FIELD_CREATEDOBJECTTIMESTAMP = "CreateObjectTimestamp";
const std::string FIELD_LASTMODIFIEDON = "LastModifiedOn";
const std::string FIELD_LASTMODIFIEDBYUSERNAME = "LastModifiedByUserName";
const std::string FIELD_LASTMODIFIEDBYFULLNAME = "LastModifiedByFullName";
const std::string FIELD_LASTMODIFIEDBYID = "LastModifiedById";
const std::string FIELD_LASTMODIFIEDOBJECTTIMESTAMP = "LastModifiedObjectTimestamp";
const std::string FIELD_FIRSTVERSIONINDEX = "FirstVersionIndex";
const std::string FIELD_LASTVERSIONINDEX = "LastVersionIndex";
const std::string FIELD_NEXTCOMMENTSEQUENCENUMBER = "NextCommentSequenceNumber";
// The CHECK text in commandTables spells this column out, as it does WasCurrent and
// LeaveDiscussionOpen, so those literals must stay equal to their constants.
const std::string FIELD_STATUS = "Status";
const std::string FIELD_ARCHIVEDDISCUSSIONID = "ArchivedDiscussionId";
const std::string FIELD_ARCHIVELOCK = "ArchiveLock";
const std::string FIELD_PARENTCOMMENTDISCUSSIONID = "ParentCommentDiscussionId";
const std::string FIELD_PARENTCOMMENTSEQUENCENUMBER = "ParentCommentSequenceNumber";

const std::string COMMENT_FIELD_ID = "Id";
const std::string COMMENT_FIELD_EXTERNALID = "CommentExternalId";
const std::string COMMENT_FIELD_TEXT = "Text";
const std::string COMMENT_FIELD_VERSIONINDEX = "VersionIndex";
const std::string COMMENT_FIELD_WASCURRENT = "WasCurrent";
const std::string COMMENT_FIELD_CREATEDBYUSERNAME = "CreatedByUserName";
const std::string COMMENT_FIELD_CREATEDBYFULLNAME = "CreatedByFullName";
const std::string COMMENT_FIELD_CREATEDBYID = "CreatedById";
const std::string COMMENT_FIELD_CREATEDON = "CreatedOn";
// The stored spelling differs from the constant's name. The insert trigger copies this column into
// the discussion's LastModifiedObjectTimestamp.
const std::string COMMENT_FIELD_CREATEDOBJECTTIMESTAMP = "LastModifiedByObjectTimestamp";
const std::string COMMENT_FIELD_DISCUSSIONID = "DiscussionId";
const std::string COMMENT_FIELD_SEQUENCENUMBER = "SequenceNumber";
const std::string COMMENT_FIELD_LEAVEDISCUSSIONOPEN = "LeaveDiscussionOpen";

}  // namespace discussion

namespace relationaldb {

using namespace discussion;

namespace {

// A column with its declared type and constraint.
struct Column {
    // A reference, not a copy: it must be bound to a string that lives as long as the static table
    // list, such as the constants above. A temporary would leave it dangling.
    const std::string& name;
    const char* declaration;
};

struct Table {
    const std::string& name;
    std::vector<Column> columns;
};

// The three tables the commands read and write, in their column order.
const std::vector<Table>& commandTables() {
    // Built once, on the first call. schemaStatements picks the tables by position (0
    // ObjectDiscussion, 1 Discussion, 2 Comment), so reordering them here would put CREATE INDEX
    // statements ahead of their tables.
    static const std::vector<Table> tables = {
        {TABLE_OBJECTDISCUSSION,
         {{OD_FIELD_ID, "INTEGER PRIMARY KEY"},
          {OD_FIELD_MODULEINDEX, "TEXT NOT NULL"},
          {OD_FIELD_ABSNO, "INTEGER"},
          {OD_FIELD_EXTERNALID, "TEXT NOT NULL"},
          {OD_FIELD_DISCUSSIONID, "INTEGER NOT NULL"}}},
        {TABLE_DISCUSSION,
         {{FIELD_ID, "INTEGER PRIMARY KEY"},
          {FIELD_SUMMARY, "TEXT NOT NULL"},
          {FIELD_CREATEDBYUSERNAME, "TEXT NOT NULL"},
          {FIELD_CREATEDBYFULLNAME, "TEXT NOT NULL"},
          {FIELD_CREATEDBYID, "TEXT NOT NULL"},
          {FIELD_CREATEDON, "INTEGER NOT NULL"},
          {FIELD_CREATEDOBJECTTIMESTAMP, "INTEGER NOT NULL"},
          {FIELD_LASTMODIFIEDON, "INTEGER"},
          {FIELD_LASTMODIFIEDBYUSERNAME, "TEXT"},
          {FIELD_LASTMODIFIEDBYFULLNAME, "TEXT"},
          {FIELD_LASTMODIFIEDBYID, "TEXT"},
          {FIELD_LASTMODIFIEDOBJECTTIMESTAMP, "INTEGER"},
          {FIELD_FIRSTVERSIONINDEX, "TEXT"},
          {FIELD_LASTVERSIONINDEX, "TEXT"},
          {FIELD_NEXTCOMMENTSEQUENCENUMBER, "INTEGER NOT NULL"},
          {FIELD_STATUS, "INTEGER NOT NULL CHECK (Status BETWEEN 0 AND 1)"},
          {FIELD_ARCHIVEDDISCUSSIONID, "INTEGER"},
          {FIELD_ARCHIVELOCK, "INTEGER"},
          {FIELD_PARENTCOMMENTDISCUSSIONID, "INTEGER"},
          {FIELD_PARENTCOMMENTSEQUENCENUMBER, "INTEGER"}}},
        {TABLE_COMMENT,
         {{COMMENT_FIELD_ID, "INTEGER PRIMARY KEY"},
          {COMMENT_FIELD_EXTERNALID, "TEXT"},
          {COMMENT_FIELD_TEXT, "TEXT NOT NULL"},
          {COMMENT_FIELD_VERSIONINDEX, "TEXT NOT NULL"},
          {COMMENT_FIELD_WASCURRENT, "INTEGER NOT NULL CHECK (WasCurrent BETWEEN 0 AND 1)"},
          {COMMENT_FIELD_CREATEDBYUSERNAME, "TEXT NOT NULL"},
          {COMMENT_FIELD_CREATEDBYFULLNAME, "TEXT NOT NULL"},
          {COMMENT_FIELD_CREATEDBYID, "TEXT NOT NULL"},
          {COMMENT_FIELD_CREATEDON, "INTEGER NOT NULL"},
          {COMMENT_FIELD_CREATEDOBJECTTIMESTAMP, "INTEGER NOT NULL"},
          {COMMENT_FIELD_DISCUSSIONID, "INTEGER NOT NULL"},
          {COMMENT_FIELD_SEQUENCENUMBER, "INTEGER NOT NULL"},
          {COMMENT_FIELD_LEAVEDISCUSSIONOPEN, "INTEGER NOT NULL CHECK (LeaveDiscussionOpen BETWEEN 0 AND 1)"}}},
    };
    return tables;
}

// Joins the columns in list order. ObjectDiscussion becomes "CREATE TABLE ObjectDiscussion (Id
// INTEGER PRIMARY KEY, ModuleIndex TEXT NOT NULL, ...);". There is no IF NOT EXISTS, so a table
// that is already present makes the statement fail.
std::string createTable(const Table& table) {
    std::string sql = "CREATE TABLE " + table.name + " (";
    for (size_t i = 0; i < table.columns.size(); ++i) {
        if (i) sql += ", ";
        sql += table.columns[i].name + " " + table.columns[i].declaration;
    }
    return sql + ");";
}

// columns is put between the parentheses as it stands, so an index over several columns is passed
// as one text with its commas, as Discussion_ParentComment_Index does with
// "ParentCommentDiscussionId, ParentCommentSequenceNumber".
std::string createIndex(const char* name, bool unique, const std::string& table, const std::string& columns) {
    return std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + name + " ON " + table + " (" + columns +
           ");";
}

const std::string kLogTable = "CREATE TABLE Log (Id INTEGER PRIMARY KEY, ErrorCode INTEGER, ErrorString TEXT NOT NULL, "
                              "Severity INTEGER NOT NULL, DateTime INTEGER NOT NULL);";
// The unique index on both ids, created in schemaStatements, is ordered: the pair (1, 2) is
// refused a second time, but (2, 1) still counts as a different row.
const std::string kRelatedTable =
    "CREATE TABLE RelatedDiscussion (Id INTEGER PRIMARY KEY, DiscussionId1 INTEGER NOT NULL, "
    "DiscussionId2 INTEGER NOT NULL);";

// Keeps a discussion's summary columns in step with its comments, so code that inserts a comment
// need not update them itself. If a discussion has NextCommentSequenceNumber 3 and
// FirstVersionIndex 'a', a comment with VersionIndex 'b' and LeaveDiscussionOpen 1 changes the
// number to 4 and LastVersionIndex to 'b', sets Status to 1 and leaves FirstVersionIndex at 'a'. A
// discussion whose ArchiveLock is not NULL is left untouched, though the comment row is still
// inserted. The second update does not depend on the lock: it gives a comment without an external
// id its own Id.
std::string commentTrigger() {
    const std::string& D = TABLE_DISCUSSION;
    const std::string& C = TABLE_COMMENT;
    // The semicolons inside BEGIN and END belong to the trigger, so the whole text must reach the
    // store as one statement.
    return "CREATE TRIGGER Comment_Inserted_Trigger AFTER INSERT ON " + C + " FOR EACH ROW BEGIN UPDATE " + D +
           " SET " + FIELD_LASTMODIFIEDON + " = NEW." + COMMENT_FIELD_CREATEDON + ", " + FIELD_LASTMODIFIEDBYFULLNAME +
           " = NEW." + COMMENT_FIELD_CREATEDBYFULLNAME + ", " + FIELD_LASTMODIFIEDBYUSERNAME + " = NEW." +
           COMMENT_FIELD_CREATEDBYUSERNAME + ", " + FIELD_LASTMODIFIEDBYID + " = NEW." + COMMENT_FIELD_CREATEDBYID +
           ", " + FIELD_LASTMODIFIEDOBJECTTIMESTAMP + " = NEW." + COMMENT_FIELD_CREATEDOBJECTTIMESTAMP + ", " +
           FIELD_FIRSTVERSIONINDEX + " = CASE WHEN " + FIELD_FIRSTVERSIONINDEX + " IS NULL THEN NEW." +
           COMMENT_FIELD_VERSIONINDEX + " ELSE " + FIELD_FIRSTVERSIONINDEX + " END, " + FIELD_LASTVERSIONINDEX +
           " = NEW." + COMMENT_FIELD_VERSIONINDEX + ", " + FIELD_NEXTCOMMENTSEQUENCENUMBER + " = " +
           FIELD_NEXTCOMMENTSEQUENCENUMBER + " + 1, " + FIELD_STATUS + " = NEW." + COMMENT_FIELD_LEAVEDISCUSSIONOPEN +
           " WHERE " + FIELD_ID + " = NEW." + COMMENT_FIELD_DISCUSSIONID + " AND " + FIELD_ARCHIVELOCK +
           " IS NULL; UPDATE " + C + " SET " + COMMENT_FIELD_EXTERNALID + " = NEW." + COMMENT_FIELD_ID + " WHERE " +
           COMMENT_FIELD_ID + " = NEW." + COMMENT_FIELD_ID + " AND " + COMMENT_FIELD_EXTERNALID + " IS NULL; END;";
}

// Every statement but the version row, in the order they run.
std::vector<std::string> schemaStatements() {
    const std::vector<Table>& t = commandTables();
    const std::string &OD = TABLE_OBJECTDISCUSSION, &D = TABLE_DISCUSSION, &C = TABLE_COMMENT;
    // Each index follows its table, and the trigger follows both tables it names. Configuration
    // must exist before createSchema inserts the version row. The unique indexes on
    // ObjectDiscussion allow one row per DiscussionId and one per DiscussionExternalId; the other
    // indexes on the three main tables accept duplicates.
    return {
        kLogTable,
        createTable(t[0]),
        createIndex("ObjectDiscussion_AbsNo_Index", false, OD, OD_FIELD_ABSNO),
        createIndex("ObjectDiscussion_ModuleIndex_Index", false, OD, OD_FIELD_MODULEINDEX),
        createIndex("ObjectDiscussion_DiscussionId_Index", true, OD, OD_FIELD_DISCUSSIONID),
        createIndex("ObjectDiscussion_DiscussionExternalId_Index", true, OD, OD_FIELD_EXTERNALID),
        createTable(t[1]),
        createIndex("Discussion_Summary_Index", false, D, FIELD_SUMMARY),
        createIndex("Discussion_CreatedByUserName_Index", false, D, FIELD_CREATEDBYUSERNAME),
        createIndex("Discussion_CreatedOn_Index", false, D, FIELD_CREATEDON),
        createIndex("Discussion_FirstVersionIndex_Index", false, D, FIELD_FIRSTVERSIONINDEX),
        createIndex("Discussion_LastVersionIndex_Index", false, D, FIELD_LASTVERSIONINDEX),
        createIndex("Discussion_LastModifiedOn_Index", false, D, FIELD_LASTMODIFIEDON),
        createIndex("Discussion_LastModifiedByFullName_Index", false, D, FIELD_LASTMODIFIEDBYFULLNAME),
        createIndex("Discussion_LastModifiedByUserName_Index", false, D, FIELD_LASTMODIFIEDBYUSERNAME),
        createIndex("Discussion_Status_Index", false, D, FIELD_STATUS),
        createIndex("Discussion_ArchivedDiscussionId_Index", false, D, FIELD_ARCHIVEDDISCUSSIONID),
        createIndex("Discussion_ParentComment_Index", false, D,
                    FIELD_PARENTCOMMENTDISCUSSIONID + ", " + FIELD_PARENTCOMMENTSEQUENCENUMBER),
        createIndex("Discussion_CreatedByFullName_Index", false, D, FIELD_CREATEDBYFULLNAME),
        createTable(t[2]),
        createIndex("Comment_ExternalId_Index", false, C, COMMENT_FIELD_EXTERNALID),
        createIndex("Comment_Text_Index", false, C, COMMENT_FIELD_TEXT),
        createIndex("Comment_VersionIndex_Index", false, C, COMMENT_FIELD_VERSIONINDEX),
        createIndex("Comment_CreatedByUserName_Index", false, C, COMMENT_FIELD_CREATEDBYUSERNAME),
        createIndex("Comment_CreatedOn_Index", false, C, COMMENT_FIELD_CREATEDON),
        createIndex("Comment_DiscussionId_Index", false, C, COMMENT_FIELD_DISCUSSIONID),
        createIndex("Comment_SequenceNumber_Index", false, C, COMMENT_FIELD_SEQUENCENUMBER),
        createIndex("Comment_CreatedByFullName_Index", false, C, COMMENT_FIELD_CREATEDBYFULLNAME),
        kRelatedTable,
        createIndex("RelatedDiscussion_DiscussionIds_Index", true, "RelatedDiscussion", "DiscussionId1, DiscussionId2"),
        commentTrigger(),
        "CREATE TABLE Configuration (SchemaVersion TEXT NOT NULL);",
    };
}

// Writes the value that the IRS command later selects as SchemaVersion.
const char kVersionRow[] = "INSERT INTO Configuration (SchemaVersion) VALUES (?1);";

}  // namespace

// Splits at the first dot and returns text assembled from the schema's own strings, never the
// input itself. For "Discussion.Summary" the dot is at 10, ObjectDiscussion is skipped, Discussion
// matches and "Discussion.Summary" is returned. A bare "Id" occurs in all three tables; the first
// match ends the search and the answer stays the bare "Id", so the caller must settle which table
// is meant.
std::string schemaColumnName(const std::string& name) {
    std::string::size_type dot = name.find('.');
    for (const Table& table : commandTables()) {
        // Compares the part before the dot with the full table name, so a mere prefix such as
        // "Disc.Summary" is skipped. A leading dot gives an empty table part, which matches no
        // table.
        if (dot != std::string::npos && name.compare(0, dot, table.name) != 0) continue;
        // Everything after the first dot counts as the column, so a name with a second dot finds
        // nothing.
        const std::string column = dot == std::string::npos ? name : name.substr(dot + 1);
        for (const Column& c : table.columns)
            if (c.name == column) return dot == std::string::npos ? c.name : table.name + "." + c.name;
    }
    return std::string();
}

Message createSchema(Query& query, const std::string& version) {
    // The owner covers each way out: if a statement or the commit throws, leaving the scope
    // deletes the transaction, which rolls back unless it was committed.
    Query::TransactionOwner transaction(query.beginTransaction());
    Message result;
    for (const std::string& sql : schemaStatements()) {
        result = query.executeSql(sql);
        if (result.failure()) break;
    }
    // Runs last and only when the whole schema exists, so a stored version stands for a complete
    // schema.
    if (result.success()) result = query.executeSql(kVersionRow, SqlParameters{version});
    if (result.success()) {
        // A Message thrown by the commit is not caught here; it passes to the caller, and the IRS
        // command's executeSql returns it as its result.
        transaction->commitTransaction();
        return result;
    }
    // The first failure stays the answer, whatever the rollback meets.
    try {
        // Rolls back here rather than at the end of the scope, where a throwing rollback would
        // escape the function and replace the result. reset clears the owner's pointer before
        // deleting, so the destructor does not roll back a second time.
        transaction.reset();
    } catch (const Message& rollback) {
        // The text goes through "%s" so that percent signs in it are not read as format
        // directives.
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "%s", rollback.getEntryText(-1).c_str());
    }
    return result;
}

}  // namespace relationaldb
