/*
 * Converts decimal text by walking over it by hand, so that junk behind the number makes the
 * conversion fail instead of giving a partial result. The conversion to a real number uses the
 * integer one for its exponent and calls strtod only after the shape of the text has been
 * accepted.
 */
#include "general/runtime/numconv.h"

#include <cstdlib>

#include "general/runtime/buf.h"
#include "general/runtime/chartype.h"

namespace {

bool blank(char c) { return zyl_iswspace(static_cast<unsigned char>(c)); }
bool digit(char c) { return c >= '0' && c <= '9'; }

const char* skipBlanks(const char* p) {
    while (blank(*p)) ++p;
    return p;
}

}  // namespace

int strtoint(const char* text, int* value) {
    *value = 0;
    if (!text) return 1;
    const char* p = skipBlanks(text);
    if (!*p) return 1;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!digit(*p)) return 0;
    // The negative limit is one larger: -2147483648 passes, 2147483648 fails. Testing after each
    // digit keeps n far from overflowing a long long.
    const long long limit = negative ? 2147483648LL : 2147483647LL;
    long long n = 0;
    while (digit(*p)) {
        n = n * 10 + (*p++ - '0');
        if (n > limit) return 0;
    }
    if (*skipBlanks(p)) return 0;
    *value = static_cast<int>(negative ? -n : n);
    return 1;
}

int strtoreal(const char* text, double* value) {
    *value = 0.0;
    if (!text) return 1;
    const char* p = skipBlanks(text);
    if (!*p) return 1;
    if (*p == '+' || *p == '-') ++p;
    while (digit(*p)) ++p;
    if (*p == '.') {
        ++p;
        while (digit(*p)) ++p;
    }
    if (*p == 'e' || *p == 'E') {
        int exponent;
        // strtoint also checks the exponent's sign, its range and the blanks behind it.
        if (!strtoint(p + 1, &exponent)) return 0;
    } else if (*skipBlanks(p)) {
        return 0;
    }
    *value = std::strtod(text, nullptr);
    return 1;
}

void inttostr(std::string& out, int value) { StringSprl(out, "%d", value); }
