// One run of one relational command whose result is read in chunks like a
// file. A query owns its command and the command's result tokeniser from
// construction on; deleting a query through this base releases both and the
// result text. The store's own queries come from the maker the server
// installs into QueryFactory. Statements get every value as a bound text
// parameter (?1, ?2, ...), never inside the SQL text. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

class Message;

namespace relationaldb {

class Command;
class ResultTokeniser;

// The values of a statement's parameters ?1, ?2, ..., bound as texts.
typedef std::vector<std::string> SqlParameters;

class Query {
public:
    // A transaction on the store, rolled back when deleted uncommitted. A
    // failed rollback is thrown from the destructor unless another exception
    // is already on its way (then it is logged).
    class Transaction {
    public:
        virtual ~Transaction() noexcept(false) = default;
        virtual void commitTransaction() = 0;
    };

    // Owns a transaction for one scope. Unlike a unique_ptr its destruction
    // may throw the rollback failure.
    class TransactionOwner {
    public:
        explicit TransactionOwner(Transaction* transaction) : transaction_(transaction) {}
        ~TransactionOwner() noexcept(false) { reset(); }
        TransactionOwner(const TransactionOwner&) = delete;
        TransactionOwner& operator=(const TransactionOwner&) = delete;
        Transaction* operator->() const { return transaction_; }
        // Deletes the transaction now (rolling back when uncommitted).
        void reset() {
            Transaction* t = transaction_;
            transaction_ = nullptr;
            delete t;
        }

    private:
        Transaction* transaction_;
    };

    // Takes the command over, then asks it for its tokeniser; when that
    // throws the command is released and the exception passes on.
    explicit Query(const Command* command);
    virtual ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    virtual Transaction* beginTransaction() = 0;
    // Runs one statement; every result row goes to the tokeniser.
    virtual Message executeSql(const std::string& sql, const SqlParameters& parameters) = 0;
    // Runs one statement without handing rows out; rowId becomes the id of
    // the last inserted row.
    virtual Message executeInsertSql(const std::string& sql, const SqlParameters& parameters, int& rowId) = 0;
    // As executeInsertSql, but exactly one row must be inserted: none is the
    // failure "Insert failed due to stale data" with rowId -1.
    virtual Message executeConditionalInsertSql(const std::string& sql, const SqlParameters& parameters,
                                                int& rowId) = 0;
    // Runs the command once; whatever it returns or throws becomes the result.
    virtual Message executeCommand();

    Message executeSql(const std::string& sql);
    Message executeInsertSql(const std::string& sql, int& rowId);
    Message executeConditionalInsertSql(const std::string& sql, int& rowId);

    // Runs the command on first use, then copies the next chunk (at most
    // chunkSize bytes) of its result, or of the error record that replaces
    // it, into buffer; a chunk shorter than chunkSize means the result is
    // exhausted. Answers a failure only when no error record can be made.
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
    std::unique_ptr<ResultTokeniser> tokeniser;  // may be null
};

// A query that runs the stored-procedure form of its command. No store
// offers stored procedures, so the server never makes one.
class StoredProcedureQuery : public Query {
public:
    explicit StoredProcedureQuery(const Command* command) : Query(command) {}
    Message executeCommand() override;
};

// Makes the queries of the relational store. The store lives in the server,
// which installs its maker at start-up; this layer only calls it.
class QueryFactory {
public:
    // Makes a query and hands it the command (release it into the query's
    // constructor once nothing else can throw).
    typedef Query* (*Maker)(std::unique_ptr<const Command>& command);
    static void install(Maker maker);  // null removes it

    // A new query bound to the store and to the command, which belongs to
    // the query from this call on; the caller owns the query. Never null.
    // When it throws (no maker installed: "An internal error has occurred";
    // the command's createTokeniser), the command has been released.
    static Query* createQuery(const Command* command);
};

}  // namespace relationaldb
