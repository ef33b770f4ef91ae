// etc/unzip: restores an archive for orvexd, or reads its comment.
//   unzip server|pre_v8_archive ARCHIVE WORKFILE MESSAGEFILE CONNECTION CONNID PATTERN SIZE
//   unzip pre_v8_comment ARCHIVE COMMENTFILE MESSAGEFILE
// A restore writes below its working directory only: every selected entry is
// checked before anything is written, and one that would leave the target
// (an absolute name, "..", a link, a device) refuses the whole restore. Files
// are written under a fresh name beside their place and renamed into it once
// their CRC checked, with mode 0644 (directories 0755). A failure goes to the
// message file, which this program creates, and to the server's report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "general/runtime/crypto.h"
#include "helpers/common/archive_rules.h"
#include "helpers/common/helper_link.h"
#include "helpers/common/safe_tree.h"

using namespace orvexhelper;

namespace {

const char kUnsupportedFormat[] = "Unsupported archive format";

// One step of the restore plan. index is how libzip finds the data, name serves the messages, and
// path is used for the file system.
struct Entry {
    zip_uint64_t index;
    std::string name;  // as the archive spells it
    std::string path;  // where it goes
    bool directory;
    // A field counts only when its bit is set in stat.valid.
    zip_stat_t stat;
};

// Creates the file (it must not exist yet) with exactly these bytes.
bool writeNewFile(const std::string& path, const std::string& bytes) {
    // O_EXCL makes an existing file a failure, so a caller that wants to replace one must unlink
    // it first, as readComment does.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // close can be the first call to report a failed write, so its result counts too.
    return ::close(fd) == 0 && done == bytes.size();
}

// On success the caller must end the archive with zip_discard. On failure error is set and there
// is nothing to release.
zip_t* openArchive(const std::string& archive, std::string& error) {
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (!za) {
        // Without an archive handle libzip gives only a code; this temporary object turns it into
        // text and must be finished again.
        zip_error_t e;
        zip_error_init_with_code(&e, code);
        error = "Cannot open archive " + archive + ": " + zip_error_strerror(&e);
        zip_error_fini(&e);
    }
    return za;
}

std::string randomSuffix() {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[8];
    randBytes(bytes, sizeof bytes);
    std::string out;
    // sizeof counts the closing null, so the divisor is 36 and the null is never picked.
    for (unsigned char b : bytes) out += letters[b % (sizeof letters - 1)];
    return out;
}

// Writes one file entry into place; an error names what went wrong.
bool restoreFile(zip_t* za, int root, const Entry& entry, std::string& error, uint64_t& done, uint64_t total,
                 HelperLink& link) {
    // Everything below works relative to this descriptor, so renaming a parent directory meanwhile
    // cannot send the file elsewhere.
    int dir = openDirectoryBelow(root, parentOf(entry.path), true);
    if (dir < 0) {
        error = std::strerror(errno);
        return false;
    }
    const std::string base = baseOf(entry.path);
    std::string temporary;
    int fd = -1;
    // Only a name already taken is worth another try; any other error would come back each time.
    for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
        // The longest name is 1 + 200 + 9 + 8 = 218 bytes, below the usual limit of 255. It lies
        // in the target's own directory because a rename cannot cross file systems.
        temporary = "." + base.substr(0, 200) + ".restore-" + randomSuffix();
        fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = std::strerror(errno);
        ::close(dir);
        return false;
    }
    zip_file_t* file = zip_fopen_index(za, entry.index, 0);
    bool ok = file != nullptr;
    if (!ok) error = zip_error_strerror(zip_get_error(za));
    // Called with a null buffer, crc32 returns the starting value.
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t size = 0;
    static char buffer[1 << 16];
    while (ok) {
        zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
        if (n < 0) {
            error = zip_file_strerror(file);
            ok = false;
            break;
        }
        if (n == 0) break;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(n));
        size += static_cast<uint64_t>(n);
        // write may take less than it was given, so the rest of the chunk is offered again. The
        // break leaves only this loop; ok then ends the outer one.
        for (zip_int64_t at = 0; at < n;) {
            ssize_t w = ::write(fd, buffer + at, static_cast<size_t>(n - at));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = std::strerror(errno);
                ok = false;
                break;
            }
            at += w;
        }
        // done runs on over all entries of the restore, so the percentage is that of the whole job
        // and not of this file.
        done += static_cast<uint64_t>(n);
        link.progress(percentOf(done, total));
    }
    if (file) zip_fclose(file);
    // Checked before the rename, so a damaged entry never replaces a file already in place.
    if (ok && (entry.stat.valid & ZIP_STAT_CRC) && crc != entry.stat.crc) {
        error = "CRC error";
        ok = false;
    }
    if (ok && (entry.stat.valid & ZIP_STAT_SIZE) && size != entry.stat.size) {
        error = "wrong length";
        ok = false;
    }
    // The mode given to openat was reduced by the umask; this sets exactly 0644.
    if (ok && ::fchmod(fd, 0644) != 0) {
        error = std::strerror(errno);
        ok = false;
    }
    if (ok && (entry.stat.valid & ZIP_STAT_MTIME)) {
        // UTIME_OMIT leaves the access time alone and only the modification time is taken from the
        // archive. A time that cannot be set does not fail the restore.
        struct timespec times[2] = {{0, UTIME_OMIT}, {entry.stat.mtime, 0}};
        futimens(fd, times);
    }
    // Closes in every case, but a close error is reported only when no earlier one is already in
    // error.
    if (::close(fd) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    // Replaces an existing file of that name in one step, so readers see either the old content or
    // the whole new one.
    if (ok && ::renameat(dir, temporary.c_str(), dir, base.c_str()) != 0) {
        error = std::strerror(errno);
        ok = false;
    }
    // After a failure the file still has its temporary name and is removed under it.
    if (!ok) ::unlinkat(dir, temporary.c_str(), 0);
    ::close(dir);
    return ok;
}

// Works in two passes: the first builds the plan and the byte total, the second writes. An empty
// string means success, and a pattern that selects nothing is a success too.
std::string restore(const std::string& archive, const std::string& pattern, HelperLink& link) {
    std::string error;
    zip_t* za = openArchive(archive, error);
    if (!za) return error;
    Selection selection;
    // "^$" switches exclusion off, and the last argument lets the pattern "all" select everything.
    if (const char* e = selection.init(pattern, "^$", true)) {
        zip_discard(za);
        return e;
    }
    // Every selected entry is checked before a byte is written.
    std::vector<Entry> plan;
    uint64_t total = 0;
    zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        Entry entry;
        entry.index = static_cast<zip_uint64_t>(i);
        // The raw flag gives the name as stored, without conversion to another character set.
        const char* name = zip_get_name(za, entry.index, ZIP_FL_ENC_RAW);
        if (!name || zip_stat_index(za, entry.index, ZIP_FL_ENC_RAW, &entry.stat) != 0) {
            error = "Damaged archive " + archive + ": " + zip_error_strerror(zip_get_error(za)) + "; nothing restored";
            break;
        }
        entry.name = name;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(za, entry.index, 0, &opsys, &attributes);
        std::string reason;
        bool safe = entryTarget(entry.name, opsys, attributes, entry.path, entry.directory, reason);
        // The pattern sees the cleaned path, or the stored name when there is no usable path. A
        // refused entry matters only if selected: with the pattern "doc*" an entry "../x" is
        // passed over and the restore goes on.
        std::string selectable = safe && !entry.path.empty() ? entry.path : entry.name;
        if (!selection.selected(selectable)) continue;
        if (!safe) {
            error = "Archive entry " + entry.name + " refused (" + reason + "); nothing restored";
            break;
        }
        // Directories carry no data to read, so encryption and compression are tested for files
        // only.
        if (!entry.directory && (entry.stat.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
            entry.stat.encryption_method != ZIP_EM_NONE) {
            error = "Archive entry " + entry.name + " is encrypted; nothing restored";
            break;
        }
        // The final 0 asks about decompression. Asking now keeps an unsupported entry from
        // stopping the restore halfway.
        if (!entry.directory && (entry.stat.valid & ZIP_STAT_COMP_METHOD) &&
            !zip_compression_method_supported(static_cast<zip_int32_t>(entry.stat.comp_method), 0)) {
            error = "Archive entry " + entry.name + " uses an unsupported compression method; nothing restored";
            break;
        }
        // Only the base for the progress percentage; an entry of unknown size adds nothing to it.
        if (!entry.directory && (entry.stat.valid & ZIP_STAT_SIZE)) total += entry.stat.size;
        plan.push_back(entry);
    }
    int root = error.empty() ? ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (error.empty() && root < 0) error = std::string("Cannot open the target directory: ") + std::strerror(errno);
    size_t restored = 0;
    uint64_t done = 0;
    for (const Entry& entry : plan) {
        // Also holds back a plan that the first pass left incomplete when it stopped with an
        // error.
        if (!error.empty()) break;
        std::string why;
        bool ok;
        if (entry.directory) {
            // An empty path is the target directory itself, which exists already; dup gives a
            // descriptor that can be closed like the other one.
            int fd = entry.path.empty() ? ::dup(root) : openDirectoryBelow(root, entry.path, true);
            ok = fd >= 0;
            if (!ok) why = std::strerror(errno);
            if (fd >= 0) ::close(fd);
        } else {
            ok = restoreFile(za, root, entry, why, done, total, link);
        }
        if (!ok) {
            // Entries restored before the failure stay in place, so the message says how many, for
            // example "2 of 5 entries restored".
            char counts[64];
            std::snprintf(counts, sizeof counts, "%zu of %zu entries restored", restored, plan.size());
            error = "Cannot restore " + entry.name + ": " + why + "; " + counts;
            break;
        }
        ++restored;
    }
    if (root >= 0) ::close(root);
    zip_discard(za);
    return error;
}

// The comment as the archive holds it, written to the comment file.
std::string readComment(const std::string& archive, const std::string& commentFile) {
    std::string error;
    // Made first, so the server finds it even when only the message explains why it is empty.
    if (!writeNewFile(commentFile, std::string()))
        return "Cannot create comment file " + commentFile + ": " + std::strerror(errno);
    zip_t* za = openArchive(archive, error);
    if (!za) return error;
    int length = 0;
    const char* comment = zip_get_archive_comment(za, &length, ZIP_FL_ENC_RAW);
    // Built with the length because a comment may contain null bytes.
    std::string bytes = comment && length > 0 ? std::string(comment, static_cast<size_t>(length)) : std::string();
    zip_discard(za);
    // The empty file made at the start already is the right result.
    if (bytes.empty()) return std::string();
    if (::unlink(commentFile.c_str()) != 0 || !writeNewFile(commentFile, bytes))
        return "Cannot write comment file " + commentFile + ": " + std::strerror(errno);
    return std::string();
}

void usage() {
    std::fprintf(stderr,
                 "usage: unzip server|pre_v8_archive ARCHIVE WORKFILE MESSAGEFILE CONNECTION CONNID PATTERN SIZE\n"
                 "       unzip pre_v8_comment ARCHIVE COMMENTFILE MESSAGEFILE\n");
}

}  // namespace

int main(int argc, char** argv) {
    HelperLink link;
    // Comes first because it takes descriptor 3, before anything here can open a file under that
    // number.
    link.readAnswer();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pre_v8_comment") {
        if (argc != 5) {
            usage();
            return 2;
        }
        // This mode makes no connection; its outcome is the exit status, with the message file on
        // failure.
        std::string error = readComment(argv[2], argv[3]);
        if (error.empty()) return 0;
        std::fprintf(stderr, "unzip: %s\n", error.c_str());
        writeNewFile(argv[4], error);
        return 1;
    }
    int32_t connId = 0;
    // The count is tested first so that argv[5] and argv[6] exist when they are parsed. Bad
    // arguments exit with 2, a failed run with 1.
    if (argc != 9 || !parseConnectionId(argv[6], connId) || !link.parse(argv[5])) {
        usage();
        return 2;
    }
    // The restore goes on without the server; its outcome then shows only in the message file and
    // the exit status.
    if (const char* e = link.open(connId, "unzip")) std::fprintf(stderr, "unzip: cannot report to the server: %s\n", e);
    std::string error;
    if (mode != "server" && mode != "pre_v8_archive")
        error = kUnsupportedFormat;
    else
        error = restore(argv[2], argv[7], link);
    if (!error.empty()) {
        std::fprintf(stderr, "unzip: %s\n", error.c_str());
        writeNewFile(argv[4], error);
    }
    // Sent after the message file was written, so the file is there when the server learns of the
    // failure. finish also waits for the server to close, so the exit comes last.
    if (link.connected()) link.finish(error.empty(), error, 0, 0);
    return error.empty() ? 0 : 1;
}
