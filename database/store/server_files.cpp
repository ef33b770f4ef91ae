// The server open-file table: every database file a session has open, keyed
// by handle, and reachable only through the session that opened it.
#include <unordered_map>

#include "database/store/dbfile.h"
#include "database/store/server_locks.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/str.h"

namespace OrvexdProtocol {

namespace {

typedef std::unordered_map<int32_t, FileNode> FileTable;
// Null until first use and again after serv_disposeFileList; the lookups treat null as an empty
// table.
FileTable* FileList = nullptr;

FileTable& fileTable() {
    if (!FileList) FileList = new FileTable();
    return *FileList;
}

bool ownsHandle(const LockHolder* session, int32_t handle) {
    for (int32_t own : session->openFiles)
        if (own == handle) return true;
    return false;
}

// Releases the record's two interned texts but leaves the file open; closing it is up to the
// caller.
void freeNode(FileNode& node) {
    Str_Delete_Ex(nullptr, node.path);
    Str_Delete_Ex(nullptr, node.pendingWriteError);
    node.path = nullptr;
    node.pendingWriteError = nullptr;
}

}  // namespace

const char* serv_initFileList() {
    fileTable();
    return nullptr;
}

// The sessions' openFiles lists keep their handles, but lookups of them fail once the table is
// gone.
const char* serv_disposeFileList() {
    if (!FileList) return nullptr;
    for (auto& entry : *FileList) freeNode(entry.second);
    delete FileList;
    FileList = nullptr;
    return nullptr;
}

const char* serv_addFile(const char* path, DBFILE* file, LockHolder* session) {
    if (!file || !session) return Error_Invalid_parameter;
    int32_t handle = file->getHandle();
    FileTable& table = fileTable();
    // A handle still in the table belongs to a file that was never closed; its
    // record must not be overwritten.
    if (table.count(handle)) return Error_Database_error;
    table.emplace(handle, FileNode{Str_Save_Ex(nullptr, path ? path : ""), file, nullptr});
    // The table and the session's list must both know the handle, since serv_lookupFile asks both.
    // Adding at the front keeps the newest first.
    session->openFiles.push_front(handle);
    return nullptr;
}

// A handle opened by another session gets the same error as an unknown one. The record's address
// stays valid while other files are added, until this handle is removed or the table disposed.
const char* serv_lookupFile(int32_t handle, LockHolder* session, FileNode** out) {
    if (out) *out = nullptr;
    if (!session || !FileList || !ownsHandle(session, handle)) return Error_Protocol_argument_error;
    auto it = FileList->find(handle);
    if (it == FileList->end()) return Error_Protocol_argument_error;
    if (out) *out = &it->second;
    return nullptr;
}

const char* serv_removeFile(int32_t handle, LockHolder* session) {
    if (!session || !FileList || !ownsHandle(session, handle)) return nullptr;
    auto it = FileList->find(handle);
    // A handle listed by the session but absent from the table keeps its list cell here;
    // serv_abandonAllLocks drops such a cell itself.
    if (it == FileList->end()) return nullptr;
    freeNode(it->second);
    FileList->erase(it);
    session->openFiles.remove(handle);
    return nullptr;
}

void serv_setFileWriteError(FileNode* node, const char* error) {
    if (!node) return;
    // The new text is saved before the old one is released, so error may be the very text the
    // record already holds.
    zyl_byte* kept = error ? Str_Save_Ex(nullptr, error) : nullptr;
    Str_Delete_Ex(nullptr, node->pendingWriteError);
    node->pendingWriteError = kept;
}

int serv_fileCount() { return FileList ? int(FileList->size()) : 0; }

}  // namespace OrvexdProtocol
