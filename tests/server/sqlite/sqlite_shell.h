// The sqlite3 shell, run on a store file to see what the server left there.
// A test whose shell cannot be found fails (scripts/install-deps.sh installs it).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "support/server_fixture.h"

namespace storetest {

inline std::string sqlite3Path() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/sqlite3";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "sqlite3 (not found on PATH)";
}

// Runs sql on the file; its standard output, or "error: " and its standard
// error when the shell failed.
inline std::string shell(const std::string& file, const std::string& sql) {
    orvextest::RunResult run = orvextest::runProgram(sqlite3Path(), {"-batch", file, sql});
    if (!run.exit.exited || run.exit.status != 0) return "error: " + run.err;
    return run.out;
}

}  // namespace storetest
