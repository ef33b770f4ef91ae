// Queries and transactions on the SQLite store. Each SQL text is one
// prepared statement whose parameters are bound as texts; its rows go to the
// query's tokeniser from the step loop, so a thrown failure never crosses a
// SQLite frame, and the statement is finalized on every way out.
#pragma once

#include <string>

#include "database/relational/query.h"
#include "generic/message.h"

struct sqlite3;

namespace relationaldb {

class SQLiteDatabase;

class SQLiteQuery : public Query {
public:
    SQLiteQuery(SQLiteDatabase& store, const Command* command);

    class SQLiteTransaction : public Transaction {
    public:
        // Begins at once; a failed BEGIN is thrown from here.
        explicit SQLiteTransaction(SQLiteDatabase& store);
        // Rolls back when not committed (see Query::Transaction).
        ~SQLiteTransaction() noexcept(false) override;
        void commitTransaction() override;

    private:
        SQLiteDatabase* store;
        bool inTransaction;
    };

    using Query::executeConditionalInsertSql;
    using Query::executeInsertSql;
    using Query::executeSql;

    Transaction* beginTransaction() override;
    Message executeSql(const std::string& sql, const SqlParameters& parameters) override;
    Message executeInsertSql(const std::string& sql, const SqlParameters& parameters, int& rowId) override;
    Message executeConditionalInsertSql(const std::string& sql, const SqlParameters& parameters, int& rowId) override;

private:
    // Runs the statement; rows go to the tokeniser when tokenise is set.
    Message run(const std::string& sql, const SqlParameters& parameters, bool tokenise);

    SQLiteDatabase& store;
    Message lastError;  // the outcome of the latest row handed to the tokeniser
};

// The maker the server installs into QueryFactory.
Query* makeSQLiteQuery(std::unique_ptr<const Command>& command);

}  // namespace relationaldb
