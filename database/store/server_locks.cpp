// The server lock table: named queued resources keyed by interned name, the
// sessions' held-lock maps, the session callbacks and the time-out scan.
#include "database/store/server_locks.h"

#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/store/dbfile.h"
#include "database/store/queued_resource.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/server_time.h"
#include "general/runtime/str.h"

namespace OrvexdProtocol {

namespace {

// Keyed by the interned name, of which the table holds one reference.
typedef std::unordered_map<const zyl_byte*, QueuedResource*> LockTable;
LockTable* LockList = nullptr;

const int32_t kLockWaitSeconds = 10;

// Kept as a pointer, not copied, so the installed hooks must outlive their use.
const LockWaitHooks* waitHooks = nullptr;

LockTable& lockTable() {
    if (!LockList) LockList = new LockTable();
    return *LockList;
}

// An interned reference to name that the caller must release.
struct InternedName {
    zyl_byte* text;
    // Equal texts share one interned pointer, which is why the maps can be searched by pointer
    // with a name that has just been interned.
    explicit InternedName(const char* name) : text(Str_Save_Ex(nullptr, name)) {}
    ~InternedName() { Str_Delete_Ex(nullptr, text); }
    // A copy would release the same reference a second time.
    InternedName(const InternedName&) = delete;
    InternedName& operator=(const InternedName&) = delete;
};

QueuedResource* findResource(const zyl_byte* key) {
    if (!LockList) return nullptr;
    auto it = LockList->find(key);
    return it == LockList->end() ? nullptr : it->second;
}

// Drops the resource of key when nobody holds or waits for it.
void discardIfUnused(const zyl_byte* key) {
    if (!LockList) return;
    auto it = LockList->find(key);
    if (it == LockList->end()) return;
    QueuedResource* resource = it->second;
    // Being free is not enough: a resource that still has waiters must stay, or their claims would
    // be lost.
    if (!QueuedResourceIsFree(resource) || resource->sharedWaiters || resource->exclusiveWaiters) return;
    // Taken before the erase, which ends the iterator; the table's reference to the name is
    // released last.
    const zyl_byte* name = it->first;
    LockList->erase(it);
    DestroyQueuedResource(resource);
    Str_Delete_Ex(nullptr, name);
}

// Looks up by pointer first and falls back to comparing the texts of all entries. Returns the
// map's end when both fail.
HeldLockMap::iterator findHeld(LockHolder* session, const char* name, const zyl_byte* key) {
    HeldLockMap& map = session->heldLocks;
    auto it = map.find(key);
    if (it != map.end()) return it;
    Debug::Logger& log = Debug::Logger::getLogger();
    log.writeLn(5, "Lock '%s' - not found - search manually", name);
    for (it = map.begin(); it != map.end(); ++it) {
        if (std::strcmp(it->second.name, name) == 0) {
            log.writeLn(5, "Lock found '%s' (%d) ", name, it->second.count);
            return it;
        }
    }
    log.writeLn(5, "Lock '%s' - not found ", name);
    return map.end();
}

// One wait list of the time-out scan. Cells are in arrival order, so the
// first one not yet expired ends the scan.
void RemoveTimedOutItems(QueuedItem** list, int32_t* count, const zyl_byte* name, time_t now) {
    QueuedItem** at = list;
    while (*at) {
        LockHolder* session = static_cast<LockHolder*>((*at)->owner);
        // A claim queued at second 100 has deadline 110: a scan at 109 stops here, one at 110
        // drops it.
        if (now < session->lockDeadline) return;
        // A waiter that may not time out is stepped over and keeps its place, so that expired ones
        // behind it are still reached.
        if (waitHooks && !waitHooks->mayTimeOut(session)) {
            at = &(*at)->next;
            continue;
        }
        // Cell and count are settled before serv_removeLock runs. Its RemoveQueuedWaiter then
        // finds no cell and does not lower the count again. Since the link now leads to the
        // following cell, the position need not advance.
        QueuedItem* gone = *at;
        *at = gone->next;
        delete gone;
        *count -= 1;
        // A pending entry has a count of 1, so this one call removes it. Release is 0 because
        // nothing was granted; it also keeps the resource from being discarded while its list is
        // being scanned.
        serv_removeLock(session, name, 0, 0);
        if (waitHooks) waitHooks->timedOut(session);
    }
}

void RemoveAllTimeouts(QueuedResource* resource, const zyl_byte* name, time_t now) {
    if (resource->sharedWaitCount > 0)
        RemoveTimedOutItems(&resource->sharedWaiters, &resource->sharedWaitCount, name, now);
    if (resource->exclusiveWaitCount > 0)
        RemoveTimedOutItems(&resource->exclusiveWaiters, &resource->exclusiveWaitCount, name, now);
}

}  // namespace

void serv_setLockWaitHooks(const LockWaitHooks* hooks) { waitHooks = hooks; }

void serv_holderWaits(LockHolder* holder) {
    if (waitHooks) waitHooks->wait(holder);
}

void serv_holderResumes(LockHolder* holder) {
    if (waitHooks) waitHooks->resume(holder);
}

void serv_holderEnds(LockHolder* holder) {
    if (waitHooks) waitHooks->end(holder);
}

// ClaimQueuedResource calls this once for a newly queued owner. The deadline is set only here, so
// repeating a claim that is still queued does not extend it.
void BlockProcess(void* owner) {
    LockHolder* holder = static_cast<LockHolder*>(owner);
    if (waitHooks) waitHooks->wait(holder);
    holder->lockDeadline = int32_t(ServerTime::timestamp() + kLockWaitSeconds);
}

// The entry stays pending after the wake; the holder's repeated serv_addLock clears it.
void UnblockProcess(void* owner) {
    if (waitHooks) waitHooks->wake(static_cast<LockHolder*>(owner));
}

const char* serv_initLockList() {
    lockTable();
    return nullptr;
}

// Waiters are not woken, and the sessions' own entries with their name references remain.
const char* serv_disposeLockList() {
    if (!LockList) return nullptr;
    for (auto& entry : *LockList) {
        DestroyQueuedResource(entry.second);
        Str_Delete_Ex(nullptr, entry.first);
    }
    delete LockList;
    LockList = nullptr;
    return nullptr;
}

// A claim that waits goes through here twice. The first call makes a pending entry with count 1
// and queues the session. After the wake, the repeated call finds that entry, claims again, gets 1
// because the hand-over already made the session a holder, and clears pending; the count stays 1.
const char* serv_addLock(LockHolder* session, const char* name, int mode, bool* acquired) {
    if (acquired) *acquired = false;
    if (!session || !name) return Error_Invalid_parameter;
    InternedName key(name);
    if (!key.text) return Error_Invalid_parameter;
    HeldLockMap& map = session->heldLocks;
    auto it = map.find(key.text);
    if (it != map.end() && !it->second.pending) {
        // Nesting: one more count, whatever mode is asked now.
        it->second.count += 1;
        if (acquired) *acquired = true;
        return nullptr;
    }
    // Checked before an entry is made, so a refused claim leaves no entry.
    if (it == map.end() && mode != LockExclusive && mode != LockShared) return Error_Invalid_parameter;
    if (it == map.end()) {
        // The entry takes its own reference to the name, since key gives its reference back on
        // return.
        HeldLock held{Str_Save_Ex(nullptr, name), false, int32_t(mode), 1};
        it = map.emplace(held.name, held).first;
    }
    HeldLock& held = it->second;
    held.pending = false;
    QueuedResource* resource = findResource(held.name);
    if (!resource) {
        resource = CreateQueuedResource(BlockProcess, UnblockProcess);
        if (!resource) {
            // The new entry is undone so that no hold without a resource remains. held refers into
            // the map, so its name is released before the erase.
            Str_Delete_Ex(nullptr, held.name);
            map.erase(it);
            return Error_Database_error;
        }
        // The table's reference is separate from the session's; discardIfUnused or
        // serv_disposeLockList releases it.
        lockTable().emplace(Str_Save_Ex(nullptr, name), resource);
    }
    // A repeated claim uses the mode the entry was made with, the one it is
    // released in.
    bool granted = ClaimQueuedResource(resource, session, held.mode) == 1;
    held.pending = !granted;
    if (!granted && waitHooks) {
        // Still queued from an earlier run: waiting again, deadline kept.
        waitHooks->wait(session);
    }
    if (acquired) *acquired = granted;
    return nullptr;
}

// Without acquired, the caller must ask serv_heldLock whether the claim was granted or is waiting.
const char* serv_addLock(LockHolder* session, const char* name, int mode) {
    return serv_addLock(session, name, mode, nullptr);
}

// Returns pending entries too. The pointer leads into the session's map and is good until that
// entry is removed.
HeldLock* heldLock(LockHolder* session, const char* name) {
    if (!session || !name) return nullptr;
    InternedName key(name);
    auto it = session->heldLocks.find(key.text);
    return it == session->heldLocks.end() ? nullptr : &it->second;
}

// Also false between the hand-over and the repeated serv_addLock, as the entry is still pending
// then.
bool serv_heldLock(LockHolder* session, const char* name) {
    HeldLock* held = heldLock(session, name);
    return held && !held->pending;
}

const char* serv_removeLock(LockHolder* session, const char* name, int mode, int release) {
    (void)mode;  // released in the mode the entry holds
    if (!session || !name) return Error_Invalid_parameter;
    HeldLockMap& map = session->heldLocks;
    // An empty map is an error, while a name missing among other locks is ignored and answers
    // null.
    if (map.empty()) return Error_No_locks_to_remove;
    InternedName key(name);
    auto it = findHeld(session, name, key.text);
    if (it == map.end()) return nullptr;
    HeldLock& held = it->second;
    held.count -= 1;
    // A lock taken twice has count 2: the first removal leaves 1 and the lock held, the second
    // goes on to release it.
    if (held.count > 0) return nullptr;
    // Copied because held refers into the map and ends with the erase. The copy carries the name
    // reference, which is released last.
    HeldLock gone = held;
    map.erase(it);
    if (gone.pending) {
        // Never granted: leave the queue, or a later hand-over would make the
        // session a holder with no entry to release.
        RemoveQueuedWaiter(findResource(gone.name), session);
    }
    if (release) serv_unlockFile(gone.name, gone.mode, session);
    Str_Delete_Ex(nullptr, gone.name);
    return nullptr;
}

const char* serv_unlockFile(const char* name, int mode, LockHolder* session) {
    if (!name || !LockList) return nullptr;
    // This reference keeps the name alive to the end, even when discardIfUnused gives up the
    // table's own.
    InternedName key(name);
    QueuedResource* resource = findResource(key.text);
    if (!resource) return nullptr;
    // The mode passes straight through as the queue type: LockExclusive and QueuedExclusive are
    // both 1, LockShared and QueuedShared both 2.
    ReleaseQueuedResource(resource, session, mode);
    discardIfUnused(key.text);
    return nullptr;
}

const char* serv_abandonAllLocks(LockHolder* session) {
    if (!session) return Error_Invalid_parameter;
    HeldLockMap held;
    // The map is emptied first, so the loops below run over a local copy that calls made from them
    // cannot change.
    held.swap(session->heldLocks);
    // Waits are left first, so no release below hands a lock to this session.
    for (auto& entry : held)
        if (entry.second.pending) RemoveQueuedWaiter(findResource(entry.second.name), session);
    // Pending entries are unlocked as well. A lock handed over but not yet claimed again is a real
    // hold, though its entry still says pending.
    for (auto& entry : held) {
        serv_unlockFile(entry.second.name, entry.second.mode, session);
        Str_Delete_Ex(nullptr, entry.second.name);
    }
    while (!session->openFiles.empty()) {
        int32_t handle = session->openFiles.front();
        FileNode* node = nullptr;
        if (!serv_lookupFile(handle, session, &node) && node) db_fclose(node->file);
        serv_removeFile(handle, session);
        // serv_removeFile leaves the cell when the table has no such record. Without this pop the
        // loop would meet the same handle forever.
        if (!session->openFiles.empty() && session->openFiles.front() == handle) session->openFiles.pop_front();
    }
    return nullptr;
}

const char* serv_ProcessLockTimeouts() {
    if (!LockList) return nullptr;
    time_t now = ServerTime::timestamp();
    // Collected first: the error replies below may not touch this table, but
    // a scan must not depend on that.
    std::vector<std::pair<const zyl_byte*, QueuedResource*>> waiting;
    for (auto& entry : *LockList)
        if (entry.second->sharedWaitCount > 0 || entry.second->exclusiveWaitCount > 0) waiting.push_back(entry);
    for (auto& entry : waiting) {
        // An entry is used only while the table still maps its name to the same resource; one
        // discarded since the collection is skipped without being touched.
        if (findResource(entry.first) != entry.second) continue;
        RemoveAllTimeouts(entry.second, entry.first, now);
    }
    return nullptr;
}

// "a/b//" becomes "/a/b"; "//", an empty path and null all become "/".
std::string serv_lockName(const char* path) {
    std::string name = path ? path : "";
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name.empty() || name[0] != '/') name.insert(0, "/");
    return name;
}

// Walks from the wanted lock to its holders, then to the locks those wait for. If this session
// holds a and wants b, while b's holder waits for a, the walk goes b, that holder, a, and meets
// this session: true.
bool serv_waitClosesRing(LockHolder* session, const char* name) {
    if (!session || !name || !LockList) return false;
    InternedName first(name);
    std::vector<const zyl_byte*> names{first.text};
    std::set<const LockHolder*> seen;
    while (!names.empty()) {
        QueuedResource* resource = findResource(names.back());
        names.pop_back();
        if (!resource) continue;
        std::vector<LockHolder*> holders;
        if (resource->exclusiveHolder) holders.push_back(static_cast<LockHolder*>(resource->exclusiveHolder));
        for (QueuedItem* item = resource->sharedHolders; item; item = item->next)
            holders.push_back(static_cast<LockHolder*>(item->owner));
        for (LockHolder* holder : holders) {
            // Also true at once when the session itself already holds name.
            if (holder == session) return true;
            // Each holder is followed once, so the walk ends even on a ring that does not include
            // this session.
            if (!seen.insert(holder).second) continue;
            for (const auto& entry : holder->heldLocks)
                if (entry.second.pending) names.push_back(entry.second.name);
        }
    }
    return false;
}

// The path is used as given, without serv_lockName, so locking and unlocking must spell it alike.
const char* db_flock_proc(const char* path, int exclusive, LockHolder* session) {
    if (!validatePath(path)) return Error_Invalid_path;
    return serv_addLock(session, path, exclusive ? LockExclusive : LockShared);
}

// exclusive does not affect the release, which follows the mode stored in the entry.
const char* db_funlock_proc(const char* path, int exclusive, LockHolder* session) {
    if (!validatePath(path)) return Error_Invalid_path;
    return serv_removeLock(session, path, exclusive ? LockExclusive : LockShared, 1);
}

// Counts resources, not holds: several sessions sharing one lock count as 1.
int serv_lockCount() { return LockList ? int(LockList->size()) : 0; }

bool serv_lockExists(const char* name) {
    if (!name || !LockList) return false;
    InternedName key(name);
    return findResource(key.text) != nullptr;
}

}  // namespace OrvexdProtocol
