// Chained hash table of machine-word keys and values (integers or pointers
// the owner's callbacks interpret). Each chain is kept in ascending key
// order so a miss stops early. The table owns its cells, never its keys or
// values unless free callbacks are passed. Not thread-safe.
#pragma once

typedef int (*Hash_CompareFn)(long a, long b);
typedef int (*Hash_HashFn)(long key, int buckets);
typedef void (*Hash_FreeFn)(long item);
typedef void (*Hash_ApplyFn)(long key, long value, void* arg);

struct HASH_CELL {
    long key;
    long value;
    HASH_CELL* next;
};

struct HASH_TABLE {
    Hash_CompareFn compare;
    Hash_HashFn hash;
    int count;  // number of buckets
    HASH_CELL** buckets;
};

enum { HASH_DEFAULT_BUCKETS = 251 };

// buckets 0 = 251; null compare or hash = the text defaults below.
HASH_TABLE* Hash_Create(int buckets, Hash_CompareFn compare, Hash_HashFn hash);
// 1 and the new cell; 0 and the existing cell (value unchanged) when an
// equal key is present; -1 and no cell when out of memory.
int Hash_Put(HASH_TABLE* table, long key, long value, HASH_CELL** cell);
int Hash_Find(HASH_TABLE* table, long key, long* value);
int Hash_Find_Identity(HASH_TABLE* table, long key);
// The cell of an equal key, or null.
HASH_CELL* Hash_FindCell(HASH_TABLE* table, long key);
int Hash_DeleteEntry(HASH_TABLE* table, long key, Hash_FreeFn keyFree, Hash_FreeFn valueFree);
void Hash_Delete(HASH_TABLE* table, Hash_FreeFn keyFree, Hash_FreeFn valueFree);
void Hash_Apply(HASH_TABLE* table, Hash_ApplyFn fn, void* arg);

// Text keys: the same pointer is equal, null is smallest, else strcmp.
int Hash_Compare(long a, long b);
// ELF string hash of the key's first 50,000 bytes, modulo buckets.
int Hash_Hash(long key, int buckets);
int Hash_String_Hash_Fn(long key, int buckets);
