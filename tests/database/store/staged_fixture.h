// Staged updates over real files in a temporary data directory: sessions
// without connections, staged writes made as the file requests make them
// (reservation and lock, staged open, bytes, close), and commits driven
// through their two steps.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/store/commit_journal.h"
#include "database/store/dbfile.h"
#include "database/store/item_version.h"
#include "database/store/server_locks.h"
#include "database/store/staged_update.h"
#include "database/store/write_seam.h"
#include "server/core/process.h"
#include "temp_data_dir.h"

class StagedFixture : public TempDataDir {
protected:
    void SetUp() override {
        TempDataDir::SetUp();
        OrvexdProtocol::serv_initLockList();
        OrvexdProtocol::installLockWaitHooks();
        OrvexdProtocol::serv_initFileList();
        ASSERT_EQ(OrvexdProtocol::journal_open(dir.c_str(), nullptr), nullptr);
        OrvexdProtocol::db_rename_retry_seconds = 0;
    }
    void TearDown() override {
        for (auto& s : sessions) {
            OrvexdProtocol::db_clear_cache_(s.get());
            OrvexdProtocol::serv_abandonAllLocks(s.get());
        }
        EXPECT_EQ(OrvexdProtocol::serv_lockCount(), 0);
        OrvexdProtocol::journal_close();
        OrvexdProtocol::db_rename_retry_seconds = 25;
        TempDataDir::TearDown();
    }

    OrvexdProtocol::Process* session() {
        sessions.emplace_back(new OrvexdProtocol::Process(nullptr));
        sessions.back()->state = OrvexdProtocol::PROC_RUNNING;
        return sessions.back().get();
    }

    // The full path of a relative name, and the name a client locks it by.
    std::string full(const std::string& name) const { return dir + "/" + name; }
    static std::string lockOf(const std::string& name) { return "/" + name; }

    // Opens name's staged copy for writing as the open request does; null
    // when the open must wait (then nothing is open).
    OrvexdProtocol::DBFILE* openStaged(OrvexdProtocol::Process* s, const std::string& name, int policy = CacheStaged) {
        bool acquired = false;
        const std::string lock = lockOf(name);
        EXPECT_EQ(OrvexdProtocol::db_staged_write_lock(s, lock.c_str(), &acquired), nullptr);
        if (!acquired) return nullptr;
        OrvexdProtocol::DBFILE* file = nullptr;
        const char* error =
            OrvexdProtocol::db_fcopen_proc(full(name).c_str(), SWriteBinary, &file, s, policy, false, lock.c_str());
        EXPECT_EQ(error, nullptr) << error;
        if (error) OrvexdProtocol::db_staged_write_unlock(s, lock.c_str());
        return file;
    }
    // Bytes, then the close and its lock's release; the close's answer.
    static const char* finish(OrvexdProtocol::Process* s, const std::string& name, OrvexdProtocol::DBFILE* file,
                              const std::string& bytes) {
        int done = 0;
        const char* error = OrvexdProtocol::db_fwrite(file, int(bytes.size()), bytes.data(), &done);
        const char* closed = OrvexdProtocol::db_fclose(file);
        OrvexdProtocol::serv_removeLock(s, lockOf(name).c_str(), OrvexdProtocol::LockExclusive, 1);
        return error ? error : closed;
    }
    void stage(OrvexdProtocol::Process* s, const std::string& name, const std::string& bytes,
               int policy = CacheStaged) {
        OrvexdProtocol::DBFILE* file = openStaged(s, name, policy);
        ASSERT_NE(file, nullptr) << name;
        ASSERT_EQ(finish(s, name, file, bytes), nullptr) << name;
    }

    // Both steps of a commit of the innermost level; *error the refusal.
    OrvexdProtocol::CommitStep commit(OrvexdProtocol::Process* s, bool pop = true, const char** error = nullptr,
                                      bool* rolledAny = nullptr) {
        const char* text = nullptr;
        OrvexdProtocol::CommitStep step = OrvexdProtocol::db_commit_prepare(s, &text);
        if (step == OrvexdProtocol::CommitReady) {
            bool rolled = false;
            step = OrvexdProtocol::db_commit_roll(s, pop, &rolled, &text);
            if (rolledAny) *rolledAny = rolled;
        }
        if (error) *error = text;
        return step;
    }

    uint32_t version(const std::string& directory) const {
        return ItemVersion(directory.empty() ? "" : ("/" + directory).c_str()).LSInteger();
    }
    std::string journalText() const { return readBytes(path(OrvexdProtocol::DB_commit_journal_file)); }

    std::vector<std::unique_ptr<OrvexdProtocol::Process>> sessions;
};
