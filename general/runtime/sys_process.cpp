#include "general/runtime/sys_process.h"

#if ORVEX_TOOL_BUILD
#include <sys/types.h>
#include <unistd.h>

namespace {

uid_t effectiveUser = static_cast<uid_t>(-1);  // unknown until first use
uid_t realUser = static_cast<uid_t>(-1);

}  // namespace

void sys_unix_do_pushuser() {
    if (effectiveUser == static_cast<uid_t>(-1)) {
        effectiveUser = geteuid();
        realUser = getuid();
    }
    // Failure leaves the effective user as it was; the operation then runs
    // with the rights it had, and reports its own error.
    if (seteuid(realUser) != 0) return;
}

void sys_unix_do_popuser() {
    if (effectiveUser == static_cast<uid_t>(-1)) return;
    if (seteuid(effectiveUser) != 0) return;
}

RealUserScope::RealUserScope(bool on) : on_(on) {
    if (on_) sys_unix_do_pushuser();
}

RealUserScope::~RealUserScope() {
    if (on_) sys_unix_do_popuser();
}
#endif
