// Commit and abandon of staged updates (class 'C'). A commit is answered only
// once it holds every lock it needs and its journal record is on stable
// storage; the roll follows the reply as deferred operation 1, whatever
// becomes of the reply. A commit that must wait for a lock sends nothing and
// runs again when woken.
#include <cstdint>

#include "database/store/staged_update.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/str.h"
#include "server/core/process.h"
#include "server/core/router.h"
#include "server/core/server_packets.h"

namespace OrvexdProtocol {

namespace {

// 1: I pop flag, or 2: I pop flag, S text. False for anything else.
bool cacheArguments(dbp_packet* request, int32_t* pop, bool* withText) {
    if (request->numArgs != 1 && request->numArgs != 2) return false;
    if (!dbp_getIntegerArg(request, 0, pop)) return false;
    *withText = request->numArgs == 2;
    if (!*withText) return true;
    const dbp_arg* text = dbp_getArg(request, 1);
    return text && text->kind == 'S';
}

const char* answer(dbp_packet* request, Process* session, const char* ending, const char* error) {
    dbp_packet* reply = ending || error ? nullptr : dbp_successPacket(request, 0);
    return serverReturnPacket(reply, request->packetClass, request->packetType, ending, error, ending || error,
                              session);
}

const char* commit(dbp_packet* request, Process* session, int32_t pop, bool withText) {
    // Recorded first: a commit waiting for its claims is never timed out.
    if (session->deferredOp != DEFERRED_CLOSE_CACHE) {
        char* text = nullptr;
        if (withText) dbp_getStringArgCopy(request, 1, &text);
        SetDeferredCloseCache(session, pop != 0, text);
    }
    const char* error = nullptr;
    switch (db_commit_prepare(session, &error)) {
    case CommitWaiting: return nullptr;
    case CommitReady: return answer(request, session, nullptr, nullptr);
    case CommitEndsSession: session->clearDeferred(); return answer(request, session, error, nullptr);
    default: session->clearDeferred(); return answer(request, session, nullptr, error);
    }
}

}  // namespace

const char* serverProcessCachePacket(dbp_packet* request, Process* session) {
    if (!request || !session) return Error_Database_protocol_error;
    const char type = request->packetType;
    if (type != 'A' && type != 'C') return answer(request, session, Error_Database_protocol_error, nullptr);
    int32_t pop = 0;
    bool withText = false;
    if (!cacheArguments(request, &pop, &withText))
        return answer(request, session, Error_Protocol_argument_error, nullptr);
    if (type == 'C') return commit(request, session, pop, withText);
    db_abandon_cache_(session, pop != 0);
    return answer(request, session, nullptr, nullptr);
}

}  // namespace OrvexdProtocol
