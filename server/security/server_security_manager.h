// Server security: the process-wide manager through which the server asks an
// outside security service to identify users and to allow file opens, locks,
// relational commands and archiving. A check answers true (go on), false with
// err set (denied), or false with err untouched (parked or refused); err is
// only ever set on a denial, so callers clear it first. Main thread only.
// Until the security service is reachable server security is off: every check
// allows, err is never touched and no name is ever redirected to a backup.
#pragma once

#include <string>

#include "database/store/dbfile.h"  // cachePolicy
#include "server/security/server_security_cache_timed.h"

namespace OrvexdProtocol {
class Process;
}  // namespace OrvexdProtocol

namespace relationaldb {
class Command;
}  // namespace relationaldb

namespace ServerSecurity {

// The outcome of a check.
enum CheckResult { CheckDenied = 0, CheckAllowed = 1, CheckPending = 2 };

// Queue of the security service's answers, filled by the messaging threads.
class ServerSecurityProcessor {
public:
    // Handles every answer queued since the last call.
    void processAllMessages();
};

class ServerSecurityManager {
public:
    using Process = OrvexdProtocol::Process;

    // The one manager, made on first use and destroyed at exit.
    static ServerSecurityManager& getInstance();

    // True only when the stored option "serverSecurityEnable" is "True".
    static bool isServerSecurityEnabled();

    // Connects to the security service when server security is enabled;
    // answers whether the manager is initialised.
    bool init();
    void dispose();
    bool isInitialised() const;

    // Called once per poll-loop pass while server security is enabled.
    ServerSecurityProcessor* getMessageProcessor();
    ServerSecurityCacheTimed& getCache();

    // Forgets everything kept for a session that is being killed.
    void notifyKillProcess(Process* session);

    // Sets the session's state for the outcome; true only for allowed.
    bool afterAccessCheck(Process* session, const CheckResult& result);

    // Login: true identified (or parked, see the session state), false failed.
    bool identifyUser(Process* session, std::string username, std::string password, bool byNameOnly);
    bool signNrdUsers(Process* session, char*& err);
    bool saveNrdUser(Process* session, std::string username, std::string userId, std::string encodedAttributes,
                     char*& err);

    // Mode "w" is checked as a modification, any other as a read.
    bool checkFileOpenRequest(Process* session, std::string path, std::string mode, const cachePolicy& policy,
                              char*& err);
    bool checkFileLockRequest(Process* session, std::string lockName, char*& err);
    bool verifyCommand(Process* session, relationaldb::Command* command, char*& err);
    bool checkArchive(Process* session, char*& err);

    // Guarded writes of module index and user files: Begin after every
    // successful open, Finalize on close (true: accept the change).
    bool checkModuleIxModifyBegin(Process* session, std::string path, std::string mode, int handle, cachePolicy policy);
    bool checkUserFileModifyBegin(Process* session, std::string path, std::string mode, int handle, cachePolicy policy);
    bool checkModuleIxModifyFinalize(Process* session, int handle, char*& err);
    bool checkUserFileModifyFinalize(Process* session, int handle, char*& err);

    // For the exempt session: may replace an interned name or path by its
    // backup form (the old text is released); true when it did.
    bool updatePathWithBackupFilename(Process* session, std::string mode, int& cacheFlag, char*& path);
    bool updateFileLockNamesWithBackups(Process* session, bool unlock, char*& lockName, int exclusive);
    bool updateModLockNamesWithBackups(Process* session, int unlock, char*& lockName, char*& lockFileName,
                                       int lockMode);

    // After a successful file lock or unlock, and after a tree lock or unlock.
    void notifyFileLock(Process* session, bool unlock, char* lockName, int exclusive);
    void notifyModLock(Process* session, int unlock, char* lockName);

    // Called by the staged-update commit once per rolled file.
    void notifyCacheFileRoll(const std::string& name);

    ServerSecurityManager(const ServerSecurityManager&) = delete;
    ServerSecurityManager& operator=(const ServerSecurityManager&) = delete;

private:
    ServerSecurityManager();
    ~ServerSecurityManager();

    ServerSecurityProcessor* messageProcessor;
    ServerSecurityCacheTimed cache;
    bool initialised;
};

}  // namespace ServerSecurity
