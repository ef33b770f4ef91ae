// The query base: runs its command once and hands the result text out in
// chunks; and the factory that the server's store installs.
#include "database/relational/query.h"

#include <cstring>
#include <exception>

#include "database/relational/command.h"
#include "database/relational/result_tokeniser.h"
#include "general/runtime/catalogue.h"
#include "generic/message.h"

namespace relationaldb {

namespace {

QueryFactory::Maker maker = nullptr;

// The text of an exception that is not a Message.
Message internalFailure(const char* text) { return Message(text && *text ? text : Error_InvalidState, 0, 0); }

}  // namespace

Query::Query(const Command* cmd) : readPosition(0), done(false), executed(false), command(cmd) {
    // Should this throw, the members already made release the command.
    if (command) tokeniser.reset(command->createTokeniser(result));
}

// The tokeniser goes first: it may still complete its stream in the result.
Query::~Query() { tokeniser.reset(); }

Message Query::executeSql(const std::string& sql) { return executeSql(sql, SqlParameters()); }

Message Query::executeInsertSql(const std::string& sql, int& rowId) {
    return executeInsertSql(sql, SqlParameters(), rowId);
}

Message Query::executeConditionalInsertSql(const std::string& sql, int& rowId) {
    return executeConditionalInsertSql(sql, SqlParameters(), rowId);
}

Message Query::executeCommand() {
    if (executed) return Message();
    // Marked first: whatever the run ends in, it never runs twice.
    executed = true;
    if (!command) return Message(Error_InvalidState, 802, 0);
    try {
        return command->executeSql(this);
    } catch (const Message& failure) {
        return failure;
    } catch (const char* text) {
        return internalFailure(text);
    } catch (const std::exception& e) {
        return internalFailure(e.what());
    } catch (...) {
        return internalFailure(nullptr);
    }
}

Message Query::fillBuffer(int chunkSize, char* buffer, int* length) {
    Message outcome = executeCommand();
    if (outcome.success()) return copyToBuffer(chunkSize, buffer, length);
    return fillBufferWithError(chunkSize, buffer, length, outcome);
}

Message Query::copyToBuffer(int chunkSize, char* buffer, int* length) {
    if (length) *length = 0;
    if (done || readPosition < 0 || static_cast<size_t>(readPosition) > result.size() || chunkSize <= 0 || !buffer ||
        !length)
        return Message();
    size_t available = result.size() - static_cast<size_t>(readPosition);
    size_t count = available < static_cast<size_t>(chunkSize) ? available : static_cast<size_t>(chunkSize);
    if (count) memcpy(buffer, result.data() + readPosition, count);
    readPosition += static_cast<int>(count);
    *length = static_cast<int>(count);
    // The last byte handed out ends the result, even in a full chunk.
    if (static_cast<size_t>(readPosition) == result.size()) {
        readPosition = 0;
        result.clear();
        result.shrink_to_fit();
        done = true;
    }
    return Message();
}

Message Query::fillBufferWithError(int chunkSize, char* buffer, int* length, const Message& error) {
    if (length) *length = 0;
    // Without a tokeniser no error record can be made: the failure is the
    // answer, and nothing the failed run wrote is handed out.
    Message outcome = error;
    if (tokeniser) {
        try {
            tokeniser->initTokeniser();
            outcome = tokeniser->tokeniseError(error);
        } catch (const Message& failure) {
            outcome = failure;
        } catch (const std::exception& e) {
            outcome = internalFailure(e.what());
        }
        // Always closed: an open writer would stay the current token stream.
        tokeniser->closeTokeniser();
    }
    if (outcome.success()) return copyToBuffer(chunkSize, buffer, length);
    result.clear();
    readPosition = 0;
    done = true;
    return outcome;
}

void Query::reset() {
    done = false;
    executed = false;
    readPosition = 0;
    result.clear();
}

Message StoredProcedureQuery::executeCommand() {
    if (executed) return Message();
    executed = true;
    if (!command) return Message(Error_InvalidState, 802, 0);
    return command->executeSproc(this);
}

void QueryFactory::install(Maker m) { maker = m; }

Query* QueryFactory::createQuery(const Command* cmd) {
    std::unique_ptr<const Command> owned(cmd);
    if (!maker) throw Message(Error_InvalidState, 802, 0);
    return maker(owned);
}

}  // namespace relationaldb
