/*
 * Runs archive, restore and comment jobs in helper child processes and turns their outcome into
 * values or an error for the waiting session. A starting function fills an ArchiveRun with its
 * paths and work files; startHelper then launches the child and enters the run in the runs map
 * under its job number. Until that succeeds the starter frees the run, afterwards unix_zip_process
 * does so when the child exits. A report that arrives earlier through archiveHelperReported marks
 * the run, so that the exit adds nothing to the reply. The map and completionText are shared by
 * the jobs of all sessions.
 */
#include "server/handlers/archive_jobs.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "database/store/archive_front.h"
#include "database/store/data_dir.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"
#include "general/tls/ssl_env_factory.h"
#include "general/tls/ssl_environment.h"
#include "server/core/children.h"
#include "server/core/process.h"
#include "server/core/router.h"
#include "server/core/startup.h"

namespace OrvexdProtocol {

namespace {

const char kNullFileName[] = "null file name";
const char kNullDirectoryName[] = "null directory name";
const char kNoCommentFile[] = "Cannot create temporary comment file";
const char kCannotOpenCommentFile[] = "Cannot open comment file";
const char kPipeFailed[] = "Cannot hand the helper its answer";

// One job of a session, from its start until its helper has ended.
struct ArchiveRun {
    enum Kind { Archive, Restore, Comment };
    Kind kind = Archive;
    std::string firstWorkFile;  // comment file (archive, comment) or first work file (restore)
    std::string messageFile;  // restore and comment
    std::string archive;  // whose length the reply carries (archive only)
    std::string directory;  // restore target
    // Stays -1, and job stays 0, until startHelper has a started child to record.
    int32_t connId = -1;  // the waiting session
    uint64_t job = 0;
    // Set once and not cleared again, so at most one helper connection can claim the job.
    bool bound = false;  // a helper connection speaks for it
    bool reported = false;  // its report completed it
};

// An entry lives from a successful startHelper until unix_zip_process begins. Its pointer is the
// same one that the completion callback receives and deletes.
std::map<uint64_t, ArchiveRun*> runs;  // by job
// Kept outside the run because unix_zip_process returns a pointer into it after deleting the run.
std::string completionText;  // the last completion's error, valid until the next

// Reads childJob only for a session deferred on a child. The answer is null for a job no longer in
// the map, such as one whose helper has exited.
ArchiveRun* runOf(const Process* waiting) {
    if (!waiting || waiting->deferredOp != DEFERRED_CHILD) return nullptr;
    auto it = runs.find(waiting->deferred.childJob);
    return it == runs.end() ? nullptr : it->second;
}

// An archive run names no message file, so the second call then gets an empty name.
void dropWorkFiles(const ArchiveRun* run) {
    db_archive_workfile_delete(run->firstWorkFile);
    db_archive_workfile_delete(run->messageFile);
}

// The session that still waits for this run's job, or null.
Process* waitingSession(const ArchiveRun* run) {
    // The run keeps the connection id and not a Process pointer, because the session may be gone
    // when the helper exits.
    Process* p = db_proc_from_procid(run->connId);
    // Finding the session is not enough: it may have moved on to another job, whose held reply
    // must not receive this run's values.
    if (!p || p->state != PROC_WAIT_CHILD || p->deferredOp != DEFERRED_CHILD || p->deferred.childJob != run->job)
        return nullptr;
    return p;
}

std::string helperPath(const char* program) { return std::string(reqhome ? reqhome : "") + "/etc/" + program; }

// A path as a helper in another working directory must see it (the data
// directory may be given relative to ours).
std::string absolute(const std::string& path) {
    // An empty path stays empty, so a missing file name is not turned into the current directory.
    if (path.empty() || path[0] == '/') return path;
    char here[4096];
    return getcwd(here, sizeof here) ? std::string(here) + "/" + path : path;
}

// The key database, stash file and label the server's TLS started with,
// which the helpers use to connect back; empty when it speaks plain.
void tlsParts(std::string& keyring, std::string& stash, std::string& label) {
    keyring.clear();
    stash.clear();
    label.clear();
    if (!SSL::SslEnvFactory::getInstance().isInitialised()) return;
    keyring = absolute(SSL::SslEnvironment::getKeyringFileName());
    stash = absolute(SSL::SslEnvironment::getStashFileName());
    label = SSL::SslEnvironment::getKeyringLabel();
}

// Returns the formatting error, or null with the finished helper argument in out. The three TLS
// parts are empty when the server speaks plain.
const char* connectionArgument(bool oldFormatRestore, std::string& out) {
    std::string keyring, stash, label;
    tlsParts(keyring, stash, label);
    return FormatCpioPortNoAndSslArgs(checkHandshake, oldFormatRestore, portno, keyring, stash, label, out);
}

const char* unix_zip_process(cb_param_t* param, int waitStatus);

// Starts the helper for the run; on success the run belongs to the job.
const char* startHelper(Process* session, ArchiveRun* run, const char* program, std::vector<std::string> args,
                        const std::string& workingDirectory, bool withAnswer) {
    ChildCommand command;
    command.program = helperPath(program);
    command.args = std::move(args);
    command.workingDirectory = workingDirectory;
    if (withAnswer) {
        // Filled and closed before the fork: the helper reads it to its end,
        // and the answer never shows in a process list.
        int fds[2];
        // Close-on-exec keeps both ends from leaking into other programs that the server executes.
        if (pipe2(fds, O_CLOEXEC) != 0) return kPipeFailed;
        const std::string& answer = FixedChallengeResponse::calculatedHandshake;
        // No reader exists yet, so the whole answer has to fit into the pipe's buffer. A short
        // write counts as a failure, because the helper would read a truncated answer.
        bool written = sys_unix_write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        ::close(fds[1]);
        if (!written) {
            ::close(fds[0]);
            return kPipeFailed;
        }
        command.handOver = fds[0];
    }
    // With progressTime at 0 the first zipProgress call of this job is not dropped as a repeat
    // within the same second.
    session->progress = 0;
    session->progressTime = 0;
    // The run travels as the opaque callback parameter and comes back to unix_zip_process. On an
    // error it is not in the map and still belongs to the caller.
    if (const char* e = serverSystem(command, session, reinterpret_cast<cb_param_t*>(run), unix_zip_process)) return e;
    run->job = session->deferred.childJob;
    run->connId = session->connId;
    runs[run->job] = run;
    return nullptr;
}

// A signal is reported as 128 plus its number: exit code 3 gives status 3, while death by signal 9
// gives 137.
std::string failedText(int waitStatus) {
    int code = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    char text[64];
    std::snprintf(text, sizeof text, "Archive helper failed (status %d)", code);
    return text;
}

bool helperFailed(int waitStatus) {
    return WIFSIGNALED(waitStatus) || (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) != 0);
}

// The completion at the helper's exit: for a job no report completed, what
// the helper left behind becomes the held reply's values or its error.
const char* unix_zip_process(cb_param_t* param, int waitStatus) {
    ArchiveRun* run = reinterpret_cast<ArchiveRun*>(param);
    // From here runOf finds nothing, so no bind or report can reach a run that is about to be
    // deleted.
    runs.erase(run->job);
    // Done for reported and failed restores too, since the helper may have written files before it
    // ended.
    if (run->kind == ArchiveRun::Restore) db_restore_mark_indexes(run->directory.c_str());
    const char* result = nullptr;
    if (!run->reported) {
        Process* p = waitingSession(run);
        // Has to be read before dropWorkFiles removes the file.
        std::string message = db_archive_workfile_read(run->messageFile);
        bool failed = helperFailed(waitStatus);
        if (run->kind == ArchiveRun::Comment) {
            std::string line;
            bool opened = db_archive_first_line(run->firstWorkFile, line);
            // The held reply already carries its code, so these two texts complete its three
            // arguments.
            if (p && p->heldReply) {
                dbp_addStringArg(p->heldReply, line.c_str());
                dbp_addStringArg(p->heldReply, "");
            }
            // A comment line that was read wins over a failed exit status. Without one, the
            // helper's message is preferred, then its status, then the unopened file.
            if (line.empty()) {
                if (!message.empty())
                    completionText = message;
                else if (failed)
                    completionText = failedText(waitStatus);
                else if (!opened)
                    completionText = kCannotOpenCommentFile;
                // An empty comment is no error when the file opened and the helper succeeded;
                // result then stays null and the text of an earlier completion is not returned.
                if (!message.empty() || failed || !opened) result = completionText.c_str();
            }
        } else {
            if (p && p->heldReply) {
                // Only an archive has a length to give; a restore answers 0 and 0.
                int64_t length = run->kind == ArchiveRun::Archive ? sys_unix_file_length(run->archive.c_str()) : 0;
                dbp_addInteger64Arg(p->heldReply, length);
                dbp_addInteger64Arg(p->heldReply, 0);
            }
            // A message means failure even when the helper exited with 0, and it is preferred to
            // the bare status.
            if (failed || !message.empty()) {
                completionText = message.empty() ? failedText(waitStatus) : message;
                result = completionText.c_str();
            }
        }
    }
    dropWorkFiles(run);
    delete run;
    return result;
}

}  // namespace

const char* db_unixZip(const char* archive, const char* directory, const char* zipPattern, const char* expression,
                       const char* comment, Process* session) {
    ArchiveRun* run = new ArchiveRun;
    run->kind = ArchiveRun::Archive;
    // The helper resolves it in the directory it archives, not in ours.
    run->archive = absolute(archive);
    // A null comment still produces a work file, an empty one, because the helper is always given
    // its name.
    const char* text = comment ? comment : "";
    if (db_archive_workfile_name("comment", run->firstWorkFile) ||
        db_archive_workfile_write(run->firstWorkFile, text, std::strlen(text))) {
        delete run;
        return kNoCommentFile;
    }
    ::unlink(archive);
    std::string connection;
    const char* e = connectionArgument(false, connection);
    if (!e) {
        // The helper takes these by position. The expression "^$" matches only an empty name, so
        // without exclusions nothing is left out.
        std::vector<std::string> args = {"server",
                                         run->archive,
                                         zipPattern && *zipPattern ? zipPattern : "*",
                                         run->firstWorkFile,
                                         connection,
                                         std::to_string(session->connId),
                                         expression && *expression ? expression : "^$"};
        e = startHelper(session, run, "zip", std::move(args), directory, true);
    }
    // The run never reached the map, so no completion will free it or its work files.
    if (e) {
        dropWorkFiles(run);
        delete run;
    }
    return e;
}

// Turns the exclusion patterns into one expression and normalises a copy of the directory, since
// the caller's text is const.
const char* db_archive_files(const char* archive, const char* directory, const char* zipPattern, const char* patterns,
                             const char* comment, Process* session) {
    std::string expression = db_archive_expression(patterns);
    std::string source = directory ? directory : "";
    slasher(source);
    return db_unixZip(archive, source.c_str(), zipPattern, expression.c_str(), comment, session);
}

const char* db_do_archive(const char* archive, const char* directory, const char* zipPattern, const char* patterns,
                          const char* comment, Process* session) {
    return db_archive_files(archive, directory, zipPattern, patterns, comment, session);
}

const char* db_unixUnzip(const char* archive, const char* directory, const char* pattern, int64_t size,
                         Process* session, bool oldFormat) {
    std::string target = directory, base = db_data_dir ? db_data_dir : "";
    slasher(target);
    slasher(base);
    // Comes before the run is allocated, so this return has nothing to free. The directory must
    // exist because the helper starts in it.
    if (const char* e = db_make_directory_below(base, target)) return e;
    ArchiveRun* run = new ArchiveRun;
    run->kind = ArchiveRun::Restore;
    run->directory = target;
    // Made absolute because the helper's working directory is the target, where a relative archive
    // path would point elsewhere.
    std::string source = absolute(archive), connection;
    slasher(source);
    // Each step runs only if the one before it gave no error, so e keeps the first failure.
    const char* e = db_archive_workfile_name("work", run->firstWorkFile);
    if (!e) e = db_archive_workfile_name("message", run->messageFile);
    if (!e) e = connectionArgument(oldFormat, connection);
    if (!e) {
        // The first argument selects the archive format. The size is cut to its low 32 bits and
        // read as signed: 3000000000 is passed as "-1294967296".
        std::vector<std::string> args = {oldFormat ? "pre_v8_archive" : "server",
                                         source,
                                         run->firstWorkFile,
                                         run->messageFile,
                                         connection,
                                         std::to_string(session->connId),
                                         pattern && *pattern ? pattern : "all",
                                         std::to_string(static_cast<int32_t>(static_cast<uint32_t>(size)))};
        e = startHelper(session, run, "unzip", std::move(args), target, true);
    }
    if (e) {
        dropWorkFiles(run);
        delete run;
    }
    return e;
}

// The null checks must come first, as db_unixUnzip builds strings from both pointers.
const char* db_restore_files(const char* archive, const char* directory, const char* pattern, int64_t size,
                             Process* session, bool oldFormat) {
    if (!archive) return kNullFileName;
    if (!directory) return kNullDirectoryName;
    if (const char* e = db_unixUnzip(archive, directory, pattern, size, session, oldFormat)) return e;
    std::string target = directory;
    slasher(target);
    // The helper has only started here; unix_zip_process marks the indexes again at its exit.
    db_restore_mark_indexes(target.c_str());
    return nullptr;
}

const char* db_do_restore(const char* archive, const char* directory, int64_t size, Process* session, bool oldFormat) {
    return db_restore_files(archive, directory, nullptr, size, session, oldFormat);
}

const char* db_get_comment(const char* archive, Process* session, bool newFormat, bool* started) {
    *started = false;
    // Null here means neither an error nor a job, so a caller that passes newFormat has to look at
    // *started.
    if (newFormat) return nullptr;
    if (!archive) return kNullFileName;
    ArchiveRun* run = new ArchiveRun;
    run->kind = ArchiveRun::Comment;
    const char* e = db_archive_workfile_name("comment", run->firstWorkFile);
    if (!e) e = db_archive_workfile_name("message", run->messageFile);
    if (!e) {
        // This helper gets neither connection argument nor answer, so it cannot report; its work
        // files are read at its exit.
        std::vector<std::string> args = {"pre_v8_comment", archive, run->firstWorkFile, run->messageFile};
        e = startHelper(session, run, "unzip", std::move(args), std::string(), false);
    }
    if (e) {
        dropWorkFiles(run);
        delete run;
        return e;
    }
    *started = true;
    return nullptr;
}

// Comment jobs are left out because their helper is given no means to connect back.
bool archiveHelperAwaited(const Process* waiting) {
    const ArchiveRun* run = runOf(waiting);
    return run && run->kind != ArchiveRun::Comment && !run->reported;
}

bool archiveHelperBind(const Process* waiting) {
    ArchiveRun* run = runOf(waiting);
    if (!run || run->bound) return false;
    run->bound = true;
    return true;
}

// Leaves the run in the map; the helper's exit still has to remove the work files and free it.
void archiveHelperReported(const Process* waiting) {
    ArchiveRun* run = runOf(waiting);
    if (!run) return;
    run->reported = true;
    if (run->kind == ArchiveRun::Restore) db_restore_mark_indexes(run->directory.c_str());
}

}  // namespace OrvexdProtocol
