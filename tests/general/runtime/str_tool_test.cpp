// The administration tool's interned-text table: no reference counts,
// strings saved under a context go with the context's purge.
#include <gtest/gtest.h>

#include <string>

#include "general/runtime/str.h"

namespace {

TEST(StrToolDeathTest, ReleasingBeforeAnyTableIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, without a table
  EXPECT_EXIT(Str_Delete_Ex(nullptr, "anything"), testing::ExitedWithCode(2), "No Strings Allocated");
}

TEST(StrTool, ReleasesNeverFree) {
  char* a = Str_Save_Ex(nullptr, "tool-twice");
  EXPECT_EQ(Str_Save_Ex(nullptr, "tool-twice"), a);
  EXPECT_EQ(Str_Delete_Ex(nullptr, a), 0);
  EXPECT_EQ(Str_Delete_Ex(nullptr, a), 0);
  EXPECT_EQ(Str_Delete_Ex(nullptr, a), 0);
  EXPECT_STREQ(a, "tool-twice");
  EXPECT_EQ(Str_Save_Ex(nullptr, "tool-twice"), a);
  EXPECT_EQ(Str_Save_Ex(nullptr, ""), Str_NullStr);
  EXPECT_EQ(Str_Delete_Ex(nullptr, ""), 0);
}

TEST(StrTool, PurgeRemovesOnlyItsOwnMembers) {
  StrCtx ctx;
  Str_Init_Context(&ctx, 1);
  char* member = Str_Save_Ex(&ctx, "tool-member");
  char* rescued = Str_Save_Ex(&ctx, "tool-rescued");
  char* outsider = Str_Save_Ex(nullptr, "tool-outsider");
  EXPECT_EQ(Str_Save_Ex(&ctx, "tool-member"), member);  // already a member: nothing changes
  EXPECT_EQ(ctx.count, 2);
  EXPECT_EQ(Str_Save_Ex(nullptr, "tool-rescued"), rescued);  // saved without: permanent now
  EXPECT_EQ(ctx.count, 1);
  EXPECT_EQ(Str_Save_Ex(&ctx, "tool-outsider"), outsider);  // stays permanent
  EXPECT_EQ(ctx.count, 1);

  Str_Purge_Context(&ctx);
  EXPECT_EQ(ctx.count, 0);
  // Purged texts leave the table but stay readable for whoever holds them.
  EXPECT_STREQ(member, "tool-member");
  char* fresh = Str_Save_Ex(nullptr, "tool-member");
  EXPECT_NE(fresh, member);
  EXPECT_EQ(Str_Save_Ex(nullptr, "tool-rescued"), rescued);
  EXPECT_EQ(Str_Save_Ex(nullptr, "tool-outsider"), outsider);
  Str_Purge_Context(&ctx);  // no longer known: nothing happens
}

TEST(StrTool, ContextsOfBothKinds) {
  StrCtx one, other;
  Str_Init_Context(&one, 1);
  Str_Init_Context(&other, 7);
  char* shared = Str_Save_Ex(&one, "tool-shared");
  EXPECT_EQ(Str_Save_Ex(&other, "tool-shared"), shared);
  char* onlyOne = Str_Save_Ex(&one, "tool-only-one");
  EXPECT_EQ(one.count, 2);
  EXPECT_EQ(other.count, 1);

  Str_Purge_Context(&one);
  EXPECT_EQ(Str_Save_Ex(nullptr, "tool-shared"), shared) << "held by the other kind: stays";
  EXPECT_NE(Str_Save_Ex(nullptr, "tool-only-one"), onlyOne);
  // The save without a context above made the shared string permanent.
  EXPECT_EQ(other.count, 0);
  Str_Purge_Context(&other);
  EXPECT_EQ(Str_Save_Ex(nullptr, "tool-shared"), shared);
}

TEST(StrTool, SharedStringGoesWithTheSecondPurge) {
  StrCtx one, other;
  Str_Init_Context(&one, 1);
  Str_Init_Context(&other, 2);
  char* shared = Str_Save_Ex(&one, "tool-two-kinds");
  Str_Save_Ex(&other, "tool-two-kinds");
  Str_Purge_Context(&other);
  EXPECT_EQ(one.count, 1);
  Str_Purge_Context(&one);
  EXPECT_NE(Str_Save_Ex(nullptr, "tool-two-kinds"), shared);
}

TEST(StrTool, SecondContextOfTheSameKindMakesItPermanent) {
  StrCtx a, b;
  Str_Init_Context(&a, 1);
  Str_Init_Context(&b, 1);
  char* text = Str_Save_Ex(&a, "tool-same-kind");
  EXPECT_EQ(Str_Save_Ex(&b, "tool-same-kind"), text);
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(b.count, 0);
  Str_Purge_Context(&a);
  Str_Purge_Context(&b);
  EXPECT_EQ(Str_Save_Ex(nullptr, "tool-same-kind"), text);
}

TEST(StrTool, ManyMembersPurgeCleanly) {
  StrCtx ctx;
  Str_Init_Context(&ctx, 1);
  std::vector<char*> members;
  for (int i = 0; i < 2000; ++i) members.push_back(Str_Save_Ex(&ctx, ("tool-many-" + std::to_string(i)).c_str()));
  // Every third one also saved without a context: permanent.
  for (int i = 0; i < 2000; i += 3) Str_Save_Ex(nullptr, members[i]);
  EXPECT_EQ(ctx.count, 2000 - 667);
  Str_Purge_Context(&ctx);
  for (int i = 0; i < 2000; ++i) {
    char* again = Str_Save_Ex(nullptr, ("tool-many-" + std::to_string(i)).c_str());
    if (i % 3 == 0)
      EXPECT_EQ(again, members[i]) << i;
    else
      EXPECT_NE(again, members[i]) << i;
  }
}

TEST(StrTool, StoreFreesADuplicate) {
  StrCtx ctx;
  Str_Init_Context(&ctx, 1);
  char* text = Str_Store_Ex(&ctx, strdup("tool-store"));
  EXPECT_EQ(Str_Store_Ex(&ctx, strdup("tool-store")), text);  // the duplicate is freed
  EXPECT_EQ(ctx.count, 1);
  Str_Purge_Context(&ctx);
}

}  // namespace
