// Rolling staged copies: one file at a time, and the start-up roll-forward.
#include "database/store/staged_roll.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "database/store/commit_journal.h"
#include "database/store/data_dir.h"
#include "database/store/db_names.h"
#include "database/store/item_version.h"
#include "database/store/write_seam.h"
#include "general/runtime/sys_file.h"

namespace OrvexdProtocol {

namespace {

// Rolls staged copies into place by link and rename, and repeats that at start-up for commits
// which the journal shows as unfinished. The start-up path parses the journal text into pending
// records, turns each entry into a full path, rolls it, then syncs the touched directories, bumps
// the versions and empties the journal. A staged copy that is gone counts as nothing to do, so a
// record that was half rolled before a stop can be run again. Presence is tested with lstat, so a
// symbolic link counts even when its target is missing.
bool present(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The data directory "/srv/db" and the entry "a/x.dt" give "/srv/db/a/x.dt", with or without a
// slash at the directory's end. A null or empty directory gives "/a/x.dt".
std::string joined(const char* dataDir, const std::string& relative) {
    std::string path = dataDir ? dataDir : "";
    if (path.empty() || path.back() != '/') path += '/';
    return path + relative;
}

}  // namespace

RollOutcome db_roll_staged_copy(const std::string& path, bool backup, const char** error, const char** warning) {
    *error = nullptr;
    if (warning) *warning = nullptr;
    const std::string staged = path + DB_new_suffix;
    const std::string current = path + DB_current_suffix;
    if (!present(staged)) return RollNoStagedCopy;
    if (backup && present(current)) {
        const std::string old = path + DB_backup_suffix;
        // link() does not replace an existing name, so the old backup has to go first.
        const char* failed = ws_unlink_if_present(old.c_str());
        if (!failed) {
            // Cleared so that a failure which sets no errno gets the fixed text instead of a stale
            // reason.
            errno = 0;
            if (db_write_seam().link(current.c_str(), old.c_str()) != 0)
                failed = sys_full_error_mess(errno ? std::strerror(errno) : "link failed", current.c_str());
        }
        if (warning) *warning = failed;
    }
    errno = 0;
    if (db_write_seam().rename(staged.c_str(), current.c_str()) == 0) return RollRenamed;
    // The staged copy went away between the check above and the rename, which is the same as
    // finding none.
    if (errno == ENOENT) return RollNoStagedCopy;
    *error = sys_full_error_mess(errno ? std::strerror(errno) : "rename file failed", staged.c_str());
    return RollFailed;
}

const char* db_roll_forward_journal(std::vector<std::string>* report) {
    std::string text;
    if (const char* error = journal_open(db_data_dir, &text)) return error;
    const std::string where = journal_path(db_data_dir);
    const JournalScan scan = journal_parse(text);
    // A record that cannot be rolled whole stays in the journal, and the
    // server does not start on a database it would leave half updated.
    const char* fatal = nullptr;
    for (const std::string& problem : scan.problems)
        if (report) report->push_back("Commit journal '" + where + "': " + problem + ": not rolled");
    for (const JournalRecord& record : scan.pending) {
        std::set<std::string> directories;
        size_t rolled = 0;
        size_t failed = 0;
        for (const JournalEntry& entry : record.entries) {
            const std::string path = joined(db_data_dir, entry.path);
            const char* error = nullptr;
            const char* warning = nullptr;
            RollOutcome outcome = db_roll_staged_copy(path, entry.backup, &error, &warning);
            if (warning && report) report->push_back("Cache backup rename warning: " + std::string(warning));
            if (outcome == RollRenamed) {
                ++rolled;
                directories.insert(ws_parent_directory(path));
            } else if (outcome == RollFailed) {
                ++failed;
                // The loop goes on, so the other files and records still roll; the last error is
                // the one returned, and it keeps the journal from being emptied.
                fatal = error;
                if (report) report->push_back("Cache rename persistent error: " + std::string(error));
            }
        }
        for (const std::string& dir : directories) {
            if (const char* error = ws_sync_path(dir.c_str(), true)) {
                fatal = error;
                if (report) report->push_back("Commit journal: " + std::string(error));
            }
        }
        // The journal keeps directories without a leading slash, so "a/b" becomes "/a/b" here. The
        // bump happens even when no file was renamed, which covers an earlier run that stopped
        // between its renames and its bumps.
        for (const std::string& dir : record.bumps) {
            ItemVersion version(("/" + dir).c_str());
            ++version;
            if (const char* error = version.save())
                if (report) report->push_back("Commit journal: version of '" + dir + "': " + error);
        }
        if (report)
            report->push_back("Commit journal '" + where + "': record " + std::to_string(record.id) +
                              " rolled forward, " + std::to_string(rolled) + " of " +
                              std::to_string(record.entries.size()) + " files renamed" +
                              (failed ? ", " + std::to_string(failed) + " failed" : std::string()));
    }
    if (fatal) return fatal;
    if (text.empty()) return nullptr;
    return journal_empty();
}

}  // namespace OrvexdProtocol
