// Last-resort reports of the C-style layers: one line per report with a
// severity letter and the program name, to the error log or standard error.
// Fatal (4) and internal (5) reports end the process through Die; fatal UNIX
// signals are reported and abort with a core dump. No thread, no lock.
#pragma once

#include <cstdarg>

typedef int SEVERITY;
typedef int ReturnCode;

// Severities with a fixed effect.
inline constexpr SEVERITY SEV_ERROR = 3;  // Error_ texts; returns
inline constexpr SEVERITY SEV_FATAL = 4;  // Fatal_ texts; exit status 2
inline constexpr SEVERITY SEV_INTERNAL = 5;  // Internal_ texts; exit status 3
inline constexpr SEVERITY SEV_DUMP_CORE = 9;  // FatalDumpCore_ texts; abort

// The letters of severities 0 to 7 (no terminating zero).
extern const char MessSevChars[8];

// Program name printed in every report; "" before Mess_Init.
extern const char* MessProgram;

// Path of the error log, or null for standard error. Set before the first
// report; the file is truncated by that report.
extern const char* errorLogFile;

// Stores the program name and installs the signal handling. Call once,
// early in main.
void Mess_Init(const char* program);

// One report: "-%c- %s: " with the severity letter and program name, the
// formatted text, a newline. ctx, file and line are not printed. Severities
// 4, 5 and 9 do not return.
int Mess_ReportNLS(void* ctx, SEVERITY severity, const char* format, const char* file, int line, ...)
    __attribute__((format(printf, 3, 6)));

// The same with a va_list; prefix, when not null, goes before the text.
int Mess_vReport(void* ctx, SEVERITY severity, const char* prefix, const char* format, const char* file, int line,
                 va_list args) __attribute__((format(printf, 4, 0)));

// Opens the error log on first use and appends text when not empty.
// Answers 1 when the error log is usable, else 0 (never retried).
int errorCheckLog(const char* text);

// Hook run by Die before the process ends (the tool closes its server
// connection there). Null for none. Run at most once.
typedef void (*PreExitHook)();
void Die_SetPreExitHook(PreExitHook hook);

// Runs the pre-exit hook, then aborts when core is set, else exits with code.
[[noreturn]] void Die(ReturnCode code, bool core);
[[noreturn]] void Fail(ReturnCode code, bool core);

// Handler of the signals installed by Mess_Init: SIGHUP is noted and the
// process goes on; any other signal is reported and aborts.
void SigHandle(int sig);
