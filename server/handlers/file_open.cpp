// File requests on handles: open (files and relational commands), streamed
// open and its chunks, read, write and close.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "database/protocol/reply_cache.h"
#include "database/relational/command_factory.h"
#include "database/store/dbfile.h"
#include "database/store/server_locks.h"
#include "database/store/staged_update.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/options.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"
#include "generic/message.h"
#include "server/core/process.h"
#include "server/core/router.h"
#include "server/core/server_packets.h"
#include "server/core/startup.h"
#include "server/handlers/file_internal.h"
#include "server/handlers/file_packets.h"
#include "server/security/server_security_manager.h"
#include "database/relational/query.h"

namespace OrvexdProtocol {

namespace {

// Larger counts of staged-update levels are not a client's need.
const int32_t kMaxStagedLevels = 1000;

bool loggedDescriptors = false;

// A file open may not leave fewer descriptors than this for connections and
// the server's own files.
const int kDescriptorReserve = 32;
const char kTooManyOpenFiles[] = "Too many open files";

// The setting "maxOpenHandlesPerSession" (read once; a whole positive count,
// default 2000): the most handles one session holds open.
size_t maxOpenHandlesPerSession() {
    static size_t most = 0;
    if (most == 0) {
        most = 2000;
        if (char* setting = getEnvLiteral("maxOpenHandlesPerSession", 0)) {
            char* end = nullptr;
            errno = 0;
            long long value = strtoll(setting, &end, 10);
            if (end != setting && *end == '\0' && errno == 0 && value > 0) most = size_t(value);
            Str_Delete_Ex(nullptr, setting);
        }
    }
    return most;
}

// Null, or "Too many open files" for an open that would give the session one
// handle more than it may hold or, taking a descriptor, eat into the reserve.
const char* handleRefusal(const Process* s, bool takesDescriptor) {
    if (s->openFiles.size() >= maxOpenHandlesPerSession()) return kTooManyOpenFiles;
    if (!takesDescriptor) return nullptr;
    const int next = sys_unix_lowest_free_descriptor();
    return next < 0 || next >= fileDescriptorsLimit - kDescriptorReserve ? kTooManyOpenFiles : nullptr;
}

// The one chunk buffer of streamed reads; replies do not own it.
char streamChunk[FILE_CHUNK_SIZE];

bool untranslated(const OrvexdProtocol::DBFILE* file) {
    return (file->getFlags() & OrvexdProtocol::DBFILE::FlagUntranslated) != 0;
}

// Reads exactly count decoded bytes of a text-mode file into buffer, or
// skips them when buffer is null.
const char* readExactly(OrvexdProtocol::DBFILE* file, int64_t count, char* buffer) {
    char scratch[FILE_CHUNK_SIZE];
    while (count > 0) {
        int want = int(std::min<int64_t>(count, FILE_CHUNK_SIZE));
        int done = 0;
        if (const char* e = db_fread(file, want, buffer ? buffer : scratch, &done)) return e;
        if (done <= 0) return Error_Database_error;
        count -= done;
        if (buffer) buffer += done;
    }
    return nullptr;
}

ServerSecurity::ServerSecurityManager& security() { return ServerSecurity::ServerSecurityManager::getInstance(); }

cachePolicy policyOf(int32_t kind) { return kind >= 0 && kind <= 2 ? cachePolicy(kind) : CachePlain; }

void warnNearDescriptorLimit(int32_t handle) {
    if (loggedDescriptors || handle < 0 || handle + 10 < fileDescriptorsLimit) return;
    loggedDescriptors = true;
    Debug::Logger& log = Debug::Logger::getLogger();
    const unsigned all = Debug::Logger::LogAlways;
    log.writeLn(all, "Near file descriptor limit: number %d assigned", handle);
    logOpenFilesOfSessions();
}

// The text of a failed fill, interned.
const char* fillFailure(const Message& message) {
    if (!message.failure()) return nullptr;
    return static_cast<char*>(message);
}

// Reads the next chunk of a file or of a query into buffer.
const char* readChunk(OrvexdProtocol::DBFILE* file, char* buffer, int* done) {
    *done = 0;
    if (relationaldb::Query* query = file->getQuery())
        return fillFailure(query->fillBuffer(FILE_CHUNK_SIZE, buffer, done));
    return db_fread(file, FILE_CHUNK_SIZE, buffer, done);
}

// Decodes the raw text-mode bytes of a whole file as reading the file gives
// them: the one decoder reads them from memory. False when it cannot.
bool decodeWhole(char* raw, size_t size, char* out, int* done) {
    *done = 0;
    if (size == 0) return true;
    FILE* memory = fmemopen(raw, size, "r");
    if (!memory) return false;
    const char* failed = nullptr;
    {
        OrvexdProtocol::DBFILE decoder(SRead, memory, "");
        failed = db_fread(&decoder, FILE_CHUNK_SIZE, out, done);
    }
    std::fclose(memory);
    return failed == nullptr;
}

// The first chunk of a file just opened. A regular file shorter than a chunk
// is read with one read of its size and one byte more: a short count is its
// end, so no read has to find the end and stdio sizes no buffer. Other files
// are read through stdio as before, and so is the rest of a file that grew
// since its size was taken (from its start in text mode, whose pairs may
// straddle the bytes read).
const char* readFirstChunk(OrvexdProtocol::DBFILE* file, char* bytes, int* done) {
    *done = 0;
    FILE* stream = file->getFile();
    const int fd = stream ? fileno(stream) : -1;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= FILE_CHUNK_SIZE)
        return db_fread(file, FILE_CHUNK_SIZE, bytes, done);
    const size_t size = size_t(st.st_size);
    const bool text = !untranslated(file);
    char raw[FILE_CHUNK_SIZE];
    char* into = text ? raw : bytes;
    ssize_t got;
    do got = read(fd, into, size + 1);
    while (got < 0 && errno == EINTR);
    if (got < 0) return db_fread(file, FILE_CHUNK_SIZE, bytes, done);  // its error, as before
    if (size_t(got) <= size) {
        if (!text) {
            *done = int(got);
            return nullptr;
        }
        if (decodeWhole(raw, size_t(got), bytes, done)) return nullptr;
    } else if (!text) {
        *done = int(got);
        int more = 0;
        const char* failed = db_fread(file, FILE_CHUNK_SIZE - *done, bytes + *done, &more);
        *done += more;
        return failed;
    }
    *done = 0;
    if (lseek(fd, 0, SEEK_SET) != 0) return sys_unix_err_mess();
    return db_fread(file, FILE_CHUNK_SIZE, bytes, done);
}

// A read open of a plain file: one look-up refuses links where the kernel
// can; otherwise the walk refuses them and the usual open follows.
const char* openPlainRead(const std::string& full, const char* mode, OrvexdProtocol::DBFILE** file) {
    const char* error = nullptr;
    if (db_fopen_read_without_links(full.c_str(), mode, file, &error)) return error;
    if (!noLinkBelowDataDir(full)) return Error_Invalid_path;
    return db_fcopen_proc(full.c_str(), mode, file, nullptr, CachePlain);
}

// Drops the lock an open took when the open goes no further.
void dropOpenLock(Process* session, const char* path, int lockMode) { serv_removeLock(session, path, lockMode, 1); }

// Steps shared by open and stream for a file: mode, path, lock, staged
// levels, open, record. Answers the recorded file, or null with the call's
// slots set (or nothing set when the session waits for the lock).
OrvexdProtocol::DBFILE* openRecorded(FileCall& c, const char* path, const char* mode, int32_t count, int32_t kind,
                                     int* direction, bool* waiting) {
    Process* s = c.session;
    *waiting = false;
    int lockMode = 0;
    const char* modeConstant = nullptr;
    if (!do_access_modes(mode, &lockMode, &modeConstant, direction)) {
        c.ending = Error_Protocol_argument_error;
        return nullptr;
    }
    // A plain read open refuses links in its own look-up, after the lock.
    const bool plainRead = (modeConstant == SRead || modeConstant == SReadBinary) && kind == CachePlain;
    std::string full;
    if (const char* e =
            plainRead ? clientPathLinksUnchecked(path, full, UseFile, kind) : clientPath(path, full, UseFile, kind)) {
        c.replyText = e;
        return nullptr;
    }
    // Refused before the lock: a refused open waits for nothing and truncates nothing.
    if (const char* e = handleRefusal(s, true)) {
        c.replyText = e;
        return nullptr;
    }
    // The lock comes before the staged levels, so a wait that times out
    // leaves none and the run after the grant opens them once. Lock and
    // record go by the one name of the file, however the client spelt it.
    // A staged write also keeps the path reserved to this session's level.
    const std::string name = serv_lockName(path);
    const bool stagedWrite = (modeConstant == SWrite || modeConstant == SWriteBinary) && kind != CachePlain;
    bool acquired = false;
    if (const char* e = stagedWrite ? db_staged_write_lock(s, name.c_str(), &acquired)
                                    : serv_addLock(s, name.c_str(), lockMode, &acquired)) {
        c.ending = e;
        return nullptr;
    }
    if (!acquired) {
        *waiting = true;
        return nullptr;
    }
    auto dropLock = [&] {
        if (stagedWrite)
            db_staged_write_unlock(s, name.c_str());
        else
            dropOpenLock(s, name.c_str(), lockMode);
    };
    if (const char* e = do_cache_policy(s, count, kind)) {
        dropLock();
        c.replyText = e;
        return nullptr;
    }
    OrvexdProtocol::DBFILE* file = nullptr;
    if (const char* e = plainRead ? openPlainRead(full, modeConstant, &file)
                                  : db_fcopen_proc(full.c_str(), modeConstant, &file, s, kind, true, name.c_str())) {
        dropLock();
        c.replyText = e;
        return nullptr;
    }
    // The descriptor lives until the close, whatever a look-ahead meets.
    file->setKeepOpen(true);
    if (const char* e = serv_addFile(name.c_str(), file, s)) {
        db_fclose(file);
        dropLock();
        c.ending = e;
        return nullptr;
    }
    return file;
}

// The four arguments of open and stream.
bool openArguments(FileCall& c, char** path, char** mode, int32_t* count, int32_t* kind) {
    if (!c.args(4)) return false;
    *path = c.text(0);
    *mode = c.text(1);
    if (!*path || !*mode || !c.integer(2, count) || !c.integer(3, kind)) return false;
    if (*count > kMaxStagedLevels) return false;
    if (*count < -1) *count = -1;
    return true;
}

// Server security's say on an open; false when the call must stop (slots
// set, or parked with nothing set).
bool openAllowed(FileCall& c, char*& path, const char* mode, int32_t& kind) {
    char* err = nullptr;
    if (!security().checkFileOpenRequest(c.session, path, mode, policyOf(kind), err)) {
        if (err) c.ending = c.hold(err);
        return false;
    }
    int flag = kind;
    security().updatePathWithBackupFilename(c.session, mode, flag, path);
    kind = flag;
    return true;
}

const char* openCommand(FileCall& c, const char* text) {
    Process* s = c.session;
    if (const char* e = handleRefusal(s, false)) {
        c.replyText = e;
        return c.finish();
    }
    std::unique_ptr<relationaldb::Command> command;
    if (char* e = relationaldb::CommandFactory::createCommand(text ? text : "", command)) {
        c.ending = c.hold(e);
        Str_Delete_Ex(nullptr, e);
        return c.finish();
    }
    char* err = nullptr;
    if (!security().verifyCommand(s, command.get(), err)) {
        if (!err) return c.parked();
        c.ending = c.hold(err);
        return c.finish();
    }
    OrvexdProtocol::DBFILE* file = nullptr;
    try {
        file = new OrvexdProtocol::DBFILE(command.release());
    } catch (...) {
        // The command went with the failed query; the session goes on.
        c.replyText = Error_InvalidState;
        return c.finish();
    }
    if (const char* e = serv_addFile(text, file, s)) {
        db_fclose(file);
        c.ending = e;
        return c.finish();
    }
    int32_t handle = file->getHandle();
    char* bytes = dbp_newData(FILE_CHUNK_SIZE);
    int done = 0;
    const char* failed = readChunk(file, bytes, &done);
    if (failed) {
        c.replyText = c.hold(failed);
        Str_Delete_Ex(nullptr, failed);
    }
    if (failed || done < FILE_CHUNK_SIZE) {
        int32_t written = 0;
        do_file_close(c.request, s, &c.ending, &c.replyText, handle, 0, nullptr, &written);
    }
    if (dbp_packet* reply = c.success(2)) {
        dbp_addIntegerArg(reply, handle);
        dbp_addDataArg(reply, done, bytes, 1);
    } else {
        dbp_disposeData(bytes);
    }
    return c.finish();
}

}  // namespace

void do_file_close(dbp_packet* request, Process* session, const char** endingText, const char** replyText,
                   int32_t handle, int32_t count, const char* bytes, int32_t* written) {
    (void)request;
    *written = 0;
    FileNode* node = nullptr;
    if (serv_lookupFile(handle, session, &node) || !node) {
        *endingText = Error_Protocol_argument_error;
        return;
    }
    OrvexdProtocol::DBFILE* file = node->file;
    // Both outlive the record: the lock is released by this name, the
    // pending error may become the reply.
    zyl_byte* name = Str_Save_Ex(nullptr, node->path);
    const char* pending = node->pendingWriteError ? Str_Save_Ex(nullptr, node->pendingWriteError) : nullptr;
    serv_removeFile(handle, session);
    if (db_fisquery(file)) {
        db_fclose(file);
    } else if (db_fisread(file)) {
        if (count > 0) *endingText = Error_Database_protocol_error;
        db_fclose(file);
        serv_removeLock(session, name, LockShared, 1);
    } else {
        const char* error = pending;
        if (!error && count > 0) {
            int done = 0;
            error = db_fwrite(file, count, bytes, &done);
            *written = done;
        }
        // The close flushes buffered data: its failure is a failed write too.
        const char* closed = db_fclose(file);
        if (!error) error = closed;
        if (error) *replyText = error;
        serv_removeLock(session, name, LockExclusive, 1);
    }
    Str_Delete_Ex(nullptr, name);
}

const char* file_restoreStreamedChunk(Process* session, dbp_packet* reply) {
    if (!dbp_isStreamReply(reply)) return nullptr;
    OrvexdProtocol::DBFILE* file = session && session->deferredOp == DEFERRED_STREAM && session->deferred.streamRead
                                       ? session->deferred.streamFile
                                       : nullptr;
    if (!file || untranslated(file)) return restoreStreamedFileData(reply, file);
    dbp_arg* arg = reply->numArgs > 0 ? reply->firstArg : nullptr;
    if (!arg || arg->kind != 'D') return Error_Database_error;
    const int32_t n = arg->length;
    const int64_t start = arg->streamPosition - n;
    if (n < 0 || start < 0) return Error_Database_error;
    int64_t& cursor = session->deferred.streamTextPosition;
    int64_t at = cursor;
    if (at < 0 || at > start) {
        if (const char* e = db_fseek(file, 0)) return e;
        at = 0;
    }
    cursor = at;
    if (const char* e = readExactly(file, start - at, nullptr)) {
        cursor = -1;
        return e;
    }
    char* bytes = n > 0 ? dbp_newData(n) : nullptr;
    if (n > 0 && !bytes) return Error_Database_error;
    if (const char* e = readExactly(file, n, bytes)) {
        dbp_disposeData(bytes);
        cursor = -1;
        return e;
    }
    cursor = start + n;
    if (arg->data && arg->owned) dbp_disposeData(arg->data);
    arg->data = bytes;
    arg->owned = bytes ? 1 : 0;
    return nullptr;
}

void file_lastChunkAcknowledged(Process* session) {
    if (!session || session->deferredOp != DEFERRED_STREAM || !session->deferred.streamRead) return;
    const char* ending = nullptr;
    const char* reply = nullptr;
    int32_t written = 0;
    do_file_close(nullptr, session, &ending, &reply, session->deferred.streamHandle, 0, nullptr, &written);
    const int64_t offset = session->deferred.streamOffset;
    session->clearDeferred();
    // The acknowledging request is the one just numbered.
    session->deferred.endedStreamRequest = session->inSeq - 1;
    session->deferred.endedStreamOffset = offset;
    if (session->request && session->request->packetClass == 'F' && session->request->packetType == 'S') {
        dbp_destroyPacket(session->request);
        session->request = nullptr;
    }
}

const char* fileOpen(FileCall& c) {
    char* path = nullptr;
    char* mode = nullptr;
    int32_t count = -1, kind = 0;
    if (!openArguments(c, &path, &mode, &count, &kind)) return c.finish();
    c.ending = nullptr;
    char*& pathSlot = c.text(0);
    if (!openAllowed(c, pathSlot, mode, kind)) return c.ending ? c.finish() : c.parked();
    path = pathSlot;
    if (kind >= 3) return openCommand(c, path);

    bool waiting = false;
    OrvexdProtocol::DBFILE* file = openRecorded(c, path, mode, count, kind, nullptr, &waiting);
    if (waiting) return c.parked();
    if (!file) return c.finish();

    Process* s = c.session;
    int32_t handle = file->getHandle();
    char* bytes = nullptr;
    int done = 0;
    if (db_fisread(file)) {
        bytes = dbp_newData(FILE_CHUNK_SIZE);
        const char* failed = bytes ? readFirstChunk(file, bytes, &done) : Error_Database_error;
        if (failed || done < FILE_CHUNK_SIZE) {
            // Short or failed: closed at once; the reply still names the handle.
            int32_t written = 0;
            do_file_close(c.request, s, &c.ending, &c.replyText, handle, 0, nullptr, &written);
            if (failed) c.replyText = failed;
        }
    }
    warnNearDescriptorLimit(handle);
    security().checkModuleIxModifyBegin(s, path, mode, handle, policyOf(kind));
    security().checkUserFileModifyBegin(s, path, mode, handle, policyOf(kind));
    if (dbp_packet* reply = c.success(2)) {
        dbp_addIntegerArg(reply, handle);
        dbp_addDataArg(reply, done, bytes, bytes ? 1 : 0);
    } else {
        dbp_disposeData(bytes);
    }
    return c.finish();
}

namespace {

// One chunk of a streamed read: the kept stream request runs again while the
// session is runnable.
const char* streamChunkPass(FileCall& c) {
    Process* s = c.session;
    DeferredArgs& d = s->deferred;
    c.ending = nullptr;
    int done = 0;
    const char* failed = nullptr;
    // Text-mode offsets count decoded bytes, not file positions: only an
    // untranslated file is read by seeking; the other goes on where it stopped.
    if (untranslated(d.streamFile)) failed = db_fseek(d.streamFile, d.streamOffset);
    if (!failed) failed = db_fread(d.streamFile, FILE_CHUNK_SIZE, streamChunk, &done);
    if (!failed && !untranslated(d.streamFile)) d.streamTextPosition = d.streamOffset + done;
    if (failed) {
        c.replyText = c.hold(failed);
        int32_t written = 0;
        do_file_close(c.request, s, &c.ending, &c.replyText, d.streamHandle, 0, nullptr, &written);
        s->clearDeferred();
        return c.finish();
    }
    d.streamOffset += done;
    bool last = done < FILE_CHUNK_SIZE;
    dbp_packet* reply = c.success(1);
    if (reply) dbp_addDataArg(reply, done, streamChunk, 0);
    const char* result = c.finish();
    if (last) d.streamSending = false;  // ends the passes
    if (s->state != PROC_WAIT_RECONNECT && s->state != PROC_HALTED)
        // Next chunk only once the connection can take it.
        s->state = last ? PROC_WAIT_INPUT : PROC_WAIT_OUTPUT;
    return result;
}

}  // namespace

const char* fileStream(FileCall& c) {
    Process* s = c.session;
    if (s->deferredOp == DEFERRED_STREAM && s->deferred.streamRead && c.request == s->request)
        return streamChunkPass(c);
    char* path = nullptr;
    char* mode = nullptr;
    int32_t count = -1, kind = 0;
    if (!openArguments(c, &path, &mode, &count, &kind)) return c.finish();
    // One stream at a time; a second stream request is a protocol fault.
    if (s->deferredOp == DEFERRED_STREAM) return c.finish();
    if (kind >= 3) return c.finish();
    c.ending = nullptr;
    char*& pathSlot = c.text(0);
    if (!openAllowed(c, pathSlot, mode, kind)) return c.ending ? c.finish() : c.parked();
    path = pathSlot;
    if (kind >= 3) {
        c.ending = Error_Protocol_argument_error;
        return c.finish();
    }
    bool waiting = false;
    int direction = 0;
    OrvexdProtocol::DBFILE* file = openRecorded(c, path, mode, count, kind, &direction, &waiting);
    if (waiting) return c.parked();
    if (!file) return c.finish();
    s->clearDeferred();
    s->deferredOp = DEFERRED_STREAM;
    s->deferred.streamFile = file;
    s->deferred.streamHandle = file->getHandle();
    s->deferred.streamOffset = 0;
    s->deferred.streamRead = direction;
    if (direction && !untranslated(file)) s->deferred.streamTextPosition = 0;
    // The kept request drives the passes; its time stamp stays the client's.
    s->deferred.streamSending = direction != 0;
    warnNearDescriptorLimit(file->getHandle());
    return c.parked();
}

const char* fileRead(FileCall& c) {
    if (!c.args(1)) return c.finish();
    int32_t handle = 0;
    if (!c.integer(0, &handle)) return c.finish();
    FileNode* node = nullptr;
    if (serv_lookupFile(handle, c.session, &node) || !node) return c.finish();
    c.ending = nullptr;
    char* bytes = dbp_newData(FILE_CHUNK_SIZE);
    int done = 0;
    const char* failed = bytes ? readChunk(node->file, bytes, &done) : Error_Database_error;
    if (failed) {
        c.replyText = c.hold(failed);
        if (node->file->getQuery()) {
            Str_Delete_Ex(nullptr, failed);
            int32_t written = 0;
            do_file_close(c.request, c.session, &c.ending, &c.replyText, handle, 0, nullptr, &written);
        }
    } else if (done < FILE_CHUNK_SIZE) {
        int32_t written = 0;
        do_file_close(c.request, c.session, &c.ending, &c.replyText, handle, 0, nullptr, &written);
    }
    if (!failed) {
        if (dbp_packet* reply = c.success(1)) {
            dbp_addDataArg(reply, done, bytes, 1);
            bytes = nullptr;
        }
    }
    dbp_disposeData(bytes);
    return c.finish();
}

const char* fileWrite(FileCall& c) {
    if (!c.args(2)) return c.finish();
    int32_t handle = 0, length = 0;
    if (!c.integer(0, &handle) || !dbp_getDataArgLength(c.request, 1, &length)) return c.finish();
    Process* s = c.session;
    DeferredArgs& d = s->deferred;
    if (s->deferredOp == DEFERRED_STREAM && !d.streamRead) {
        // Streamed write: written now, never answered; an error waits for the close.
        FileNode* node = nullptr;
        if (serv_lookupFile(d.streamHandle, s, &node) || !node) return c.finish();
        if (!node->pendingWriteError && length > 0) {
            char* bytes = nullptr;
            dbp_getDataArgPtr(c.request, 1, &bytes, 1);
            int done = 0;
            const char* e = db_fwrite(node->file, length, bytes, &done);
            d.streamOffset += done;
            if (e) serv_setFileWriteError(node, e);
        }
        return c.parked();
    }
    FileNode* node = nullptr;
    if (serv_lookupFile(handle, s, &node) || !node) return c.finish();
    if (db_fisread(node->file) || db_fisquery(node->file)) {
        // Would only fail later, in the deferred write, after a success reply.
        c.ending = Error_Database_protocol_error;
        return c.finish();
    }
    c.ending = nullptr;
    if (node->pendingWriteError) {
        c.replyText = c.hold(node->pendingWriteError);
        serv_setFileWriteError(node, nullptr);
        return c.finish();
    }
    // Nothing to write for an empty block (and no buffer to write from).
    char* bytes = nullptr;
    if (length > 0 && dbp_getDataArgPtr(c.request, 1, &bytes, 0) && bytes) SetDeferredFileWrite(s, node, length, bytes);
    if (dbp_packet* reply = c.success(1)) dbp_addIntegerArg(reply, length);
    return c.finish();
}

const char* fileClose(FileCall& c) {
    if (!c.args(2)) return c.finish();
    int32_t handle = 0, length = 0;
    if (!c.integer(0, &handle) || !dbp_getDataArgLength(c.request, 1, &length)) return c.finish();
    c.ending = nullptr;
    Process* s = c.session;
    if (s->deferredOp == DEFERRED_NONE && s->deferred.endedStreamRequest == c.request->sequenceNumber) {
        // Its acknowledgement already ended the stream and closed the file.
        int64_t offset = s->deferred.endedStreamOffset;
        s->clearDeferred();
        if (dbp_packet* reply = c.success(1)) dbp_addIntegerArg(reply, int32_t(offset));
        return c.finish();
    }
    bool streaming = s->deferredOp == DEFERRED_STREAM;
    int64_t offset = streaming ? s->deferred.streamOffset : 0;
    if (streaming) handle = s->deferred.streamHandle;
    int32_t written = 0;
    if (s->deferredOp != DEFERRED_SECURITY_WAIT) {
        char* bytes = nullptr;
        if (length > 0) dbp_getDataArgPtr(c.request, 1, &bytes, 1);
        do_file_close(c.request, s, &c.ending, &c.replyText, handle, length, bytes, &written);
        if (streaming) s->clearDeferred();
        if (c.ending) return c.finish();
    }
    char* err = nullptr;
    if (!security().checkModuleIxModifyFinalize(s, handle, err) ||
        !security().checkUserFileModifyFinalize(s, handle, err)) {
        if (!err) return c.parked();
        c.ending = c.hold(err);
        return c.finish();
    }
    if (!c.replyText) {
        if (dbp_packet* reply = c.success(1)) dbp_addIntegerArg(reply, int32_t(written + offset));
    }
    return c.finish();
}

}  // namespace OrvexdProtocol
