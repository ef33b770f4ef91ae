/*
 * Shares one stored copy among equal texts and offers helpers for case, comparison, quoting and
 * splitting. Str_Save_Ex and Str_Store_Ex both go through intern, and Str_Spr, Str_SubStr_Ex and
 * strFileArgs deliver their texts by the same path. In the server each such result holds a
 * reference that Str_Delete_Ex gives back. The tool build instead ties texts to contexts, which
 * Str_Purge_Context ends. Str_Allocate stays outside the table, and its results belong to
 * Str_Deallocate.
 */
#include "general/runtime/str.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "general/runtime/buf.h"
#include "general/runtime/chartype.h"
#include "general/runtime/hash.h"
#include "general/runtime/mess.h"

namespace {

// Recognised by address, not by content: the release functions compare pointers with it before
// they free anything.
zyl_byte nullText[1] = {'\0'};

constexpr int kTableBuckets = 52021;

// The interned-text table: key = the table's own text, value = the
// reference count (server) or the StrInfo record, 0 for none (tool).
HASH_TABLE* StrTab = nullptr;

bool emptyText(const char* text) { return !text || !*text; }

bool ensureTable() {
    if (!StrTab) StrTab = Hash_Create(kTableBuckets, nullptr, nullptr);
    return StrTab != nullptr;
}

#if !ORVEX_TOOL_BUILD
void freeKey(long key) { std::free(reinterpret_cast<char*>(key)); }
#endif

char* keyOf(const HASH_CELL* cell) { return reinterpret_cast<char*>(cell->key); }

void reportNoTable() { Mess_ReportNLS(nullptr, SEV_FATAL, "No Strings Allocated", __FILE__, __LINE__); }

#if ORVEX_TOOL_BUILD
void applyContext(StrCtx* ctx, HASH_CELL* cell, bool fresh);
#endif

// Interns text: a copy of it, or (owned) the text itself, whose ownership
// passes to the table. An owned text equal to one present is freed.
zyl_byte* intern(StrCtx* ctx, char* text, bool owned) {
    if (emptyText(text)) {
        // An owned empty text is still the caller's allocation and must be freed, unless it is the
        // shared one.
        if (owned && text && text != Str_NullStr) std::free(text);
        return Str_NullStr;
    }
    HASH_CELL* cell = nullptr;
    // The caller's pointer serves as the key for both lookup and insertion. A result of 1 means a
    // new cell, a negative one failure.
    int put = ensureTable() ? Hash_Put(StrTab, reinterpret_cast<long>(text), 0, &cell) : -1;
    if (put < 0) {
        if (owned) std::free(text);
        return nullptr;
    }
    if (put == 1) {
        if (!owned) {
            // The probe key was the caller's text; the table keeps its own copy.
            char* copy = strdup(text);
            if (!copy) {
                // The cell still points to the caller's text, so it is removed without a free
                // function.
                Hash_DeleteEntry(StrTab, reinterpret_cast<long>(text), nullptr, nullptr);
                return nullptr;
            }
            cell->key = reinterpret_cast<long>(copy);
        }
    } else if (owned && keyOf(cell) != text) {
        // The pointer test before this covers storing the table's own text again, which must
        // survive.
        std::free(text);
    }
#if ORVEX_TOOL_BUILD
    applyContext(ctx, cell, put == 1);
#else
    (void)ctx;
    // A new cell starts at 0, so saving the same text twice gives 2.
    cell->value += 1;
#endif
    return keyOf(cell);
}

}  // namespace

zyl_byte* const Str_NullStr = nullText;

// The cast is harmless because intern neither writes nor frees a text that is not owned.
zyl_byte* Str_Save_Ex(StrCtx* ctx, const char* text) { return intern(ctx, const_cast<char*>(text), false); }

zyl_byte* Str_Store_Ex(StrCtx* ctx, zyl_byte* mallocText) { return intern(ctx, mallocText, true); }

#if !ORVEX_TOOL_BUILD
int Str_Delete_Ex(StrCtx*, const char* text) {
    if (emptyText(text)) return 0;
    if (!StrTab) {
        reportNoTable();
        return 0;
    }
    // The lookup goes by content, so the pointer must be compared as well: only the table's own
    // copy carries a reference.
    HASH_CELL* cell = Hash_FindCell(StrTab, reinterpret_cast<long>(text));
    // A text the table does not hold, or an equal copy held elsewhere.
    if (!cell || keyOf(cell) != text) return 0;
    // From a count of 3, successive calls answer 2, 1 and 1; the last of them also frees the text.
    if (--cell->value > 0) return static_cast<int>(cell->value);
    Hash_DeleteEntry(StrTab, cell->key, freeKey, nullptr);
    return 1;
}
#endif

zyl_byte* Str_Spr(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = StringSprlAux(format, args);
    va_end(args);
    return Str_Store_Ex(nullptr, text);
}

// Both positions count from 0 and are inclusive, and they are clamped to the text: "orvex" with 1
// and 3 gives "rve", with 3 and 99 "ex". An empty range gives Str_NullStr, failed memory gives
// null.
zyl_byte* Str_SubStr_Ex(StrCtx* ctx, const char* text, int first, int last) {
    if (!text) return Str_NullStr;
    int length = static_cast<int>(std::strlen(text));
    if (first < 0) first = 0;
    if (last >= length) last = length - 1;
    if (last < first) return Str_NullStr;
    char* part = strndup(text + first, static_cast<size_t>(last - first + 1));
    return part ? Str_Store_Ex(ctx, part) : nullptr;
}

char* Str_Allocate(const char* text) { return emptyText(text) ? Str_NullStr : strdup(text); }

void Str_Deallocate(char* text) {
    if (text && text != Str_NullStr) std::free(text);
}
void Str_DeallocateLen(char* text, int) { Str_Deallocate(text); }
void Str_TabDeallocate(char* text) { Str_Deallocate(text); }

bool isvoid(const char* text) {
    if (!text) return true;
    for (; *text; ++text)
        if (!zyl_iswspace(static_cast<unsigned char>(*text))) return false;
    return true;
}

bool isvoid(const std::string& text) { return isvoid(text.c_str()); }

char* Str_UpperCase(char* text) {
    if (text)
        for (char* p = text; *p; ++p) *p = static_cast<char>(zyl_towupper(static_cast<unsigned char>(*p)));
    return text;
}

char* Str_LowerCase(char* text) {
    if (text)
        for (char* p = text; *p; ++p) *p = static_cast<char>(zyl_towlower(static_cast<unsigned char>(*p)));
    return text;
}

// With exact 0, word need only be a prefix of name: "TAB" matches "table" then, but not with exact
// set. An empty word matches as a prefix of any name.
int cistrmatch(const char* word, const char* name, int exact) {
    if (!word || !name) return 0;
    if (word == name) return 1;
    const unsigned char* w = reinterpret_cast<const unsigned char*>(word);
    const unsigned char* n = reinterpret_cast<const unsigned char*>(name);
    for (; *w; ++w, ++n)
        if (zyl_towlower(*w) != zyl_towlower(*n)) return 0;
    return !exact || !*n ? 1 : 0;
}

int cistrcmp(const char* a, const char* b) {
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
    // Both pointers advance together, so the second loop resumes at the same offset. Case
    // differences passed here are forgotten: "ABC" equals "abc".
    for (; *p < 128 && *q < 128; ++p, ++q) {
        if (!*p) return *q ? -1 : 0;
        if (!*q) return 1;
        int fp = zyl_towlower(*p), fq = zyl_towlower(*q);
        if (fp != fq) return fp < fq ? -1 : 1;
    }
    // Past a byte of 128 or more: folded difference first, then the first
    // difference in case alone, then length.
    int caseOrder = 0;
    for (; *p && *q; ++p, ++q) {
        int fp = zyl_towlower(*p), fq = zyl_towlower(*q);
        if (fp != fq) return fp < fq ? -1 : 1;
        // Only the first case difference is kept, and it outranks length: after an equal high
        // byte, "b" sorts after "Bc" although it is shorter.
        if (!caseOrder && *p != *q) caseOrder = *p < *q ? -1 : 1;
    }
    if (caseOrder) return caseOrder;
    if (*p) return 1;
    if (*q) return -1;
    return 0;
}

bool caseInsensitiveMatch(const std::string& a, const std::string& b) {
    return a.size() == b.size() && cistrcmp(a.c_str(), b.c_str()) == 0;
}

std::string withoutSurroundingQuotes(const std::string& text) {
    // The bare pair "" has size 2 and is returned unchanged.
    if (text.size() > 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

std::string Str_Escaped(const std::string& text, const std::string& specials) {
    if (specials.empty()) return text;
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The first special is the escape character itself, so it is doubled where it occurs in
        // the text. Str_Unescaped with that same character restores the original.
        if (specials.find(c) != std::string::npos) out += specials[0];
        out += c;
    }
    return out;
}

std::string Str_Unescaped(const std::string& text, char escape) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != escape) {
            out += text[i];
        } else if (i + 1 < text.size()) {
            // The character after an escape is copied unexamined, so a doubled escape yields one.
            // A lone escape at the end is dropped.
            out += text[++i];
        }
    }
    return out;
}

int strFileArgs(const char* line, char** first, char** args, int capacity) {
    if (emptyText(line)) {
        if (capacity < 1) return -1;
        args[0] = nullptr;
        return 0;
    }
    struct Word {
        int begin, end;  // end is one past the last character
    };
    std::vector<Word> words;
    bool quoted = false;  // carries over from word to word
    int pos = 0;
    do {
        while (line[pos] == ' ' || line[pos] == '\t') ++pos;
        int begin = pos;
        // Blanks inside quotes do not end a word: cp "a b" c gives three words and needs a
        // capacity of 4.
        for (; line[pos] && (quoted || (line[pos] != ' ' && line[pos] != '\t')); ++pos)
            if (line[pos] == '"') quoted = !quoted;
        words.push_back({begin, pos});
    } while (line[pos]);
    // Checked before anything is interned or written, so a refusal leaves no references behind.
    if (static_cast<long>(words.size()) + 1 > capacity) return -1;
    int count = 0;
    for (Word w : words) {
        // Quotes are removed only when they enclose the whole word; x="a b" keeps them. The length
        // test stops a single quote character from counting as both ends.
        if (w.end - w.begin > 1 && line[w.begin] == '"' && line[w.end - 1] == '"') {
            ++w.begin;
            --w.end;
        }
        args[count++] = Str_SubStr_Ex(nullptr, line, w.begin, w.end - 1);
    }
    args[count] = nullptr;
    *first = args[0];
    return count;
}

int zyl_strlen(const char* text) { return static_cast<int>(std::strlen(text)); }
int zyl_strcmp(const char* a, const char* b) { return std::strcmp(a, b); }
char* zyl_strcpy(char* target, const char* source) { return std::strcpy(target, source); }
int integer64Length() { return 20; }

int vprint_buf_size(const char* format, va_list args) {
    va_list copy;
    // Measuring uses up an argument list, so it works on a copy and the caller can still format
    // with args.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    return length < 0 ? 0 : length;
}

#if ORVEX_TOOL_BUILD
// Tool build: no reference counts; a string saved under a context is a
// member of it until the context is purged, any other string is permanent.
namespace {

// The sentinel of a circular list, linked to itself while empty, so linking and unlinking need no
// test for the ends.
StrCtx knownContexts = {&knownContexts, &knownContexts, &knownContexts, nullptr, 0, 0};
int knownCount = 0;

// Texts purged from the table stay allocated: a caller may still hold one.
std::vector<char*>* retiredTexts = nullptr;

int slotOf(const StrCtx* ctx) { return ctx->kind == 1 ? 0 : 1; }

StrInfo* infoOf(const HASH_CELL* cell) { return reinterpret_cast<StrInfo*>(cell->value); }

// The slot for this kind must be free, since its links are overwritten. New members go to the head
// of the list.
void join(StrCtx* ctx, StrInfo* info) {
    StrInfoSlot& slot = info->slot[slotOf(ctx)];
    slot.ctx = ctx;
    slot.prev = nullptr;
    slot.next = ctx->members;
    if (ctx->members) ctx->members->slot[slotOf(ctx)].prev = info;
    ctx->members = info;
    ++ctx->count;
}

// Does nothing when the slot is unused, so callers may clear both slots without checking.
void leave(StrInfo* info, int s, bool lowerCount) {
    StrInfoSlot& slot = info->slot[s];
    StrCtx* ctx = slot.ctx;
    if (!ctx) return;
    if (slot.prev)
        slot.prev->slot[s].next = slot.next;
    else
        ctx->members = slot.next;
    if (slot.next) slot.next->slot[s].prev = slot.prev;
    slot = StrInfoSlot{nullptr, nullptr, nullptr};
    if (lowerCount) --ctx->count;
}

// Decides how long a text lives. A cell value of 0 marks it permanent, which nothing here
// reverses. One context of each kind may hold it; a second context of the same kind, or a save
// without a context, makes it permanent.
void applyContext(StrCtx* ctx, HASH_CELL* cell, bool fresh) {
    if (fresh) {
        if (!ctx) return;  // permanent
        StrInfo* info = static_cast<StrInfo*>(std::calloc(1, sizeof(StrInfo)));
        if (!info) return;  // the string stays, as a permanent one
        info->cell = cell;
        join(ctx, info);
        cell->value = reinterpret_cast<long>(info);
        return;
    }
    StrInfo* info = infoOf(cell);
    if (!info) return;  // already permanent
    if (!ctx) {
        makeStringPermanent(info);
        return;
    }
    StrCtx* holder = info->slot[slotOf(ctx)].ctx;
    if (!holder)
        join(ctx, info);
    else if (holder != ctx)
        makeStringPermanent(info);
}

// Compares addresses only, so a context that is not in the list is never read.
bool known(const StrCtx* ctx) {
    for (const StrCtx* c = knownContexts.next; c != &knownContexts; c = c->next)
        if (c == ctx) return true;
    return false;
}

}  // namespace

int Str_Delete_Ex(StrCtx*, const char* text) {
    if (!emptyText(text) && !StrTab) reportNoTable();
    return 0;
}

// Must run before texts are saved under ctx, and not again until it is purged, because the links
// and the member list are overwritten.
void Str_Init_Context(StrCtx* ctx, int kind) {
    ctx->self = ctx;
    ctx->members = nullptr;
    ctx->kind = kind == 1 ? 1 : 0;
    ctx->count = 0;
    ctx->prev = &knownContexts;
    ctx->next = knownContexts.next;
    knownContexts.next->prev = ctx;
    knownContexts.next = ctx;
    ++knownCount;
}

void Str_Purge_Context(StrCtx* ctx) {
    if (!ctx || !known(ctx)) return;
    int s = slotOf(ctx);
    // Each round takes the head, which leave then unlinks, so the loop ends when the list is
    // empty.
    while (StrInfo* info = ctx->members) {
        leave(info, s, true);
        if (info->slot[1 - s].ctx) continue;  // still held by a context of the other kind
        HASH_CELL* cell = info->cell;
        char* text = keyOf(cell);
        // The cell and text were fetched first because this frees the record. It also writes to
        // the cell, so the cell must be deleted afterwards.
        Str_InfoDeallocate(info);
        Hash_DeleteEntry(StrTab, reinterpret_cast<long>(text), nullptr, nullptr);
        if (!retiredTexts) retiredTexts = new std::vector<char*>();
        retiredTexts->push_back(text);
    }
    ctx->prev->next = ctx->next;
    ctx->next->prev = ctx->prev;
    ctx->next = ctx->prev = nullptr;
    ctx->count = 0;
    --knownCount;
}

// Detaches the text from both contexts, so purging either no longer reaches it. The record is
// freed, and callers must not use info again.
void makeStringPermanent(StrInfo* info) {
    if (!info) return;
    leave(info, 0, true);
    leave(info, 1, true);
    if (info->cell) info->cell->value = 0;
    std::free(info);
}

void Str_InfoDeallocate(StrInfo* info) {
    if (!info) return;
    leave(info, 0, false);
    leave(info, 1, false);
    if (info->cell) info->cell->value = 0;
    std::free(info);
}
#endif
