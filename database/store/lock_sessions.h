// What the tree locks and the lock-availability requests need of the
// server's sessions and of its web-access session registry, installed by
// the server core at start-up. Without hooks (the store's own tests) no
// session is live, every session's connection id is -1, nothing is sent
// and no web-access session is registered.
#pragma once

#include <cstdint>

namespace OrvexdProtocol {

class Process;

struct LockSessionHooks {
    // The first session with this connection id, or null.
    Process* (*sessionOf)(int32_t connId);
    int32_t (*connectionOf)(const Process* session);
    const char* (*hostOf)(const Process* session);  // never null
    // The lock-available notice ('A','K') to the session.
    const char* (*sendLockAvailable)(Process* session, const char* itemName, int32_t kind, uint32_t requestId);
    // A user message ('A','O') from one session to another.
    const char* (*sendMessage)(Process* from, Process* to, const char* header, const char* message);
    void (*registerWebSession)(const char* instanceId, const char* sessionId);
    bool (*webSessionRegistered)(const char* sessionId, const char* instanceId);
};

void db_set_lock_session_hooks(const LockSessionHooks* hooks);  // null removes them

// Through the hooks, with the answers above when none are installed.
Process* lock_session_of(int32_t connId);
int32_t lock_connection_of(const Process* session);
const char* lock_host_of(const Process* session);
const char* lock_send_available(Process* session, const char* itemName, int32_t kind, uint32_t requestId);
const char* lock_send_message(Process* from, Process* to, const char* header, const char* message);
void lock_register_web_session(const char* instanceId, const char* sessionId);
bool lock_web_session_registered(const char* sessionId, const char* instanceId);

}  // namespace OrvexdProtocol
