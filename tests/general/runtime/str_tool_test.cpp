// The administration tool's interned-text table: no reference counts,
// strings saved under a context go with the context's purge.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "general/runtime/str.h"

namespace {

// Tool strings are permanent, so each run of a test uses texts of its own.
std::string fresh(const char* base) {
    // The counter lasts as long as the process and is shared by the tests here, so a repeated run
    // gets "tool-twice#8" where an earlier one had "tool-twice#1" and starts with a text the table
    // has not seen.
    static int run = 0;
    return std::string(base) + "#" + std::to_string(++run);
}

TEST(StrToolDeathTest, ReleasingBeforeAnyTableIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, without a table
    // The child must end with exit code 2 and print the message. A normal return or a crash by
    // signal fails the test.
    EXPECT_EXIT(Str_Delete_Ex(nullptr, "anything"), testing::ExitedWithCode(2), "No Strings Allocated");
}

TEST(StrTool, ReleasesNeverFree) {
    const std::string t_twice = fresh("tool-twice");
    char* a = Str_Save_Ex(nullptr, t_twice.c_str());
    EXPECT_EQ(Str_Save_Ex(nullptr, t_twice.c_str()), a);
    // Three releases stand against two saves. With counting, the second would free the text and
    // the third would touch freed memory. Here each answers 0 and the pointer stays valid.
    EXPECT_EQ(Str_Delete_Ex(nullptr, a), 0);
    EXPECT_EQ(Str_Delete_Ex(nullptr, a), 0);
    EXPECT_EQ(Str_Delete_Ex(nullptr, a), 0);
    EXPECT_STREQ(a, t_twice.c_str());
    EXPECT_EQ(Str_Save_Ex(nullptr, t_twice.c_str()), a);
    // The empty text has one fixed pointer, Str_NullStr, and releasing it answers 0 even when the
    // argument is a plain literal.
    EXPECT_EQ(Str_Save_Ex(nullptr, ""), Str_NullStr);
    EXPECT_EQ(Str_Delete_Ex(nullptr, ""), 0);
}

TEST(StrTool, PurgeRemovesOnlyItsOwnMembers) {
    const std::string t_member = fresh("tool-member");
    const std::string t_outsider = fresh("tool-outsider");
    const std::string t_rescued = fresh("tool-rescued");
    StrCtx ctx;
    Str_Init_Context(&ctx, 1);
    char* member = Str_Save_Ex(&ctx, t_member.c_str());
    char* rescued = Str_Save_Ex(&ctx, t_rescued.c_str());
    char* outsider = Str_Save_Ex(nullptr, t_outsider.c_str());
    EXPECT_EQ(Str_Save_Ex(&ctx, t_member.c_str()), member);  // already a member: nothing changes
    EXPECT_EQ(ctx.count, 2);
    // Saving without a context ends the membership, so the count drops from 2 to 1 and the purge
    // below passes this text by.
    EXPECT_EQ(Str_Save_Ex(nullptr, t_rescued.c_str()), rescued);  // saved without: permanent now
    EXPECT_EQ(ctx.count, 1);
    // Permanence is not undone by a later save under a context. Were it a member again, the purge
    // would take a text that holders outside rely on.
    EXPECT_EQ(Str_Save_Ex(&ctx, t_outsider.c_str()), outsider);  // stays permanent
    EXPECT_EQ(ctx.count, 1);

    Str_Purge_Context(&ctx);
    EXPECT_EQ(ctx.count, 0);
    // Purged texts leave the table but stay readable for whoever holds them.
    EXPECT_STREQ(member, t_member.c_str());
    // The table no longer knows the text, so this save makes a new entry. The old copy still
    // occupies its memory, which is why the pointers must differ.
    char* again = Str_Save_Ex(nullptr, t_member.c_str());
    EXPECT_NE(again, member);
    EXPECT_EQ(Str_Save_Ex(nullptr, t_rescued.c_str()), rescued);
    EXPECT_EQ(Str_Save_Ex(nullptr, t_outsider.c_str()), outsider);
    Str_Purge_Context(&ctx);  // no longer known: nothing happens
}

TEST(StrTool, ContextsOfBothKinds) {
    const std::string t_only_one = fresh("tool-only-one");
    const std::string t_shared = fresh("tool-shared");
    StrCtx one, other;
    Str_Init_Context(&one, 1);
    Str_Init_Context(&other, 7);
    // Kinds 1 and 7 can both hold the same text. They share one pointer, and the text counts in
    // each context: two members in one, one in other.
    char* shared = Str_Save_Ex(&one, t_shared.c_str());
    EXPECT_EQ(Str_Save_Ex(&other, t_shared.c_str()), shared);
    char* onlyOne = Str_Save_Ex(&one, t_only_one.c_str());
    EXPECT_EQ(one.count, 2);
    EXPECT_EQ(other.count, 1);

    Str_Purge_Context(&one);
    EXPECT_EQ(Str_Save_Ex(nullptr, t_shared.c_str()), shared) << "held by the other kind: stays";
    EXPECT_NE(Str_Save_Ex(nullptr, t_only_one.c_str()), onlyOne);
    // The save without a context above made the shared string permanent.
    EXPECT_EQ(other.count, 0);
    Str_Purge_Context(&other);
    EXPECT_EQ(Str_Save_Ex(nullptr, t_shared.c_str()), shared);
}

TEST(StrTool, SharedStringGoesWithTheSecondPurge) {
    const std::string t_two_kinds = fresh("tool-two-kinds");
    StrCtx one, other;
    Str_Init_Context(&one, 1);
    Str_Init_Context(&other, 2);
    char* shared = Str_Save_Ex(&one, t_two_kinds.c_str());
    Str_Save_Ex(&other, t_two_kinds.c_str());
    // The first purge ends just this context's hold, so the text stays a member of the remaining
    // one. The last holder's purge takes it out of the table.
    Str_Purge_Context(&other);
    EXPECT_EQ(one.count, 1);
    Str_Purge_Context(&one);
    EXPECT_NE(Str_Save_Ex(nullptr, t_two_kinds.c_str()), shared);
}

TEST(StrTool, SecondContextOfTheSameKindMakesItPermanent) {
    const std::string t_same_kind = fresh("tool-same-kind");
    StrCtx a, b;
    Str_Init_Context(&a, 1);
    Str_Init_Context(&b, 1);
    // One kind cannot be recorded twice for a string, so the save under b turns it permanent and
    // takes it out of a as well. Both counts are 0 and neither purge touches it.
    char* text = Str_Save_Ex(&a, t_same_kind.c_str());
    EXPECT_EQ(Str_Save_Ex(&b, t_same_kind.c_str()), text);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(b.count, 0);
    Str_Purge_Context(&a);
    Str_Purge_Context(&b);
    EXPECT_EQ(Str_Save_Ex(nullptr, t_same_kind.c_str()), text);
}

TEST(StrTool, ManyMembersPurgeCleanly) {
    // The dash keeps runs apart: without it, item 11 of run 1 and item 1 of run 11 would both end
    // in "#111".
    const std::string base = fresh("tool-many") + "-";
    StrCtx ctx;
    Str_Init_Context(&ctx, 1);
    std::vector<char*> members;
    for (int i = 0; i < 2000; ++i) members.push_back(Str_Save_Ex(&ctx, (base + std::to_string(i)).c_str()));
    // Every third one also saved without a context: permanent.
    for (int i = 0; i < 2000; i += 3) Str_Save_Ex(nullptr, members[i]);
    // The indexes 0, 3, up to 1998 are 1998 / 3 + 1 = 667 texts, which leaves 1333 members.
    EXPECT_EQ(ctx.count, 2000 - 667);
    Str_Purge_Context(&ctx);
    for (int i = 0; i < 2000; ++i) {
        char* again = Str_Save_Ex(nullptr, (base + std::to_string(i)).c_str());
        if (i % 3 == 0)
            EXPECT_EQ(again, members[i]) << i;
        else
            EXPECT_NE(again, members[i]) << i;
    }
}

TEST(StrTool, StoreFreesADuplicate) {
    const std::string t_store = fresh("tool-store");
    StrCtx ctx;
    Str_Init_Context(&ctx, 1);
    // Str_Store_Ex takes over its argument and may free it, so the text has to come from malloc,
    // as strdup provides. A literal must not be passed.
    char* text = Str_Store_Ex(&ctx, strdup(t_store.c_str()));
    EXPECT_EQ(Str_Store_Ex(&ctx, strdup(t_store.c_str())), text);  // the duplicate is freed
    EXPECT_EQ(ctx.count, 1);
    Str_Purge_Context(&ctx);
}

}  // namespace
