// The store file: lazy open in exclusive locking mode and the transaction
// statements.
#include "server/sqlite/sqlite_database.h"

#include <sqlite3.h>

#include <cstdio>

#include "database/relational/query.h"
#include "database/relational/schema.h"
#include "database/store/data_dir.h"
#include "database/store/db_names.h"
#include "general/runtime/catalogue.h"
#include "generic/message.h"

namespace relationaldb {

namespace {

constexpr int kStoreError = 802;
const char kOpenFailed[] = "SQLite DB Open Failed (%d)";
const char kPragmaFailed[] = "Database Pragma Failed";

SQLiteDatabase* singleton = nullptr;

std::string storePath() {
    const char* dataDir = OrvexdProtocol::db_data_dir ? OrvexdProtocol::db_data_dir : "";
    return std::string(dataDir) + "/" + DB_v6data_file + "/" + DB_relational_store_dir + "/" + DB_relational_store_file;
}

}  // namespace

SQLiteDatabase& SQLiteDatabase::instance() {
    // There is no lock around this test, which relies on the main-thread rule. The path is built
    // once, here, so db_data_dir must be set before the first call; later changes to it have no
    // effect.
    if (!singleton) singleton = new SQLiteDatabase(storePath());
    return *singleton;
}

SQLiteDatabase::SQLiteDatabase(const std::string& file) : path(file) {}

SQLiteDatabase::~SQLiteDatabase() {
    if (handle) sqlite3_close(handle);
}

Message SQLiteDatabase::openDb() {
    Message result;
    if (handle) return result;
    // SQLITE_OPEN_CREATE makes a missing file but not missing directories, so v6data/relData must
    // exist beforehand.
    int code = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (code != SQLITE_OK) {
        char text[64];
        std::snprintf(text, sizeof text, kOpenFailed, code);
        result = Message(text, kStoreError, 0);
    } else if (sqlite3_exec(handle, "PRAGMA locking_mode=EXCLUSIVE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        result = Message(kPragmaFailed, kStoreError, 0);
    }
    // SQLite can hand back a handle with a failed open.
    if (result.failure() && handle) {
        sqlite3_close(handle);
        // The null handle is what marks the store as closed. Without it getDb would hand out a
        // closed connection and the destructor would close it twice.
        handle = nullptr;
    }
    return result;
}

sqlite3* SQLiteDatabase::getDb() {
    if (!handle) {
        Message opened = openDb();
        if (opened.failure()) throw opened;
    }
    return handle;
}

bool SQLiteDatabase::runTransactionStatement(const char* sql, const char* failure) {
    // getDb may open the file first, and then an open failure is thrown in place of the given
    // text.
    if (sqlite3_exec(getDb(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw Message(failure, kStoreError, 0);
    return true;
}

bool SQLiteDatabase::beginTransaction() {
    return runTransactionStatement("BEGIN TRANSACTION;", String_Begin_Transaction_Failed);
}

bool SQLiteDatabase::endTransaction() {
    // END TRANSACTION is SQLite's other name for COMMIT.
    return runTransactionStatement("END TRANSACTION;", String_End_Transaction_Failed);
}

bool SQLiteDatabase::rollbackTransaction() {
    return runTransactionStatement("ROLLBACK TRANSACTION;", String_Rollback_Transaction_Failed);
}

Message SQLiteDatabase::executeSql(Query& query, const std::string& sql) { return query.executeSql(sql); }

Message SQLiteDatabase::createSchema(Query& query, const std::string& version) {
    // The namespace must be spelled out: the plain name would find this member and call it without
    // end.
    return relationaldb::createSchema(query, version);
}

}  // namespace relationaldb
