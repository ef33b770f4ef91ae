// Helpers shared by the files of the connection layer only.
#pragma once

#include <netinet/in.h>

// The first IPv4 address a name lookup gives for the host; false when none.
bool ipcLookupIPv4(const char* host, struct in_addr* address);
