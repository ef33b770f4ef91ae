// The commit journal: one server-owned file at the top of the data directory
// that makes a staged-update commit all or nothing across a crash. A commit
// appends its record (each staged file relative to the data directory with
// its backup flag, the directories whose versions go up, then an end line
// with the record's line count and check sum) and syncs it before it is
// answered; once rolled it appends a done line. The file is emptied whenever
// no record is pending. Start-up rolls forward the whole records that have no
// done line; a record it cannot read whole is never rolled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace OrvexdProtocol {

// No client file is named so, and it has no data suffix.
inline constexpr char DB_commit_journal_file[] = "commit.journal";

struct JournalEntry {
    std::string path;  // relative to the data directory, no leading "/"
    bool backup;  // keep the current copy as the backup
};

struct JournalRecord {
    uint64_t id = 0;
    std::vector<JournalEntry> entries;
    std::vector<std::string> bumps;  // directories, relative as the paths ("" the top)
};

// What a journal's text holds.
struct JournalScan {
    std::vector<JournalRecord> pending;  // whole records without a done line, in file order
    std::vector<std::string> problems;  // damaged or cut records, one line each
    uint64_t lastId = 0;  // the largest id seen
};

// The bytes of a record, "record <id>" to "end <id> <lines> <crc32>".
std::string journal_format(const JournalRecord& record);
JournalScan journal_parse(const std::string& text);

// The journal's full path in the data directory dataDir.
std::string journal_path(const char* dataDir);

// Opens (creates when absent) the journal of dataDir for appending and
// answers what it holds in *text. Null or an error text.
const char* journal_open(const char* dataDir, std::string* text);
bool journal_is_open();
void journal_close();
// Empties the journal and syncs it.
const char* journal_empty();
// Gives the record the next id, appends it in one write and fdatasyncs it.
// On failure the journal is cut back to its length before the call and the
// error is answered: the record is not pending.
const char* journal_append(JournalRecord& record);
// Appends the done line of a pending record; when no record stays pending the
// journal is emptied instead. Synced either way.
const char* journal_done(uint64_t id);
// Records appended and not yet done.
size_t journal_pending_count();

}  // namespace OrvexdProtocol
