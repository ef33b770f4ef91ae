// Handshake keys and challenge answers. A key is 32 random bytes written as
// 64 upper-case hexadecimal digits; the answer for two texts is their
// HMAC-SHA1 under one of two handshake keys (the settings "handshakeKey1" and
// "handshakeKey2", with built-in defaults), cut at its first zero byte as
// every peer computes it, in at most 40 digits. Keys are never logged.
#pragma once

#include <string>

namespace OrvexdProtocol {

inline constexpr unsigned HANDSHAKE_KEY_DIGITS = 64;
inline constexpr unsigned HANDSHAKE_ANSWER_DIGITS = 40;
// An expected answer shorter than this (two bytes) never matches.
inline constexpr unsigned HANDSHAKE_MIN_ANSWER_DIGITS = 4;

// Writes 2n upper-case hexadecimal digits and a NUL; answers 2n. Throws
// OrvexException "hexEncode(%u,%u) buffer too small" when capacity is not above 2n.
unsigned hexEncode(const unsigned char* bytes, unsigned n, char* out, unsigned capacity);

// A fresh handshake key; answers 64. capacity must be above 64.
int createHandshakeKey(char* out, unsigned capacity);

// The answer for a and b under the second handshake key when selector is set,
// else the first. Writes nothing when a or b is null.
void encodeChallengeStr(char* out, unsigned capacity, const char* a, const char* b, bool selector);

// For our own draws: a fresh key b whose answer for (a, b) has all 40 digits,
// so that the answer is never cut short. key and answer hold at least 65 and
// 41 bytes.
void createKeyWithFullAnswer(const char* a, bool selector, char* key, unsigned keyCapacity, char* answer,
                             unsigned answerCapacity);

// Whether received is the answer for (a, b); an expected answer of fewer
// than two bytes, or an empty received one, never matches. The comparison takes the same time wherever they differ.
bool checkChallengeAnswer(const char* a, const char* b, bool selector, const char* received);

// The key of the enciphered password of a login request: the setting
// "loginKey", else the built-in text.
std::string dbp_loginKey();

}  // namespace OrvexdProtocol
