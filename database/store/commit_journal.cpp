// The commit journal: record text, its parse, and the one open journal file.
#include "database/store/commit_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>

#include "database/store/write_seam.h"
#include "general/runtime/sys_file.h"

namespace OrvexdProtocol {

namespace {

// Keeps commit records in one file, so that a commit cut short by a crash can be found and
// finished at the next start. journal_append formats a record, writes and syncs it; journal_done
// later marks it finished or empties the file. journal_open reads back what an earlier run left,
// and journal_parse sorts such text into whole pending records and problems. The calls that touch
// the file share the one journal object below, without a lock, and appending, marking and emptying
// need a successful journal_open first.
struct Journal {
    int fd = -1;
    std::string path;
    // Ids appended since the open and not yet done; records left by an earlier run are not entered
    // here.
    std::set<uint64_t> pending;
    uint64_t lastId = 0;
};
Journal journal;

const char Error_journal_not_open[] = "the commit journal is not open";

// A non-zero errno wins over fallback, so callers clear errno before a call that can fail without
// setting it, such as a short write.
const char* failure(const char* fallback) {
    return sys_full_error_mess(errno ? std::strerror(errno) : fallback, journal.path.c_str());
}

uint32_t checksum(const std::string& text, size_t from, size_t to) {
    uLong crc = crc32(0L, Z_NULL, 0);
    return uint32_t(crc32(crc, reinterpret_cast<const Bytef*>(text.data() + from), uInt(to - from)));
}

// The word must be followed by a space, so "records 5" does not match "record", and callers can
// cut the line at a fixed offset.
bool startsWith(const std::string& line, const char* word) {
    const size_t n = std::strlen(word);
    return line.compare(0, n, word) == 0 && line.size() > n && line[n] == ' ';
}

// Takes decimal digits only, at most 20, the length of the largest 64-bit value; zero is refused
// because ids start at 1.
bool parseId(const std::string& text, uint64_t* id) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint64_t(c - '0');
    }
    *id = value;
    return value != 0;
}

// "end <id> <lines> <crc>" of a record that began with id and held lines
// lines whose bytes sum to crc.
bool endMatches(const std::string& line, uint64_t id, size_t lines, uint32_t crc) {
    char expected[80];
    // Comparing with the rebuilt text, rather than parsing the line, also refuses extra spaces,
    // leading zeros and trailing text.
    std::snprintf(expected, sizeof expected, "end %" PRIu64 " %zu %08" PRIx32, id, lines, crc);
    return line == expected;
}

const char* syncJournal() {
    errno = 0;
    if (db_write_seam().fdatasync(journal.fd) != 0) return failure("sync failed");
    return nullptr;
}

const char* cutTo(off_t length) {
    errno = 0;
    if (db_write_seam().ftruncate(journal.fd, length) != 0) return failure("truncate failed");
    return syncJournal();
}

}  // namespace

std::string journal_format(const JournalRecord& record) {
    std::string text = "record " + std::to_string(record.id) + "\n";
    for (const JournalEntry& e : record.entries)
        text += std::string("entry ") + (e.backup ? "1 " : "0 ") + e.path + "\n";
    for (const std::string& dir : record.bumps) text += "bump " + dir + "\n";
    // The opening line counts and the end line does not: two entries and one bump give 4, the
    // number journal_parse reaches by starting at 1.
    const size_t lines = 1 + record.entries.size() + record.bumps.size();
    char end[80];
    std::snprintf(end, sizeof end, "end %" PRIu64 " %zu %08" PRIx32 "\n", record.id, lines,
                  checksum(text, 0, text.size()));
    return text + end;
}

JournalScan journal_parse(const std::string& text) {
    JournalScan scan;
    std::set<uint64_t> done;
    JournalRecord current;
    bool inRecord = false;
    size_t recordStart = 0;
    size_t recordLine = 0;
    size_t lines = 0;
    size_t lineNumber = 0;
    size_t at = 0;
    // Named by the record's first line, or by the line itself outside one.
    auto problem = [&](const char* what) {
        if (inRecord)
            scan.problems.push_back("record " + std::to_string(current.id) + " at line " + std::to_string(recordLine) +
                                    " " + what);
        else
            scan.problems.push_back(std::string(what) + " at line " + std::to_string(lineNumber));
    };
    while (at < text.size()) {
        const size_t newline = text.find('\n', at);
        ++lineNumber;
        if (newline == std::string::npos) {
            // A last line without its end: the write was cut.
            problem(inRecord ? "cut before its end line" : "a line cut short");
            inRecord = false;
            break;
        }
        const std::string line = text.substr(at, newline - at);
        const size_t lineStart = at;
        at = newline + 1;
        uint64_t id = 0;
        if (startsWith(line, "record") && parseId(line.substr(7), &id)) {
            if (inRecord) problem("without its end line");
            current = JournalRecord();
            current.id = id;
            inRecord = true;
            recordStart = lineStart;
            recordLine = lineNumber;
            lines = 1;
            // Raised at the opening line, so the id of a record that later proves damaged is still
            // not given out again.
            if (id > scan.lastId) scan.lastId = id;
            continue;
        }
        // Accepted inside an open record too, but its bytes then fall within the check sum without
        // counting as a line, so that record's end line no longer matches.
        if (startsWith(line, "done") && parseId(line.substr(5), &id)) {
            done.insert(id);
            continue;
        }
        if (!inRecord) {
            problem("an unreadable line");
            continue;
        }
        if (line.size() >= 8 && (line.compare(0, 8, "entry 0 ") == 0 || line.compare(0, 8, "entry 1 ") == 0)) {
            current.entries.push_back({line.substr(8), line[6] == '1'});
            ++lines;
        } else if (line.compare(0, 5, "bump ") == 0) {
            current.bumps.push_back(line.substr(5));
            ++lines;
        } else if (endMatches(line, current.id, lines, checksum(text, recordStart, lineStart))) {
            scan.pending.push_back(current);
            inRecord = false;
        } else {
            // An end line with a wrong count or sum lands here as well; the record is dropped and
            // reading goes on to the next one.
            problem("damaged");
            inRecord = false;
        }
    }
    if (inRecord) problem("cut before its end line");
    std::vector<JournalRecord> kept;
    // Done lines come after their records, so this filter has to wait until the whole text is
    // read.
    for (JournalRecord& r : scan.pending)
        if (!done.count(r.id)) kept.push_back(std::move(r));
    scan.pending.swap(kept);
    return scan;
}

std::string journal_path(const char* dataDir) {
    std::string path = dataDir ? dataDir : "";
    if (path.empty() || path.back() != '/') path += '/';
    return path + DB_commit_journal_file;
}

// The journal counts as open only once the whole file has been read, so a failure leaves it
// closed. Records found are only handed over in *text: the caller must deal with them before new
// commits, since a later cut to zero removes them too.
const char* journal_open(const char* dataDir, std::string* text) {
    journal_close();
    journal.path = journal_path(dataDir);
    errno = 0;
    // Appending mode puts each write at the current end, also after a cut, without a seek.
    int fd = db_write_seam().open(journal.path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return failure("open file failed");
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const char* error = failure("illegal file type");
        db_write_seam().close(fd);
        return error;
    }
    std::string content;
    {
        char block[65536];
        off_t offset = 0;
        for (;;) {
            ssize_t got = pread(fd, block, sizeof block, offset);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                const char* error = failure("read file failed");
                db_write_seam().close(fd);
                return error;
            }
            if (got == 0) break;
            content.append(block, size_t(got));
            offset += got;
        }
    }
    journal.fd = fd;
    // Ids go on from the records left, so a done line never names two.
    journal.lastId = journal_parse(content).lastId;
    if (text) text->swap(content);
    return nullptr;
}

bool journal_is_open() { return journal.fd >= 0; }

void journal_close() {
    if (journal.fd >= 0) db_write_seam().close(journal.fd);
    journal.fd = -1;
    journal.pending.clear();
}

const char* journal_empty() {
    if (journal.fd < 0) return Error_journal_not_open;
    if (const char* error = cutTo(0)) return error;
    journal.pending.clear();
    return nullptr;
}

const char* journal_append(JournalRecord& record) {
    if (journal.fd < 0) return Error_journal_not_open;
    struct stat st;
    // The length before the write is the point to cut back to if the write or the sync fails.
    if (fstat(journal.fd, &st) != 0) return failure("stat failed");
    // A line end would split the entry into two lines on reading.
    for (const JournalEntry& e : record.entries)
        if (e.path.find_first_of("\r\n") != std::string::npos) return "a staged path holds a line end";
    record.id = journal.lastId + 1;
    const std::string text = journal_format(record);
    errno = 0;
    const char* error = nullptr;
    if (db_write_seam().write(journal.fd, text.data(), text.size()) != ssize_t(text.size()))
        error = failure("write file failed");
    if (!error) error = syncJournal();
    if (error) {
        // Nothing of the record may stay to be rolled at the next start.
        cutTo(st.st_size);
        return error;
    }
    // Advanced only after the sync, so an id whose append failed is used again by the next one.
    journal.lastId = record.id;
    journal.pending.insert(record.id);
    return nullptr;
}

// An id that is not pending answers success and writes nothing, so a repeated call has no effect.
// With 4 and 5 pending, journal_done(4) appends "done 4" and journal_done(5) then cuts the file to
// zero.
const char* journal_done(uint64_t id) {
    if (journal.fd < 0) return Error_journal_not_open;
    if (!journal.pending.count(id)) return nullptr;
    // Emptied when nothing else is pending; the done line is the way out
    // when the file cannot be cut.
    if (journal.pending.size() == 1 && !cutTo(0)) {
        journal.pending.clear();
        return nullptr;
    }
    const std::string line = "done " + std::to_string(id) + "\n";
    errno = 0;
    if (db_write_seam().write(journal.fd, line.data(), line.size()) != ssize_t(line.size()))
        return failure("write file failed");
    if (const char* error = syncJournal()) return error;
    journal.pending.erase(id);
    return nullptr;
}

size_t journal_pending_count() { return journal.pending.size(); }

}  // namespace OrvexdProtocol
