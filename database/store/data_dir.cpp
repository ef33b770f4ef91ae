// The data directory, the server settings file and the exclusive claim.
#include "database/store/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/store/atomic_file.h"
#include "database/store/data_dir_files.h"
#include "database/store/dbfile.h"
#include "database/store/reserved_names.h"
#include "database/store/token_stream.h"
#include "general/net/ipc.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/date.h"
#include "general/runtime/mess.h"
#include "general/runtime/options.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"

namespace OrvexdProtocol {

const char* db_data_dir = nullptr;
const char* db_archive_data_dir = nullptr;
std::map<std::string, std::string> settings;

namespace {

const char kServerData[] = "SERVERDATA";
const char kArchiveLocation[] = "ORVEX_ARCHIVE_LOCATION";
// State files and their guards: the server's own user alone.
const mode_t kStateFileMode = 0600;

// The claim lock: one descriptor of "servdata.lck", open from the first
// claim to exit. Closing any descriptor of that file would drop the lock, so
// it is never opened a second time.
int claimLockFd = -1;

std::string takeString() {
    std::string value;
    if (char* text = get_string_no_string_table()) {
        value = text;
        std::free(text);
    }
    return value;
}

// The string value of the token just opened and its end token; false when
// either cannot be read.
bool takeValue(std::string& value) {
    char* text = get_string_no_string_table();
    if (!text) return false;
    value = text;
    std::free(text);
    return get_token(T_EndToken);
}

// The fields of a claim file, each optional.
struct Claim {
    std::string host = "Unknown";
    int port = 0;
    std::string date = "Unknown";
};

// Reads the claim file; false when it cannot be opened.
bool readClaim(Claim& claim) {
    DBFILE* file = nullptr;
    if (db_fcopen_proc(db_state_path(DB_serv_file).c_str(), SRead, &file, nullptr, CachePlain, false)) return false;
    db_ftoken_init(DB_serv_file, DB_serv_file, DB_serv_file, file, 1, 0);
    if (is_token("ServerHost") && get_token("ServerHost")) {
        claim.host = takeString();
        get_token(T_EndToken);
    }
    if (is_token("ServerPort") && get_token("ServerPort")) {
        int port = 0;
        if (!getInteger(&port)) claim.port = port;
        get_token(T_EndToken);
    }
    if (is_token("Date") && get_token("Date")) {
        claim.date = takeString();
        get_token(T_EndToken);
    }
    token_close();
    return true;
}

const char* refusal(const Claim& claim) {
    return Str_Spr("Database locked by server %d@%s on %s", claim.port, claim.host.c_str(), claim.date.c_str());
}

// Takes the claim lock without waiting. Answers null, or the refusal text
// naming the server that holds it.
const char* takeClaimLock() {
    if (claimLockFd >= 0) return nullptr;
    const std::string path = db_guard_path(DB_serv_file);
    int fd = -1;
    if (const char* error = sys_unix_open_regular(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kStateFileMode, &fd))
        return error;
    sys_unix_own_mode(fd, kStateFileMode);
    int rc;
    do rc = ::lockf(fd, F_TLOCK, 0);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int lockError = errno;
        ::close(fd);
        if (lockError != EACCES && lockError != EAGAIN)
            return sys_full_error_mess(std::strerror(lockError), path.c_str());
        Claim claim;
        readClaim(claim);
        return refusal(claim);
    }
    claimLockFd = fd;
    return nullptr;
}

}  // namespace

std::string db_state_path(const char* stem) {
    return std::string(db_data_dir ? db_data_dir : "") + "/" + stem + "." + DB_data_ext + DB_current_suffix;
}

std::string db_guard_path(const char* stem) {
    return std::string(db_data_dir ? db_data_dir : "") + "/" + stem + "." + DB_lock_ext;
}

StateFileGuard::~StateFileGuard() {
    if (fd_ >= 0) sys_unix_unlock_file(fd_);
}

const char* StateFileGuard::take(const char* stem) { return sys_unix_lock_file(db_guard_path(stem).c_str(), &fd_); }

const char* db_open_state_file(const char* stem, bool read, DBFILE** out, bool* missing) {
    *missing = false;
    const std::string path = db_state_path(stem);
    const char* error = db_fcopen_proc(path.c_str(), read ? SRead : SWrite, out, nullptr, CachePlain, false);
    if (error && read) {
        struct stat st;
        *missing = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    }
    return error;
}

const char* db_write_state_file(const char* stem, const std::function<void()>& writeTokens, const char* word1,
                                const char* word2) {
    const std::string path = db_state_path(stem);
    return db_replace_file(path.c_str(), [&](const char* tmpPath) -> const char* {
        // The new content is the owner's alone from its first byte, whatever the umask.
        int fd = -1;
        if (const char* error = sys_unix_open_regular(tmpPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                                      kStateFileMode, &fd))
            return error;
        sys_unix_own_mode(fd, kStateFileMode);
        FILE* stream = fdopen(fd, SWrite);
        if (!stream) {
            const char* error = sys_full_error_mess(std::strerror(errno), tmpPath);
            ::close(fd);
            return error;
        }
        DBFILE* file = new DBFILE(SWrite, stream, tmpPath);
        db_ftoken_init(word1, word2, stem, file, 0, 0);
        writeTokens();
        return token_close();
    });
}

void db_initialise(const char*, const char*) {
    char* dir = getEnvLiteral(kServerData, 0);
    if (!dir) Mess_ReportNLS(nullptr, SEV_FATAL, "Server data directory '%s' not set", __FILE__, __LINE__, kServerData);
    db_data_dir = dir;
    struct stat st;
    if (::stat(dir, &st) != 0)
        Mess_ReportNLS(nullptr, SEV_FATAL, "Directory '%s' specified by %s does not exist", __FILE__, __LINE__, dir,
                       kServerData);
    if (!S_ISDIR(st.st_mode))
        Mess_ReportNLS(nullptr, SEV_FATAL,
                       "ORVEX is unable to start because it cannot find\nthe directory '%s'\nthatwas specified for %s",
                       __FILE__, __LINE__, dir, kServerData);
    if (!db_archive_data_dir) db_archive_data_dir = getEnvLiteral(kArchiveLocation, 0);

    // Claimed before the settings are read, so a refused server has touched nothing.
    if (const char* refused = takeClaimLock()) {
        Mess_ReportNLS(nullptr, SEV_ERROR, "Error getting exclusive lock on data: %s", __FILE__, __LINE__, refused);
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "%s", refused);
        Die(3, false);
    }
    // No other server writes here now: a temporary left is from a write cut short.
    db_remove_state_temporaries();
    if (const char* error = db_readSettings())
        Mess_ReportNLS(nullptr, SEV_FATAL, "Unable to read the server settings file '%s': %s", __FILE__, __LINE__,
                       db_state_path(DB_settings_file).c_str(), error);
}

const char* db_readSettings() {
    StateFileGuard guard;
    if (const char* error = guard.take(DB_settings_file)) return error;
    DBFILE* file = nullptr;
    bool missing = false;
    if (const char* error = db_open_state_file(DB_settings_file, true, &file, &missing))
        return missing ? nullptr : error;

    db_ftoken_init(nullptr, nullptr, DB_settings_file, file, 1, 0);
    // A name or value that cannot be read, or a name that ends the input,
    // is a damaged file: taking it as "" or as the end would let the server
    // run on a wrong map and later save that over the file.
    const char* damaged = nullptr;
    for (;;) {
        while (!got_eof() && !is_token("OptionName")) skip_token();
        if (got_eof() || !get_token("OptionName")) break;
        std::string name;
        if (!takeValue(name)) {
            damaged = Error_Unable_to_read_token_data;
            break;
        }
        if (!is_token("OptionVal")) {
            if (got_eof()) damaged = Error_Unable_to_read_token_data;
            break;
        }
        std::string value;
        if (!get_token("OptionVal") || !takeValue(value)) {
            damaged = Error_Unable_to_read_token_data;
            break;
        }
        if (token_read_failed()) break;
        settings[name] = value;
    }
    const char* error = token_close();
    // The reader's own finding names the damage better than the stream's.
    return damaged ? damaged : error;
}

const char* db_saveSettings() {
    StateFileGuard guard;
    if (const char* error = guard.take(DB_settings_file)) return error;
    return db_write_state_file(DB_settings_file, [] {
        for (const auto& entry : settings) {
            put_token_string(0, "OptionName", entry.first.c_str());
            put_token_string(0, "OptionVal", entry.second.c_str());
            end_line();
        }
    });
}

const char* db_exclusive_attempt(const char* host, int port) {
    if (const char* refused = takeClaimLock()) return refused;
    Claim claim;
    if (!readClaim(claim)) return db_exclusive_write(host, port);
    const char* result = refusal(claim);
    // A claim left by this same configuration, with nothing answering there, is stale.
    if (claim.port == port && host && claim.host == host && !anotherServerRunningAt(host, port))
        result = db_exclusive_write(host, port);
    return result;
}

const char* db_exclusive_write(const char* host, int port) {
    date today;
    date_today(&today);
    char dateText[DATE_TEXT_SIZE];
    datetostr(dateText, &today);
    return db_write_state_file(
        DB_serv_file,
        [&] {
            put_token_string(1, "ServerHost", host ? host : "");
            end_line();
            put_token_integer(1, "ServerPort", port);
            end_line();
            put_token_string(1, "Date", dateText);
            end_line();
        },
        DB_serv_file, DB_serv_file);
}

const char* db_exclusive_quit() { return sys_unix_delete_file(db_state_path(DB_serv_file).c_str(), 0); }

bool anotherServerRunningAt(const char* host, int port) {
    if (!host || port <= 0 || port > 65535) return false;
    char* address = ipcAddr(host);
    IPC* ipc = nullptr;
    const char* error = ipcClientSocket(nullptr, uint16_t(port), address ? address : host, &ipc);
    if (address) Str_Delete_Ex(nullptr, address);
    if (error || !ipc) return false;
    ipcDelete(ipc);
    return true;
}

bool db_emptyDatabase() {
    std::string hierarchy = std::string(db_data_dir ? db_data_dir : "") + "/" + DB_hierarchy_file;
    struct stat st;
    return !(::stat(hierarchy.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

}  // namespace OrvexdProtocol
