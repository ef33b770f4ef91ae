// The failure of one step of making a connection end point. Thrown and caught
// inside the connection-making functions only; its text names the step and,
// through the recorded errno, the system's reason.
#pragma once

#include "general/runtime/exception.h"

class IPCException : public OrvexException {
public:
    // Records errno as the operating-system error when there is no inner exception.
    IPCException(const char* file, int line, const ArgsDef& def, const OrvexException* inner = nullptr);
    ~IPCException() override;
    OrvexException* cloneSelf() const override;
};

// Throws for the step text, with the errno of the call that just failed.
[[noreturn]] void ipcThrow(const char* file, int line, const char* text);
#define IPC_THROW(text) ipcThrow(__FILE__, __LINE__, text)
