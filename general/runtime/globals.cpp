/*
 * Defines the process-wide identity and TLS texts. The identity pointers start as null so that
 * readers can test for "not set"; the settings start as empty texts.
 */
#include "general/runtime/globals.h"

const char* pident = nullptr;
const char* pname = nullptr;
const char* pversion = nullptr;
const char* sys_uname = nullptr;
const char* sys_hostname = nullptr;

const char* secureModeEnabled = "";
const char* secureModeFilePath = "";
const char* secureModeCertLabel = "";
const char* secureModeMcsEnabled = "";
const char* secureModeReceiveTimeout = "";
const char* pkcsDriverPath = "";
const char* pkcsTokenLabel = "";
const char* pkcsTokenPassword = "";
