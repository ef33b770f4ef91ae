// The relational store: one SQLite file, "v6data/relData/store.rdb" under the
// data directory, held in SQLite's exclusive locking mode once opened. The
// process has one instance, made by the first query; the file opens when
// the first statement needs it, a failed open is tried again by the next,
// and the server never closes it. Main thread only.
#pragma once

#include <string>

struct sqlite3;
class Message;

namespace relationaldb {

class Query;

class SQLiteDatabase {
public:
    // The process's store, made on the first call; does not open the file.
    static SQLiteDatabase& instance();

    // A store on path (the instance's path is built from the data directory).
    explicit SQLiteDatabase(const std::string& path);
    // Closes an open connection (the server never destroys its instance).
    ~SQLiteDatabase();
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    // Opens the store when it is closed; success when it is open afterwards.
    Message openDb();
    // The open connection; throws the open failure.
    sqlite3* getDb();

    // Run their statement; true, or the failure ("Begin Transaction Failed"
    // ...) thrown. Only transactions call them.
    bool beginTransaction();
    bool endTransaction();
    bool rollbackTransaction();

    Message executeSql(Query& query, const std::string& sql);
    Message createSchema(Query& query, const std::string& version);

    const std::string& getPath() const { return path; }

private:
    bool runTransactionStatement(const char* sql, const char* failure);

    sqlite3* handle = nullptr;
    const std::string path;
};

}  // namespace relationaldb
