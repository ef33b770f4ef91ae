// One run of one relational command whose result is read in chunks like a
// file. A query owns its command from construction on; deleting a query
// through this base releases the command and the result text. Main thread only.
#pragma once

#include <memory>
#include <string>

class Message;

namespace relationaldb {

class Command;

class Query {
public:
    // A transaction on the store, rolled back when deleted uncommitted.
    class Transaction {
    public:
        virtual ~Transaction() = default;
        virtual void commitTransaction() = 0;
    };

    // Takes the command over. A query type whose construction can fail
    // must give the command back before it throws (the factory's caller
    // deletes it then).
    explicit Query(const Command* command);
    virtual ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    virtual Transaction* beginTransaction() = 0;
    virtual Message executeSql(const std::string& sql) = 0;
    virtual Message executeInsertSql(const std::string& sql, int& rowId) = 0;
    virtual Message executeConditionalInsertSql(const std::string& sql, int& rowId) = 0;
    // Runs the command once; a Message it throws becomes the result.
    virtual Message executeCommand();

    // Runs the command on first use, then copies the next chunk (at most
    // chunkSize bytes) of its result into buffer; a chunk shorter than
    // chunkSize means the result is exhausted. A failure of the run is
    // answered as the failure.
    Message fillBuffer(int chunkSize, char* buffer, int* length);
    Message copyToBuffer(int chunkSize, char* buffer, int* length);
    Message fillBufferWithError(int chunkSize, char* buffer, int* length, const Message& error);
    // Back to the start: the next fillBuffer runs the command again.
    void reset();

protected:
    std::string result;
    int readPosition;
    bool done;
    bool executed;
    std::unique_ptr<const Command> command;
};

// Makes the queries of the relational store. The store lives in the server,
// which installs its maker at start-up; this layer only calls it.
class QueryFactory {
public:
    typedef Query* (*Maker)(const Command* command);
    static void install(Maker maker);  // null removes it

    // A new query bound to the store and to the command, which it owns once
    // the query is made; the caller owns the query. Never null. When it
    // throws, the command is still the caller's; without a maker it throws
    // "An internal error has occurred".
    static Query* createQuery(const Command* command);
};

}  // namespace relationaldb
