/*
 * Inserts, finds and removes entries through one search that answers the link pointing at the
 * first cell not smaller than the key. Insertion splices a cell in at that link and removal
 * bypasses it, so both keep the chain sorted without treating the bucket head as a special case.
 * The compare and hash callbacks must agree: keys that compare equal have to land in the same
 * bucket, or a lookup walks the wrong chain.
 */
#include "general/runtime/hash.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "general/runtime/mess.h"

namespace {

// The bucket of a key; a hash function answering outside the table is an
// internal fault that ends the process.
int bucketOf(HASH_TABLE* table, long key) {
    int index = table->hash(key, table->count);
    if (index < 0 || index >= table->count) {
        Mess_ReportNLS(nullptr, SEV_INTERNAL, "invalid index returned from hash function (%d)", __FILE__, __LINE__,
                       index);
        std::abort();  // not reached: internal reports end the process
    }
    return index;
}

// The link that points at the first cell whose key is not smaller than key.
HASH_CELL** seek(HASH_TABLE* table, long key) {
    HASH_CELL** link = &table->buckets[bucketOf(table, key)];
    while (*link && table->compare((*link)->key, key) < 0) link = &(*link)->next;
    return link;
}

// The search may also stop at the end of the chain or at a larger key, so a hit needs this second
// test.
bool equalAt(HASH_TABLE* table, HASH_CELL* cell, long key) { return cell && table->compare(cell->key, key) == 0; }

}  // namespace

int Hash_Compare(long a, long b) {
    if (a == b) return 0;
    // Null keys are settled here because strcmp may not be given a null pointer.
    if (!a) return -1;
    if (!b) return 1;
    return std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}

int Hash_Hash(long key, int buckets) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(key);
    uint32_t h = 0;
    if (p) {
        for (int i = 0; i < 50000 && p[i]; ++i) {
            // For "ab" h is 97, then 97 * 16 + 98 = 1650; with 251 buckets the answer is 1650 %
            // 251 = 144.
            h = (h << 4) + p[i];
            uint32_t g = h & 0xF0000000u;
            // The top four bits are folded into bits 4 to 7 and then cleared, so the next shift by
            // four pushes nothing out of the word.
            if (g) {
                h ^= g >> 24;
                h &= ~g;
            }
        }
    }
    return buckets > 0 ? static_cast<int>(h % static_cast<uint32_t>(buckets)) : 0;
}

int Hash_String_Hash_Fn(long key, int buckets) { return Hash_Hash(key, buckets); }

HASH_TABLE* Hash_Create(int buckets, Hash_CompareFn compare, Hash_HashFn hash) {
    if (buckets <= 0) buckets = HASH_DEFAULT_BUCKETS;
    HASH_TABLE* table = static_cast<HASH_TABLE*>(std::calloc(1, sizeof(HASH_TABLE)));
    if (!table) return nullptr;
    table->buckets = static_cast<HASH_CELL**>(std::calloc(buckets, sizeof(HASH_CELL*)));
    if (!table->buckets) {
        std::free(table);
        return nullptr;
    }
    table->count = buckets;
    table->compare = compare ? compare : Hash_Compare;
    table->hash = hash ? hash : Hash_Hash;
    return table;
}

int Hash_Put(HASH_TABLE* table, long key, long value, HASH_CELL** cell) {
    HASH_CELL** link = seek(table, key);
    // With an equal key present the table keeps neither the key nor the value passed in; the
    // caller still has to dispose of them and may update the value through the cell.
    if (equalAt(table, *link, key)) {
        if (cell) *cell = *link;
        return 0;
    }
    HASH_CELL* fresh = static_cast<HASH_CELL*>(std::malloc(sizeof(HASH_CELL)));
    if (!fresh) {
        if (cell) *cell = nullptr;
        return -1;
    }
    fresh->key = key;
    fresh->value = value;
    fresh->next = *link;
    *link = fresh;
    if (cell) *cell = fresh;
    return 1;
}

HASH_CELL* Hash_FindCell(HASH_TABLE* table, long key) {
    HASH_CELL* cell = *seek(table, key);
    return equalAt(table, cell, key) ? cell : nullptr;
}

int Hash_Find(HASH_TABLE* table, long key, long* value) {
    HASH_CELL* cell = Hash_FindCell(table, key);
    // A miss and a stored 0 both give 0 here; only the return value tells them apart.
    if (value) *value = cell ? cell->value : 0;
    return cell ? 1 : 0;
}

int Hash_Find_Identity(HASH_TABLE* table, long key) {
    HASH_CELL* cell = Hash_FindCell(table, key);
    // Comparing equal is not enough: the stored key must be the same word, which for text keys
    // means the same pointer.
    return cell && cell->key == key ? 1 : 0;
}

int Hash_DeleteEntry(HASH_TABLE* table, long key, Hash_FreeFn keyFree, Hash_FreeFn valueFree) {
    HASH_CELL** link = seek(table, key);
    HASH_CELL* cell = *link;
    if (!equalAt(table, cell, key)) return 0;
    *link = cell->next;
    // The callback gets the stored key, which for text keys may be a different pointer from the
    // argument.
    if (keyFree) keyFree(cell->key);
    if (valueFree) valueFree(cell->value);
    std::free(cell);
    return 1;
}

void Hash_Delete(HASH_TABLE* table, Hash_FreeFn keyFree, Hash_FreeFn valueFree) {
    if (!table) return;
    for (int i = 0; i < table->count; ++i) {
        HASH_CELL* cell = table->buckets[i];
        while (cell) {
            HASH_CELL* next = cell->next;
            if (keyFree) keyFree(cell->key);
            if (valueFree) valueFree(cell->value);
            std::free(cell);
            cell = next;
        }
    }
    std::free(table->buckets);
    std::free(table);
}

void Hash_Apply(HASH_TABLE* table, Hash_ApplyFn fn, void* arg) {
    // The next link is read after fn returns, so fn must not remove the cell it is called for.
    for (int i = 0; i < table->count; ++i)
        for (HASH_CELL* cell = table->buckets[i]; cell; cell = cell->next) fn(cell->key, cell->value, arg);
}
