/*
 * Pins the behaviour of the chained hash table through its calls and, where the layout matters, by
 * walking a bucket's chain directly. Keys and values are plain longs, so the text tests pass
 * pointers cast to long, and the table's compare and hash callbacks decide whether those bits mean
 * text or a number. The tests move from the default callbacks to custom ones, then to a random run
 * mirrored in a std::map. What a key or value owns is released only through the callbacks given to
 * the delete calls.
 */
#include "general/runtime/hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

long text(const char* s) { return reinterpret_cast<long>(s); }

TEST(Hash, DefaultsAreTextKeysIn251Buckets) {
    HASH_TABLE* t = Hash_Create(0, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 251);
    EXPECT_EQ(t->compare, Hash_Compare);
    EXPECT_EQ(t->hash, Hash_Hash);
    char a[] = "key";
    char b[] = "key";
    HASH_CELL* first = nullptr;
    HASH_CELL* again = nullptr;
    EXPECT_EQ(Hash_Put(t, text(a), 10, &first), 1);
    EXPECT_EQ(Hash_Put(t, text(b), 20, &again), 0);  // equal text, other pointer
    EXPECT_EQ(again, first);
    // The second put answered 0 and the first value is still there: putting an existing key does
    // not overwrite, it only hands back the existing cell.
    EXPECT_EQ(first->value, 10);
    long value = -1;
    EXPECT_EQ(Hash_Find(t, text(b), &value), 1);
    EXPECT_EQ(value, 10);
    // The identity lookup matches the pointer itself, so only the array given to the first put is
    // found.
    EXPECT_EQ(Hash_Find_Identity(t, text(a)), 1);
    EXPECT_EQ(Hash_Find_Identity(t, text(b)), 0);
    EXPECT_EQ(Hash_Find(t, text("other"), &value), 0);
    // A miss overwrites the earlier 10 with 0, so callers need the return value to tell a miss
    // from a stored 0.
    EXPECT_EQ(value, 0);
    EXPECT_EQ(Hash_FindCell(t, text(b)), first);
    Hash_Delete(t, nullptr, nullptr);
}

TEST(Hash, CompareOrdersNullFirst) {
    char a[] = "abc";
    EXPECT_EQ(Hash_Compare(text(a), text(a)), 0);
    EXPECT_EQ(Hash_Compare(0, 0), 0);
    EXPECT_LT(Hash_Compare(0, text("")), 0);
    EXPECT_GT(Hash_Compare(text(""), 0), 0);
    EXPECT_LT(Hash_Compare(text("abc"), text("abd")), 0);
    EXPECT_EQ(Hash_Compare(text("abc"), text(a)), 0);
}

TEST(Hash, ElfStringHash) {
    // Each step shifts the hash left four bits and adds a byte: "abc" gives 0x61, then 0x610 +
    // 0x62 = 0x672, then 0x6720 + 0x63 = 0x6783. The "\xff" row holds only if bytes are read as
    // unsigned.
    struct Case {
        const char* key;
        unsigned want;  // modulo 2^31 - 1 leaves these below unchanged
    } cases[] = {{"", 0},
                 {"abc", 0x6783},
                 {"printf", 0x077905a6},
                 {"\xff", 0xff},
                 {"orvex_database_server_long_name_xyz", 0x0f48b2ca}};
    for (const Case& c : cases) EXPECT_EQ(Hash_Hash(text(c.key), 0x7fffffff), static_cast<int>(c.want)) << c.key;
    EXPECT_EQ(Hash_Hash(text("printf"), 251), static_cast<int>(0x077905a6u % 251));
    EXPECT_EQ(Hash_String_Hash_Fn(text("printf"), 251), Hash_Hash(text("printf"), 251));
    // Only the first 50,000 bytes count.
    std::string x(50000, 'a'), y = x;
    x += "b";
    y += "c";
    EXPECT_EQ(Hash_Hash(text(x.c_str()), 52021), Hash_Hash(text(y.c_str()), 52021));
    // Index 49999 is the last byte that counts, so a change here must show in the hash.
    x[49999] = 'b';
    EXPECT_NE(Hash_Hash(text(x.c_str()), 0x7fffffff), Hash_Hash(text(y.c_str()), 0x7fffffff));
}

int oneBucket(long, int) { return 0; }
int intCompare(long a, long b) { return a < b ? -1 : (a > b ? 1 : 0); }

TEST(Hash, ChainsStaySortedAndDeleteFrees) {
    HASH_TABLE* t = Hash_Create(3, intCompare, oneBucket);
    for (long k : {50L, 10L, 40L, 20L, 30L}) EXPECT_EQ(Hash_Put(t, k, k * 2, nullptr), 1);
    std::vector<long> order;
    for (HASH_CELL* c = t->buckets[0]; c; c = c->next) order.push_back(c->key);
    EXPECT_EQ(order, (std::vector<long>{10, 20, 30, 40, 50}));
    EXPECT_EQ(t->buckets[1], nullptr);

    static std::vector<long> freedKeys, freedValues;
    freedKeys.clear();
    freedValues.clear();
    auto keyFree = [](long k) { freedKeys.push_back(k); };
    auto valueFree = [](long v) { freedValues.push_back(v); };
    EXPECT_EQ(Hash_DeleteEntry(t, 30, keyFree, valueFree), 1);
    EXPECT_EQ(Hash_DeleteEntry(t, 30, keyFree, valueFree), 0);
    // Both misses, 30 and 35, fall between 20 and 40 inside the chain, and neither may call a free
    // callback.
    EXPECT_EQ(Hash_DeleteEntry(t, 35, keyFree, valueFree), 0);
    EXPECT_EQ(freedKeys, (std::vector<long>{30}));
    EXPECT_EQ(freedValues, (std::vector<long>{60}));
    EXPECT_EQ(Hash_Find(t, 30, nullptr), 0);
    EXPECT_EQ(Hash_Find(t, 40, nullptr), 1);

    struct Seen {
        std::vector<std::pair<long, long>> cells;
    } seen;
    Hash_Apply(
        t,
        [](long k, long v, void* arg) {
            static_cast<Seen*>(arg)->cells.push_back({k, v});
        },
        &seen);
    EXPECT_EQ(seen.cells, (std::vector<std::pair<long, long>>{{10, 20}, {20, 40}, {40, 80}, {50, 100}}));
    Hash_Delete(t, keyFree, valueFree);
    // One key came from the single delete and four from the final one, so none is freed twice.
    EXPECT_EQ(freedKeys.size(), 5u);
}

TEST(Hash, OwnedKeysAndValuesAgainstAModel) {
    HASH_TABLE* t = Hash_Create(7, nullptr, nullptr);  // few buckets: long chains
    std::map<std::string, long> model;
    auto freeText = [](long p) { free(reinterpret_cast<void*>(p)); };
    srand(7);
    for (int i = 0; i < 4000; ++i) {
        std::string key = "k" + std::to_string(rand() % 500);
        if (rand() % 3) {
            char* owned = strdup(key.c_str());
            // The table takes over the strdup copy only when the put answers 1. On 0 it keeps its
            // earlier key, and this copy must be freed here.
            int put = Hash_Put(t, text(owned), i, nullptr);
            EXPECT_EQ(put, model.count(key) ? 0 : 1);
            if (put == 1)
                model[key] = i;
            else
                free(owned);
        } else {
            EXPECT_EQ(Hash_DeleteEntry(t, text(key.c_str()), freeText, nullptr), static_cast<int>(model.erase(key)));
        }
    }
    for (int k = 0; k < 500; ++k) {
        std::string key = "k" + std::to_string(k);
        long value = -1;
        auto it = model.find(key);
        EXPECT_EQ(Hash_Find(t, text(key.c_str()), &value), it != model.end() ? 1 : 0);
        if (it != model.end()) {
            EXPECT_EQ(value, it->second);
        }
    }
    Hash_Delete(t, freeText, nullptr);
}

TEST(HashDeathTest, HashOutsideTheTableIsAnInternalError) {
    // The hash answers n itself, here 5, one past the last bucket index 4.
    HASH_TABLE* t = Hash_Create(5, intCompare, [](long, int n) { return n; });
    EXPECT_EXIT(Hash_Put(t, 1, 1, nullptr), testing::ExitedWithCode(3),
                "internal error, please submit a problem report");
    Hash_Delete(t, nullptr, nullptr);
}

}  // namespace
