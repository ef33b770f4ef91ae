// Fuzzes the reading of relational commands. The first input byte picks the
// reader: the rest as a whole command text through the factory, or as the
// inside of a filter command (an optional module index and one statement
// tree). Whatever reads must render, write back and read again to the same
// SQL and the same bound parameters; whatever is refused must be refused
// with a Message, never a crash or another exception.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "database/relational/command_factory.h"
#include "database/store/generic_reader.h"
#include "database/store/generic_writer.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/mess.h"
#include "general/runtime/str.h"
#include "generic/message.h"

namespace {

const std::string kHeader = "TXTDATA Version:9, Build:95191 fuzz\n";

class FuzzFilter : public relationaldb::DynamicCommand {
public:
    explicit FuzzFilter(std::unique_ptr<GenericReader>& reader) : DynamicCommand(reader) {}
    Message executeSql(relationaldb::Query*) const override { return Message(); }
    Message executeSproc(relationaldb::StoredProcedureQuery*) const override { return Message(); }
    relationaldb::ResultTokeniser* createTokeniser(std::string&) const override { return nullptr; }
};

std::string tokens(const relationaldb::Command& command) {
    std::string text;
    {
        std::unique_ptr<GenericWriter> writer = GenericWriter::createTokenWriter(text);
        command.toToken(writer);
    }
    return text;
}

// What follows the header line, whose date may differ between two writes.
std::string elements(const std::string& text) { return text.substr(text.find('\n') + 1); }

std::unique_ptr<FuzzFilter> readFilter(std::string text) {
    std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(text);
    return std::unique_ptr<FuzzFilter>(new FuzzFilter(reader));
}

void checkFilter(const std::string& body) {
    std::unique_ptr<FuzzFilter> filter;
    try {
        filter = readFilter(kHeader + body);
    } catch (const Message&) {
        return;
    }
    relationaldb::SqlParameters parameters;
    const std::string sql = filter->toSql();
    const std::string bound = filter->toBoundSql(parameters);
    if (sql.empty() || bound.find('\'') != std::string::npos) abort();  // a value left the parameters
    std::unique_ptr<FuzzFilter> again = readFilter(tokens(*filter));
    relationaldb::SqlParameters parametersAgain;
    if (again->toSql() != sql || again->toBoundSql(parametersAgain) != bound || parametersAgain != parameters) abort();
}

void checkCommand(const std::string& text) {
    std::unique_ptr<relationaldb::Command> command;
    if (char* error = relationaldb::CommandFactory::createCommand(text, command)) {
        Str_Delete_Ex(nullptr, error);
        if (command) abort();
        return;
    }
    if (!command) abort();
    std::unique_ptr<relationaldb::Command> again;
    const std::string written = tokens(*command);
    if (relationaldb::CommandFactory::createCommandFromTokens(written, again).failure()) abort();
    if (elements(tokens(*again)) != elements(written)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Parse-error reports and assertions are expected here.
    errorLogFile = "/dev/null";
    Debug::Logger::getLogger().start("/dev/null", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0)
        checkCommand(body);
    else
        checkFilter(body);
    return 0;
}
