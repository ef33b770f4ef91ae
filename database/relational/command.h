// A relational command: one request against the relational store, built from
// a client's token text by the command factory, checked through its module
// index, then owned and run once by its query. Always on the heap, deleted
// through its virtual destructor; nothing in it changes after construction.
// DynamicCommand adds a filter (a statement tree) rendered as the WHERE
// clause of its SELECT.
#pragma once

#include <memory>
#include <string>

#include "database/relational/query.h"

class GenericReader;
class GenericWriter;
class Message;

namespace relationaldb {

class Statement;
class ResultTokeniser;

// Consumes the response of a command run with Command::execute (client side).
class ResponseProcessor {
public:
    virtual ~ResponseProcessor() = default;
    virtual Message processResponse(std::unique_ptr<GenericReader>& reader) = 0;
};

class Command {
public:
    virtual ~Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Writes the command as its token element.
    virtual void toToken(std::unique_ptr<GenericWriter>& writer) const = 0;
    // Runs the command against the store through the query.
    virtual Message executeSql(Query* query) const = 0;
    virtual Message executeSproc(StoredProcedureQuery* query) const = 0;
    // A new tokeniser writing the result rows into result; the caller owns it.
    virtual ResultTokeniser* createTokeniser(std::string& result) const = 0;
    // The module index as the client sent it; empty when none.
    virtual std::string getServerSideModuleIndex() const { return moduleIndex; }
    virtual Message authorise() const;
    virtual Message preInvoke(bool& proceed) const;
    virtual Message postInvoke(ResponseProcessor& processor) const;

    // The text as an SQL text literal: in single quotes, each quote doubled.
    // The server binds its values instead; this is the client's form.
    static std::string safeSql(const std::string& text);

    // Client side: authorise, preInvoke, executeAgainstDb, postInvoke.
    Message execute(ResponseProcessor& processor) const;
    // Client side: sends the command's token text as a query open and hands
    // the response to the processor.
    Message executeAgainstDb(ResponseProcessor& processor) const;

protected:
    Command() = default;
    std::string moduleIndex;
};

class DynamicCommand : public Command {
public:
    ~DynamicCommand() override;

    // Writes the module index (only toward a server above protocol 10.3)
    // and the filter.
    void toToken(std::unique_ptr<GenericWriter>& writer) const override;
    // "WHERE " and the filter with its values as quoted literals; empty
    // without a filter.
    virtual std::string toSql() const;
    // The same with each value as the next numbered parameter, appended to
    // parameters: what the server runs.
    std::string toBoundSql(SqlParameters& parameters) const;

    // Reads one statement element and everything inside it; the caller owns
    // the tree. Refuses a tree deeper than kMaxStatementDepth levels.
    static Statement* getStatement(std::unique_ptr<GenericReader>& reader);
    static constexpr int kMaxStatementDepth = 100;

protected:
    DynamicCommand();
    // Takes the statement over, also when this throws.
    DynamicCommand(std::string moduleIndex, Statement* statement);
    // Reads an optional "ModuleIndex" element, then exactly one statement;
    // the reader stands just inside the command's element.
    explicit DynamicCommand(std::unique_ptr<GenericReader>& reader);

    const Statement* getFilter() const { return statement.get(); }

private:
    static Statement* getStatement(std::unique_ptr<GenericReader>& reader, int depth);

    std::unique_ptr<Statement> statement;
};

}  // namespace relationaldb
