// Command-line options and settings. getOpt reads a table-driven command
// line into the process-wide option store; getEnvLiteral is the one lookup
// of a setting: the store first, then the environment with and without the
// program prefix. Store keys and values are interned texts owned by the
// store. Single-threaded use only.
#pragma once

// One row of an option table; a table ends with a row whose code is 0.
struct getOptTable {
    int code;  // returned by getOpt; a letter, or >= 128 for long-only
    const char* name;  // long name, matched ignoring case by any prefix
    int hasArg;  // 1 when a value argument follows
};

// Position of getOpt in the argument vector; starts at 0 so that the first
// call looks at argument 1.
extern int getOptIndex;

// Answers the code of the next option, 0 for an unknown one when
// ignoreUnknown is set, -1 when the options are used up. *value gets the
// interned value of an option that takes one, else null; the store owns it
// and releases it when the same option is given again, so callers that keep
// it take their own reference. Help, an ambiguous or an unknown option end
// the process.
int getOpt(int argc, char* const* argv, const char* prefix, const getOptTable* table, char** value, int ignoreUnknown);

// Prints the usage listing to standard error and exits with status 0.
[[noreturn]] void usageOpts(const char* prefix, const getOptTable* table);

// Prints the usage listing only; for callers that end with another status.
void usageOptsList(const char* prefix, const getOptTable* table);

// An interned copy of the setting's value, or null when it is set nowhere;
// the caller releases it with Str_Delete_Ex. raw uses the name unchanged.
char* getEnvLiteral(const char* name, int raw);

// The "certdb" setting, else the "HOME" setting.
char* getCertDBEnvLiteral();

// Environment variable name with and without the program prefix, interned.
char* sys_unix_get_env(const char* name);

// Environment variable of exactly this name, interned.
char* sys_unix_get_env_literal(const char* name);

// Sets name=value in the process environment; the text stays referenced
// for the life of the process. Answers the result of putenv.
int sys_unix_put_env(const char* name, const char* value);

// Drops the store entry under exactly this key; 1 when there was one.
int removeOpt(const char* key);

// Releases every store entry and the store itself.
void endOpts();
