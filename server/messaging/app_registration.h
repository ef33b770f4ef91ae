// Registration of the server and its facilities in the directory server, and
// the data directory's error log ("error_log.txt") that start-up failures are
// appended to. All static, main thread only. Until the directory client exists
// no directory is configured: start-up succeeds at once and registers nothing.
#pragma once

#include <string>

class AppRegistration {
public:
    // True on success or when no directory is used. False with
    // otherServerOnline set: another server already serves this repository and
    // this one must not serve. False with the flag untouched: a registration
    // failure the server survives (callers set the flag false beforehand).
    static bool startup(bool& otherServerOnline);

    // Marks the facilities offline; called at shutdown when startup succeeded.
    static void shutdown();

    // Writes the current base address into the registration; called after the
    // stored option "urlPrefix" changed.
    static void updateBaseURL();

    // Appends "<server time>: <text>\n" to the error log; a log that cannot be
    // opened loses the line without a report.
    static void logMessage(const std::string& text);
};
