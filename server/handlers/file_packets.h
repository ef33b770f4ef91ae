// File requests (class 'F'): open, read, stream, write and close database
// files by handle, lock and unlock them, copy, rename, delete and test files,
// list, create, copy and delete directories, new data-file indexes, item
// versions, module listings and the code-page conversion. Every client path is
// checked and must stay inside the data directory; no handler waits: a lock,
// a child or a full connection is a session state the loop resumes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "database/protocol/packet.h"

namespace OrvexdProtocol {

class Process;

// Bytes per open reply, read and streamed chunk; a shorter chunk ends the file.
inline constexpr int32_t FILE_CHUNK_SIZE = 6144;

// The 'F' handler (router.h declares it too).
const char* serverProcessFilePacket(dbp_packet* request, Process* session);

// One of "r", "rb" (lock mode 2, stream direction 1) or "w", "wb", "a", "ab"
// (lock mode 1, direction 0): true, the lock mode, the mode constant and,
// when asked, the direction.
bool do_access_modes(const char* mode, int* lockMode, const char** modeConstant, int* streamDirection);

// Staged-update levels for an open of kind 1 or 2 with count levels asked.
const char* do_cache_policy(Process* session, int count, int kind);

// Closes one handle of the session: the record goes, the file is closed and
// its lock released whatever happens. A read handle with bytes, or an
// unknown handle, sets *endingText; an error of the final write or of the
// close sets *replyText. *written gets the bytes written by the close.
void do_file_close(dbp_packet* request, Process* session, const char** endingText, const char** replyText,
                   int32_t handle, int32_t count, const char* bytes, int32_t* written);

// The client acknowledged the last chunk of the session's streamed read:
// the stream is closed and its state cleared; the close request that carried
// the acknowledgement is then answered with the final offset.
void file_lastChunkAcknowledged(Process* session);

// Makes a cached streamed-read reply of the session ready to be sent again:
// its bytes are read from the streamed file once more (a text-mode file is
// read forward to them, its decoded offsets being no file positions). Null
// for any other reply, else the error that ends the resend.
const char* file_restoreStreamedChunk(Process* session, dbp_packet* reply);

// Module names ("m*.mod" entries, bare) of a directory, and of its
// subdirectories "00", "10" ... "f0" when recurse is set. Answers the count.
int findDataDirectories(const std::string& directory, std::vector<std::string>& names, bool recurse);

// Code-page conversion state, kept for the life of the server.
struct DirectoryContents {
    std::string directory;  // relative to the data directory, ends with "/"
    std::vector<std::string> files;  // entry names
};
typedef std::map<std::string, std::string> CodepageNames;  // old name -> new name

// Lists every file of the subdirectories of directory (relative to the data
// directory); answers the running file counter.
int listCodepageNames(CodepageNames& names, std::vector<DirectoryContents>& dirs, const char* directory);
// Renames each listed file to its new name; null or the first error.
const char* renameFiles(CodepageNames& names, std::vector<DirectoryContents>& dirs, Process* session);

}  // namespace OrvexdProtocol
