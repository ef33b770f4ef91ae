/*
 * Prepares what an archive or restore helper is given and manages the small files exchanged around
 * its run. The work directory path and a name counter are the shared state:
 * db_archive_workdir_create must succeed before db_archive_workfile_name can hand out names, and
 * removal clears the path so that a new directory can be made. A name is only reserved by chance
 * until db_archive_workfile_write creates the file exclusively; the two read functions then open
 * it through one common check for a regular file. Pattern translation, the connection argument and
 * the creation of restore directories do not depend on that state.
 */
#include "database/store/archive_front.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "database/protocol/handshake.h"
#include "database/store/name_index.h"
#include "general/runtime/crypto.h"
#include "general/runtime/exception.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"

namespace OrvexdProtocol {

namespace {

const char kNoTemporaryFile[] = "unable to get a temporary file";
const size_t kConnectionArgumentBuffer = 1000;
const size_t kWorkFileLimit = 64 * 1024;

std::string workDir;
unsigned workFileCounter = 0;

// Characters of an extended regular expression that stand for more than themselves.
bool expressionSpecial(char c) { return std::strchr("^$|()[]{}+\\", c) != nullptr && c != '\0'; }

// The three wildcard characters are handled before the general escape: "a?.t*" becomes "a.\.t.*".
std::string translatePiece(const std::string& piece) {
    std::string out;
    for (char c : piece) {
        if (c == '.')
            out += "\\.";
        else if (c == '*')
            out += ".*";
        else if (c == '?')
            out += '.';
        else if (expressionSpecial(c))
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out;
}

// n must not exceed 16, the size of the byte buffer. The remainder is taken by 62, which leaves
// out the terminating null of the letter table.
std::string randomLetters(size_t n) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[16];
    randBytes(bytes, static_cast<int>(n));
    std::string out;
    for (size_t i = 0; i < n; ++i) out += letters[bytes[i] % (sizeof letters - 1)];
    return out;
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat sees a dangling link as an existing entry. Errors other than ENOENT also count as
    // existing, so a name that cannot be checked is not handed out.
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

int openWorkFile(const std::string& path, int flags) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A regular file of the work directory opened for reading, or -1.
int openForReading(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the fstat check
    // below then turns it away. Checking the open descriptor rather than the path means the file
    // tested is the file read.
    int fd = openWorkFile(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string replaceStr(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    // Starting again at 0 also catches matches formed by a replacement: with "ab" to "b", "aab"
    // becomes "ab" and then "b". The loop ends only if to does not itself contain from.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, from.size(), to);
    return text;
}

std::string db_archive_expression(const char* patterns) {
    if (!patterns || !*patterns) return std::string();
    std::string all = patterns, expression;
    size_t start = 0;
    for (;;) {
        size_t blank = all.find(' ', start);
        std::string piece = all.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
        slasher(piece);
        bool prefix = piece.find("/*.*") != std::string::npos;
        if (prefix) piece = replaceStr(piece, "/*.*", "");
        std::string translated = translatePiece(piece);
        if (!expression.empty()) expression += '|';
        if (prefix)
            expression += "^" + translated;
        else if (piece.find('/') == std::string::npos)
            expression += "^" + translated + "$|/" + translated + "$";
        else
            expression += "^" + translated + "$";
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    return expression;
}

const char* TempFileName(const char* directory, const char* prefix, bool useSystemDirectory) {
    std::string dir = useSystemDirectory || !directory || !*directory ? "/tmp" : directory;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string stem = dir + "/" + (prefix && *prefix ? prefix : "ORVEX");
    // Gives up after 100 taken names and returns null, so callers have to test the result.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem + randomLetters(6);
        if (!exists(name)) return Str_Save_Ex(nullptr, name.c_str());
    }
    return nullptr;
}

const char* TempFileNameSafe(const char* directory, const char* prefix, char* buffer, size_t size,
                             bool useSystemDirectory) {
    const char* name = TempFileName(directory, prefix, useSystemDirectory);
    // A length equal to size is refused too, as the terminating null needs a byte.
    if (!name || !buffer || std::strlen(name) >= size) {
        Str_Delete_Ex(nullptr, name);
        return kNoTemporaryFile;
    }
    std::strcpy(buffer, name);
    // The caller keeps the copy in the buffer, so the interned string is released here.
    Str_Delete_Ex(nullptr, name);
    return nullptr;
}

const char* FormatCpioPortNoAndSslArgs(bool challenge, bool oldFormatRestore, uint16_t port, const std::string& keyring,
                                       const std::string& stash, const std::string& label, std::string& out) {
    if (!challenge) {
        out = std::to_string(port);
        return nullptr;
    }
    if (oldFormatRestore) {
        out = "0";
        return nullptr;
    }
    // The argument is built in a local buffer and assigned to out only at the end, so a failure
    // leaves out unchanged.
    char buffer[kConnectionArgumentBuffer];
    size_t used = 0;
    try {
        for (const std::string* part : {&keyring, &stash, &label}) {
            used += hexEncode(reinterpret_cast<const unsigned char*>(part->data()), static_cast<unsigned>(part->size()),
                              buffer + used, static_cast<unsigned>(sizeof buffer - used));
            // Makes sure that the comma still fits after the encoded part.
            if (used + 1 >= sizeof buffer) throw OrvexException("hexEncode(%u,%u) buffer too small");
            buffer[used++] = ',';
        }
    } catch (const OrvexException& e) {
        // Static because the returned pointer must outlive the call; the next failure of this kind
        // overwrites the text.
        static std::string text;
        text = e.what(false);
        return text.c_str();
    }
    // The loop has already ended the third part with a comma, so this second one makes the empty
    // fourth part. With three empty texts and port 1500 the result is ",,,,1500".
    std::string tail = "," + std::to_string(port);
    if (used + tail.size() >= sizeof buffer) return "hexEncode buffer too small";
    out.assign(buffer, used);
    out += tail;
    return nullptr;
}

const char* db_archive_workdir_create() {
    // A repeated call keeps the existing directory and reports success.
    if (!workDir.empty()) return nullptr;
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp");
    while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
    pattern += "/orvexd-work.XXXXXX";
    // mkdtemp overwrites the X characters in place, so it works on a copy and pattern stays intact
    // for the error text.
    std::string buffer = pattern;
    if (!mkdtemp(&buffer[0])) return sys_full_error_mess(std::strerror(errno), pattern.c_str());
    workDir = buffer;
    return nullptr;
}

void db_archive_workdir_remove() {
    if (workDir.empty()) return;
    sys_unix_dir_delete(workDir.c_str());
    // Clearing the path makes later requests for a work-file name fail instead of pointing into a
    // deleted directory.
    workDir.clear();
}

const char* db_archive_workdir() { return workDir.empty() ? nullptr : workDir.c_str(); }

const char* db_archive_workfile_name(const char* prefix, std::string& out) {
    if (workDir.empty()) return kNoTemporaryFile;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name =
            workDir + "/" + (prefix ? prefix : "w") + std::to_string(++workFileCounter) + "." + randomLetters(6);
        if (!exists(name)) {
            out = name;
            return nullptr;
        }
    }
    return kNoTemporaryFile;
}

const char* db_archive_workfile_write(const std::string& path, const char* bytes, size_t length) {
    // O_EXCL makes an existing entry an error, and that path returns before the unlink, so a file
    // made by someone else is not deleted.
    int fd = openWorkFile(path, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0) return sys_full_error_mess(std::strerror(errno), path.c_str());
    bool ok = length == 0 || sys_unix_write(fd, bytes, length) == static_cast<ssize_t>(length);
    // Saved before close, which may change errno. A failing close counts as a failed write as
    // well, because some write errors are reported only then.
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return nullptr;
    ::unlink(path.c_str());
    return sys_full_error_mess(std::strerror(err), path.c_str());
}

std::string db_archive_workfile_read(const std::string& path) {
    int fd = openForReading(path);
    if (fd < 0) return std::string();
    std::string text;
    char chunk[8192];
    while (text.size() < kWorkFileLimit) {
        // The request shrinks near the limit, so the text stops at exactly 65536 bytes and the
        // rest of a longer file is ignored.
        ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, kWorkFileLimit - text.size()));
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the loop just as the end of the file does, and what was read so far is
        // returned.
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

bool db_archive_first_line(const std::string& path, std::string& line) {
    line.clear();
    int fd = openForReading(path);
    if (fd < 0) return false;
    char chunk[1000];
    size_t got = 0;
    // A read may return less than asked for, so the loop continues until a line end, 999 bytes or
    // the end of the file.
    while (got < 999) {
        ssize_t n = ::read(fd, chunk + got, 999 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (std::memchr(chunk, '\n', got)) break;
    }
    ::close(fd);
    const char* end = static_cast<const char*>(std::memchr(chunk, '\n', got));
    // The + 1 keeps the line end: "abc\ndef" gives the four characters "abc\n". An empty file
    // gives an empty line and still returns true.
    line.assign(chunk, end ? static_cast<size_t>(end - chunk) + 1 : got);
    return true;
}

void db_archive_workfile_delete(const std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
}

const char* db_make_directory_below(const std::string& base, const std::string& directory) {
    // The slash check stops "/data2" from passing as a path inside "/data". Indexing is in range,
    // since a path that starts with base but differs from it must be longer. The base itself is
    // allowed and creates nothing.
    if (directory != base && (directory.compare(0, base.size(), base) != 0 || directory[base.size()] != '/'))
        return sys_full_error_mess("not inside the data directory", directory.c_str());
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sys_full_error_mess(std::strerror(errno), base.c_str());
    std::string rest = directory.substr(base.size());
    size_t start = 0;
    const char* error = nullptr;
    while (!error && start < rest.size()) {
        size_t slash = rest.find('/', start);
        std::string name = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        start = slash == std::string::npos ? rest.size() : slash + 1;
        // The rest begins with a slash, so "/a/b" first yields an empty name, then "a" and "b".
        if (name.empty()) continue;
        // An existing entry is accepted whatever its kind; the openat below then fails if it is a
        // link or not a directory.
        if (mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
            error = sys_full_error_mess(std::strerror(errno), directory.c_str());
            break;
        }
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) error = sys_full_error_mess(std::strerror(errno), directory.c_str());
        ::close(fd);
        // Each step works relative to the directory just opened, so parents already passed are not
        // looked up by path again. After a failed open this is -1, which the final close tests
        // for.
        fd = next;
    }
    if (fd >= 0) ::close(fd);
    return error;
}

void db_restore_mark_indexes(const char* directory) {
    if (!directory) return;
    std::string prefix = directory;
    // An empty directory text becomes "/", and a trailing slash already present is not doubled.
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    db_index_set_dirty(prefix.c_str());
}

}  // namespace OrvexdProtocol
