/*
 * Matches names against patterns, turns stored entry names into relative restore paths, and edits
 * a zip end record with plain file writes. A Selection is set up by init and then asked through
 * selected; entryTarget needs no state and answers from its arguments alone. The two writers
 * return null or a text kept in a static string of their own, so that text lasts until the same
 * function fails again.
 */
#include "helpers/common/archive_rules.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvexhelper {

namespace {

// put32 stores this low byte first, so the file shows the bytes 50 4b 05 06.
const uint32_t kEndRecordSignature = 0x06054b50;
// Length of the record without its comment; the comment length sits in the last two bytes, offsets
// 20 and 21.
const size_t kEndRecordSize = 22;
const uint8_t kUnixMade = 3;

// Low byte first whatever the host's byte order. Bits above the lower 16 are dropped, which lets
// put32 pass its whole value for the low half.
void put16(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

void put32(unsigned char* at, uint32_t value) {
    put16(at, value);
    put16(at + 2, value >> 16);
}

uint32_t get32(const unsigned char* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// Uses explicit offsets, so the file position plays no part. A short write continues where it
// stopped, and length 0 succeeds without a system call.
bool writeAll(int fd, const void* bytes, size_t length, off_t at) {
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        ssize_t n = ::pwrite(fd, p, length, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

std::string systemText(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

// expression_ holds a compiled expression only once excluding_ is set; after a failed regcomp
// there is nothing to free.
Selection::~Selection() {
    if (excluding_) regfree(&expression_);
}

const char* Selection::init(const std::string& patterns, const std::string& expression, bool allWord) {
    size_t start = 0;
    // Repeated, leading or trailing blanks give empty pieces, which are dropped: "a  b" leaves "a"
    // and "b".
    while (start <= patterns.size()) {
        size_t blank = patterns.find(' ', start);
        std::string piece = patterns.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
        if (!piece.empty()) patterns_.push_back(piece);
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    // "all" counts only as the whole text; in "all *.c" it is an ordinary glob. A pattern text of
    // blanks alone also selects everything.
    everything_ = patterns_.empty() || (allWord && patterns == "all");
    // The tested text begins with "/", so "^$" could match nothing and need not be compiled.
    if (!expression.empty() && expression != "^$") {
        int rc = regcomp(&expression_, expression.c_str(), REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char text[256];
            regerror(rc, &expression_, text, sizeof text);
            // Kept in the member so that the returned pointer stays valid after init returns.
            error_ = std::string("Invalid selection expression: ") + text;
            return error_.c_str();
        }
        excluding_ = true;
    }
    return nullptr;
}

bool Selection::selected(const std::string& path) const {
    // Exclusion comes first and so beats everything_ too. The added "/" lets "/tmp/" match a
    // top-level directory: "tmp/a" is tested as "/tmp/a".
    if (excluding_ && regexec(&expression_, ("/" + path).c_str(), 0, nullptr, 0) == 0) return false;
    if (everything_) return true;
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    for (const std::string& pattern : patterns_)
        if (fnmatch(pattern.c_str(), path.c_str(), 0) == 0 || fnmatch(pattern.c_str(), base.c_str(), 0) == 0)
            return true;
    return false;
}

// The name "a\.\b//c/" gives path "a/b/c" with directory true. On a refusal path may hold only the
// components gathered so far, so callers must not use it then.
bool entryTarget(const std::string& name, uint8_t opsys, uint32_t attributes, std::string& path, bool& directory,
                 std::string& reason) {
    std::string text = name;
    for (char& c : text)
        if (c == '\\') c = '/';
    path.clear();
    directory = !text.empty() && text.back() == '/';
    // Tested after the backslashes were turned, so "\etc" is refused like "/etc".
    if (!text.empty() && text[0] == '/') {
        reason = "absolute name";
        return false;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t slash = text.find('/', start);
        std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        start = slash == std::string::npos ? text.size() : slash + 1;
        if (part.empty() || part == ".") continue;
        // Refused even where the result would stay inside, as in "a/../b".
        if (part == "..") {
            reason = "parent directory in its name";
            return false;
        }
        if (!path.empty()) path += '/';
        path += part;
    }
    // With attributes 0x81A40000 the upper half is 0x81A4, octal 100644, a regular file. Type 0
    // means none was recorded, and then the trailing "/" alone decides.
    if (opsys == kUnixMade) {
        mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
        if (type == S_IFLNK) {
            reason = "symbolic link";
            return false;
        }
        if (type == S_IFDIR) directory = true;
        if (type != 0 && type != S_IFREG && type != S_IFDIR) {
            reason = "not a regular file";
            return false;
        }
    }
    // A directory may have an empty path: "./" stands for the target directory itself.
    if (path.empty() && !directory) {
        reason = "empty name";
        return false;
    }
    return true;
}

const char* writeRawComment(const std::string& archive, const std::string& comment) {
    static std::string error;
    int fd = ::open(archive.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = systemText("Cannot open archive", archive);
        return error.c_str();
    }
    struct stat st;
    unsigned char record[kEndRecordSize];
    // The size test comes first so that the read offset cannot be negative. The record must be the
    // last 22 bytes and give a comment length of zero.
    bool ok = ::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= kEndRecordSize &&
              ::pread(fd, record, sizeof record, st.st_size - off_t(kEndRecordSize)) == off_t(kEndRecordSize) &&
              get32(record) == kEndRecordSignature && record[20] == 0 && record[21] == 0;
    if (!ok) {
        ::close(fd);
        error = "Cannot write the comment of " + archive + ": no end record where it belongs";
        return error.c_str();
    }
    unsigned char length[2];
    put16(length, static_cast<uint32_t>(comment.size()));
    // The comment is appended before its length is set, so a failed append leaves the record still
    // saying there is none. st_size is the size before the append, which puts the length field at
    // st_size - 2.
    ok = writeAll(fd, comment.data(), comment.size(), st.st_size) && writeAll(fd, length, 2, st.st_size - 2);
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        error = systemText("Cannot write the comment of", archive);
        return error.c_str();
    }
    return nullptr;
}

const char* writeEmptyArchive(const std::string& archive, const std::string& comment) {
    static std::string error;
    // O_EXCL also means that the unlink after a failed write removes only a file made by this
    // call.
    int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = systemText("Cannot create archive", archive);
        return error.c_str();
    }
    unsigned char record[kEndRecordSize] = {};
    // With no entries the archive is just this record, and all its counts, sizes and offsets stay
    // zero.
    put32(record, kEndRecordSignature);
    put16(record + 20, static_cast<uint32_t>(comment.size()));
    bool ok = writeAll(fd, record, sizeof record, 0) && writeAll(fd, comment.data(), comment.size(), kEndRecordSize);
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        error = systemText("Cannot write archive", archive);
        ::unlink(archive.c_str());
        return error.c_str();
    }
    return nullptr;
}

}  // namespace orvexhelper
