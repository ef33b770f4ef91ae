// "IRS": makes sure the relational store has the schema version the client
// expects. The stored version is read; when it differs and the client did
// not ask only to verify, the schema is created with the client's version.
// Its answer carries no rows: success reads as an empty result, a failure
// is answered with its text (its scalar tokeniser makes no error record).
#pragma once

#include <string>

#include "database/relational/command.h"

namespace relationaldb {

class InitialiseRelationalStoreCommand : public Command {
public:
    // Reads "DataVersion" (a string) and then "VerifyOnly" (an integer, any
    // non-zero value is true); the reader stands inside the "IRS" element.
    explicit InitialiseRelationalStoreCommand(std::unique_ptr<GenericReader>& reader);
    InitialiseRelationalStoreCommand(const std::string& dataVersion, bool verifyOnly);

    void toToken(std::unique_ptr<GenericWriter>& writer) const override;
    Message executeSql(Query* query) const override;
    // Logs the assertion and does nothing.
    Message executeSproc(StoredProcedureQuery* query) const override;
    // A CopyScalarResult on the stored version; result is not used.
    ResultTokeniser* createTokeniser(std::string& result) const override;

private:
    std::string dataVersion;
    bool verifyOnly = false;
    mutable std::string storedVersion;  // read from the store during the run
};

}  // namespace relationaldb
