// Statements on the store: prepare one, bind its texts, step, finalize.
#include "server/sqlite/sqlite_query.h"

#include <sqlite3.h>

#include <cctype>
#include <exception>
#include <memory>
#include <vector>

#include "database/relational/result_tokeniser.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "server/sqlite/sqlite_database.h"

namespace relationaldb {

namespace {

const char kOneStatement[] = "Only one SQL statement may be run at a time";

// Ties the statement to a unique_ptr, so early returns and exceptions from the tokeniser finalize
// it too.
struct Finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
typedef std::unique_ptr<sqlite3_stmt, Finalizer> PreparedStatement;

// The text belongs to the connection and the next SQLite call may replace it, so call this
// straight after the failure and before the statement is finalized.
Message sqliteFailure(sqlite3* db) { return Message(sqlite3_errmsg(db), 0, 0); }

bool blank(const char* text) {
    // A null text counts as blank. The cast is needed because isspace is undefined for negative
    // char values, which UTF-8 bytes can be.
    for (; text && *text; ++text)
        if (!std::isspace(static_cast<unsigned char>(*text))) return false;
    return true;
}

// Prepares sql as exactly one statement with its parameters bound; a null
// statement (an empty text) runs as nothing.
Message prepare(sqlite3* db, const std::string& sql, const SqlParameters& parameters, PreparedStatement& out) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // The length includes the terminating zero, which spares SQLite a copy of the text. tail is
    // left just behind the first statement.
    int code = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()) + 1, &raw, &tail);
    out.reset(raw);
    if (code != SQLITE_OK) return sqliteFailure(db);
    // Only white space may follow: "SELECT 1; " passes, while "SELECT 1; SELECT 2" leaves " SELECT
    // 2" and is refused before anything has run.
    if (!blank(tail)) return Message(kOneStatement, 0, 0);
    if (!raw) return Message();
    for (size_t i = 0; i < parameters.size(); ++i) {
        const std::string& value = parameters[i];
        // SQLite counts parameters from 1, so parameters[0] goes to the first placeholder. A value
        // too many fails here, while a placeholder without a value stays NULL. SQLITE_TRANSIENT
        // makes SQLite take its own copy.
        if (sqlite3_bind_text(raw, static_cast<int>(i + 1), value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK)
            return sqliteFailure(db);
    }
    return Message();
}

}  // namespace

SQLiteQuery::SQLiteQuery(SQLiteDatabase& db, const Command* cmd) : Query(cmd), store(db) {}

Query::Transaction* SQLiteQuery::beginTransaction() { return new SQLiteTransaction(store); }

Message SQLiteQuery::run(const std::string& sql, const SqlParameters& parameters, bool tokenise) {
    // An open failure is thrown from here, whereas prepare and step failures are returned, so
    // callers have to expect both.
    sqlite3* db = store.getDb();
    PreparedStatement statement;
    Message result = prepare(db, sql, parameters, statement);
    if (result.failure() || !statement) return result;
    std::vector<char*> values, names;
    for (;;) {
        int code = sqlite3_step(statement.get());
        if (code == SQLITE_DONE) break;
        if (code != SQLITE_ROW) return sqliteFailure(db);
        // Unwanted rows are dropped but stepping goes on, so the statement still runs to its end.
        if (!tokenise || !tokeniser) continue;
        const int columns = sqlite3_column_count(statement.get());
        values.resize(static_cast<size_t>(columns));
        names.resize(static_cast<size_t>(columns));
        for (int i = 0; i < columns; ++i) {
            // These pointers last only until the next step or the finalize, so the tokeniser has
            // to take what it needs during its call. A NULL column arrives as a null pointer.
            values[i] = reinterpret_cast<char*>(const_cast<unsigned char*>(sqlite3_column_text(statement.get(), i)));
            names[i] = const_cast<char*>(sqlite3_column_name(statement.get(), i));
        }
        lastError = tokeniser->tokenise(columns, values.data(), names.data());
        if (lastError.failure()) {
            // The tokeniser's refusal stops the statement and is the answer.
            result = lastError;
            lastError = Message();
            break;
        }
    }
    return result;
}

Message SQLiteQuery::executeSql(const std::string& sql, const SqlParameters& parameters) {
    // Done before run, so a statement without rows, or one that fails to prepare, still passes
    // through a complete init and close.
    if (tokeniser) tokeniser->initTokeniser();
    Message result;
    try {
        result = run(sql, parameters, true);
    } catch (...) {
        // The writer must not stay the current token stream.
        if (tokeniser) tokeniser->closeTokeniser();
        throw;
    }
    if (tokeniser) tokeniser->closeTokeniser();
    return result;
}

Message SQLiteQuery::executeInsertSql(const std::string& sql, const SqlParameters& parameters, int& rowId) {
    Message result = run(sql, parameters, false);
    // Keeps the low 32 bits of SQLite's 64-bit row id. On failure rowId stays as the caller had
    // it.
    if (result.success()) rowId = static_cast<int>(static_cast<uint32_t>(sqlite3_last_insert_rowid(store.getDb())));
    return result;
}

Message SQLiteQuery::executeConditionalInsertSql(const std::string& sql, const SqlParameters& parameters, int& rowId) {
    Message result = run(sql, parameters, false);
    if (result.failure()) return result;
    // The change count and last row id belong to the connection, so no other statement may run
    // between the insert and these reads.
    sqlite3* db = store.getDb();
    // Rows changed by the trigger do not count here.
    switch (sqlite3_changes(db)) {
    // No row changed means that the statement's own condition held the insert back; rowId is set
    // to -1 along with the message.
    case 0: rowId = -1; return Message(String_Insert_failed_due_to_stale_data, 0, 0);
    case 1: rowId = static_cast<int>(static_cast<uint32_t>(sqlite3_last_insert_rowid(db))); return result;
    // One rowId cannot name several rows. The exception leaves it unchanged, and the rows are
    // undone only if an enclosing transaction rolls back.
    default: throw String_More_than_one_row_inserted___ERROR;
    }
}

SQLiteQuery::SQLiteTransaction::SQLiteTransaction(SQLiteDatabase& db) : store(&db), inTransaction(true) {
    // If this throws, the object was never constructed and its destructor does not run, so no
    // ROLLBACK is sent for a transaction that did not begin.
    store->beginTransaction();
}

// Destructors are noexcept by default; without noexcept(false) the rethrow below would end the
// process.
SQLiteQuery::SQLiteTransaction::~SQLiteTransaction() noexcept(false) {
    if (!inTransaction) return;
    try {
        store->rollbackTransaction();
    } catch (const Message& failure) {
        // Thrown only when no other exception is on its way, else the process would end.
        if (std::uncaught_exceptions() == 0) throw;
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "%s", failure.getEntryText(-1).c_str());
    }
}

void SQLiteQuery::SQLiteTransaction::commitTransaction() {
    if (!inTransaction) {
        // A second commit is reported and ignored, so no END is sent outside a transaction.
        zyl_assert_fn("inTransaction", __FILE__, __LINE__);
        return;
    }
    store->endTransaction();  // a failure leaves it open: the destructor rolls back
    inTransaction = false;
}

Query* makeSQLiteQuery(std::unique_ptr<const Command>& command) {
    // Fetched before the command is released, so the caller's pointer still owns the command if
    // this throws. The file is not opened here.
    SQLiteDatabase& store = SQLiteDatabase::instance();
    return new SQLiteQuery(store, command.release());
}

}  // namespace relationaldb
