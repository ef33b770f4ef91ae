// Sessions and a web-access registry for the store's tree-lock tests: a
// session is a number (its connection id), live while listed; what the
// store sends to sessions is recorded in order.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/store/lock_sessions.h"

namespace locktest {

struct FakeSessions {
    std::set<int32_t> live;
    std::set<std::pair<std::string, std::string>> webSessions;  // (instance, session)
    std::vector<std::string> sent;  // "K <conn> <item> <kind> <id>" or "O <from> <to> <header> <message>"
    const char* failSends = nullptr;  // the answer of every send when set

    static FakeSessions*& current() {
        static FakeSessions* fake = nullptr;
        return fake;
    }
    // A session pointer standing for connection id c.
    static OrvexdProtocol::LockHolder* session(int32_t c) {
        return reinterpret_cast<OrvexdProtocol::LockHolder*>(static_cast<intptr_t>(c) * 16 + 0x1000);
    }
    static int32_t connection(const OrvexdProtocol::LockHolder* p) {
        return int32_t((reinterpret_cast<intptr_t>(p) - 0x1000) / 16);
    }

    FakeSessions() {
        current() = this;
        static const OrvexdProtocol::LockSessionHooks hooks = {
            [](int32_t c) { return current()->live.count(c) ? session(c) : nullptr; },
            [](const OrvexdProtocol::LockHolder* p) { return connection(p); },
            [](const OrvexdProtocol::LockHolder* p) -> const char* { return "host"; },
            [](OrvexdProtocol::LockHolder* p, const char* item, int32_t kind, uint32_t id) {
                current()->sent.push_back("K " + std::to_string(connection(p)) + " " + item + " " +
                                          std::to_string(kind) + " " + std::to_string(id));
                return current()->failSends;
            },
            [](OrvexdProtocol::LockHolder* from, OrvexdProtocol::LockHolder* to, const char* header,
               const char* message) {
                current()->sent.push_back("O " + std::to_string(connection(from)) + " " +
                                          std::to_string(connection(to)) + " " + header + " " + message);
                return current()->failSends;
            },
            [](const char* instance, const char* session) {
                current()->webSessions.insert({instance, session});
            },
            [](const char* session, const char* instance) {
                return current()->webSessions.count({instance, session}) != 0;
            },
        };
        OrvexdProtocol::db_set_lock_session_hooks(&hooks);
    }
    ~FakeSessions() {
        OrvexdProtocol::db_set_lock_session_hooks(nullptr);
        current() = nullptr;
    }
    FakeSessions(const FakeSessions&) = delete;
    FakeSessions& operator=(const FakeSessions&) = delete;
};

}  // namespace locktest
