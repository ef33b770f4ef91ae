// Strict conversions between decimal text and numbers. A missing or blank
// text converts to 0 with success; anything but blanks around the number
// fails (answer 0), and the place then holds no meaningful value.
#pragma once

#include <string>

int strtoint(const char* text, int* value);
int strtoreal(const char* text, double* value);
void inttostr(std::string& out, int value);  // appends "%d" of the value
