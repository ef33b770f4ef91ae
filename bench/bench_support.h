// Helpers the benchmark programs share beside the test-support library
// (tests/support/): the open-files limit raised to its maximum.
#pragma once

#include <sys/resource.h>

namespace bench {

inline void raiseDescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace bench
