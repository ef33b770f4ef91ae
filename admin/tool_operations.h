// tarquel's operations on its one server connection: each requested
// operation runs once, in a fixed order, as one management or administration
// request whose reply is checked, with one report line per result. The first
// failure is a fatal report that names the operation; the connection is
// closed on every fatal exit (connection_shutdown is Die's pre-exit hook).
#pragma once

#include "admin/tool_options.h"

namespace OrvexdProtocol {

// Management 'E' (data-change) or 'Y' (external relationship) notifications
// on or off; prints the result line. Null or the error text.
const char* dba_setDcnEnableState(bool enable);
const char* dba_setErnEnableState(bool enable);

// Runs every requested operation, the server shutdown last. Answers the exit
// status: 0, or 2 when an enable/disable pair was given together. A failed
// operation does not return (fatal report, exit status 2).
int tool_runOperations(const ToolCommandLine& cl);

// The fatal report "<operation> operation failed : <text>".
[[noreturn]] void tool_operationFailed(const char* operation, const char* text);

}  // namespace OrvexdProtocol

// Closes the server connection (with its disconnect request) before a fatal exit.
void connection_shutdown();
