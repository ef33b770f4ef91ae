// A staged update scoped to a block of server code: the object opens (with
// save) or reuses its session's innermost level, and when the scope ends the
// level is committed if success() was called, or abandoned otherwise; defer()
// leaves the commit to the session core after the reply. Commands attached
// run after a commit that went through, newest first, and are owned here.
// Live objects form a stack, innermost on top. One thread.
#pragma once

#include <deque>
#include <stack>

namespace OrvexdProtocol {

struct LockHolder;

class DatabaseCache {
public:
    // An action run once the level has been committed.
    class Command {
    public:
        virtual ~Command();
        virtual void run() = 0;
    };

    // name, file and line only describe the scope.
    DatabaseCache(const char* name, const char* file, int line, bool save, LockHolder* session);
    ~DatabaseCache();
    DatabaseCache(const DatabaseCache&) = delete;
    DatabaseCache& operator=(const DatabaseCache&) = delete;

    void success();  // commit when the scope ends
    void defer();  // commit after the reply, by the session core
    void close();  // commit now
    void abandon();  // abandon now
    void shutdown();
    void attach(Command* command);

    // The innermost live object, or null.
    static DatabaseCache* getDBCache();

    // Records a deferred commit on a session (installed by the server core).
    typedef void (*DeferredCommitRecorder)(LockHolder* session, bool pop);
    static void setDeferredCommitRecorder(DeferredCommitRecorder recorder);

private:
    bool active_ = true;
    bool succeeded_ = false;
    bool save_;
    LockHolder* session_;
    std::deque<Command*> commands_;

    static std::stack<DatabaseCache*> instanceStack;
};

}  // namespace OrvexdProtocol
