// Skip list: the ordered map of the C layer, keyed and valued by machine
// words. Level 0 is the sorted sequence; each further level holds a node
// with probability 1/4. The list owns its nodes, never keys or values.
// Not thread-safe.
#pragma once

typedef int (*Skip_CompareFn)(long a, long b);
typedef void (*Skip_ApplyFn)(long key, long value, void* arg);

struct SKIP_Node_ {
    long key;
    long value;
    SKIP_Node_** forward;  // level + 1 pointers
};

struct SKIP_Item_ {
    short level;  // highest level in use, 0 when empty
    short topLevel;  // maximum number of levels - 1
    Skip_CompareFn compare;  // null: keys compared as signed integers
    SKIP_Node_** forward;  // topLevel + 1 pointers
};

enum { SKIP_MAX_LEVELS = 32 };

// Null when out of memory or maxLevels is outside 1 to SKIP_MAX_LEVELS.
SKIP_Item_* Skip_CreateM(Skip_CompareFn compare, int maxLevels);
// 1 and the new node; 0 and the existing node (value unchanged) when an
// equal key is present; -1 and no node when out of memory.
int Skip_Put(SKIP_Item_* list, long key, long value, SKIP_Node_** node);
int Skip_Find(SKIP_Item_* list, long key, long* value);
int Skip_DeleteEntry(SKIP_Item_* list, long key);
void Skip_Delete(SKIP_Item_* list);
int Skip_Apply(SKIP_Item_* list, Skip_ApplyFn fn, void* arg);
