/*
 * Checks a last-in, first-out stack of pointers that holds its members without owning them.
 */
#include "general/runtime/stack.h"

#include <gtest/gtest.h>

namespace {

TEST(Stack, LastInFirstOut) {
    STK_* stack = Stk_Create();
    ASSERT_NE(stack, nullptr);
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(Stk_PopMbr(stack), nullptr);
    for (int* p : {&a, &b, &c}) EXPECT_EQ(Stk_PushMbr(stack, p), 1);
    EXPECT_EQ(Stk_PopMbr(stack), &c);
    EXPECT_EQ(Stk_PopMbr(stack), &b);
    EXPECT_EQ(Stk_PushMbr(stack, nullptr), 1);  // a null member is a member
    EXPECT_EQ(Stk_PopMbr(stack), nullptr);
    EXPECT_EQ(Stk_PopMbr(stack), &a);
    // Null now means empty; the null popped before was a member, so the answer alone does not tell
    // the two apart.
    EXPECT_EQ(Stk_PopMbr(stack), nullptr);
    EXPECT_EQ(Stk_PopMbr(nullptr), nullptr);
    Stk_PushMbr(stack, &a);
    Stk_Delete(stack);  // frees the cells, not the members
    Stk_Delete(nullptr);
}

}  // namespace
