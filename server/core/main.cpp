// orvexd: the database server. main takes the process from its command line
// through start-up to the poll loop, and back through shutdown to its exit
// status: 0 normal end, 1 command line or data format, 2 fatal start-up
// failure or a failed listening socket, 3 data directory claimed, 4 another
// server registered, 9 an exception reached main.
#include <clocale>
#include <exception>
#include <string>
#include <vector>

#include "database/protocol/protocol_version.h"
#include "database/store/archive_front.h"
#include "database/store/data_dir.h"
#include "database/store/dbfile.h"
#include "database/store/commit_journal.h"
#include "database/store/database_cache.h"
#include "database/store/server_locks.h"
#include "database/store/staged_roll.h"
#include "database/store/staged_update.h"
#include "general/net/ipc.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/exception.h"
#include "general/runtime/globals.h"
#include "general/runtime/mess.h"
#include "general/runtime/runtime_info.h"
#include "general/runtime/str.h"
#include "general/tls/ssl_env_factory.h"
#include "server/core/children.h"
#include "server/core/persistent_options.h"
#include "server/core/poll_loop.h"
#include "server/core/process.h"
#include "server/core/server_packets.h"
#include "server/handlers/admin_packets.h"
#include "server/core/startup.h"
#include "server/directory/app_registration.h"
#include "server/messaging/data_change_notifications.h"
#include "server/security/server_security_manager.h"
#include "server/sqlite/store_queries.h"

using namespace OrvexdProtocol;
using Debug::Logger;

namespace {

const char String_ORVEX_DB_SERVER[] = "ORVEX_DB_SERVER";
const char String_ORVEX[] = "ORVEX";

Logger& log() { return Logger::getLogger(); }

// The commits cut off by the last end of the server; false when one of them
// cannot be rolled (the server must not serve a half-updated database).
bool rollCommitJournalForward() {
    std::vector<std::string> report;
    const char* failure = db_roll_forward_journal(&report);
    for (const std::string& line : report) log().writeLn(Logger::LogAlways, "%s", line.c_str());
    if (!failure) return true;
    Mess_ReportNLS(nullptr, SEV_ERROR, "Error rolling the commit journal forward: %s", __FILE__, __LINE__, failure);
    log().writeLn(Logger::LogAlways, "Error rolling the commit journal forward: %s", failure);
    return false;
}

// Start-up and serving; answers the exit status. Exceptions go to main.
int startAndServe(int argc, char** argv, bool& registered) {
    ProcessCommandLine(argc, argv);
    serv_resolveBasicSettings();
    serv_startDebugLog();
    serv_setDescriptorLimits();
    if (const char* refusal = serv_checkSecrets())
        Mess_ReportNLS(nullptr, SEV_FATAL, "%s", __FILE__, __LINE__, refusal);
    db_initialise();
    post_CL_init_notifications();
    serv_startSecureMode();
    serv_readChallengeSetting();
    if (!serv_dataFormatAccepted()) {
        Mess_ReportNLS(nullptr, SEV_ERROR, "Error failed to initialize database: %s", __FILE__, __LINE__,
                       "Incompatible database format");
        return 1;
    }
    serv_storeClientVersionBounds();
    serv_ensureStandardHeaderLogged();
    const int resetStatus = serv_passwordStep();
    if (resetStatus >= 0) return resetStatus;

    if (const char* refusal = db_exclusive_attempt(sys_hostname, portno)) {
        Mess_ReportNLS(nullptr, SEV_ERROR, "Error getting exclusive lock on data: %s", __FILE__, __LINE__, refusal);
        log().writeLn(Logger::LogAlways, "%s", refusal);
        return 3;
    }
    log().writeLn(Logger::LogMinimal, "starting server on %s via port %d",
                  (std::string(sys_hostname ? sys_hostname : "") + ":" + (db_data_dir ? db_data_dir : "")).c_str(),
                  portno);

    // Updates whose commits were answered are made whole before anyone reads.
    if (!rollCommitJournalForward()) {
        db_exclusive_quit();
        return 2;
    }

    if (const char* failure = ipcServerSocket(&SSL::SslEnvFactory::getInstance(), portno, &ipc, 1)) {
        log().write(Logger::LogAlways, "%s: %s\n", "could not create socket", failure);
        db_exclusive_quit();
        return 2;
    }
    // A TLS handshake goes on as a session state: accepting never waits.
    ipc->setHandshakeWithoutWaiting(true);

    bool otherServerOnline = false;
    registered = AppRegistration::startup(otherServerOnline);
    if (!registered && otherServerOnline) {
        ipcDeleteAndNull(&ipc);
        db_exclusive_quit();
        return 4;
    }

    serv_initLockList();
    serv_initFileList();
    installReplyCacheSessionHooks();
    DatabaseCache::setDeferredCommitRecorder([](LockHolder* session, bool pop) {
        SetDeferredCloseCache(static_cast<Process*>(session), pop ? 1 : 0, nullptr);
    });
    db_set_cache_roll_notice([](const char* lockName) {
        ServerSecurity::ServerSecurityManager::getInstance().notifyCacheFileRoll(lockName);
    });
    installLockSessionHooks();
    installLockWaitHooks();
    relationaldb::installStoreQueries();
    // Directory copies and deletes walk whole trees: run them in a child of
    // the session so the loop goes on serving.
    db_set_dir_job_starter([](LockHolder* session, DirJobFunction function, void* job) {
        return serverFork(static_cast<Process*>(session), nullptr, nullptr, function, job);
    });
    initializeConnId();
    FixedChallengeResponse::init();
    if (const char* e = db_archive_workdir_create())
        log().writeLn(Logger::LogAlways, "No work directory for archive jobs: %s", e);
    ServerSecurity::ServerSecurityManager& security = ServerSecurity::ServerSecurityManager::getInstance();
    security.init();

    const int loopResult = mainProcessLoop(ipc);

    ipcDeleteAndNull(&ipc);
    // A roll still retrying a rename is finished by the next start.
    db_commit_shutdown();
    while (procs.first) {
        Process* p = procs.first;
        KillProcess(p);
        // A session waiting for a child stays listed: take it off here.
        if (procs.first == p) {
            procs.unlink(p);
            delete p;
        }
    }
    serv_disposeLockList();
    serv_disposeFileList();
    db_archive_workdir_remove();
    security.dispose();
    journal_close();
    db_exclusive_quit();
    return loopResult == 1 ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    pname = String_ORVEX_DB_SERVER;
    pident = String_ORVEX;
    pversion = Str_Save_Ex(nullptr, Singleton<runtime_info>::Instance().getOrvexVersion().c_str());
    setlocale(LC_TIME, "C");
    Mess_Init(pname);

    int status = 0;
    bool registered = false;
    std::string caught;
    bool exceptionCaught = false;
    try {
        status = startAndServe(argc, argv, registered);
    } catch (const OrvexException& e) {
        exceptionCaught = true;
        caught = e.what(false);
    } catch (const std::exception& e) {
        exceptionCaught = true;
        caught = e.what();
    } catch (const char* text) {
        exceptionCaught = true;
        caught = text ? text : "";
    } catch (...) {
        exceptionCaught = true;
        caught = "Unknown exception";
    }
    if (exceptionCaught) {
        log().writeLn(Logger::LogAlways, "FATAL EXCEPTION: %s", caught.c_str());
        status = 9;
    }
    if (registered) AppRegistration::shutdown();
    // Notifications of the last commits are written before the exit.
    DataChangeNotifications::closeDcnProducer();
    log().stop();
    return status;
}
