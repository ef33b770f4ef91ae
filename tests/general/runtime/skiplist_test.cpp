/*
 * Checks an ordered map from long keys to long values, kept as a skip list. With a null comparison
 * the keys sort as numbers; with a callback they can stand for something else, such as pointers to
 * text. Skip_Put answers 1 for a new key and 0 for one already present, Skip_DeleteEntry 1 for a
 * key it removed, and Skip_Apply visits the pairs in key order and answers how many there were.
 */
#include "general/runtime/skiplist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<long, long>>;

Pairs contents(SKIP_Item_* list) {
    Pairs out;
    // The lambda captures nothing, so that it converts to a plain function pointer; the vector
    // travels through the void pointer.
    int n = Skip_Apply(
        list,
        [](long k, long v, void* arg) {
            static_cast<Pairs*>(arg)->push_back({k, v});
        },
        &out);
    EXPECT_EQ(n, static_cast<int>(out.size()));
    return out;
}

TEST(SkipList, IntegerKeysInNumericOrder) {
    SKIP_Item_* list = Skip_CreateM(nullptr, 5);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->level, 0);
    // Five levels are numbered 0 to 4.
    EXPECT_EQ(list->topLevel, 4);
    for (long k : {7L, -5L, 0L}) EXPECT_EQ(Skip_Put(list, k, k * 10, nullptr), 1);
    EXPECT_EQ(contents(list), (Pairs{{-5, -50}, {0, 0}, {7, 70}}));
    long value = 0;
    EXPECT_EQ(Skip_Find(list, -5, &value), 1);
    EXPECT_EQ(value, -50);
    EXPECT_EQ(Skip_Find(list, 3, &value), 0);
    Skip_Delete(list);
}

TEST(SkipList, PutOfAnExistingKeyKeepsTheValue) {
    SKIP_Item_* list = Skip_CreateM(nullptr, 5);
    SKIP_Node_* first = nullptr;
    SKIP_Node_* again = nullptr;
    EXPECT_EQ(Skip_Put(list, 1, 100, &first), 1);
    EXPECT_EQ(Skip_Put(list, 1, 200, &again), 0);
    EXPECT_EQ(again, first);
    EXPECT_EQ(first->value, 100);
    again->value = 300;  // the owner replaces it itself
    long value = 0;
    Skip_Find(list, 1, &value);
    EXPECT_EQ(value, 300);
    Skip_Delete(list);
}

TEST(SkipList, DeletingTheOnlyNodeEmptiesTheList) {
    SKIP_Item_* list = Skip_CreateM(nullptr, 5);
    // Node heights in a skip list are drawn at random, so many rounds make it likely that a tall
    // node comes up and the list level has to fall back to 0.
    for (int attempt = 0; attempt < 200; ++attempt) {
        Skip_Put(list, 42, 1, nullptr);
        EXPECT_EQ(Skip_DeleteEntry(list, 42), 1);
        EXPECT_EQ(list->level, 0);
        EXPECT_EQ(list->forward[0], nullptr);
    }
    EXPECT_EQ(Skip_DeleteEntry(list, 42), 0);
    // An empty list has nothing to hand to a callback, so a null one will do.
    EXPECT_EQ(Skip_Apply(list, nullptr, nullptr), 0);
    Skip_Delete(list);
}

TEST(SkipList, TextKeysWithACallback) {
    SKIP_Item_* list = Skip_CreateM(
        [](long a, long b) { return strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b)); }, 5);
    const char* words[] = {"pear", "apple", "fig", "banana"};
    // The key is the pointer itself, so a word must live as long as the list uses it, and a long
    // must be wide enough for a pointer.
    for (const char* w : words) Skip_Put(list, reinterpret_cast<long>(w), 0, nullptr);
    std::vector<std::string> order;
    Skip_Apply(
        list,
        [](long k, long, void* arg) {
            static_cast<std::vector<std::string>*>(arg)->push_back(reinterpret_cast<const char*>(k));
        },
        &order);
    EXPECT_EQ(order, (std::vector<std::string>{"apple", "banana", "fig", "pear"}));
    // Equal text at another address: it is found through strcmp, not by pointer value.
    char probe[] = "fig";
    EXPECT_EQ(Skip_Find(list, reinterpret_cast<long>(probe), nullptr), 1);
    Skip_Delete(list);
}

TEST(SkipList, AgreesWithAnOrderedMapAndKeepsItsLevelsBounded) {
    SKIP_Item_* list = Skip_CreateM(nullptr, 5);
    std::map<long, long> model;
    srand(11);
    int maxLevel = 0;
    for (int i = 0; i < 30000; ++i) {
        long key = rand() % 3000 - 1500;
        if (rand() % 4) {
            // emplace keeps an existing value just as Skip_Put does, so model and list stay in
            // step. The count has to be taken before emplace inserts the key.
            EXPECT_EQ(Skip_Put(list, key, i, nullptr), model.count(key) ? 0 : 1);
            model.emplace(key, i);
        } else {
            EXPECT_EQ(Skip_DeleteEntry(list, key), static_cast<int>(model.erase(key)));
        }
        if (list->level > maxLevel) maxLevel = list->level;
    }
    EXPECT_LE(maxLevel, 3);  // five allowed levels give nodes of level 3 at most
    EXPECT_GE(maxLevel, 2);
    Pairs want(model.begin(), model.end());
    EXPECT_EQ(contents(list), want);
    for (const auto& [k, v] : model) {
        long value = -1;
        ASSERT_EQ(Skip_Find(list, k, &value), 1);
        EXPECT_EQ(value, v);
    }
    for (const auto& kv : model) EXPECT_EQ(Skip_DeleteEntry(list, kv.first), 1);
    EXPECT_EQ(list->level, 0);
    Skip_Delete(list);
}

TEST(SkipList, LevelBounds) {
    EXPECT_EQ(Skip_CreateM(nullptr, 0), nullptr);
    EXPECT_EQ(Skip_CreateM(nullptr, SKIP_MAX_LEVELS + 1), nullptr);
    SKIP_Item_* flat = Skip_CreateM(nullptr, 1);  // a sorted list
    // Keys go in from 100 down to 1, so each new one belongs at the front.
    for (long k = 100; k > 0; --k) Skip_Put(flat, k, 0, nullptr);
    EXPECT_EQ(flat->level, 0);
    EXPECT_EQ(contents(flat).front().first, 1);
    Skip_Delete(flat);
    Skip_Delete(nullptr);
}

}  // namespace
