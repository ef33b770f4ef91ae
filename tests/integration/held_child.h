// A directory job of the server held up in its child, for tests of sessions
// that wait for a child: the tree to copy is large enough that its child is
// still at work when it shows, and the test stops it (SIGSTOP) until it lets
// it go on (SIGCONT). The server never waits in a FIFO, so none can hold a
// child up.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/server_fixture.h"

namespace heldchild {

// The pids of the server's children, as the kernel lists them.
inline std::vector<pid_t> childrenOf(pid_t server) {
    const std::string pid = std::to_string(server);
    std::istringstream list(orvextest::readFile("/proc/" + pid + "/task/" + pid + "/children"));
    std::vector<pid_t> pids;
    for (long child; list >> child;) pids.push_back(pid_t(child));
    return pids;
}

// Waits up to ten seconds for the server to have a child (or none).
inline bool childRunning(pid_t server, bool wanted) {
    for (int i = 0; i < 500; ++i) {
        if (childrenOf(server).empty() != wanted) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A tree of a few thousand small files below dir, one of them "a" holding
// "payload": copying it takes its child long enough to be caught at work.
inline void makeLargeTree(const std::string& dir) {
    std::filesystem::create_directories(dir);
    orvextest::writeFile(dir + "/a", "payload");
    for (int i = 0; i < 4000; ++i) orvextest::writeFile(dir + "/f" + std::to_string(i), "filler");
}

// The state letter of a process from /proc ('T' stopped), '?' when it is gone.
inline char stateOf(pid_t pid) {
    const std::string stat = orvextest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

// Stops the server's child as soon as it shows; its pid, or -1 when none
// showed within ten seconds or it had ended before it stopped.
inline pid_t stopChild(pid_t server) {
    for (int i = 0; i < 10000; ++i) {
        std::vector<pid_t> children = childrenOf(server);
        if (!children.empty()) {
            const pid_t child = children.front();
            if (kill(child, SIGSTOP) != 0) return -1;
            for (int j = 0; j < 1000; ++j) {
                const char state = stateOf(child);
                if (state == 'T' || state == 't') return child;
                if (state == 'Z' || state == '?') return -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

// Lets a stopped child go on.
inline void resumeChild(pid_t child) {
    if (child > 0) kill(child, SIGCONT);
}

}  // namespace heldchild
