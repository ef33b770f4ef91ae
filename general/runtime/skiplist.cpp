/*
 * Keeps words in key order in a linked structure with express levels, so that a search can skip
 * over nodes. Skip_Put, Skip_Find and Skip_DeleteEntry share one search, which also records the
 * predecessors that the first and last need for relinking. A null predecessor stands for the
 * header, and forwardOf turns it into the header's own pointer array. Skip_Apply and Skip_Delete
 * simply follow level 0.
 */
#include "general/runtime/skiplist.h"

#include <cstdlib>

namespace {

// Random bits for level draws, 15 pairs per random() call, kept between
// draws across all lists.
long randomBits = 0;
int pairsLeft = 0;

int randomPair() {
    if (pairsLeft == 0) {
        randomBits = random();
        pairsLeft = 15;
    }
    // Two bits give 0 to 3 with equal chance, so a test for 0 succeeds one time in four.
    int pair = static_cast<int>(randomBits & 3);
    randomBits >>= 2;
    --pairsLeft;
    return pair;
}

int compareKeys(const SKIP_Item_* list, long a, long b) {
    if (list->compare) return list->compare(a, b);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Walks down from the highest level in use; update (when given) receives
// the last node passed at each level, null standing for the header.
SKIP_Node_* search(const SKIP_Item_* list, long key, SKIP_Node_** update) {
    SKIP_Node_* x = nullptr;  // null: the header
    for (int i = list->level; i >= 0; --i) {
        for (;;) {
            SKIP_Node_* next = x ? x->forward[i] : list->forward[i];
            // Stopping before the first key that is not smaller leaves x as the predecessor at
            // this level. The level below continues from x, not from the header.
            if (!next || compareKeys(list, next->key, key) >= 0) break;
            x = next;
        }
        if (update) update[i] = x;
    }
    SKIP_Node_* candidate = x ? x->forward[0] : list->forward[0];
    return candidate && compareKeys(list, candidate->key, key) == 0 ? candidate : nullptr;
}

SKIP_Node_** forwardOf(SKIP_Item_* list, SKIP_Node_* node) { return node ? node->forward : list->forward; }

}  // namespace

SKIP_Item_* Skip_CreateM(Skip_CompareFn compare, int maxLevels) {
    // The upper bound keeps level numbers within the fixed update arrays of Skip_Put and
    // Skip_DeleteEntry.
    if (maxLevels < 1 || maxLevels > SKIP_MAX_LEVELS) return nullptr;
    // Header and its forward pointers in one block.
    void* block = std::calloc(1, sizeof(SKIP_Item_) + maxLevels * sizeof(SKIP_Node_*));
    if (!block) return nullptr;
    SKIP_Item_* list = static_cast<SKIP_Item_*>(block);
    list->forward = reinterpret_cast<SKIP_Node_**>(list + 1);
    list->level = 0;
    list->topLevel = static_cast<short>(maxLevels - 1);
    list->compare = compare;
    return list;
}

int Skip_Put(SKIP_Item_* list, long key, long value, SKIP_Node_** node) {
    SKIP_Node_* update[SKIP_MAX_LEVELS];
    SKIP_Node_* found = search(list, key, update);
    if (found) {
        if (node) *node = found;
        return 0;
    }
    int level = 0;
    while (level < list->topLevel - 1 && randomPair() == 0) ++level;
    if (level > list->level) {
        // A high draw raises the list by one level only: with level 0 in use, a draw of 3 gives 1.
        // search did not fill update for that new level, so its predecessor is set to the header
        // here.
        level = ++list->level;
        update[level] = nullptr;
    }
    void* block = std::calloc(1, sizeof(SKIP_Node_) + (level + 1) * sizeof(SKIP_Node_*));
    if (!block) {
        if (node) *node = nullptr;
        return -1;
    }
    SKIP_Node_* fresh = static_cast<SKIP_Node_*>(block);
    fresh->forward = reinterpret_cast<SKIP_Node_**>(fresh + 1);
    fresh->key = key;
    fresh->value = value;
    for (int i = 0; i <= level; ++i) {
        SKIP_Node_** pred = forwardOf(list, update[i]);
        fresh->forward[i] = pred[i];
        pred[i] = fresh;
    }
    if (node) *node = fresh;
    return 1;
}

int Skip_Find(SKIP_Item_* list, long key, long* value) {
    SKIP_Node_* found = search(list, key, nullptr);
    if (!found) return 0;
    if (value) *value = found->value;
    return 1;
}

int Skip_DeleteEntry(SKIP_Item_* list, long key) {
    SKIP_Node_* update[SKIP_MAX_LEVELS];
    SKIP_Node_* found = search(list, key, update);
    if (!found) return 0;
    for (int i = 0; i <= list->level; ++i) {
        SKIP_Node_** pred = forwardOf(list, update[i]);
        // A node occupies consecutive levels from 0 upwards, so the first level whose predecessor
        // does not point to it ends the unlinking.
        if (pred[i] != found) break;
        pred[i] = found->forward[i];
    }
    // No level points to the node any more. Top levels left empty by its removal are then dropped,
    // so later searches start lower.
    std::free(found);
    while (list->level > 0 && !list->forward[list->level]) --list->level;
    return 1;
}

void Skip_Delete(SKIP_Item_* list) {
    if (!list) return;
    SKIP_Node_* x = list->forward[0];
    while (x) {
        SKIP_Node_* next = x->forward[0];
        std::free(x);
        x = next;
    }
    std::free(list);
}

int Skip_Apply(SKIP_Item_* list, Skip_ApplyFn fn, void* arg) {
    int count = 0;
    for (SKIP_Node_* x = list->forward[0]; x; x = x->forward[0]) {
        // The next link is read after fn returns, so fn must not delete the entry it is given.
        if (fn) fn(x->key, x->value, arg);
        ++count;
    }
    return count;
}
