// A relational command: one request against the relational store, built from
// a client's token text by the command factory, checked through its module
// index, then owned and run once by its query. Always on the heap, deleted
// through its virtual destructor.
#pragma once

#include <memory>
#include <string>

class GenericWriter;
class Message;

namespace relationaldb {

class Query;
class StoredProcedureQuery;
class ResultTokeniser;

class Command {
public:
    virtual ~Command() = default;

    // Writes the command as its token element.
    virtual void toToken(std::unique_ptr<GenericWriter>& writer) const = 0;
    // Runs the command against the store through the query.
    virtual Message executeSql(Query* query) const = 0;
    virtual Message executeSproc(StoredProcedureQuery* query) const = 0;
    // A new tokeniser writing the result rows into result; the caller owns it.
    virtual ResultTokeniser* createTokeniser(std::string& result) const = 0;
    // The module index as the client sent it; empty when none.
    virtual std::string getServerSideModuleIndex() const { return moduleIndex; }

protected:
    Command() = default;
    std::string moduleIndex;
};

}  // namespace relationaldb
