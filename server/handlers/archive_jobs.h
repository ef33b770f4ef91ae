// Archive, restore and comment jobs of a session: each starts the helper
// program "etc/zip" or "etc/unzip" under the home directory as a child of the
// session, with an argument vector, an absolute working directory and the
// per-run answer on descriptor 3, and turns what the helper leaves behind
// into the session's held reply. A job is completed once: by the helper's
// report (notify packets) or, without one, by its exit; the exit of a
// reported job only removes its work files. Null when a helper started (the
// session then waits for it), else the error text.
#pragma once

#include <cstdint>

namespace OrvexdProtocol {

class Process;

// Archives the directory into archive: the files the zip pattern selects
// ("*" when empty), less those the exclusion patterns select.
const char* db_archive_files(const char* archive, const char* directory, const char* zipPattern, const char* patterns,
                             const char* comment, Process* session);
const char* db_do_archive(const char* archive, const char* directory, const char* zipPattern, const char* patterns,
                          const char* comment, Process* session);
// The same with the exclusions already an expression ("^$" when empty).
const char* db_unixZip(const char* archive, const char* directory, const char* zipPattern, const char* expression,
                       const char* comment, Process* session);

// Restores the archive into directory (made with its missing parents): the
// entries the pattern selects, all without one. The name indexes under the
// directory are marked stale at the start and again at the end.
const char* db_restore_files(const char* archive, const char* directory, const char* pattern, int64_t size,
                             Process* session, bool oldFormat);
const char* db_do_restore(const char* archive, const char* directory, int64_t size, Process* session, bool oldFormat);
const char* db_unixUnzip(const char* archive, const char* directory, const char* pattern, int64_t size,
                         Process* session, bool oldFormat);

// The comment of an old-format archive, read by the comment helper as a job
// of the session: its completion adds the first comment line and an empty
// text to the held reply. A new-format archive has none: nothing starts and
// *started stays false.
const char* db_get_comment(const char* archive, Process* session, bool newFormat, bool* started);

// For the notify packets: whether the session waits for an archive or
// restore helper this server started (its current job); binding that job to
// the helper connection that first showed the per-run answer (false when
// another one has it); and the report that completes it.
bool archiveHelperAwaited(const Process* waiting);
bool archiveHelperBind(const Process* waiting);
void archiveHelperReported(const Process* waiting);

}  // namespace OrvexdProtocol
