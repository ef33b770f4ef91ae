// Programs that tests and benchmarks start: run to their end with their
// output kept, or started in the background and ended by their pid only.
// A started program dies with the process that started it and leaves no
// core file; the ORVEX* variables of the starter's environment never reach
// it, so they cannot change what a server under test does.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace orvextest {

// How a finished process ended.
struct ExitInfo {
    bool exited = false;  // ended by exit(); status holds the code
    int status = -1;  // exit code, -1 when killed or still running
    int signal = 0;  // the signal that ended it, else 0
};
// The ExitInfo of a status that waitpid reported.
ExitInfo exitInfoOf(int waitStatus);

// A whole run of a program to its end.
struct RunResult {
    ExitInfo exit;
    std::string out;
    std::string err;
};

// Environment changes for a started program: set (name, value) pairs; a
// name listed in unset is removed.
struct ProcessEnv {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
};

// Runs a program with exactly these arguments until it ends (at most
// timeoutSeconds, then it is killed and status stays -1).
RunResult runProgram(const std::string& path, const std::vector<std::string>& args, const ProcessEnv& env = {},
                     int timeoutSeconds = 60);
// Starts a program in the background, its output going to the two files
// and its open-files limit set when openFilesLimit is not 0; -1 when it
// could not be started.
pid_t startProgram(const std::string& path, const std::vector<std::string>& args, const ProcessEnv& env,
                   const std::string& outPath, const std::string& errPath, unsigned long openFilesLimit = 0);
// Waits up to timeoutSeconds for that pid to end, then kills it (status -1).
ExitInfo waitProgram(pid_t pid, int timeoutSeconds = 30);
// Kills a started program by its pid (SIGKILL) and reaps it.
ExitInfo stopProgram(pid_t pid);
// Waits up to timeoutSeconds until the program's own socket listens on
// port; false when the program ended first or the time ran out.
bool waitListening(pid_t pid, uint16_t port, int timeoutSeconds = 60);

}  // namespace orvextest
