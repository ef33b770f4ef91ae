// Process-level wrappers of the C layer. The tool build can run a file
// operation as the real user: the switch is process-wide, so no other thread
// may touch files while it is on. The server build has no switch.
#pragma once

#if ORVEX_TOOL_BUILD
// Remembers the effective and real user ids on first use, then makes the
// real user id the effective one.
void sys_unix_do_pushuser();
// Restores the effective user id remembered by sys_unix_do_pushuser.
void sys_unix_do_popuser();

// Runs the enclosing scope as the real user when on is set, and restores
// the effective user however the scope is left.
class RealUserScope {
public:
    explicit RealUserScope(bool on);
    ~RealUserScope();
    RealUserScope(const RealUserScope&) = delete;
    RealUserScope& operator=(const RealUserScope&) = delete;

private:
    bool on_;
};
#endif
