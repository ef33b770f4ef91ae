// Interned texts and small string helpers of the C layer.
// One process-wide table holds each interned text once with a reference
// count; the pointer it hands out is the table's own copy, so equal texts
// share one pointer. Str_NullStr stands for every null or empty text and is
// never freed. Single-threaded. The tool build keeps no counts and adds
// string contexts instead (see the ORVEX_TOOL_BUILD section).
#pragma once

#include <cstdarg>
#include <string>

#include "general/runtime/globals.h"

struct StrInfo;
struct HASH_CELL;

// A string context. The server ignores it (callers pass null); the tool
// links contexts into one list and their members through StrInfo records.
struct StrCtx {
    StrCtx* next;
    StrCtx* prev;
    StrCtx* self;
    StrInfo* members;  // head of the member list
    int kind;  // 1, or any other kind
    int count;  // number of members
};

// The shared empty text.
extern zyl_byte* const Str_NullStr;

// Interning.
zyl_byte* Str_Save_Ex(StrCtx* ctx, const char* text);
zyl_byte* Str_Store_Ex(StrCtx* ctx, zyl_byte* mallocText);
int Str_Delete_Ex(StrCtx* ctx, const char* text);
zyl_byte* Str_Spr(const char* format, ...) __attribute__((format(printf, 1, 2)));
zyl_byte* Str_SubStr_Ex(StrCtx* ctx, const char* text, int first, int last);

// Allocation without interning.
char* Str_Allocate(const char* text);
void Str_Deallocate(char* text);
void Str_DeallocateLen(char* text, int length);
void Str_TabDeallocate(char* text);

// True for a null text or one made only of space-class characters.
bool isvoid(const char* text);
bool isvoid(const std::string& text);

// Case (ASCII letters only), comparison and matching.
char* Str_UpperCase(char* text);
char* Str_LowerCase(char* text);
int cistrmatch(const char* word, const char* name, int exact);
int cistrcmp(const char* a, const char* b);
bool caseInsensitiveMatch(const std::string& a, const std::string& b);
std::string withoutSurroundingQuotes(const std::string& text);
std::string Str_Escaped(const std::string& text, const std::string& specials);
std::string Str_Unescaped(const std::string& text, char escape);

// Splits a command line into interned words for execvp: args receives the
// words and a closing null, *first the first word. Answers the number of
// words, or -1 (and writes nothing) when they do not fit into capacity
// entries together with the closing null.
int strFileArgs(const char* line, char** first, char** args, int capacity);

// Thin wrappers with the C library's behaviour.
int zyl_strlen(const char* text);
int zyl_strcmp(const char* a, const char* b);
char* zyl_strcpy(char* target, const char* source);
int integer64Length();  // longest decimal text of a 64-bit integer: 20

// Length of the formatted text (without the closing zero).
int vprint_buf_size(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

#if ORVEX_TOOL_BUILD
// A string's membership in at most one context of each kind.
struct StrInfoSlot {
    StrCtx* ctx;
    StrInfo* next;
    StrInfo* prev;
};
struct StrInfo {
    HASH_CELL* cell;  // the string's table cell
    StrInfoSlot slot[2];  // [0] kind 1, [1] any other kind
};

void Str_Init_Context(StrCtx* ctx, int kind);
void Str_Purge_Context(StrCtx* ctx);
void makeStringPermanent(StrInfo* info);
void Str_InfoDeallocate(StrInfo* info);
#endif
