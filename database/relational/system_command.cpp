// System commands and the scalar result.
#include "database/relational/system_command.h"

#include "general/runtime/catalogue.h"
#include "generic/message.h"

namespace relationaldb {

SystemCommand::SystemCommand(const std::string& text, const SqlParameters& values) : sql(text), parameters(values) {}

void SystemCommand::toToken(std::unique_ptr<GenericWriter>&) const { throw String_Not_supported; }

// Text and values are passed on separately, so placeholders in the statement are filled by the
// query.
Message SystemCommand::executeSql(Query* query) const { return query->executeSql(sql, parameters); }

Message SystemCommand::executeSproc(StoredProcedureQuery*) const { throw String_Not_supported; }

// The tokeniser writes straight into this command's buffer, so the command must outlive it.
ResultTokeniser* SystemCommand::createTokeniser(std::string&) const { return new CopyScalarResult(buffer); }

Message CopyScalarResult::tokenise(int columns, char** values, char**) {
    // A row without columns also yields the empty text. A query without rows never gets here and
    // leaves the buffer as it was.
    result = columns > 0 && values[0] ? values[0] : "";
    return Message();
}

}  // namespace relationaldb
