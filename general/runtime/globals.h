// Process identity and TLS setting globals shared by both programs.
// They are defined in the runtime library and set by each program's main
// before anything reads them; the runtime itself never changes them.
#pragma once

// The byte type of the C layer's texts.
typedef char zyl_byte;

// Process identity. Null until main sets them.
extern const char* pident;  // option-store and environment prefix ("ORVEX")
extern const char* pname;  // program name in report lines
extern const char* pversion;  // product version text
extern const char* sys_uname;  // user name
extern const char* sys_hostname;  // local host name found at start-up

// TLS settings, the empty text until set. The server fills the first four
// from its command line; the tool reads the secureMode* and pkcs* texts.
extern const char* secureModeEnabled;
extern const char* secureModeFilePath;
extern const char* secureModeCertLabel;
extern const char* secureModeMcsEnabled;
extern const char* secureModeReceiveTimeout;
extern const char* pkcsDriverPath;
extern const char* pkcsTokenLabel;
extern const char* pkcsTokenPassword;  // a secret: never log or show it
