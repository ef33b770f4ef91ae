// Name-index files and their process-wide cache.
#include "database/store/name_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "database/store/db_names.h"
#include "database/store/dbfile.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/server_time.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"

namespace OrvexdProtocol {

namespace {

using Debug::Logger;

// Header: next id, change stamp and time, "%7x %8x %8x" and a line end.
constexpr size_t kHeaderBytes = 26;
constexpr size_t kIdDigits = 7;
constexpr uint32_t kLastIndexId = 0xFFFFFFF;  // the last id of 7 digits
constexpr uint32_t kStampSeed = 0x5A3C96E1u;

struct indexCache {
    std::string path;  // the current copy
    bool hasContent = false;  // false: no file
    std::string content;
    bool valid = false;
    // The entry last parsed, and where parsing goes on (npos: at the end).
    std::string entryName;
    std::string entryId;
    size_t position = std::string::npos;
    uint32_t nextId = kFirstIndexId;
    uint32_t stamp = 0;
    uint32_t time = 0;
    // Where the line of each name and each id starts (the first one the
    // walk meets), built on the first look-up after a change.
    bool damaged = false;  // a line too short for an id and its separator
    bool mapped = false;
    std::unordered_map<std::string, size_t> byName;
    std::unordered_map<std::string, size_t> byId;
};

// Keyed by the path of the current copy; entries live to process end.
std::map<std::string, std::unique_ptr<indexCache>>& cacheEntries() {
    static std::map<std::string, std::unique_ptr<indexCache>> entries;
    return entries;
}

indexCache* current = nullptr;

const char* systemError(const char* fallback, const std::string& path) {
    return sys_full_error_mess(errno ? std::strerror(errno) : fallback, path.c_str());
}

void clearEntry(indexCache& c) {
    c.entryName.clear();
    c.entryId.clear();
    c.position = std::string::npos;
}

// Prepares parsing; false when the header is damaged. A header is exactly
// one line of 26 bytes, so that its rewrite in place touches no entry.
bool setupEntries(indexCache& c) {
    clearEntry(c);
    if (!c.hasContent) {
        c.nextId = kFirstIndexId;
        c.time = uint32_t(ServerTime::timestamp());
        c.stamp = db_index_new_stamp(c.time);
        return true;
    }
    if (c.content.size() < kHeaderBytes || c.content.find('\n') != kHeaderBytes - 1) return false;
    unsigned next = 0, stamp = 0, time = 0;
    char header[kHeaderBytes];
    std::memcpy(header, c.content.data(), kHeaderBytes - 1);
    header[kHeaderBytes - 1] = '\0';
    if (std::sscanf(header, "%7x %8x %8x", &next, &stamp, &time) != 3) return false;
    c.nextId = next;
    c.stamp = stamp;
    c.time = time;
    c.position = 0;
    return true;
}

// Every entry line holds an id and its separator: a shorter line would end
// every walk there and hide the entries after it, the new ones included.
bool linesWhole(const std::string& content) {
    size_t at = content.find('\n');
    while (at != std::string::npos && at + 1 < content.size()) {
        const size_t end = content.find('\n', at + 1);
        if (end != std::string::npos && end - at - 1 <= kIdDigits) return false;
        at = end;
    }
    return true;
}

// The next entry into entryName and entryId; the position stays at the
// start of its line so that a removal can cut it out. A line too short for
// an id and its separator (a damaged file), or a last line without a line
// end, ends the walk; a line with a name over 999 bytes is passed over.
bool getNextEntry(indexCache& c, bool skipLine) {
    for (;;) {
        if (c.position == std::string::npos) return false;
        if (skipLine) {
            size_t end = c.content.find('\n', c.position);
            if (end == std::string::npos) {
                clearEntry(c);
                return false;
            }
            c.position = end + 1;
        }
        skipLine = true;
        size_t lineEnd = c.content.find('\n', c.position);
        if (lineEnd == std::string::npos || lineEnd - c.position <= kIdDigits) {
            clearEntry(c);
            return false;
        }
        const size_t nameStart = c.position + kIdDigits + 1;
        if (lineEnd - nameStart > kMaxIndexEntryName) continue;
        c.entryId.assign(c.content, c.position, kIdDigits);
        c.entryName.assign(c.content, nameStart, lineEnd - nameStart);
        return true;
    }
}

// Cuts the line at the position out; the position is then at the line that followed.
void cutEntry(indexCache& c) {
    c.mapped = false;  // the lines after it moved
    size_t end = c.content.find('\n', c.position);
    c.content.erase(c.position, end == std::string::npos ? std::string::npos : end - c.position + 1);
}

void appendEntry(indexCache& c, const std::string& id, const char* name) {
    // A last line that lost its line end would swallow the new one.
    if (!c.content.empty() && c.content.back() != '\n') {
        c.content += '\n';
        c.mapped = false;  // that line is read from now on
    }
    if (c.mapped) {
        c.byName.emplace(name, c.content.size());
        c.byId.emplace(id, c.content.size());
    }
    c.content += id;
    c.content += ' ';
    c.content += name;
    c.content += '\n';
}

std::string idText(uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "%7x", id);
    return text;
}

void writeHeader(indexCache& c) {
    char header[kHeaderBytes + 1];
    std::snprintf(header, sizeof header, "%7x %8x %8x\n", c.nextId, c.stamp, c.time);
    c.content.replace(0, kHeaderBytes, header, kHeaderBytes);
}

// Opens the index and prepares the walk.
const char* openIndex(const char* directory, const char* indexName) {
    if (const char* e = db_get_index_file(directory, indexName)) return e;
    if (current->damaged || !setupEntries(*current))
        return sys_full_error_mess(Error_Index_damaged, current->path.c_str());
    return nullptr;
}

// The first entry of a name or an id in file order, through maps that save
// reading every line before it.
bool lookUp(indexCache& c, const std::string& key, bool byName) {
    if (!c.mapped) {
        c.byName.clear();
        c.byId.clear();
        while (getNextEntry(c, true)) {
            c.byName.emplace(c.entryName, c.position);
            c.byId.emplace(c.entryId, c.position);
        }
        c.mapped = true;
    }
    const auto& map = byName ? c.byName : c.byId;
    auto it = map.find(key);
    if (it == map.end()) return false;
    c.position = it->second;
    return getNextEntry(c, false);
}

bool unlinkIfThere(const std::string& path) {
    int r;
    do r = ::unlink(path.c_str());
    while (r != 0 && errno == EINTR);
    return r == 0 || errno == ENOENT;
}

void syncDirectoryOf(const std::string& path) {
    int fd = ::open(dirname(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool db_index_entry_name_ok(const char* name) {
    if (!name || !*name) return false;
    const size_t length = std::strlen(name);
    return length <= kMaxIndexEntryName && !std::strpbrk(name, "\r\n");
}

const char* read_file(const char* path, std::string& text, bool* missing) {
    text.clear();
    if (missing) *missing = false;
    int fd = -1;
    if (const char* error = sys_unix_open_regular(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0, &fd)) {
        struct stat st;
        if (missing && ::lstat(path, &st) != 0 && errno == ENOENT) {
            *missing = true;
            return nullptr;
        }
        return error;
    }
    struct stat st;
    const char* error = nullptr;
    if (::fstat(fd, &st) != 0) {
        error = systemError("file access failed", path);
    } else {
        text.resize(size_t(st.st_size));
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::read(fd, &text[done], text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        // A file that changed size under the read is not read as what it holds.
        char extra;
        if (done != text.size() || ::read(fd, &extra, 1) != 0) {
            errno = 0;
            error = systemError("file access failed", path);
        }
    }
    ::close(fd);
    if (error) {
        text.clear();
        return error;
    }
    size_t out = 0;
    for (size_t in = 0; in < text.size(); ++in) {
        if (text[in] == '\r' && (in + 1 == text.size() || text[in + 1] == '\n')) continue;
        text[out++] = text[in];
    }
    text.resize(out);
    return nullptr;
}

const char* write_file(const char* path, const std::string& text) {
    std::string name = path;
    slasher(name);
    int fd = -1;
    if (const char* error =
            sys_unix_open_regular(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0777, &fd))
        return error;
    const char* error = nullptr;
    if (sys_unix_write(fd, text.data(), text.size()) != ssize_t(text.size()) || ::fsync(fd) != 0)
        error = systemError("write failed", name);
    if (::close(fd) != 0 && !error) error = systemError("close file failed", name);
    return error;
}

const char* db_index_path(const char* directory, const char* indexName, std::string& full) {
    if (!directory || !indexName || !*indexName) return Error_Internal_usage;
    std::string path = directory;
    if (path.empty() || path.back() != '/') path += '/';
    path += indexName;
    path += '.';
    path += DB_index_ext;
    // Every copy a rewrite makes (n, b) must pass as well as the current one.
    if (const char* e = clientPath(path.c_str(), full, UseFile, CacheStagedBackup)) return e;
    full += DB_current_suffix;
    return nullptr;
}

const char* db_get_index_file(const char* directory, const char* indexName) {
    std::string path;
    if (const char* e = db_index_path(directory, indexName, path)) return e;
    std::unique_ptr<indexCache>& slot = cacheEntries()[path];
    if (!slot) {
        slot = std::make_unique<indexCache>();
        slot->path = path;
    }
    indexCache& c = *slot;
    current = &c;
    if (c.valid) return nullptr;
    bool missing = false;
    std::string text;
    if (const char* e = read_file(path.c_str(), text, &missing)) return e;
    c.content.swap(text);
    c.hasContent = !missing;
    c.damaged = !linesWhole(c.content);
    c.mapped = false;
    c.valid = true;
    return nullptr;
}

const char* db_index_create(const char* directory, const char* indexName, const char* name, std::string& id) {
    id.clear();
    if (!directory || !indexName || !db_index_entry_name_ok(name)) return Error_Internal_usage;
    if (const char* e = openIndex(directory, indexName)) return e;
    indexCache& c = *current;
    if (lookUp(c, name, true)) return nullptr;
    if (c.nextId > kLastIndexId) return sys_full_error_mess(Error_Index_full, c.path.c_str());
    if (!c.hasContent) {
        c.content.assign(kHeaderBytes - 1, ' ');  // the header's place, written below
        c.content += '\n';
        c.hasContent = true;
    }
    const std::string text = idText(c.nextId);
    c.nextId += 1;
    appendEntry(c, text, name);
    c.time = uint32_t(::time(nullptr));
    c.stamp = setHeaderFlag(db_index_next_stamp(c.stamp, c.time), false, false);
    writeHeader(c);
    if (const char* e = db_write_index_file()) return e;
    id = text;
    return nullptr;
}

const char* db_index_get(const char* directory, const char* indexName, const char* name, const char* id,
                         std::string& out) {
    out.clear();
    const bool byName = name && *name, byId = id && *id;
    if (!directory || !indexName || (!byName && !byId)) return Error_Internal_usage;
    if (const char* e = openIndex(directory, indexName)) return e;
    if (byName && byId) return Error_Index_entry_not_found;
    indexCache& c = *current;
    if (!lookUp(c, byName ? name : id, byName)) return Error_Index_entry_not_found;
    out = byName ? c.entryId : c.entryName;
    return nullptr;
}

const char* db_index_list(const char* directory, const char* indexName, const IndexEntryFn& entry) {
    if (!directory || !indexName) return Error_Internal_usage;
    if (const char* e = openIndex(directory, indexName)) return e;
    indexCache& c = *current;
    while (getNextEntry(c, true)) entry(c.entryName, c.entryId);
    return nullptr;
}

const char* db_index_rename_entry(const char* directory, const char* indexName, const char* oldName,
                                  const char* newName) {
    if (!directory || !indexName || !oldName || !*oldName || !db_index_entry_name_ok(newName))
        return Error_Internal_usage;
    if (const char* e = openIndex(directory, indexName)) return e;
    indexCache& c = *current;
    if (!lookUp(c, oldName, true)) return nullptr;
    const std::string id = c.entryId;
    cutEntry(c);
    appendEntry(c, id, newName);
    return db_write_index_file();
}

const char* db_index_delete(const char* directory, const char* indexName, const std::set<std::string>& names,
                            const char* itemPrefix) {
    if (!directory || !indexName) return Error_Internal_usage;
    if (const char* e = openIndex(directory, indexName)) return e;
    indexCache& c = *current;
    std::vector<std::string> removed;
    bool skip = true;
    while (getNextEntry(c, skip)) {
        skip = true;
        if (names.count(c.entryName) == 0) continue;
        removed.push_back(c.entryId);
        cutEntry(c);
        skip = false;
    }
    if (removed.empty()) return nullptr;
    if (const char* e = db_write_index_file()) return e;
    // The index no longer names them, so a failure leaves a stray file, never a dangling entry.
    if (!itemPrefix || !*itemPrefix) return nullptr;
    std::string base = directory;
    if (base.empty() || base.back() != '/') base += '/';
    for (const std::string& id : removed) {
        const std::string item = base + itemPrefix + id + "." + DB_data_ext;
        std::string full;
        const char* e = clientPath(item.c_str(), full, UseFile, CacheStagedBackup);
        if (!e) e = db_fcdelete(full.c_str(), CacheStagedBackup);
        if (e) Logger::getLogger().writeLn(Logger::LogMinimal, "Unable to purge index %s (ignored)", e);
    }
    return nullptr;
}

const char* db_index_delete(const char* directory, const char* indexName, const char* name) {
    if (!name) return Error_Internal_usage;
    return db_index_delete(directory, indexName, std::set<std::string>{name}, nullptr);
}

void db_index_set_dirty(const char* prefix) {
    if (!prefix) return;
    const size_t length = std::strlen(prefix);
    for (auto& [path, entry] : cacheEntries())
        if (path.compare(0, length, prefix) == 0) entry->valid = false;
}

const char* db_write_index_file() {
    if (!current) return Error_Internal_usage;
    indexCache& c = *current;
    const std::string base = c.path.substr(0, c.path.size() - 1);
    const std::string copy = base + DB_new_suffix, backup = base + DB_backup_suffix;
    // The current copy is never missing: the old one stays as the backup
    // (a link) until the new one is renamed over it.
    bool ok = write_file(copy.c_str(), c.content) == nullptr;
    ok = ok && unlinkIfThere(backup);
    ok = ok && (::link(c.path.c_str(), backup.c_str()) == 0 || errno == ENOENT);
    ok = ok && sys_unix_rename(copy.c_str(), c.path.c_str()) == 0;
    if (!ok) {
        unlinkIfThere(copy);
        c.valid = false;  // read again: the files hold what they hold
        return Error_Write_failed;
    }
    syncDirectoryOf(c.path);
    c.hasContent = true;
    c.valid = true;
    return nullptr;
}

uint32_t db_index_new_stamp(uint32_t clock) { return setHeaderFlag((clock * 2654435761u) ^ kStampSeed, false, false); }

uint32_t db_index_next_stamp(uint32_t previous, uint32_t time) {
    uint32_t mixed = previous ^ (time + 0x9E3779B9u + (previous << 6) + (previous >> 2));
    return mixed * 2246822519u;
}

uint32_t setHeaderFlag(uint32_t stamp, bool keep, bool set) {
    if (keep) return stamp;
    // The low five bits choose the flag among bits 5 to 31, so setting or
    // clearing it never moves it.
    const uint32_t bit = 1u << (5 + (stamp & 31u) % 27u);
    return set ? stamp | bit : stamp & ~bit;
}

}  // namespace OrvexdProtocol
