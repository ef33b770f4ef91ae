// Scoped staged updates over the session's levels.
#include "database/store/database_cache.h"

#include "database/store/staged_update.h"
#include "general/runtime/debug_log.h"

namespace OrvexdProtocol {

// Ties a staged update to the life of an object. The constructor opens a level for the session and
// puts the object on a shared stack; shutdown then commits or abandons that level once, according
// to succeeded_. close, abandon and the destructor all lead to it, while defer switches it off and
// hands the commit to the installed recorder. Objects must be destroyed newest first.
std::stack<DatabaseCache*> DatabaseCache::instanceStack;

namespace {

DatabaseCache::DeferredCommitRecorder recordDeferredCommit = nullptr;

}  // namespace

DatabaseCache::Command::~Command() = default;

DatabaseCache::DatabaseCache(const char* name, const char* file, int line, bool save, LockHolder* session)
    : save_(save), session_(session) {
    (void)name;
    (void)file;
    (void)line;
    instanceStack.push(this);
    db_init_cache_(session_, save_);
}

DatabaseCache::~DatabaseCache() {
    zyl_assert(!instanceStack.empty() && instanceStack.top() == this);
    if (!instanceStack.empty()) instanceStack.pop();
    // An exception must not leave a destructor. Commands still held afterwards, as after defer,
    // are deleted without being run.
    try {
        shutdown();
    } catch (...) {}
    for (Command* command : commands_) delete command;
}

void DatabaseCache::success() { succeeded_ = true; }

void DatabaseCache::defer() {
    if (!active_) return;
    if (recordDeferredCommit) recordDeferredCommit(session_, save_);
    active_ = false;
}

void DatabaseCache::close() {
    succeeded_ = true;
    shutdown();
}

void DatabaseCache::abandon() {
    succeeded_ = false;
    shutdown();
}

void DatabaseCache::shutdown() {
    if (!active_) return;
    // Cleared before any work, so a command that calls back into close or abandon cannot commit
    // the level twice.
    active_ = false;
    if (!succeeded_) {
        db_abandon_cache_(session_, save_);
        for (Command* command : commands_) delete command;
        commands_.clear();
        return;
    }
    bool rolled = false;
    const char* error = nullptr;
    const CommitStep step = db_commit_roll(session_, save_, &rolled, &error);
    if (error)
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "Commit of staged updates failed: %s", error);
    // What follows a commit runs only once it went through: a commit that
    // waits keeps its level, and one refused changed nothing.
    const bool committed = step == CommitRolled || step == CommitRolling;
    // Each command is taken off before it runs, so one attached meanwhile joins this loop;
    // attached as A, B, C, they run as C, B, A.
    while (!commands_.empty()) {
        Command* command = commands_.back();
        commands_.pop_back();
        if (committed) command->run();
        delete command;
    }
}

void DatabaseCache::attach(Command* command) {
    if (command) commands_.push_back(command);
}

DatabaseCache* DatabaseCache::getDBCache() { return instanceStack.empty() ? nullptr : instanceStack.top(); }

void DatabaseCache::setDeferredCommitRecorder(DeferredCommitRecorder recorder) { recordDeferredCommit = recorder; }

}  // namespace OrvexdProtocol
