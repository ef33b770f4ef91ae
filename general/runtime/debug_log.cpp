// The debug log and its forwarding to log4cxx.
#include "general/runtime/debug_log.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <unistd.h>

#include "general/runtime/buf.h"
#include "general/runtime/date.h"
#include "general/runtime/server_time.h"
#include "general/runtime/sys_file.h"

namespace Debug {

namespace {
const char kExternalLoggerName[] = "com.corvane.plq.orvex";

// Broker threads write lines too: one line at a time goes out.
std::mutex& lineMutex() {
    // Allocated once and never freed, so threads that still log while static objects are being
    // destroyed find a valid mutex.
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

// Set on the broker client's threads; their lines take the system
// clock, since the server clock's state belongs to the main thread.
thread_local bool brokerThread = false;
}  // namespace

// The flag is thread-local: it has to be set from the thread itself, before that thread writes its
// first line.
void markBrokerThread() { brokerThread = true; }

bool Logger::loggerXConfigured = false;

ILogger::~ILogger() = default;

Logger& Logger::getLogger() {
    // Never destroyed: reports may still be logged while the process exits.
    static Logger* logger = new Logger();
    return *logger;
}

void Logger::write(unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write(false, true, level, format, args);
    va_end(args);
}

void Logger::writeContinued(unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write(false, false, level, format, args);
    va_end(args);
}

void Logger::writeLn(unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write(true, true, level, format, args);
    va_end(args);
}

// Holds the line mutex from the level test to the flush. LogAlways is the largest unsigned value,
// so the plain comparison would filter it out and it needs its own test. With level_ at 2, a line
// of level 2 is written and one of level 3 is not.
void Logger::write(bool newline, bool prefix, unsigned level, const char* format, va_list args) {
    std::lock_guard<std::mutex> lock(lineMutex());
    const bool wanted = level == LogAlways || level_ >= level;
    bool copyOut = false;
#if !ORVEX_TOOL_BUILD
    // Filtered lines still go to the external logger, unless it is switched off.
    if (log4cxx::LoggerPtr external = Debug::getLogger()) {
        // getLevel gives only the level set on this logger itself. A null means it is inherited,
        // which does not count as switched off.
        log4cxx::LevelPtr own = external->getLevel();
        copyOut = !(own && own->equals(log4cxx::Level::getOff()));
    }
#endif
    if (!wanted && !copyOut) return;
    FILE* target = file_ ? file_ : stderr;
    if (!target) return;
    std::string externalText;
    if (prefix) {
        if (wanted) {
            char when[DATE_TEXT_SIZE];
            timestamp_str(when, brokerThread ? time(nullptr) : timestamp());
            fprintf(target, "%s (PID %d): ", when, static_cast<int>(getpid()));
        }
        if (copyOut) StringSprl(externalText, "(PID %d): C/S : ", static_cast<int>(getpid()));
    }
    if (wanted && format) {
        // The arguments may be read twice, once for the file and once for the external text.
        // Reading a va_list uses it up, so each pass works on its own copy.
        va_list copy;
        va_copy(copy, args);
        vfprintf(target, format, copy);
        va_end(copy);
    }
    if (copyOut && format) {
        va_list copy;
        va_copy(copy, args);
        char* text = StringSprlAux(format, copy);
        va_end(copy);
        if (text) {
            externalText += text;
            free(text);
        }
        // Runs with the line mutex held. The mutex is not recursive, so logEx must not write
        // through this logger.
        logEx(externalText.c_str(), level);
    }
    if (newline && wanted) fputc('\n', target);
    fflush(target);
}

const char* Logger::start(const char* file, unsigned level) {
    std::lock_guard<std::mutex> lock(lineMutex());
    // LogAlways as a threshold would let through lines of any level, so it is lowered to
    // LogMinimal. The level and the closing of the old file take effect even when the new file
    // cannot be opened; output then goes to standard error.
    level_ = level == LogAlways ? LogMinimal : level;
    if (file_) {
        sys_unix_close_file(file_);
        file_ = nullptr;
    }
    if (!file) return nullptr;
    FILE* opened = nullptr;
    const char* error = sys_unix_open_file(file, "a", &opened, 0);
    if (error) return error;
    file_ = opened;
    return nullptr;
}

const char* Logger::stop() {
    if (!file_) return nullptr;
    // write takes the mutex itself, so this last line has to go out before the lock below; the
    // other order would deadlock.
    write(LogAlways, "Logging stopped\n");
    std::lock_guard<std::mutex> lock(lineMutex());
    const char* error = sys_unix_close_file(file_);
    file_ = nullptr;
    return error;
}

void Logger::setLevel(unsigned level) {
    {
        std::lock_guard<std::mutex> lock(lineMutex());
        level_ = level == LogAlways ? LogMinimal : level;
    }
    writeLn(LogMinimal, "Logging level set to %d", static_cast<int>(level));
}

unsigned Logger::getLevel() const { return level_; }

void Logger::writeValues(unsigned level, const char* heading, const std::map<std::string, std::string>& values) {
    writeLn(level, "%s", heading ? heading : "");
    // The mutex is taken anew for each entry, so lines of other threads may appear between them.
    for (const auto& entry : values) writeLn(level, "    %s: %s", entry.first.c_str(), entry.second.c_str());
}

void Logger::logEx(const char* text, unsigned level) {
#if ORVEX_TOOL_BUILD
    (void)text;
    (void)level;
#else
    if (!text || !*text) return;
    log4cxx::LoggerPtr external = Debug::getLogger();
    if (!external) return;
    // forcedLog skips the logger's own level test, which is why isInfoEnabled and isDebugEnabled
    // are asked first. Level 0 and levels from 4 up go out as DEBUG.
    if ((level >= 1 && level <= 3) || level == LogAlways) {
        if (external->isInfoEnabled()) external->forcedLog(log4cxx::Level::getInfo(), text, LOG4CXX_LOCATION);
    } else if (external->isDebugEnabled()) {
        external->forcedLog(log4cxx::Level::getDebug(), text, LOG4CXX_LOCATION);
    }
#endif
}

log4cxx::LoggerPtr getLogger() {
    // Without a loaded configuration log4cxx is not asked for a logger at all, and callers take
    // the empty pointer as nothing to forward to.
    if (!Logger::loggerXConfigured) return log4cxx::LoggerPtr();
    return log4cxx::Logger::getLogger(kExternalLoggerName);
}

int getLogLevel() {
    log4cxx::LoggerPtr external = getLogger();
    if (!external) return 0;
    log4cxx::LevelPtr own = external->getLevel();
    // A logger that inherits its level has none of its own and also answers 0.
    return own ? own->toInt() : 0;
}

}  // namespace Debug

void zyl_assert_fn(const char* message, const char* file, int line) {
    std::string text;
    StringSprl(text, "ASSERTION FAILED, Line %d, %s: ", line, file ? file : "");
    text += message ? message : "No information available.";
    text += '\n';
    // The text goes through "%s" because a failed condition may itself contain a percent sign, as
    // in a % b == 0.
    Debug::Logger::getLogger().write(Debug::Logger::LogAlways, "%s", text.c_str());
}
