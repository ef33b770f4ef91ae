// System commands: an internal command the server runs to read one value
// from the store in the middle of other work. It holds one statement and
// collects the first column of its rows into a buffer of its own through a
// CopyScalarResult, so the query's result text stays empty. Clients cannot
// send one: it has no token form and the factory does not know it.
#pragma once

#include <string>

#include "database/relational/command.h"
#include "database/relational/result_tokeniser.h"

namespace relationaldb {

class SystemCommand : public Command {
public:
    explicit SystemCommand(const std::string& sql, const SqlParameters& parameters = SqlParameters());

    // Throws the plain text "Not supported".
    void toToken(std::unique_ptr<GenericWriter>& writer) const override;
    Message executeSql(Query* query) const override;
    // Throws the plain text "Not supported".
    Message executeSproc(StoredProcedureQuery* query) const override;
    // A CopyScalarResult on the buffer; result is not used.
    ResultTokeniser* createTokeniser(std::string& result) const override;

    std::string& getBuffer() const { return buffer; }
    void setSql(const std::string& text) { sql = text; }

private:
    std::string sql;
    SqlParameters parameters;
    mutable std::string buffer;  // written while the const run goes on
};

// Copies the first column of each row into its target, so the last row
// counts; SQL NULL copies as the empty text. It never has a token writer.
class CopyScalarResult : public ResultTokeniser {
public:
    explicit CopyScalarResult(std::string& target) : ResultTokeniser(target) {}
    void initTokeniser() override {}
    void closeTokeniser() override {}
    Message tokenise(int columns, char** values, char** names) override;
};

}  // namespace relationaldb
