// Server security while no security service exists: off, whatever is stored.
#include "server/security/server_security_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>

#include "database/store/data_dir.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/str.h"
#include "support/temp_dir.h"

namespace {

using ServerSecurity::ServerSecurityManager;

// Calls the security manager without a client session and shows that it lets requests through,
// changes no names and stays uninitialised. The checks and hooks are reached through the one
// shared instance, so the tests must not depend on state left by an earlier one. The later tests
// change the global settings map and read the debug log, and their fixture restores the map and
// stops the logger afterwards.
OrvexdProtocol::Process* const session = nullptr;

TEST(ServerSecurityOff, EveryCheckAllowsAndLeavesErrAlone) {
    ServerSecurityManager& m = ServerSecurityManager::getInstance();
    // A writable array, because the checks take a reference to a char pointer, which cannot be
    // bound to a string constant.
    char sentinel[] = "untouched";
    struct Check {
        const char* name;
        // The wrapper gives calls with different arguments one shape. Login and the two begin
        // calls have no error argument, so their lambdas ignore it.
        std::function<bool(char*&)> run;
    } checks[] = {
        {"open r", [&](char*& e) { return m.checkFileOpenRequest(session, "/users/list", "r", CachePlain, e); }},
        {"open w", [&](char*& e) { return m.checkFileOpenRequest(session, "/users/list", "w", CacheStaged, e); }},
        {"lock", [&](char*& e) { return m.checkFileLockRequest(session, "/m/21.lck", e); }},
        {"command", [&](char*& e) { return m.verifyCommand(session, nullptr, e); }},
        {"archive", [&](char*& e) { return m.checkArchive(session, e); }},
        {"sign", [&](char*& e) { return m.signNrdUsers(session, e); }},
        {"save", [&](char*& e) { return m.saveNrdUser(session, "u", "1", "attrs", e); }},
        {"ix finalize", [&](char*& e) { return m.checkModuleIxModifyFinalize(session, 3, e); }},
        {"user finalize", [&](char*& e) { return m.checkUserFileModifyFinalize(session, 3, e); }},
        {"login", [&](char*&) { return m.identifyUser(session, "admin", "secret", false); }},
        {"ix begin", [&](char*&) { return m.checkModuleIxModifyBegin(session, "/m/ix", "w", 3, CachePlain); }},
        {"user begin", [&](char*&) { return m.checkUserFileModifyBegin(session, "/u/1", "w", 3, CachePlain); }},
    };
    for (const Check& c : checks) {
        char* err = sentinel;
        EXPECT_TRUE(c.run(err)) << c.name;
        // Both sides are char pointers, so addresses are compared and not text. Replacing err by a
        // copy with the same words would fail here.
        EXPECT_EQ(sentinel, err) << c.name;
    }
    EXPECT_TRUE(m.afterAccessCheck(session, ServerSecurity::CheckAllowed));
    // Only CheckAllowed lets the request go on; a pending answer counts as a refusal just like a
    // denied one.
    EXPECT_FALSE(m.afterAccessCheck(session, ServerSecurity::CheckDenied));
    EXPECT_FALSE(m.afterAccessCheck(session, ServerSecurity::CheckPending));
}

TEST(ServerSecurityOff, NoNameIsRedirectedToABackup) {
    ServerSecurityManager& m = ServerSecurityManager::getInstance();
    // The names are allocated copies because the update calls receive pointers they could replace.
    char* lock = Str_Save_Ex(nullptr, "/m/21.lck");
    char* lockFile = Str_Save_Ex(nullptr, "/u/1.lock");
    char* path = Str_Save_Ex(nullptr, "/u/1");
    // The original pointers are remembered so that the checks below can tell an untouched name
    // from a new allocation with equal text.
    char* const lock0 = lock;
    char* const lockFile0 = lockFile;
    char* const path0 = path;
    int cacheFlag = 1;
    EXPECT_FALSE(m.updateFileLockNamesWithBackups(session, false, lock, 1));
    EXPECT_FALSE(m.updateModLockNamesWithBackups(session, 0, lock, lockFile, 1));
    EXPECT_FALSE(m.updatePathWithBackupFilename(session, "r", cacheFlag, path));
    EXPECT_EQ(lock0, lock);
    EXPECT_EQ(lockFile0, lockFile);
    EXPECT_EQ(path0, path);
    EXPECT_EQ(1, cacheFlag);
    // The notifications return nothing to check. Calling them shows that they accept a null
    // session and an uninitialised manager.
    m.notifyFileLock(session, false, lock, 1);
    m.notifyModLock(session, 0, lockFile);
    m.notifyCacheFileRoll("/users/list");
    m.notifyKillProcess(session);
    Str_Delete_Ex(nullptr, lock);
    Str_Delete_Ex(nullptr, lockFile);
    Str_Delete_Ex(nullptr, path);
}

class StoredSecurityOption : public ::testing::Test {
protected:
    // The settings are saved before the first assertion, because TearDown runs even when SetUp
    // fails and would otherwise put back an empty map.
    void SetUp() override {
        saved = OrvexdProtocol::settings;
        ASSERT_FALSE(temp.path().empty());
        logPath = temp.write("debug.log", "");
        // A null result means that the logger started; it must be running before init is called,
        // or the log text would prove nothing.
        ASSERT_EQ(nullptr, Debug::Logger::getLogger().start(logPath.c_str(), 0));
    }
    void TearDown() override {
        // The logger is stopped while the temporary directory still exists, since the fixture's
        // members are destroyed only after TearDown.
        Debug::Logger::getLogger().stop();
        OrvexdProtocol::settings = saved;
    }
    std::string logText() { return orvextest::readFile(logPath); }
    std::map<std::string, std::string> saved;
    orvextest::TempDir temp{"orvex_sec"};
    std::string logPath;
};

TEST_F(StoredSecurityOption, StoredTrueIsReportedButNotEnforced) {
    ServerSecurityManager& m = ServerSecurityManager::getInstance();
    // The spelling matters: the report is made for "True" with a capital T, as the next test
    // shows.
    OrvexdProtocol::settings["serverSecurityEnable"] = "True";
    EXPECT_FALSE(ServerSecurityManager::isServerSecurityEnabled());
    EXPECT_FALSE(m.init());
    EXPECT_FALSE(m.isInitialised());
    EXPECT_NE(std::string::npos, logText().find("ServerSecurityManager couldn't be initialized."));
    // Disposing after a failed init must be harmless.
    m.dispose();
    EXPECT_FALSE(m.isInitialised());
    // The per-pass hooks are callable and do nothing.
    m.getMessageProcessor()->processAllMessages();
    // Both hooks are used after dispose, so they may not rely on a successful init.
    m.getCache().clearExpiredItems();
}

TEST_F(StoredSecurityOption, OtherValuesStayQuiet) {
    // None of these equals "True" exactly, so each takes the quiet path, "true" and "TRUE"
    // included.
    for (const char* value : {"true", "TRUE", "False", ""}) {
        OrvexdProtocol::settings["serverSecurityEnable"] = value;
        EXPECT_FALSE(ServerSecurityManager::getInstance().init()) << value;
    }
    OrvexdProtocol::settings.erase("serverSecurityEnable");
    EXPECT_FALSE(ServerSecurityManager::getInstance().init());
    // The log is read once at the end and so covers all the calls above, including the one with
    // the key missing.
    EXPECT_EQ(std::string::npos, logText().find("ServerSecurityManager"));
}

}  // namespace
