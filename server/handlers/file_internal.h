// Shared by the file-request sources only: one request's argument access and
// result slots, and the handlers of each group (the client-path check is the
// store's, in dbfile.h).
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "database/protocol/packet.h"
#include "database/store/dbfile.h"

namespace OrvexdProtocol {

class Process;

// One request being served: its arguments (texts are references released at
// the end) and the three result slots handed to serverReturnPacket.
class FileCall {
public:
    FileCall(dbp_packet* request, Process* session);
    ~FileCall();
    FileCall(const FileCall&) = delete;
    FileCall& operator=(const FileCall&) = delete;

    // Exactly n arguments.
    bool args(uint32_t n) const;
    // Text argument n (kept by the request, so a second run reads it again);
    // null when it is not a text. At most two texts per request.
    char*& text(int n);
    bool integer(int n, int32_t* value) const;
    // The one text argument of the request as a client path (clientPath);
    // false when the answer is already decided by the slots.
    bool onlyPath(std::string& full, PathUse use);

    // Answers through serverReturnPacket with the slots as they are.
    const char* finish();
    // Nothing is sent: the session waits (lock, child, security service).
    const char* parked();
    // A copy of text that lives as long as this call.
    const char* hold(const char* text);
    // A success reply with room for n arguments, kept in the reply slot.
    dbp_packet* success(uint32_t n);

    dbp_packet* request;
    Process* session;
    const char* ending;  // the session ends after the error reply
    const char* replyText;  // error reply, the session goes on
    dbp_packet* reply = nullptr;

private:
    char* texts_[2] = {nullptr, nullptr};
    int textIndex_[2] = {-1, -1};
    std::list<std::string> held_;
};

// Groups of sub-types; each answers as serverProcessFilePacket does.
const char* fileOpen(FileCall& call);
const char* fileStream(FileCall& call);
const char* fileRead(FileCall& call);
const char* fileWrite(FileCall& call);
const char* fileClose(FileCall& call);
const char* fileDirList(FileCall& call);
const char* fileDirJob(FileCall& call, bool copy);
const char* fileIndexList(FileCall& call);
const char* fileCodepages(FileCall& call);

}  // namespace OrvexdProtocol
