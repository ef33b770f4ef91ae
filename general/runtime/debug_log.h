// The process-wide levelled debug log: lines stamped with the local date,
// time and process id, written to a log file or standard error when their
// level is LogAlways or not above the log's level. With an external log4cxx
// configuration loaded, every message is also offered to the logger
// "com.corvane.plq.orvex". Lines come from the main thread and from the
// broker client's threads: one mutex keeps each line whole. zyl_assert
// reports and goes on.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>

#include <log4cxx/logger.h>

namespace Debug {

class ILogger {
public:
    virtual ~ILogger();
    // A line start with the date prefix, no newline.
    virtual void write(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    // Text without prefix and without newline.
    virtual void writeContinued(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    // Prefix, text and newline.
    virtual void writeLn(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    // Sets the level and opens file (append) or uses standard error when
    // file is null; answers an error text or null.
    virtual const char* start(const char* file, unsigned level) = 0;
    // Closes an open log file; answers the close error text or null.
    virtual const char* stop() = 0;
    virtual void setLevel(unsigned level) = 0;
    virtual unsigned getLevel() const = 0;
};

class Logger : public ILogger {
public:
    static constexpr unsigned LogAlways = ~0u;
    static constexpr unsigned LogMinimal = 1;

    // Set once an external logging configuration has been loaded.
    static bool loggerXConfigured;

    // The process-wide logger, made on first use (level 0, no file).
    static Logger& getLogger();

    void write(unsigned level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void writeContinued(unsigned level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void writeLn(unsigned level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    // The common routine of the three above.
    void write(bool newline, bool prefix, unsigned level, const char* format, va_list args)
        __attribute__((format(printf, 5, 0)));

    const char* start(const char* file, unsigned level) override;
    const char* stop() override;
    void setLevel(unsigned level) override;
    unsigned getLevel() const override;

    // writeLn of heading, then "    %s: %s" per entry in key order.
    void writeValues(unsigned level, const char* heading, const std::map<std::string, std::string>& values);

    // Hands one text to the external logger at INFO (levels 1-3 and
    // LogAlways) or DEBUG; empty texts are dropped.
    void logEx(const char* text, unsigned level);

private:
    Logger() = default;
    std::atomic<unsigned> level_{0};  // read by the broker threads too
    FILE* file_ = nullptr;  // null: standard error
};

// Marks the calling thread as one of the broker client's: its line prefixes
// take the system clock instead of the server clock.
void markBrokerThread();

// The external logger when a configuration was loaded, else empty.
log4cxx::LoggerPtr getLogger();

// The external logger's own level as an int, 0 without one.
int getLogLevel();

}  // namespace Debug

// Non-fatal assertion report at LogAlways; the program goes on.
void zyl_assert_fn(const char* message, const char* file, int line);

#define zyl_assert(cond) ((cond) ? (void)0 : zyl_assert_fn(#cond, __FILE__, __LINE__))
