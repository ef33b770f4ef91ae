// Reports, fatal exits and the fatal-signal handler.
#include "general/runtime/mess.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

// Indexed by severity: 3 gives E, while 4 and 5 both give F.
const char MessSevChars[8] = {'S', 'I', 'W', 'E', 'F', 'F', 'A', 'Q'};
const char* MessProgram = "";
const char* errorLogFile = nullptr;

namespace {

const char Internal_Report_Text[] = "internal error, please submit a problem report";
const char FatalDumpCore_caught_signal__s[] = "Caught UNIX signal ";

// Severity 9 lies outside the letter table.
const char kDumpCoreLetter = 'D';

FILE* errorLogStream = nullptr;
// Set once an open has failed, which sends all later reports to standard error without another
// try.
int errorLogFailed = 0;
PreExitHook preExitHook = nullptr;

// Where the signal handler writes: standard error, or the error log once open.
volatile sig_atomic_t reportFd = STDERR_FILENO;

// Signal descriptions, taken at Mess_Init because strsignal is not safe in a handler.
constexpr int kNamedSignals = 64;
// The index is the signal number itself, so slot 0 stays unused.
char signalNames[kNamedSignals + 1][80];

char severityLetter(SEVERITY severity) {
    if (severity >= 0 && severity < static_cast<SEVERITY>(sizeof MessSevChars)) return MessSevChars[severity];
    return severity == SEV_DUMP_CORE ? kDumpCoreLetter : '?';
}

// Bounded appends for the signal handler, which may not use stdio.
struct LineBuf {
    // Text that does not fit is cut off. No terminating zero is added, so the text is usable only
    // together with len.
    char text[512];
    size_t len = 0;
    void add(const char* s) {
        while (*s && len < sizeof text - 1) text[len++] = *s++;
    }
    void add(char c) {
        if (len < sizeof text - 1) text[len++] = c;
    }
    void addNumber(long n) {
        char digits[24];
        size_t k = 0;
        // Negating as unsigned keeps the smallest long from overflowing.
        unsigned long u = n < 0 ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
        // Digits come out lowest first, 305 as 5, 0, 3, and are added in reverse below. Testing at
        // the end gives the value 0 its one digit.
        do {
            digits[k++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (n < 0) add('-');
        while (k) add(digits[--k]);
    }
};

void installHandler(int sig, void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // System calls that support it are resumed after a handler returns, which matters for SIGHUP,
    // where the process goes on.
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

}  // namespace

void Mess_Init(const char* program) {
    MessProgram = program ? program : "";
    // The names are filled in before any handler is installed, because SigHandle reads them and
    // may run from that moment on.
    for (int sig = 1; sig <= kNamedSignals; ++sig) {
        const char* description = strsignal(sig);
        signalNames[sig][0] = '\0';
        if (description) snprintf(signalNames[sig], sizeof signalNames[sig], "%s", description);
    }
    installHandler(SIGQUIT, SigHandle);
    installHandler(SIGILL, SigHandle);
    installHandler(SIGTRAP, SigHandle);
    // With SIGPIPE ignored, writing to a closed pipe or socket fails with an error instead of
    // ending the process.
    installHandler(SIGPIPE, SIG_IGN);
    installHandler(SIGFPE, SigHandle);
    installHandler(SIGSEGV, SigHandle);
    installHandler(SIGBUS, SigHandle);
    installHandler(SIGHUP, SigHandle);
}

int errorCheckLog(const char* text) {
    if (!errorLogFile || errorLogFailed) return 0;
    if (!errorLogStream) {
        errorLogStream = fopen(errorLogFile, "w");
        if (!errorLogStream) {
            errorLogFailed = 1;
            return 0;
        }
        // From here on the signal handler writes to the log too.
        reportFd = fileno(errorLogStream);
    }
    if (text && *text) fputs(text, errorLogStream);
    // Flushed on every call, so that text is not lost in an abort and the handler's direct writes
    // land behind it.
    fflush(errorLogStream);
    return 1;
}

int Mess_vReport(void*, SEVERITY severity, const char* prefix, const char* format, const char*, int, va_list args) {
    // The null text only opens the log if needed and asks whether it is usable.
    FILE* out = errorCheckLog(nullptr) ? errorLogStream : stderr;
    fprintf(out, "-%c- %s: ", severityLetter(severity), MessProgram);
    if (prefix) fputs(prefix, out);
    // Internal reports print the fixed text; the caller's format and arguments are dropped.
    if (severity == SEV_INTERNAL)
        fputs(Internal_Report_Text, out);
    else if (format)
        vfprintf(out, format, args);
    fputc('\n', out);
    fflush(out);
    // Die does not return, so these cases cannot fall into one another.
    switch (severity) {
    case SEV_FATAL: Die(2, false);
    case SEV_INTERNAL: Die(3, false);
    case SEV_DUMP_CORE: Die(3, true);
    default: return 0;
    }
}

int Mess_ReportNLS(void* ctx, SEVERITY severity, const char* format, const char* file, int line, ...) {
    va_list args;
    va_start(args, line);
    int result = Mess_vReport(ctx, severity, nullptr, format, file, line, args);
    va_end(args);
    return result;
}

void Die_SetPreExitHook(PreExitHook hook) { preExitHook = hook; }

void Die(ReturnCode code, bool core) {
    // Taken off first so that a fatal report inside the hook cannot loop.
    PreExitHook hook = preExitHook;
    preExitHook = nullptr;
    if (hook) hook();
    // Unlike exit, abort runs no atexit handlers and leaves a core dump where the system allows
    // one.
    if (core) abort();
    exit(code);
}

void Fail(ReturnCode code, bool core) { Die(code, core); }

void SigHandle(int sig) {
    if (sig == SIGHUP) {
        static const char text[] = "Got SIGHUP\n";
        // This note goes to standard error even when the error log is open.
        ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
        (void)ignored;
        return;
    }
    LineBuf line;
    line.add('-');
    line.add(kDumpCoreLetter);
    line.add("- ");
    line.add(MessProgram);
    line.add(": ");
    line.add(FatalDumpCore_caught_signal__s);
    // A signal without a stored name is shown by number, 70 as "#70"; numbers above 999 become
    // "unknown".
    if (sig >= 1 && sig <= kNamedSignals && signalNames[sig][0]) {
        line.add(signalNames[sig]);
    } else if (sig <= 999) {
        line.add('#');
        line.addNumber(sig);
    } else {
        line.add("unknown");
    }
    line.add('\n');
    ssize_t ignored = write(reportFd, line.text, line.len);
    (void)ignored;
    // SIGABRT has no handler from Mess_Init, so this does not lead back into SigHandle.
    abort();
}
