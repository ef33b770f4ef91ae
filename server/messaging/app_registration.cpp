// No directory client is built into this server yet, so no directory is
// ever configured: start-up succeeds without registering, shutdown and base
// address updates have nothing to do. The error log is real.
#include "server/messaging/app_registration.h"

#include <cstdio>

#include "database/store/data_dir.h"
#include "general/runtime/date.h"
#include "general/runtime/server_time.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"

namespace {

// "<data directory>/<name>.txt"
std::string fullFilename(const char* name) {
    std::string path = OrvexdProtocol::db_data_dir ? OrvexdProtocol::db_data_dir : "";
    return path + "/" + name + ".txt";
}

}  // namespace

bool AppRegistration::startup(bool& otherServerOnline) {
    otherServerOnline = false;
    return true;
}

void AppRegistration::shutdown() {}

void AppRegistration::updateBaseURL() {}

void AppRegistration::logMessage(const std::string& text) {
    if (!OrvexdProtocol::db_data_dir || !*OrvexdProtocol::db_data_dir) return;
    FILE* file = nullptr;
    const char* err = sys_unix_open_file(fullFilename("error_log").c_str(), "a", &file, 0);
    if (err || !file) {
        Str_Delete_Ex(nullptr, err);
        return;
    }
    char when[DATE_TEXT_SIZE];
    timestamp_str(when, ServerTime::timestamp());
    std::string line = std::string(when) + ": " + text + "\n";
    sys_unix_fwrite(line.data(), 1, line.size(), file);
    Str_Delete_Ex(nullptr, sys_unix_close_file(file));
}
