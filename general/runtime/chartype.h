// Table-driven classes of the 256 byte values (ISO 8859-1) and ASCII case
// folding. Entry 0 of _BType_ belongs to end-of-file (-1), entry c + 1 to
// byte c. Every predicate takes a byte value or -1; other values are taken
// by their low byte, so a signed char is safe to pass.
#pragma once

enum {
    ZYL_UPPER = 0x01,
    ZYL_LOWER = 0x02,
    ZYL_DIGIT = 0x04,
    ZYL_XDIGIT = 0x08,
    ZYL_SPACE = 0x10,
    ZYL_CNTRL = 0x20,
    ZYL_PUNCT = 0x40,
    ZYL_PRINT = 0x80,
};

extern const unsigned char _BType_[257];

// Case folding of the "C" locale: only A-Z and a-z change.
int zyl_towlower(int c);
int zyl_towupper(int c);
int zyl_towascii(int c);  // the low 7 bits

// Classes read from _BType_.
bool zyl_iswalpha(int c);
bool zyl_iswupper(int c);
bool zyl_iswlower(int c);
bool zyl_iswdigit(int c);
bool zyl_iswxdigit(int c);
bool zyl_iswspace(int c);
bool zyl_iswpunct(int c);
bool zyl_iswalnum(int c);
bool zyl_iswprint(int c);
bool zyl_iswgraph(int c);
bool zyl_iswcntrl(int c);

// The same through the process's default table (_BType_).
bool char_isalpha(int c);
bool char_isupper(int c);
bool char_islower(int c);
bool char_isdigit(int c);
bool char_isxdigit(int c);
bool char_isspace(int c);
bool char_ispunct(int c);
bool char_isalnum(int c);
bool char_isprint(int c);
bool char_isgraph(int c);
bool char_iscntrl(int c);
