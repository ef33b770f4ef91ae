// Name-index requests (class 'I'): create, delete, look up, list and rename
// entries. Argument errors end the session with "database protocol error";
// what the index answers (a missing entry, a path refused, a failed write)
// is an error reply and the session goes on.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "database/store/name_index.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/str.h"
#include "server/core/router.h"

namespace OrvexdProtocol {

namespace {

// One request: its texts read once, and its three endings.
struct IndexCall {
    dbp_packet* request;
    Process* session;

    // Argument n as text; false when it is not one.
    bool text(uint32_t n, std::string& out) const {
        char* value = nullptr;
        if (!dbp_getStringArgCopy(request, int(n), &value) || !value) return false;
        out = value;
        Str_Delete_Ex(nullptr, value);
        return true;
    }
    // The first count arguments as texts.
    bool texts(uint32_t count, std::vector<std::string>& out) const {
        out.assign(count, std::string());
        for (uint32_t i = 0; i < count; ++i)
            if (!text(i, out[i])) return false;
        return true;
    }
    const char* argumentError() const {
        return serverReturnPacket(nullptr, 'I', request->packetType, Error_Database_protocol_error, nullptr, 1,
                                  session);
    }
    const char* fail(const char* text) const {
        return serverReturnPacket(nullptr, 'I', request->packetType, nullptr, text, 1, session);
    }
    const char* answer(const char* error, const std::vector<std::string>& values) const {
        if (error) return fail(error);
        dbp_packet* reply = dbp_successPacket(request, uint32_t(values.size()));
        for (const std::string& value : values)
            if (reply && !dbp_addStringArg(reply, value.c_str())) {
                dbp_destroyPacket(reply);
                reply = nullptr;
            }
        return serverReturnPacket(reply, 'I', request->packetType, nullptr, nullptr, 0, session);
    }
};

const char* indexCreate(const IndexCall& c) {
    std::vector<std::string> a;
    if (c.request->numArgs != 3 || !c.texts(3, a) || a[1].empty() || !db_index_entry_name_ok(a[2].c_str()))
        return c.argumentError();
    std::string id;
    const char* e = db_index_create(a[0].c_str(), a[1].c_str(), a[2].c_str(), id);
    return c.answer(e, {id});  // a name already there: an empty id
}

const char* indexDelete(const IndexCall& c) {
    std::vector<std::string> a;
    if (c.request->numArgs < 3 || !c.texts(c.request->numArgs, a) || a[1].empty()) return c.argumentError();
    const std::set<std::string> names(a.begin() + 3, a.end());
    return c.answer(db_index_delete(a[0].c_str(), a[1].c_str(), names, a[2].c_str()), {});
}

const char* indexGet(const IndexCall& c) {
    std::vector<std::string> a;
    if (c.request->numArgs != 4 || !c.texts(4, a) || a[1].empty()) return c.argumentError();
    std::string out;
    const char* e = db_index_get(a[0].c_str(), a[1].c_str(), a[2].c_str(), a[3].c_str(), out);
    return c.answer(e, {out});
}

const char* indexList(const IndexCall& c) {
    std::vector<std::string> a;
    int32_t kind = -1;
    if (c.request->numArgs != 3 || !c.texts(2, a) || a[1].empty() || !dbp_getIntegerArg(c.request, 2, &kind) ||
        kind < 0 || kind > 2)
        return c.argumentError();
    // Kinds 0 and 1 in file order; kind 2 as id and name, each name once.
    std::vector<std::string> values;
    std::set<std::string> seen;
    const char* e = db_index_list(a[0].c_str(), a[1].c_str(), [&](const std::string& name, const std::string& id) {
        if (kind == 2 && !seen.insert(name).second) return;
        values.push_back(kind == 0 ? name : id);
        if (kind == 2) values.push_back(name);
    });
    if (e) values.clear();
    return c.answer(e, values);
}

const char* indexRename(const IndexCall& c) {
    std::vector<std::string> a;
    if (c.request->numArgs != 4 || !c.texts(4, a) || a[1].empty() || a[2].empty() ||
        !db_index_entry_name_ok(a[3].c_str()))
        return c.argumentError();
    return c.answer(db_index_rename_entry(a[0].c_str(), a[1].c_str(), a[2].c_str(), a[3].c_str()), {});
}

}  // namespace

const char* serverProcessIndexPacket(dbp_packet* request, Process* session) {
    if (!request || !session) return Error_Database_protocol_error;
    const IndexCall c{request, session};
    switch (request->packetType) {
    case 'C': return indexCreate(c);
    case 'D': return indexDelete(c);
    case 'G': return indexGet(c);
    case 'L': return indexList(c);
    case 'R': return indexRename(c);
    default: return c.argumentError();
    }
}

}  // namespace OrvexdProtocol
