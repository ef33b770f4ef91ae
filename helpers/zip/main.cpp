// etc/zip: archives the files below its working directory for orvexd.
//   zip server ARCHIVE PATTERNS COMMENTFILE CONNECTION CONNID EXPRESSION
// Regular files the zip patterns select ("*": all) go in, less those whose
// "/" + relative path the expression matches; empty directories go in as
// directory entries; links and special files never. The comment file's
// bytes become the archive comment as they are. Progress and the end are
// reported to the server; the archive is written whole or not at all.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "helpers/common/archive_rules.h"
#include "helpers/common/helper_link.h"
#include "helpers/common/safe_tree.h"

using namespace orvexhelper;

namespace {

// The comment length in a zip's end record is a 16-bit field, so 65535 bytes is the most it can
// state; the cast to zip_uint16_t in makeArchive relies on this bound.
const size_t kMaxComment = 65535;
const int kCompressionLevel = 6;

struct Item {
    std::string path;  // relative to the working directory
    bool directory;
    uint64_t size;
    time_t mtime;
};

// Shared by the whole recursion: makeArchive sets selection and skip beforehand, walkDirectory
// appends to items, and fail() leaves its message in error.
struct Walk {
    const Selection* selection;
    std::string skip;  // the archive itself, when it lies below
    std::vector<Item> items;
    uint64_t total = 0;
    std::string error;
};

// Returns false so that a caller can record the error and leave in one statement. An empty path is
// the root of the walk and is shown as ".".
bool fail(Walk& walk, const std::string& what, const std::string& path) {
    walk.error = what + " " + (path.empty() ? "." : path) + ": " + std::strerror(errno);
    return false;
}

// Below dir (open, taken over) at relative path prefix; false on an error.
bool walkDirectory(Walk& walk, int dir, const std::string& prefix) {
    DIR* stream = fdopendir(dir);
    if (!stream) {
        ::close(dir);
        return fail(walk, "Cannot read directory", prefix);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // the two apart.
    errno = 0;
    while (struct dirent* entry = readdir(stream))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    if (errno != 0) {
        closedir(stream);
        return fail(walk, "Cannot read directory", prefix);
    }
    // Sorting makes the entry order depend on the names, not on the order the file system returns
    // them.
    std::sort(names.begin(), names.end());
    // This descriptor belongs to the stream, so the stream stays open until the loop is done; a
    // recursion holds one open directory per level.
    int fd = dirfd(stream);
    for (const std::string& name : names) {
        std::string path = prefix.empty() ? name : prefix + "/" + name;
        struct stat st;
        // Without following links, a symbolic link shows up as a link here, matches neither branch
        // below and is left out.
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            closedir(stream);
            return fail(walk, "Cannot read", path);
        }
        if (S_ISREG(st.st_mode)) {
            if (path == walk.skip || !walk.selection->selected(path)) continue;
            walk.items.push_back({path, false, static_cast<uint64_t>(st.st_size), st.st_mtime});
            walk.total += static_cast<uint64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW covers a directory replaced by a link since the fstatat: the open then
            // fails and ends the walk with an error.
            int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                closedir(stream);
                return fail(walk, "Cannot read directory", path);
            }
            size_t before = walk.items.size();
            if (!walkDirectory(walk, sub, path)) {
                closedir(stream);
                return false;
            }
            // Empty means that nothing below was added, so a directory holding only links or
            // unselected files counts too. For a/b with nothing in b, the entry for a/b makes a
            // itself non-empty, and a gets none.
            bool empty = walk.items.size() == before;
            if (empty && walk.selection->selected(path)) walk.items.push_back({path, true, 0, st.st_mtime});
        }
    }
    closedir(stream);
    return true;
}

// A file entry's bytes, opened only when libzip writes it, below the root
// and never through a link.
struct FileSource {
    // Borrowed from makeArchive, which must keep it open until zip_close has read the files.
    int root = -1;
    // Points into Walk::items, so that vector must not change while sources exist.
    const Item* item = nullptr;
    int fd = -1;
    zip_error_t error;
};

// libzip drives this by command: STAT can come without an open, OPEN, READ and CLOSE go together,
// and FREE ends the state's life. A failing command stores its reason in s->error, which libzip
// fetches with ZIP_SOURCE_ERROR.
zip_int64_t fileSource(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    FileSource* s = static_cast<FileSource*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        s->fd = openFileBelow(s->root, s->item->path);
        if (s->fd < 0) {
            zip_error_set(&s->error, ZIP_ER_OPEN, errno);
            return -1;
        }
        return 0;
    case ZIP_SOURCE_READ: {
        ssize_t n;
        do n = ::read(s->fd, data, length);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            zip_error_set(&s->error, ZIP_ER_READ, errno);
            return -1;
        }
        // Zero is the end of the file; a short read is fine, as libzip asks again.
        return n;
    }
    case ZIP_SOURCE_CLOSE:
        if (s->fd >= 0) ::close(s->fd);
        s->fd = -1;
        return 0;
    case ZIP_SOURCE_STAT: {
        // As the walk found it, so the file is opened only to be read.
        zip_stat_t* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = s->item->size;
        st->mtime = s->item->mtime;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, length);
    case ZIP_SOURCE_FREE:
        // Covers a source that is freed while still open; CLOSE resets fd to -1, so nothing is
        // closed twice.
        if (s->fd >= 0) ::close(s->fd);
        zip_error_fini(&s->error);
        delete s;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // The -1 ends the argument list. Seeking is not offered, so libzip reads the file as a
        // forward stream.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

void reportProgress(zip_t*, double done, void* link) {
    // libzip passes a fraction from 0.0 to 1.0; the cast cuts off the rest, so 0.378 is reported
    // as 37.
    static_cast<HelperLink*>(link)->progress(static_cast<int32_t>(done * 100.0));
}

bool readComment(const std::string& path, std::string& comment, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = "Cannot read comment file " + path + ": " + std::strerror(errno);
        return false;
    }
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = "Cannot read comment file " + path + ": " + std::strerror(errno);
        if (n <= 0) break;
        comment.append(chunk, static_cast<size_t>(n));
        // Stops once the limit is passed rather than reading a huge file to its end. With full
        // chunks, the eighth brings the size to 65536 and the comment is refused below.
        if (comment.size() > kMaxComment) break;
    }
    ::close(fd);
    if (!error.empty()) return false;
    if (comment.size() > kMaxComment) {
        error = "Archive comment too long: more than 65535 bytes";
        return false;
    }
    return true;
}

// The text comes from the archive's own error state, so it must be taken before zip_discard frees
// the archive.
std::string zipText(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

// Returns an empty string on success, else the message for the server. The comment file and the
// patterns are checked before the walk, and the walk is finished before libzip is involved.
std::string makeArchive(const std::string& archive, const std::string& patterns, const std::string& commentFile,
                        const std::string& expression, HelperLink& link) {
    std::string comment, error;
    if (!readComment(commentFile, comment, error)) return error;
    Selection selection;
    if (const char* e = selection.init(patterns, expression, false)) return e;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return std::string("Cannot get current working directory: ") + std::strerror(errno);
    Walk walk;
    walk.selection = &selection;
    std::string here = std::string(cwd) + "/";
    // With /srv/data as working directory, /srv/data/out/a.zip gives "out/a.zip", the form the
    // walk builds its paths in. Otherwise skip stays empty, which equals no walked path.
    if (archive.compare(0, here.size(), here) == 0) walk.skip = archive.substr(here.size());
    int root = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return std::string("Cannot read directory .: ") + std::strerror(errno);
    // walkDirectory closes the descriptor it is given, while root is still needed to open the
    // files later.
    int top = ::dup(root);
    if (top < 0 || !walkDirectory(walk, top, std::string())) {
        ::close(root);
        return walk.error.empty() ? std::string("Cannot read directory .") : walk.error;
    }
    // libzip writes no file for an archive without entries, so this case is handled apart.
    if (walk.items.empty()) {
        ::close(root);
        const char* e = writeEmptyArchive(archive, comment);
        return e ? e : std::string();
    }
    int code = 0;
    // ZIP_EXCL refuses an existing file. The archive reaches the disk only in zip_close, so
    // discarding before that leaves nothing behind.
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (!za) {
        zip_error_t e;
        zip_error_init_with_code(&e, code);
        error = "Cannot create archive " + archive + ": " + zip_error_strerror(&e);
        zip_error_fini(&e);
        ::close(root);
        return error;
    }
    for (const Item& item : walk.items) {
        zip_int64_t index;
        if (item.directory) {
            index = zip_dir_add(za, item.path.c_str(), ZIP_FL_ENC_GUESS);
        } else {
            FileSource* state = new FileSource;
            state->root = root;
            state->item = &item;
            zip_error_init(&state->error);
            zip_source_t* source = zip_source_function(za, fileSource, state);
            if (!source) {
                // No source took over the state, so it is released by hand here.
                zip_error_fini(&state->error);
                delete state;
                error = "Cannot add " + item.path + ": " + zipText(za);
                break;
            }
            index = zip_file_add(za, item.path.c_str(), source, ZIP_FL_ENC_GUESS);
            // zip_file_add owns the source only on success. Freeing it after a failure sends
            // ZIP_SOURCE_FREE, which deletes the state as well.
            if (index < 0) zip_source_free(source);
        }
        if (index < 0) {
            error = "Cannot add " + item.path + ": " + zipText(za);
            break;
        }
        // Modes are fixed, not taken from the file. Unix attributes sit in the upper 16 bits: a
        // file's 0100644 is 0x81A4 and becomes 0x81A40000.
        mode_t mode = item.directory ? (S_IFDIR | 0755) : (S_IFREG | 0644);
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(mode) << 16);
        if (!item.directory)
            zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kCompressionLevel);
    }
    // libzip takes only UTF-8 comments; other bytes go into the end record
    // once it has written the archive.
    bool rawComment = false;
    if (error.empty() && !comment.empty() &&
        zip_set_archive_comment(za, comment.data(), static_cast<zip_uint16_t>(comment.size())) != 0) {
        rawComment = true;
        zip_error_clear(za);
    }
    if (!error.empty()) {
        zip_discard(za);
        ::close(root);
        return error;
    }
    zip_register_progress_callback_with_state(za, 0.01, reportProgress, nullptr, &link);
    // The files are read and compressed during this call, so root, walk.items and link must still
    // be alive. On failure the archive handle stays valid and has to be discarded.
    if (zip_close(za) != 0) {
        error = "Cannot write archive " + archive + ": " + zipText(za);
        zip_discard(za);
        ::close(root);
        return error;
    }
    ::close(root);
    if (rawComment) {
        if (const char* e = writeRawComment(archive, comment)) {
            ::unlink(archive.c_str());
            return e;
        }
    }
    return std::string();
}

}  // namespace

int main(int argc, char** argv) {
    // Every entry's compressor takes and frees the same large blocks: keep them.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    HelperLink link;
    link.readAnswer();
    int32_t connId = 0;
    // The argument count is tested first, so argv is indexed only when all seven arguments are
    // there.
    if (argc != 8 || std::strcmp(argv[1], "server") != 0 || !parseConnectionId(argv[6], connId) ||
        !link.parse(argv[5])) {
        std::fprintf(stderr, "usage: zip server ARCHIVE PATTERNS COMMENTFILE CONNECTION CONNID EXPRESSION\n");
        return 2;
    }
    // A failed connection is only logged: the archive is still made, and the exit code tells the
    // result.
    if (const char* e = link.open(connId, "zip")) std::fprintf(stderr, "zip: cannot report to the server: %s\n", e);
    const std::string archive = argv[2];
    std::string error = makeArchive(archive, argv[3], argv[4], argv[7], link);
    struct stat st;
    int64_t length = error.empty() && ::stat(archive.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    if (!error.empty()) std::fprintf(stderr, "zip: %s\n", error.c_str());
    if (link.connected()) link.finish(error.empty(), error, length, 0);
    return error.empty() ? 0 : 1;
}
