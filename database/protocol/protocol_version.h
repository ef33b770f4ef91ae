// Protocol versions: the one this program speaks, and the one of the server
// that this process's client connection reached (0 and 0 until a client
// connect succeeds; nothing else sets them).
#pragma once

#include <cstdint>

inline constexpr int32_t ODBP_PROTOCOL_MAJOR = 10;
inline constexpr int32_t ODBP_PROTOCOL_MINOR = 5;

extern int32_t serverproto_major;
extern int32_t serverproto_minor;
