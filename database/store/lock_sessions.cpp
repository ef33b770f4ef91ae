// The session hooks of the tree locks.
#include "database/store/lock_sessions.h"

namespace OrvexdProtocol {

namespace {

// Holds the caller's pointer, not a copy, so the table must outlive its installation; every
// wrapper below tests it for null first.
const LockSessionHooks* installed = nullptr;

}  // namespace

void db_set_lock_session_hooks(const LockSessionHooks* hooks) { installed = hooks; }

LockHolder* lock_session_of(int32_t connId) { return installed ? installed->sessionOf(connId) : nullptr; }

// A null session also answers -1, so a failed lock_session_of result can be passed straight in.
int32_t lock_connection_of(const LockHolder* session) {
    return installed && session ? installed->connectionOf(session) : -1;
}

const char* lock_host_of(const LockHolder* session) { return installed && session ? installed->hostOf(session) : ""; }

// Unlike the two look-ups above, a null session is passed on to the hook unchecked.
const char* lock_send_available(LockHolder* session, const char* itemName, int32_t kind, uint32_t requestId) {
    return installed ? installed->sendLockAvailable(session, itemName, kind, requestId) : nullptr;
}

const char* lock_send_message(LockHolder* from, LockHolder* to, const char* header, const char* message) {
    return installed ? installed->sendMessage(from, to, header, message) : nullptr;
}

void lock_register_web_session(const char* instanceId, const char* sessionId) {
    if (installed) installed->registerWebSession(instanceId, sessionId);
}

// Takes the session id first, the reverse of lock_register_web_session; both are plain strings, so
// swapped arguments still compile.
bool lock_web_session_registered(const char* sessionId, const char* instanceId) {
    return installed && installed->webSessionRegistered(sessionId, instanceId);
}

}  // namespace OrvexdProtocol
