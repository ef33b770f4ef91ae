/*
 * Starts other programs with a filtered environment and redirected output, and follows them by pid
 * until they are reaped. startProgram prepares everything before it forks, and its pid then goes
 * to waitProgram or stopProgram, which collect the exit status; waitListening only looks and
 * leaves the status to be collected. runProgram chains start, wait and reading the output for a
 * whole run. A status can be collected only once, so a pid must not be used again after it was
 * reaped.
 */
#include "support/programs.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ports.h"
#include "support/temp_dir.h"

extern char** environ;

namespace orvextest {

namespace {

using Clock = std::chrono::steady_clock;

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The environment a started program gets: the starter's own less every
// ORVEX* variable, then the changes asked for.
std::vector<std::string> buildEnvironment(const ProcessEnv& env) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // Only inherited variables are filtered by this prefix; an ORVEX* name in env.set still
        // reaches the program.
        if (name.compare(0, 5, "ORVEX") == 0) continue;
        bool dropped = false;
        for (const std::string& u : env.unset) dropped = dropped || u == name;
        // The inherited value of a name about to be set is left out, so the name appears once. A
        // name in both unset and set ends up set, because the set pairs are added last.
        for (const auto& s : env.set) dropped = dropped || s.first == name;
        if (!dropped) out.push_back(entry);
    }
    for (const auto& s : env.set) out.push_back(s.first + "=" + s.second);
    return out;
}

}  // namespace

// A program killed by a signal keeps status -1 and has signal filled in; a status that is neither
// case gives the default ExitInfo.
ExitInfo exitInfoOf(int waitStatus) {
    ExitInfo info;
    if (WIFEXITED(waitStatus)) {
        info.exited = true;
        info.status = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        info.signal = WTERMSIG(waitStatus);
    }
    return info;
}

pid_t startProgram(const std::string& path, const std::vector<std::string>& args, const ProcessEnv& env,
                   const std::string& outPath, const std::string& errPath, unsigned long openFilesLimit) {
    // argv and envp point into these strings, so both vectors must be complete before the pointers
    // are taken and must live until execve. Building them ahead of the fork spares the child any
    // allocation.
    std::vector<std::string> words = args;
    words.insert(words.begin(), path);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::vector<std::string> envWords = buildEnvironment(env);
    std::vector<char*> envp;
    for (std::string& e : envWords) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    // Close-on-exec keeps these descriptors out of the program; the copies that dup2 makes on 1
    // and 2 do not carry the flag and stay open.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0) {
        if (out >= 0) ::close(out);
        if (err >= 0) ::close(err);
        return -1;
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no signal would come; a
        // changed parent pid shows that.
        if (getppid() != parent) _exit(127);
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (openFilesLimit) {
            // Soft and hard limit are both set, so an unprivileged program cannot raise its limit
            // again.
            struct rlimit files = {openFilesLimit, openFilesLimit};
            setrlimit(RLIMIT_NOFILE, &files);
        }
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve failed. The caller already has a valid pid then and sees the
        // failure as exit status 127.
        _exit(127);
    }
    ::close(out);
    ::close(err);
    return pid;
}

// Polls every 10 ms and checks the pid before the clock, so a program that has already ended is
// reported even with a timeout of 0. The status that stopProgram collects at the deadline is
// dropped, so a timeout gives the default ExitInfo.
ExitInfo waitProgram(pid_t pid, int timeoutSeconds) {
    if (pid <= 0) return ExitInfo();
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    for (;;) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return exitInfoOf(status);
        if (got < 0 && errno != EINTR) return ExitInfo();
        if (Clock::now() > deadline) {
            stopProgram(pid);
            return ExitInfo();
        }
        pause(10);
    }
}

// A program that ended by itself but was not reaped yet still reports its real status, since the
// signal no longer changes it.
ExitInfo stopProgram(pid_t pid) {
    if (pid <= 0) return ExitInfo();
    ::kill(pid, SIGKILL);
    int status = 0;
    pid_t got;
    do got = waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
    return got == pid ? exitInfoOf(status) : ExitInfo();
}

bool waitListening(pid_t pid, uint16_t port, int timeoutSeconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    while (Clock::now() < deadline) {
        // Looked at without reaping, so the caller still learns how it ended.
        siginfo_t info = {};
        // With WNOHANG, waitid also returns 0 while the program is still running, and si_pid then
        // stays 0; only a matching si_pid means that it ended.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid)
            return false;
        if (listensOn(pid, port)) return true;
        pause(10);
    }
    return false;
}

RunResult runProgram(const std::string& path, const std::vector<std::string>& args, const ProcessEnv& env,
                     int timeoutSeconds) {
    RunResult result;
    TempDir root("orvexd-run");
    if (root.path().empty()) return result;
    const std::string outPath = root / "stdout", errPath = root / "stderr";
    // A failed start passes -1 on, which waitProgram answers at once with the default ExitInfo.
    result.exit = waitProgram(startProgram(path, args, env, outPath, errPath), timeoutSeconds);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

}  // namespace orvextest
