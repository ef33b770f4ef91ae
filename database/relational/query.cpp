// The query base: runs its command once and hands the result text out in
// chunks; and the factory that the server's store installs.
#include "database/relational/query.h"

#include <cstring>

#include "database/relational/command.h"
#include "general/runtime/catalogue.h"
#include "generic/message.h"

namespace relationaldb {

Query::Query(const Command* cmd) : readPosition(0), done(false), executed(false), command(cmd) {}

Query::~Query() = default;

Message Query::executeCommand() {
    if (executed) return Message();
    if (!command) return Message(Error_InvalidState, 802, 0);
    Message result;
    try {
        result = command->executeSql(this);
    } catch (const Message& failure) {
        result = failure;
    }
    // A failed run counts as run too: its error record is the result, and a
    // later chunk must not run the command a second time.
    executed = true;
    return result;
}

Message Query::fillBuffer(int chunkSize, char* buffer, int* length) {
    Message result = executeCommand();
    if (result.success()) return copyToBuffer(chunkSize, buffer, length);
    return fillBufferWithError(chunkSize, buffer, length, result);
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

Message Query::fillBufferWithError(int, char*, int* length, const Message& error) {
    // Without a result tokeniser no error record can be written, so the
    // failure itself is the answer and the caller reports its text. Rows the
    // failed run wrote are dropped, as an error record would replace them.
    if (length) *length = 0;
    result.clear();
    readPosition = 0;
    done = true;
    return error;
}

void Query::reset() {
    done = false;
    executed = false;
    readPosition = 0;
    result.clear();
}

namespace {

QueryFactory::Maker maker = nullptr;

}  // namespace

void QueryFactory::install(Maker m) { maker = m; }

Query* QueryFactory::createQuery(const Command* cmd) {
    if (!maker) throw Message(Error_InvalidState, 802, 0);
    return maker(cmd);
}

}  // namespace relationaldb
