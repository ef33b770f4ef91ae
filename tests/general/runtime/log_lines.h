// Reading debug-log output back in tests: the messages of log lines with
// their date and process-id prefix checked.
#pragma once

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace logtest {

// The messages of a log text, each line checked for the date and process-id
// prefix "MM/DD/YY HH:MM:SS (PID n): " (the C locale's "%x %X"); pid 0
// accepts any process id (lines written by a child).
inline std::vector<std::string> messages(const std::string& log, int pid = getpid()) {
    const std::string date = "99/99/99 99:99:99 (PID ";
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        bool good = line.size() > date.size();
        for (size_t i = 0; good && i < date.size(); ++i)
            good = date[i] == '9' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == date[i];
        size_t end = good ? line.find("): ", date.size()) : std::string::npos;
        if (end == std::string::npos) {
            lines.push_back("BAD PREFIX: " + line);
            continue;
        }
        const std::string id = line.substr(date.size(), end - date.size());
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || (pid && std::stoi(id) != pid)) {
            lines.push_back("BAD PID: " + line);
            continue;
        }
        lines.push_back(line.substr(end + 3));
    }
    return lines;
}

}  // namespace logtest
