// What the tree locks and the lock-availability requests need of the
// server's sessions and of its web-access session registry, installed by
// the server core at start-up. Without hooks (the store's own tests) no
// session is live, every session's connection id is -1, nothing is sent
// and no web-access session is registered.
#pragma once

#include <cstdint>

namespace OrvexdProtocol {

struct LockHolder;

struct LockSessionHooks {
    // The first session with this connection id, or null.
    LockHolder* (*sessionOf)(int32_t connId);
    int32_t (*connectionOf)(const LockHolder* session);
    const char* (*hostOf)(const LockHolder* session);  // never null
    // The lock-available notice ('A','K') to the session.
    const char* (*sendLockAvailable)(LockHolder* session, const char* itemName, int32_t kind, uint32_t requestId);
    // A user message ('A','O') from one session to another.
    const char* (*sendMessage)(LockHolder* from, LockHolder* to, const char* header, const char* message);
    void (*registerWebSession)(const char* instanceId, const char* sessionId);
    bool (*webSessionRegistered)(const char* sessionId, const char* instanceId);
};

void db_set_lock_session_hooks(const LockSessionHooks* hooks);  // null removes them

// Through the hooks, with the answers above when none are installed.
LockHolder* lock_session_of(int32_t connId);
int32_t lock_connection_of(const LockHolder* session);
const char* lock_host_of(const LockHolder* session);
const char* lock_send_available(LockHolder* session, const char* itemName, int32_t kind, uint32_t requestId);
const char* lock_send_message(LockHolder* from, LockHolder* to, const char* header, const char* message);
void lock_register_web_session(const char* instanceId, const char* sessionId);
bool lock_web_session_registered(const char* sessionId, const char* instanceId);

}  // namespace OrvexdProtocol
